#!/usr/bin/env python3
"""kvanalytics env from the outside: the values come from a main bundle's Info.plist and the
KV_OS_VERSION the process is started with, none of them compiled in.

    kvanalytics_env_test.py <path to kvanalytics>
"""

import json
import os
import plistlib
import subprocess
import sys
import tempfile
import unittest

TOOL = None


class EnvCommand(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, "container")

    def tearDown(self):
        self.tmp.cleanup()

    def bundle(self, name, info):
        path = os.path.join(self.tmp.name, name + ".appex")
        os.makedirs(path)
        base = {"CFBundleIdentifier": "com.example.tool." + name, "CFBundleExecutable": "kvanalytics"}
        with open(os.path.join(path, "Info.plist"), "wb") as f:
            plistlib.dump({**base, **info}, f)
        return path

    def run_tool(self, *args, bundle=None, os_version=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("KV_")}
        env["KV_CONTAINER_ROOT"] = self.root
        if bundle:
            env["KV_MAIN_BUNDLE"] = bundle
        if os_version:
            env["KV_OS_VERSION"] = os_version
        return subprocess.run([TOOL, "env", *args], capture_output=True, text=True, env=env, timeout=60)

    def env(self, *args, **kw):
        done = self.run_tool(*args, **kw)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_prints_the_six_values_in_order(self):
        out = self.env("--locale", "tl_PH", bundle=self.bundle("full", {
            "CFBundleShortVersionString": "412.0.1", "KVBuildNumber": "998877"}), os_version="16.4.1")
        self.assertEqual(list(out), ["app_version_and_build", "app_build_number", "os_version_text",
                                     "language_identifiers", "advertising_identifier_allowed", "family_backup_key"])
        self.assertEqual(out["app_version_and_build"], "412.0.1 (998877)")
        self.assertEqual(out["app_build_number"], "998877")
        self.assertEqual(out["os_version_text"], "16.4.1")
        self.assertEqual(out["language_identifiers"], ["fil", "tl"])
        self.assertIs(out["advertising_identifier_allowed"], False)
        self.assertEqual(out["family_backup_key"], "com.halvern.familydeviceid.backup.appdeviceid.v2")

    def test_version_text_is_whichever_part_exists(self):
        cases = [
            ({"CFBundleShortVersionString": "7.1"}, "7.1", None),
            ({"KVBuildNumber": "55"}, "55", "55"),
            ({"KVAppVersion": "9.9", "CFBundleShortVersionString": "1.0", "KVBuildNumber": "3"}, "9.9 (3)", "3"),
            ({"KVAppVersion": "", "CFBundleShortVersionString": "2.0", "KVBuildNumber": 42}, "2.0 (42)", "42"),
            ({}, None, None),
        ]
        for i, (info, joined, build) in enumerate(cases):
            with self.subTest(info=info):
                out = self.env(bundle=self.bundle("v%d" % i, info))
                self.assertEqual(out["app_version_and_build"], joined)
                self.assertEqual(out["app_build_number"], build)

    def test_os_version_text_leaves_out_a_zero_patch(self):
        for given, text in [("17.0.0", "17.0"), ("16.4.1", "16.4.1"), ("18.2", "18.2"), ("19", "19.0"),
                            ("15.0.3", "15.0.3")]:
            with self.subTest(given=given):
                self.assertEqual(self.env(os_version=given)["os_version_text"], text)

    def test_language_identifiers_of_a_code(self):
        for code, identifiers in [("zh_CN", ["zh", "zh-CN", "zh-Hans"]), ("zh_HK", ["zh-HK", "zh-Hant-HK"]),
                                  ("kv_HA", ["zu"]), ("en_US", ["en"]), ("xx_YY", []), ("en-US", [])]:
            with self.subTest(code=code):
                self.assertEqual(self.env("--locale=" + code)["language_identifiers"], identifiers)
        # Of --locale given twice, the last wins (as of every option given twice).
        self.assertEqual(self.env("--locale", "en_US", "--locale", "zh_CN")["language_identifiers"],
                         ["zh", "zh-CN", "zh-Hans"])

    def test_usage_errors_exit_2(self):
        for args in [("--locale",), ("--locale", ""), ("--locale", "en_US", "--locale", ""), ("extra",),
                     ("--bogus",)]:
            with self.subTest(args=args):
                done = self.run_tool(*args)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, "")
                self.assertIn("kvanalytics:", done.stderr)
        done = self.run_tool("--help")
        self.assertEqual(done.returncode, 0)
        self.assertIn("env [--locale CODE]", done.stdout)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
