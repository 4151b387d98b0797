#!/usr/bin/env python3
"""kvmarkers from the outside: scripts of marker operations and the JSON lines the engine's
listener and delegate print, against what the engine must do (restarts, instance keys, level-8
points, flagged ends, module annotations, sampling by basis, the misuse detector).

    kvmarkers_test.py <path to kvmarkers>
"""

import json
import subprocess
import sys
import unittest
import zlib

TOOL = None


def run(script, *options, check=True):
    result = subprocess.run([TOOL, "run", *options], input=script.encode(), capture_output=True, timeout=60)
    if check and result.returncode != 0:
        raise AssertionError(f"kvmarkers exited {result.returncode}: {result.stderr.decode()}")
    return result


def lines(script, *options):
    return [json.loads(line) for line in run(script, *options).stdout.decode().splitlines()]


def records(output):
    return [line["record"] for line in output if "record" in line]


def heard(output):
    return [(line["listener"], line["marker_id"], line["instance_key"]) for line in output if "listener" in line]


class KvmarkersTest(unittest.TestCase):
    def test_restart_replaces_without_an_end(self):
        out = lines("start 0x10001 0 at=100\nstart 0x10001 0 at=150\nend 0x10001 0 2 at=400\n",
                    "--delegate", "method=1,rate=1", "--listen", "all")
        self.assertEqual(heard(out), [("start", 0x10001, 0), ("start", 0x10001, 0), ("end", 0x10001, 0)])
        [record] = records(out)
        self.assertTrue(record["restarted"])
        self.assertEqual(record["duration_ns"], 250_000_000)
        self.assertEqual([line["started"] for line in out if "started" in line], [True, True])

    def test_instance_keys_are_apart(self):
        out = lines("start 65537 0\nstart 65537 5\nend 65537 5 2\nend 65537 0 3\n", "--delegate", "method=1,rate=1")
        self.assertEqual([(r["instance_key"], r["action_id"], r["restarted"]) for r in records(out)],
                         [(5, 2, False), (0, 3, False)])

    def test_level_eight_is_heard_not_recorded(self):
        out = lines("start 1 0\npoint 1 0 seven\npoint 1 0 eight level=8\nend 1 0 2\n"
                    "instant 1 loud 8\ninstant 1 quiet 7 9\n",
                    "--delegate", "method=1,rate=1", "--listen", "1")
        points = [(l["name"], l["level"]) for l in out if l.get("listener") == "point"]
        self.assertEqual(points, [("seven", 7), ("eight", 8)])
        instants = [l["name"] for l in out if l.get("listener") == "instant"]
        self.assertEqual(instants, ["loud", "quiet"])
        marker, instant = records(out)
        self.assertEqual(marker["points"], [{"name": "seven", "level": 7}])
        self.assertEqual((instant["type_name"], instant["is_instant_event"], instant["action_id"]), ("quiet", True, 9))

    def test_end_flagged_ends_only_auto_end_markers(self):
        out = lines("start 1 0 autoend\nstart 2 0\nend-flagged 630\nend 2 0 2\n", "--delegate", "method=1,rate=1")
        self.assertEqual([(r["marker_id"], r["action_id"]) for r in records(out)], [(1, 630), (2, 2)])

    def test_module_annotations_come_after_the_markers_own(self):
        out = lines('module 1 {"build": "42"}\nstart 0x10001 0\nannotate 0x10001 0 n 3\n'
                    'annotate 0x10001 0 flags [true, false]\nannotate 0x10001 0 is_user_flow true\n'
                    'tag 0x10001 0 t\nend 0x10001 0 2\nstart 0x20001 0\nend 0x20001 0 2\n',
                    "--delegate", "method=1,rate=1")
        first, second = records(out)
        self.assertEqual(first["annotations"], [
            {"key": "n", "kind": 2, "text": "3"},
            {"key": "flags", "kind": 8, "text": "1,,,0"},
            {"key": "is_user_flow", "kind": 4, "text": "1"},
            {"key": "build", "kind": 1, "text": "42"},
        ])
        self.assertEqual(first["marker_type"], 2)
        self.assertEqual(first["trace_tags"], ["t"])
        self.assertEqual(second["annotations"], [], "module 2 has none")

    def test_basis_samples_by_crc(self):
        bases = [f"join-{i}" for i in range(60)]
        script = "".join(f"start 7 {i} basis={b}\n" for i, b in enumerate(bases))
        out = lines(script, "--delegate", "method=2,rate=4")
        started = [line["started"] for line in out if "started" in line]
        self.assertEqual(started, [zlib.crc32(b.encode()) % 4 == 0 for b in bases])
        self.assertTrue(any(started) and not all(started))

    def test_double_end_with_the_detector(self):
        out = lines("start 9 1\nend 9 1 2\nend 9 1 2\ndrop 9 1\ntag 9 1 x\n", "--delegate", "method=1,rate=1",
                    "--detector")
        errors = [r for r in records(out) if r["type_name"] == "mrk_error_detector"]
        self.assertEqual(len(errors), 1, "the drop and the tag are detected but not logged")
        self.assertEqual((errors[0]["action_id"], errors[0]["level"]), (10294, 3))
        self.assertEqual(errors[0]["annotations"][1], {"key": "debugInfo", "kind": 1, "text": "actionId 2"})

    def test_bad_lines_and_usage_errors(self):
        for script in ["start 1\n", "end 1 0 two\n", "bogus\n", "annotate 1 0 k {\"a\": 1}\n", "module 1 [1]\n",
                       "start 1 0 later\n", "end 1 0 70000\n", "start 0x1FFFFFFFF 0\n"]:
            result = run("# comment\n\n" + script, check=False)
            self.assertEqual(result.returncode, 1, script)
            self.assertIn("line 3", result.stderr.decode(), script)
        for options in [["--delegate", "rate=1"], ["--listen"], ["--bogus"]]:
            self.assertEqual(run("", *options, check=False).returncode, 2, options)
        # A script that cannot be read is bad input, told on one line.
        missing = run("", "/no/such/script", check=False)
        self.assertEqual((missing.returncode, missing.stderr.decode()),
                         (1, "kvmarkers: cannot open /no/such/script: No such file or directory\n"))
        self.assertEqual(subprocess.run([TOOL, "--help"], capture_output=True).returncode, 0)
        self.assertEqual(subprocess.run([TOOL], capture_output=True).returncode, 2)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
