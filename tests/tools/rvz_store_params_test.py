#!/usr/bin/env python3
"""rvz-store params, overrides and apply end to end: v4 maps and names files written here byte by
byte with struct, text maps and mc_overrides.json written by hand, read by the real tool."""

import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

TOOL = sys.argv.pop(1)


def entry(config_id, param_index, slot, value_type, *, named=False, unit_bit=False, flag60=False, flag61=False):
    return (config_id << 44 | param_index << 32 | slot << 16 | (1 << 15 if flag61 else 0) |
            (1 << 14 if named else 0) | value_type << 11 | (1 << 10 if unit_bit else 0) | (1 << 9 if flag60 else 0))


def v4_map(entries, *, name=b"map-a", version=12, magic=0x7FFF, configs=None, count=None, name_len=None):
    configs = len({e >> 44 for e in entries}) if configs is None else configs
    count = len(entries) if count is None else count
    name_len = len(name) if name_len is None else name_len
    header = struct.pack("<HHHHHHHHH10sH", 0, version, magic, configs, count, 0, 0, 0, 0, b"\0" * 10, name_len)
    assert len(header) == 30
    return header + name + b"".join(struct.pack("<Q", e) for e in entries)


def run(*args):
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, errors="replace",
                          timeout=60)


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return path

    def params(self, path):
        r = run("params", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertIn("named", lines[-1])
        return lines[:-1], lines[-1]["named"]


class V4Maps(Base):
    ENTRIES = [entry(7, 1, 0, 1, named=True), entry(7, 2, 0, 2, flag60=True), entry(9, 5, 1, 1, flag61=True),
               entry(7, 3, 0, 4, unit_bit=True)]

    def test_records_and_configuration_ordinals(self):
        records, named = self.params(self.write("params_map_v4_u0.txt", v4_map(self.ENTRIES)))
        self.assertEqual([r["configIndex"] for r in records], [0, 0, 1, 2])
        self.assertEqual([r["configId"] for r in records], [7, 7, 9, 7])
        self.assertEqual([r["paramIndex"] for r in records], [1, 2, 5, 3])
        self.assertEqual([r["unitType"] for r in records], [2, 2, 2, 1])
        self.assertEqual([r["valueType"] for r in records], [1, 2, 1, 4])
        self.assertEqual([(r["flag60"], r["flag61"]) for r in records], [(0, 0), (1, 0), (0, 1), (0, 0)])
        self.assertEqual(records[2]["specifier"], "0x%016x" % (1 | 5 << 16 | 1 << 32 | 1 << 48 | 2 << 54 | 1 << 61))
        self.assertEqual(named, {})

    def test_unit_type_from_file_name(self):
        records, _ = self.params(self.write("params_map_v4_u7.txt", v4_map(self.ENTRIES)))
        self.assertEqual({r["unitType"] for r in records}, {7})

    def test_bad_headers_and_sizes_give_an_empty_list(self):
        good = v4_map(self.ENTRIES)
        cases = {
            "version 9": v4_map(self.ENTRIES, version=9),
            "version 501": v4_map(self.ENTRIES, version=501),
            "magic": v4_map(self.ENTRIES, magic=0x7FFE),
            "60001 parameters": v4_map(self.ENTRIES, count=60001),
            "60001 configurations": v4_map(self.ENTRIES, configs=60001),
            "one byte short": good[:-1],
            "one byte long": good + b"\0",
            "name of 129": v4_map(self.ENTRIES, name=b"n" * 129),
            "header only": good[:20],
        }
        for label, data in cases.items():
            with self.subTest(label):
                records, named = self.params(self.write("params_map_v4_u0.txt", data))
                self.assertEqual(records, [])
                self.assertEqual(named, {})

    def test_name_of_128_is_accepted(self):
        records, _ = self.params(self.write("params_map_v4_u0.txt", v4_map(self.ENTRIES, name=b"n" * 128)))
        self.assertEqual(len(records), 4)
        records, _ = self.params(self.write("params_map_v4_u0.txt", v4_map(self.ENTRIES, name=b"ab\0cd")))
        self.assertEqual(len(records), 4)

    def test_first_configuration_zero_is_left_out(self):
        entries = [entry(0, 1, 0, 1), entry(0, 2, 1, 1), entry(3, 1, 2, 1)]
        records, _ = self.params(self.write("params_map_v4_u0.txt", v4_map(entries)))
        self.assertEqual([(r["configId"], r["configIndex"]) for r in records], [(3, 0)])

    def names(self, strings, entries=None):
        self.write("params_names_v4_u0.txt", json.dumps(strings))
        return self.params(self.write("params_map_v4_u0.txt", v4_map(entries or self.ENTRIES)))

    def test_names_file(self):
        records, named = self.names(["7:feed:1:alpha:2:beta", "9:ads:5:gamma", "7:feed:3:delta"])
        self.assertEqual([(r["configName"], r["paramName"]) for r in records],
                         [("feed", "alpha"), ("feed", "beta"), ("ads", "gamma"), ("feed", "delta")])
        # Only the entry with bit 14 is named, with no value.
        self.assertEqual(named, {"feed:alpha": None})

    def test_names_rules(self):
        cases = [
            # id and name only: names nothing, moves the cursor to configuration 9
            (["9:ads", "9:ads:5:gamma"], [("", ""), ("", ""), ("ads", "gamma"), ("", "")]),
            # three pieces stop the names file
            (["7:feed:1:alpha", "7:feed:2", "9:ads:5:gamma"], [("feed", "alpha"), ("", ""), ("", ""), ("", "")]),
            # 9 before 7: 9 is named, then 7 is not found ahead of the cursor
            (["9:ads:5:gamma", "7:feed:3:delta"], [("", ""), ("", ""), ("ads", "gamma")]),
            # an index not in its configuration stops the file, keeping what came before
            (["7:feed:1:alpha:4:zeta:2:beta"], [("feed", "alpha"), ("", ""), ("", ""), ("", "")]),
            # elements that are not strings are skipped
            ([1, None, {"a": 1}, "7:feed:1:alpha"], [("feed", "alpha"), ("", ""), ("", ""), ("", "")]),
        ]
        for strings, expected in cases:
            with self.subTest(strings):
                records, _ = self.names(strings, self.ENTRIES[:len(expected)])
                self.assertEqual([(r["configName"], r["paramName"]) for r in records], expected)

    def test_names_file_not_an_array_or_not_json_is_ignored(self):
        for text in ['{"7:feed:1:alpha": 1}', "[not json", "", "[" * 100000]:
            with self.subTest(text[:20]):
                self.write("params_names_v4_u0.txt", text)
                records, _ = self.params(self.write("params_map_v4_u0.txt", v4_map(self.ENTRIES)))
                self.assertEqual(len(records), 4)
                self.assertEqual({r["paramName"] for r in records}, {""})


class TextMaps(Base):
    def test_configuration_and_parameter_lines(self):
        text = "v2,the-map,3\n*feed,10,2F\nalpha,2,9\nbeta,1\nEND\n"
        records, named = self.params(self.write("params_map.txt", text))
        self.assertEqual([(r["paramIndex"], r["configId"], r["valueType"], r["slotId"]) for r in records],
                         [(0x12, 0x2F, 2, 0), (0x13, 0x2F, 1, 0)])
        self.assertEqual(records[0]["flag60"], 1)
        self.assertEqual(records[0]["configName"], "feed")
        self.assertEqual(named, {})

    def test_named_values_explicit_slots_and_stop(self):
        # a: named bool; b: explicit slot 1A; c: next bool slot; d, e, f: named int64, double and
        # string (e's value does not read as a double); the five-piece line stops the reading.
        text = ("v2,m,1\n*c,0,1\na,1,24\n?True\n?1\nb,1,4,1A\nc,1\nd,1,28\n?-42\ne,1,30\n?1.5x\n"
                "f,1,2C\n?hi there\ng,1,4,2,3,9\nh,1\n")
        records, named = self.params(self.write("params_map.txt", text))
        self.assertEqual([(r["paramName"], r["slotId"]) for r in records],
                         [("a", 0), ("b", 0x1A), ("c", 1), ("d", 0), ("e", 0), ("f", 0)])
        self.assertEqual(named, {"c:a": True, "c:d": -42, "c:e": 0, "c:f": "hi there"})

    def test_unit_types(self):
        text = "v2,m,1\n*c,0,1\na,1,4\nb,1,6\n*d,0,2,6\nc,1\n"
        records, _ = self.params(self.write("params_map.txt", text))
        self.assertEqual([r["unitType"] for r in records], [2, 1, 6])
        records, _ = self.params(self.write("params_map_kRezadiVuzizuAdminId.txt", text))
        self.assertEqual([r["unitType"] for r in records], [4, 4, 6])

    def test_records_that_do_not_fit_a_specifier_are_left_out(self):
        cases = [
            ("v2,m,1\na,1\n*c,0,1\nb,1\n", ["b"]),            # before any configuration: index -1
            ("v2,m,1\n*c,0,1\na,1,4,10000\nb,1\n", ["b"]),   # slot above 0xFFFF
            ("v2,m,1\n*c,FFFF,1\na,1\nb,1\n", []),           # parameter index above 0xFFFF
            ("v2,m,1\n*c,0,1\na,1,14\nb,1,18\nc,1,1C\nd,1\n", ["d"]),  # value types 5-7
        ]
        for text, names in cases:
            with self.subTest(text):
                records, _ = self.params(self.write("params_map.txt", text))
                self.assertEqual([r["paramName"] for r in records], names)

    def test_missing_map_is_an_error(self):
        path = os.path.join(self.dir, "params_map.txt")
        r = run("params", path)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, f"rvz-store: cannot open {path}: No such file or directory\n")


