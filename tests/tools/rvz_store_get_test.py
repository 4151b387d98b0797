#!/usr/bin/env python3
"""rvz-store get end to end: a store, a text parameter map and an overrides file written here,
read through a unit context by the real tool; value sources, exposures and usage errors."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = sys.argv.pop(1)

UNIT = 2


def spec(value_type, slot, param_index=0, stable=False):
    s = slot | param_index << 16 | value_type << 48 | UNIT << 54
    return hex(s | (1 << 62 if stable else 0))


BOOL, INT64, STRING, DOUBLE = 1, 2, 3, 4

# int64 slots: 0 server value exposed under "feed_exposure", 1 null, 2 null with empty unit id,
# 3 no server value. bool slots: 0 true, 1 unreadable (17) though its info asks for exposure,
# 2 true and exposed under "live_rt".
STORE = """{
  magic: 123456,
  int64s: [5, 6, 7, 8], int64Info: [0x02, 0x01, 0x10, 0x11],
  bools: [128, 17, 134], boolInfo: [0, 0x02, 0x102],
  strings: ["text"], stringInfo: [0x02],
  loggingIds: ["feed_exposure", "live_rt"], unitIds: ["unit-a", "unit-b"]
}"""

# Configuration "feed" (id 0x12): a and b are int64 slots 0 and 1 (parameter indexes 1 and 2).
MAP = "v2,m,1\n*feed,0,12\na,1,8,0\nb,1,8,1\nEND\n"
OVERRIDES = '{"18:feed": ["1: a: 42", "2: b: __NULL_VALUE__"]}'
A, B = spec(INT64, 0, 1), spec(INT64, 1, 2)


def run(*args):
    return subprocess.run([TOOL, "get", *map(str, args)], capture_output=True, text=True, timeout=60)


class Get(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.store = cls.write("1.mctable", "")
        src = cls.write("store.json", STORE)
        subprocess.run([TOOL, "build", src, cls.store], check=True, timeout=60)
        cls.map = cls.write("params_map.txt", MAP)
        cls.overrides = cls.write("mc_overrides.json", OVERRIDES)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def write(cls, name, text):
        path = os.path.join(cls.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def get(self, *args):
        r = run(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [tuple(line.split("\t")) for line in r.stdout.splitlines()], r.stderr

    def events(self, stderr):
        return [json.loads(line) for line in stderr.splitlines() if line.startswith("{")]

    def test_value_sources(self):
        cases = [  # (extra options, specifier, default, value, source)
            ([], spec(INT64, 0), -1, "5", "SERVER"),
            ([], spec(INT64, 1), -1, "-1", "DEFAULT__SERVER_RETURNED_NULL"),
            ([], spec(INT64, 2), -1, "-1", "DEFAULT__SERVER_RETURNED_NULL_EMPTY_UNIT_ID"),
            ([], spec(INT64, 3), -1, "-1", "DEFAULT__MISSING_SERVER_VALUE"),
            ([], spec(INT64, 9), -1, "-1", "DEFAULT__MISSING_SERVER_VALUE"),  # past the vector
            (["--as", "bool"], spec(INT64, 0), "true", "true", "DEFAULT__MISMATCH_PARAM_TYPE"),
            ([], spec(INT64, 0, stable=True), -1, "-1", "DEFAULT__MISMATCH_STABLE_ID"),
            ([], spec(BOOL, 0), "false", "true", "SERVER"),
            # An unreadable data byte (17) gives the default; the source comes from the info word.
            ([], spec(BOOL, 1), "true", "true", "SERVER"),
            ([], spec(STRING, 0), "d", "text", "SERVER"),
        ]
        for extra, s, default, value, source in cases:
            with self.subTest(spec=s, extra=extra):
                lines, _ = self.get(self.store, *extra, s, default)
                self.assertEqual(lines, [(value, source)])

    def test_a_file_that_does_not_verify_reads_as_no_data_and_is_kept(self):
        bad = self.write("2.mctable", "not a value store at all")
        lines, stderr = self.get(bad, spec(INT64, 0), 3, spec(STRING, 0), "d")
        self.assertEqual(lines, [("3", "DEFAULT__NO_DATA_ON_DISK"), ("d", "DEFAULT__NO_DATA_ON_DISK")])
        self.assertIn("DiskCorruptionError", stderr)
        self.assertTrue(os.path.exists(bad))

    def test_overrides(self):
        opts = ["--overrides", self.overrides, "--map", self.map]
        lines, _ = self.get(self.store, *opts, A, -1, B, -7)
        self.assertEqual(lines, [("42", "OVERRIDE"), ("-7", "OVERRIDE")])  # a null override gives the default
        lines, _ = self.get(self.store, *opts, "--ignore-override", A, -1, B, -7)
        self.assertEqual(lines, [("5", "SERVER"), ("-7", "DEFAULT__SERVER_RETURNED_NULL")])

    def test_exposures(self):
        lines, stderr = self.get(self.store, "--events", spec(INT64, 0), -1, spec(INT64, 0), -1,
                                 spec(BOOL, 2), "false", spec(BOOL, 1), "true")
        self.assertEqual([v for v, _ in lines], ["5", "5", "true", "true"])
        events = self.events(stderr)
        self.assertEqual(events, [
            {"event": "rezadivuzizu_exposure_log", "realtime": False,
             "fields": {"logging_id": "feed_exposure", "unit_id": "unit-a", "unit_type": "2", "universe": "qm_ios"}},
            {"event": "rezadivuzizu_exposure_log", "realtime": True,
             "fields": {"logging_id": "live_rt", "unit_id": "unit-a", "unit_type": "2", "universe": "qm_ios"}},
        ])
        _, stderr = self.get(self.store, "--events", "--without-logging", spec(INT64, 0), -1, spec(BOOL, 2), "false")
        self.assertEqual(self.events(stderr), [])
        _, stderr = self.get(self.store, "--events", spec(BOOL, 1), "false")  # data byte 17: nothing
        self.assertEqual(self.events(stderr), [])

    def test_usage_errors(self):
        cases = [
            [self.store],
            [self.store, spec(INT64, 0)],
            [self.store, "0x1", 1],  # no value type and no --as
            [self.store, "nonsense", 1],
            [self.store, spec(INT64, 0), "x"],
            [self.store, spec(BOOL, 0), "maybe"],
            [self.store, "--as", "float", spec(INT64, 0), 1],
            [self.store, "--as"],
            [self.store, "--overrides", self.overrides, spec(INT64, 0), 1],
            [self.store, "--bogus", spec(INT64, 0), 1],
        ]
        for args in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("; see 'rvz-store --help'", r.stderr)
        r = run(os.path.join(self.dir, "missing"), spec(INT64, 0), 1)
        self.assertEqual(r.returncode, 1)
        self.assertIn("no such file", r.stderr)


if __name__ == "__main__":
    unittest.main()
