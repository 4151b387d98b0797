#!/usr/bin/env python3
"""rvz-store end to end. Stores are made by flatc from a schema written here with the file
format's field ids (and names of its own), so the tool is checked against an independent writer."""

import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

TOOL = sys.argv.pop(1)
FLATC = sys.argv.pop(1)

# Field ids as the host app writes them; names deliberately differ from the tool's schema.
SCHEMA = """
namespace oracle;
table Ep { pad:uint (id: 0); ver:int (id: 1); k:uint (id: 2); }
table Pair { a:[string] (id: 0); b:[string] (id: 1); }
table Store {
  hash:string (id: 0); b:[ubyte] (id: 1); bi:[uint] (id: 2); i:[long] (id: 3); ii:[uint] (id: 4);
  f5:[uint] (id: 5); f6:[float] (id: 6); d:[double] (id: 7); di:[uint] (id: 8); s:[string] (id: 9);
  si:[uint] (id: 10); lids:[string] (id: 11); mag:int (id: 12); f13:ulong (id: 13); ep:[Ep] (id: 14);
  f15:float (id: 15); ts:long (id: 16); f17:[Pair] (id: 17); f18:[int] (id: 18); units:[string] (id: 19);
  app:string (id: 20); dev:string (id: 21); f22:uint (id: 22); bt:[int] (id: 23); it:[int] (id: 24);
  dt:[int] (id: 25); st:[int] (id: 26); f27:int (id: 27);
}
root_type Store;
"""

DOC = {
    "hash": "schema-\u00e9-1", "mag": 123456, "f13": 99,
    "b": [128, 0, 17, 130], "bi": [0, 2, 0x11, 0x102], "bt": [1, 2],
    "i": [9007199254740993, -5, 7], "ii": [0x202, 0x10, 1], "it": [3, 0x7F, 0x17F],
    "d": [0.1, -2.5e300], "di": [0, 0], "dt": [6],
    "s": ["hello", "", "tab\there"], "si": [0, 0, 0x01], "st": [0, 1, 2],
    "lids": ["l0", "l1", "l2_rt"], "f5": [1], "f6": [1.5], "f15": 2.5, "f18": [4], "f22": 11, "f27": 3,
    "f17": [{"a": ["x"], "b": ["y", "z"]}],
    "ep": [{"pad": 1, "ver": 4, "k": 10}, {"ver": -2, "k": 4294967295}, {"ver": 8, "k": 10}],
    "ts": 1700000000123, "units": ["unit-a", "unit-b"], "app": "9.8.7", "dev": "device-x",
}

READS = [  # (type, slot, default) -> expected (value, info, tier)
    ("bool", 0, "false", ("true", 0, 1)),
    ("bool", 1, "true", ("false", 2, 2)),
    ("bool", 2, "true", ("true", 0x11, 255)),
    ("bool", 3, "false", ("true", 0x102, 255)),
    ("bool", 4, "false", ("false", 0xFFFFFF11, 255)),
    ("int64", 0, "1", ("9007199254740993", 0x202, 3)),
    ("int64", 1, "1", ("1", 0x10, 255)),
    ("int64", 2, "-1", ("-1", 1, 255)),
    ("int64", 3, "-1", ("-1", 0xFFFFFF11, 255)),
    ("double", 0, "0", ("0.1", 0, 6)),
    ("double", 1, "0", ("-2.5e+300", 0, 255)),
    ("string", 0, "dflt", ("hello", 0, 0)),
    ("string", 1, "dflt", ("", 0, 1)),
    ("string", 2, "dflt", ("dflt", 1, 2)),
    ("string", 70000, "dflt", ("dflt", 0xFFFFFF11, 255)),
]


def run(*args, check=None):
    p = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, timeout=300)
    if check is not None and p.returncode != check:
        raise AssertionError(f"{args}: exit {p.returncode}\n{p.stdout}\n{p.stderr}")
    return p


def envelope(body, header=8, version=1):
    total = header + len(body) + 2
    head = bytes([0x3C, 0xF1, version, header]) + struct.pack("<I", total) + b"\0" * (header - 8)
    return head + body + b"\x3C\xF1"