class Overrides(Base):
    def overrides(self, doc):
        r = run("overrides", self.write("mc_overrides.json", doc if isinstance(doc, str) else json.dumps(doc)))
        self.assertEqual(r.returncode, 0, r.stderr)
        out = json.loads(r.stdout)
        return {(c, p): v for c, p, v in out["entries"]}, out["error"], out["experiments"]

    def test_four_keys(self):
        entries, error, _ = self.overrides({"12:feed": ["3: enabled: true"]})
        self.assertEqual(error, "")
        self.assertEqual(entries, {("12", "3"): "true", ("12", "enabled"): "true", ("feed", "3"): "true",
                                   ("feed", "enabled"): "true"})

    def test_keys_by_ids_indexes_and_names(self):
        cases = [
            ({"feed": ["3: enabled: x"]}, {("feed", "3"), ("feed", "enabled")}),
            ({"0:feed": ["3: enabled: x"]}, {("feed", "3"), ("feed", "enabled")}),
            ({"1048576:feed": ["3: enabled: x"]}, {("feed", "3"), ("feed", "enabled")}),
            ({"1048575:f": ["3: enabled: x"]}, {("1048575", "3"), ("1048575", "enabled")}),
            ({"5:feed": ["-1: enabled: x"]}, {("5", "enabled"), ("feed", "enabled")}),
            ({"5:feed": ["16384: enabled: x"]}, {("5", "enabled"), ("feed", "enabled")}),
            ({"5:feed": ["abc: _12: x"]}, {("5", "0"), ("feed", "0")}),
            ({"5:feed": ["1: _a1: x"]}, {("5", "1"), ("5", "_a1"), ("feed", "1"), ("feed", "_a1")}),
            ({"5:123": ["1: 77: x"]}, {("5", "1")}),
            ({"5:feed": ["no separators", "1:nospace: x", "2: only one"]}, set()),
        ]
        for doc, keys in cases:
            with self.subTest(doc):
                entries, error, _ = self.overrides(doc)
                self.assertEqual(error, "")
                self.assertEqual(set(entries), keys)

    def test_value_cleaning(self):
        cases = {
            '"quoted"': "quoted",
            "true (bool)": "true",
            "12__MC_END_MARK__": "12",
            "x (a b)": "x (",
            "abc)": "abc)",
            "(x)": "(x)",
            '"': '"',
            "a\u00e9(x)": "a",  # the character before '(' is cut whole, never half of it
            "1... (truncated)": None,
        }
        for raw, cleaned in cases.items():
            with self.subTest(raw):
                entries, _, _ = self.overrides({"5:feed": ["1: p: " + raw]})
                self.assertEqual(entries.get(("5", "p")), cleaned)

    def test_experiments_first_kept_and_incomplete_skipped(self):
        doc = {"_qe_overrides_": [
            {"universe_name": "u", "override_experiment": "e1", "override_group": "g1"},
            {"universe_name": "u", "override_experiment": "e2", "override_group": "g2"},
            {"universe_name": "v", "override_experiment": "e3"},
            {"universe_name": "w", "override_experiment": "e4", "override_group": 5},
            "not an object"]}
        _, error, experiments = self.overrides(doc)
        self.assertEqual(error, "")
        self.assertEqual(experiments, {"u": ["e1", "g1"]})

    def test_error_texts(self):
        prefix = "Failed to parse task import response with error: "
        cases = [
            ("[1]", prefix + '"overrides" value is not an object (map).', 0),
            ('{"5:feed": ["1: p: x"], "6:b": {}}', prefix + '"configParamsMap" value is not an array.', 4),
            ('{"5:feed": ["1: p: x", 7]}', prefix + "param info is not a string.", 4),
        ]
        for text, message, kept in cases:
            with self.subTest(text):
                entries, error, experiments = self.overrides(text)
                self.assertEqual(error, message)
                self.assertEqual(len(entries), kept)
                self.assertEqual(experiments, {})
        for text in ("{not json", "[" * 100000):
            _, error, _ = self.overrides(text)
            self.assertTrue(error.startswith(prefix) and len(error) > len(prefix), error)


