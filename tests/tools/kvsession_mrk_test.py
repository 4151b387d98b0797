#!/usr/bin/env python3
"""kvsession mrk-* from the outside: the marker logging-policy store's archive files as python's plistlib
reads them, values moved out of the standard defaults, hostile keys, errors and exit statuses.

    kvsession_mrk_test.py <path to kvsession>
"""

import glob
import json
import os
import plistlib
import subprocess
import sys
import tempfile
import unittest

TOOL = None


def decode_archive(archive):
    """The root value of a keyed archive of property-list values."""
    objects = archive["$objects"]

    def index(ref):  # XML archives spell a UID {"CF$UID": n}, binary ones as a UID
        return ref.data if isinstance(ref, plistlib.UID) else ref["CF$UID"]

    def value(ref):
        obj = objects[index(ref)]
        if isinstance(obj, dict) and "$class" in obj:
            name = objects[index(obj["$class"])]["$classname"]
            if name in ("NSArray", "NSMutableArray"):
                return [value(r) for r in obj["NS.objects"]]
            if name in ("NSDictionary", "NSMutableDictionary"):
                return {value(k): value(v) for k, v in zip(obj["NS.keys"], obj["NS.objects"])}
            if name == "NSMutableString":
                return obj["NS.string"]
            raise AssertionError(f"unexpected class {name}")
        return obj

    return value(archive["$top"]["root"])


class KvsessionTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def run_tool(self, *args):
        return subprocess.run([TOOL, "--container-root", self.root, *args], capture_output=True, text=True,
                              timeout=60)

    def mrk_files(self):
        return sorted(glob.glob(os.path.join(self.root, "Data/Application/*/Library/Application Support/*/mrk/*")))

    def standard_defaults(self):
        paths = glob.glob(os.path.join(self.root, "Data/Application/*/Library/Preferences/*.plist"))
        if not paths:
            return {}
        with open(paths[0], "rb") as f:
            return plistlib.load(f)

    def all_files(self):
        found = []
        for directory, _, files in os.walk(self.root):
            found += [os.path.join(directory, name) for name in files]
        return found

    def test_set_writes_one_archive_file_that_a_new_process_reads(self):
        value = {"checksum": "abc", "ids": [1, 2, 3], "on": True, "rate": 0.5, "name": "x/y"}
        r = self.run_tool("mrk-set", "K", json.dumps(value))
        self.assertEqual(r.returncode, 0, r.stderr)
        files = self.mrk_files()
        self.assertEqual([os.path.basename(f) for f in files], ["K"])
        with open(files[0], "rb") as f:
            archive = plistlib.load(f)
        self.assertEqual(archive["$archiver"], "NSKeyedArchiver")
        self.assertIn("root", archive["$top"])
        self.assertEqual(decode_archive(archive), value)
        r = self.run_tool("mrk-get", "K")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), value)

    def test_a_value_only_in_the_standard_defaults_moves_to_a_file_when_read(self):
        r = self.run_tool("mrk-set", "D", '"from defaults"', "--files-to-defaults")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.standard_defaults().get("D"), "from defaults")
        self.assertEqual(self.mrk_files(), [])
        r = self.run_tool("mrk-get", "D")
        self.assertEqual((r.returncode, r.stdout), (0, '"from defaults"\n'), r.stderr)
        self.assertEqual([os.path.basename(f) for f in self.mrk_files()], ["D"])
        self.assertNotIn("D", self.standard_defaults())
        r = self.run_tool("mrk-get", "D")  # now from the file
        self.assertEqual((r.returncode, r.stdout), (0, '"from defaults"\n'), r.stderr)

    def test_hostile_keys_stay_inside_mrk_and_read_back(self):
        keys = ["../x", "a/b", "..", ".x", "../../../../etc/kv", "%2F"]
        for key in keys:
            r = self.run_tool("mrk-set", key, json.dumps("v" + key))
            self.assertEqual(r.returncode, 0, r.stderr)
        for key in keys:
            r = self.run_tool("mrk-get", key)
            self.assertEqual((r.returncode, json.loads(r.stdout)), (0, "v" + key), r.stderr)
        files = self.mrk_files()
        self.assertEqual(len(files), len(keys))
        for path in self.all_files():
            self.assertTrue("/mrk/" in path or "/Library/Preferences/" in path, path)

    def test_remove_and_missing_values(self):
        self.assertEqual(self.run_tool("mrk-set", "R", "7").returncode, 0)
        r = self.run_tool("mrk-remove", "R")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.mrk_files(), [])
        r = self.run_tool("mrk-get", "R")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertRegex(r.stderr, r"no value \(\S+ \d+: ")
        self.assertEqual(self.run_tool("mrk-remove", "never-set").returncode, 0)

    def test_usage_errors(self):
        for args in ([], ["nope"], ["--bogus"], ["mrk-get"], ["mrk-get", "a", "b"], ["mrk-set", "K"],
                     ["mrk-set", "K", "{bad"], ["mrk-set", "K", "null"], ["mrk-remove"]):
            r = self.run_tool(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn("kvsession: ", r.stderr)
        self.assertEqual(self.mrk_files(), [])
        r = subprocess.run([TOOL, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0)
        self.assertIn("mrk-get KEY", r.stdout)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