class RvzStore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.body = cls.flatc(DOC, "oracle")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def flatc(cls, doc, name):
        schema = os.path.join(cls.dir, "oracle.fbs")
        with open(schema, "w") as f:
            f.write(SCHEMA)
        src = os.path.join(cls.dir, name + ".json")
        with open(src, "w") as f:
            json.dump(doc, f)
        subprocess.run([FLATC, "-b", "-o", cls.dir, schema, src], check=True, capture_output=True)
        with open(os.path.join(cls.dir, name + ".bin"), "rb") as f:
            return f.read()

    def path(self, name, data):
        p = os.path.join(self.dir, name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def test_reads_back_exactly_bare_and_enveloped(self):
        variants = {"bare": self.body, "env8": envelope(self.body), "env13": envelope(self.body, 13, 0)}
        for name, data in variants.items():
            p = self.path(name, data)
            for type_, slot, default, (value, info, tier) in READS:
                out = run("read", p, type_, slot, default, check=0).stdout
                self.assertEqual(out, f"{value}\t0x{info:08x}\t{tier}\n", (name, type_, slot))
            got = json.loads(run("info", p, check=0).stdout)
            self.assertEqual(got, {
                "schemaHash": DOC["hash"], "appVersion": "9.8.7", "deviceId": "device-x",
                "cacheTimestamp": 1700000000123, "firstUnitId": "unit-a",
                # 4 bools, 8-byte: 3 int64s + 2 doubles, 4-byte: 4+3+1+1+2+3+3+3
                "payloadSize": 4 + 8 * 5 + 4 * 20,
                "epVersions": {"10": 8, "4294967295": -2}})
            self.assertEqual(run("check", "--keep", p, check=0).stdout, "ok\n")

    def test_pick_is_numeric_and_needs_the_sidecar(self):
        d = os.path.join(self.dir, "unit")
        os.makedirs(d)
        for f in ["3.mctable", "3.meta", "12.mctable", "12.meta", "9.mctable", "9.meta", "70.mctable",
                  "x.mctable", "x.meta"]:
            open(os.path.join(d, f), "w").close()
        self.assertEqual(run("pick", d, check=0).stdout, os.path.join(d, "12.mctable") + "\t12\n")
        empty = os.path.join(self.dir, "empty")
        os.makedirs(empty)
        none = run("pick", empty, check=0)
        self.assertEqual(none.stdout, "\t-1\n")
        self.assertIn(empty, none.stderr)
        self.assertIn("no current file", none.stderr)
        # A folder that is not there, or is no folder, is a mistake: one line naming it, status 1.
        fifo = os.path.join(self.dir, "pick-fifo")
        os.mkfifo(fifo)
        for path, why in ((os.path.join(self.dir, "none"), "no such folder"), (fifo, "not a folder")):
            out = run("pick", path, check=1)
            self.assertEqual((out.stdout, out.stderr), ("", f"rvz-store: {path}: {why}\n"))

    def test_check_refuses_what_is_no_store_file(self):
        fifo = os.path.join(self.dir, "check-fifo")
        os.mkfifo(fifo)
        for path, why in ((os.path.join(self.dir, "missing"), ": no such file"), (fifo, " is not a regular file"),
                          (self.dir, " is a folder, not a store file")):
            out = run("check", path, check=1)
            self.assertEqual((out.stdout, out.stderr), ("", f"rvz-store: {path}{why}\n"))
        self.assertTrue(os.path.exists(fifo))

    def test_check_reports_and_deletes(self):
        env = envelope(self.body)
        bad_len = env[:4] + struct.pack("<I", len(env) + 1) + env[8:]
        wrong_magic = self.flatc(dict(DOC, mag=123457), "magic")
        cases = [("len", bad_len, "verifyAndLoadBody"), ("magic", wrong_magic, "verifyBuffer"),
                 ("empty", b"", "empty")]
        for name, data, reason in cases:
            for keep in (True, False):
                p = self.path(name, data)
                args = ["check", "--keep", p] if keep else ["check", p]
                out = run(*args, check=1).stdout
                self.assertEqual(out, "err_name=DiskCorruptionError\tcall_path=verifyStore:readType=3,callsite=0,"
                                 f"delete={0 if keep else 1}\terr_message=Fail reason:{reason}, file:{p}\t"
                                 "manager_name=rvz-store\n")
                self.assertEqual(os.path.exists(p), keep, name)
        # read and info never delete.
        p = self.path("kept", bad_len)
        run("read", p, "int64", 0, 1, check=1)
        run("info", p, check=1)
        self.assertTrue(os.path.exists(p))

    def test_sparse_file_past_four_gibibytes_is_refused(self):
        p = self.path("sparse", self.body)
        with open(p, "r+b") as f:
            f.truncate((1 << 32) + 4096)
        out = run("check", p, check=1)
        self.assertIn("reason:unreadable", out.stdout)
        self.assertIn("FileSizeError", out.stderr)
        self.assertTrue(os.path.exists(p))  # not corrupt bytes: kept

    def test_experiment_versions_accept_a_thousand(self):
        for n, expected in ((1000, 1000), (1001, 0)):
            data = self.flatc({"mag": 123456, "ep": [{"ver": i, "k": i} for i in range(n)]}, f"ep{n}")
            got = json.loads(run("info", self.path(f"ep{n}.mctable", data), check=0).stdout)
            self.assertEqual(len(got["epVersions"]), expected)

    def test_build_writes_what_flatc_reads(self):
        src = self.path("in.json", b'{magic: 123456, int64s: [5], int64Info: [0], unitIds: ["u"]}')
        out = os.path.join(self.dir, "built.mctable")
        for extra in ([], ["--envelope"]):
            run("build", src, out, *extra, check=0)
            self.assertEqual(run("read", out, "int64", 0, 1, check=0).stdout, "5\t0x00000000\t255\n")
        self.assertEqual(run("build", self.path("bad.json", b"{nope"), out).returncode, 1)

    def test_usage_errors(self):
        for args in ([], ["nope"], ["read", "f", "int64", "x", "1"], ["read", "f", "int64", "1", "abc"],
                     ["read", "f", "float", "1", "1"], ["check", "--bogus", "f"], ["pick"], ["info"]):
            self.assertEqual(run(*args).returncode, 2, args)
        self.assertIn("usage: rvz-store", run("--help", check=0).stdout)

    def test_mutated_stores_never_crash(self):
        rng = random.Random(35)
        seeds = [self.body, envelope(self.body), envelope(self.body, 13)]
        for n in range(300):
            data = bytearray(rng.choice(seeds))
            for _ in range(rng.randint(1, 8)):
                kind = rng.random()
                pos = rng.randrange(len(data))
                if kind < 0.6:
                    data[pos] = rng.randrange(256)
                elif kind < 0.8:
                    data[pos:pos + 4] = struct.pack("<I", rng.choice([0, 1, 0xFFFFFFFF, 0x7FFFFFFF, len(data)]))
                else:
                    del data[pos:]
                    if not data:
                        break
            p = self.path("mut", bytes(data))
            for args in (["read", p, "string", rng.randrange(4), "d"], ["info", p], ["check", p]):
                r = run(*args)
                self.assertIn(r.returncode, (0, 1), (n, args, r.stderr))


if __name__ == "__main__":
    unittest.main()