class Apply(Base):
    MAP = "v2,m,1\n*feed,0,C\nflag,1,4\ncount,1,8\nratio,1,10\nlabel,1,C\nother,1,8\nbig,1,8\nnan,1,10\nnul,1,8\n"

    def apply(self, doc):
        map_path = self.write("params_map.txt", self.MAP)
        over = self.write("in.json", json.dumps(doc))
        out = os.path.join(self.dir, "out")
        os.mkdir(out)
        r = run("apply", map_path, over, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = [json.loads(line) for line in r.stdout.splitlines()]
        with open(os.path.join(out, "mc_overrides.json"), encoding="utf-8") as f:
            written = json.load(f)
        return lines, written

    def test_apply_and_persist(self):
        lines, written = self.apply({
            "12:feed": ["1: flag: true", "2: count: 42", "3: ratio: 0.1234567", '4: label: "hi" (str)',
                        "5: other: -9223372036854775808", "6: big: 12abc", "7: nan: nan",
                        "8: nul: __NULL_VALUE__"],
            "_qe_overrides_": [{"universe_name": "u", "override_experiment": "e", "override_group": "g"}]})
        by_type = {line["type"]: line for line in lines}
        self.assertEqual(sorted(by_type), ["bool", "double", "int64", "null", "string"])
        self.assertEqual(by_type["bool"]["value"], True)
        self.assertEqual(by_type["int64"]["value"], 42)
        self.assertAlmostEqual(by_type["double"]["value"], 0.1234567)
        self.assertEqual(by_type["string"]["value"], "hi")
        self.assertIsNone(by_type["null"]["value"])
        # bool of unit 2 (flags 4: bit 1 clear), configuration 0, parameter index 1, slot 0
        self.assertEqual(by_type["bool"]["specifier"], "0x%016x" % (1 << 16 | 1 << 48 | 2 << 54))
        self.assertEqual(len(lines), 5)  # the smallest int64, "12abc" and NaN are not stored
        self.assertEqual(sorted(written), ["12:feed", "_qe_overrides_"])
        self.assertEqual(sorted(written["12:feed"]), sorted(
            ["1: flag: true", "2: count: 42", "3: ratio: 0.123457", "4: label: hi", "8: nul: __NULL_VALUE__"]))
        self.assertEqual(written["_qe_overrides_"],
                         [{"universe_name": "u", "override_experiment": "e", "override_group": "g"}])

    def test_written_file_reads_back_the_same(self):
        _, written = self.apply({"12:feed": ["2: count: 7", "3: ratio: 2.5e-9"]})
        out = os.path.join(self.dir, "again")
        os.mkdir(out)
        r = run("apply", os.path.join(self.dir, "params_map.txt"), os.path.join(self.dir, "out", "mc_overrides.json"),
                out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(out, "mc_overrides.json")) as f:
            self.assertEqual(json.load(f), written)
        self.assertIn("3: ratio: 2.5e-09", written["12:feed"])

    def test_names_that_are_not_utf8_still_give_a_readable_file(self):
        map_path = self.write("params_map.txt", b"v2,m,1\n*fe\xffed,0,C\nn\xfe,2,8\n")
        over = self.write("in.json", '{"12:x": ["2: y: 7"]}')
        out = os.path.join(self.dir, "out")
        os.mkdir(out)
        r = run("apply", map_path, over, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(out, "mc_overrides.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["12:fe\ufffded"], ["2: n\ufffd: 7"])

    def test_unwritable_output_is_reported(self):
        map_path = self.write("params_map.txt", self.MAP)
        over = self.write("in.json", '{"12:feed": ["2: count: 7"]}')
        blocked = os.path.join(self.dir, "blocked")
        os.mkdir(blocked)
        os.mkdir(os.path.join(blocked, "mc_overrides.json"))  # a directory where the file goes
        r = run("apply", map_path, over, blocked)
        self.assertEqual(r.returncode, 1)
        self.assertIn("FileWriteError", r.stderr)

    def test_usage_errors(self):
        self.assertEqual(run("apply", "a", "b").returncode, 2)
        self.assertEqual(run("params").returncode, 2)
        self.assertEqual(run("overrides", "a", "b").returncode, 2)
        map_path = self.write("params_map.txt", self.MAP)
        self.assertEqual(run("apply", map_path, map_path, os.path.join(self.dir, "nowhere")).returncode, 1)


class Hostile(Base):
    def test_random_inputs_never_crash(self):
        rng = random.Random(36)
        seeds = [v4_map(V4Maps.ENTRIES), b"v2,m,1\n*c,0,1\na,1,24\n?True\nb,2,8,3\nEND\n",
                 json.dumps({"12:feed": ["3: enabled: true (x)"], "_qe_overrides_": []}).encode()]
        for n in range(80):
            data = bytearray(rng.choice(seeds))
            for _ in range(rng.randint(1, 6)):
                pos = rng.randrange(len(data))
                if rng.random() < 0.7:
                    data[pos] = rng.randrange(256)
                else:
                    del data[pos:pos + rng.randint(1, 8)]
                    if not data:
                        data = bytearray(b"x")
            blob = bytes(data)
            v4 = self.write("params_map_v4_u1.txt", blob)
            self.write("params_names_v4_u1.txt", blob)
            text = self.write("params_map.txt", blob)
            over = self.write("mc.json", blob)
            out = os.path.join(self.dir, "o")
            os.makedirs(out, exist_ok=True)
            for args in (["params", v4], ["params", text], ["overrides", over], ["apply", text, over, out],
                         ["apply", v4, over, out]):
                r = run(*args)
                self.assertIn(r.returncode, (0, 1), (n, args, r.stderr))


if __name__ == "__main__":
    unittest.main()
