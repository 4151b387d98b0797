"""widgetkit's host-service commands from the outside: badge values tracked from a payload and
read back from the app group's device-defaults file with plistlib, the legacy and modern badge
paths, the extension that has no application to badge, build codes, base 36, temporary file names
and block entry strings; refusals (exit 1, nothing on stdout) and usage errors (exit 2).

    widgetkit_host_test.py <path to widgetkit>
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
GROUP = "group.com.dravik.lumora"


class WidgetkitHostTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("KV_")}

    def tearDown(self):
        self.root.cleanup()

    def run_tool(self, *args, status=0):
        result = subprocess.run([TOOL, "--container-root", self.root.name, *args], capture_output=True, text=True,
                                env=self.env, timeout=60)
        self.assertEqual(result.returncode, status, f"{args}: {result.stderr}")
        if status != 0:
            self.assertEqual(result.stdout, "", args)
        return result.stdout.rstrip("\n")

    def defaults_file(self):
        files = glob.glob(os.path.join(self.root.name, "Shared", "AppGroup", GROUP, "Library", "Preferences",
                                       GROUP + ".plist"))
        self.assertEqual(len(files), 1)
        with open(files[0], "rb") as f:
            return plistlib.load(f)

    def test_track_stores_the_payloads_counts(self):
        payload = json.dumps({"bc": json.dumps({"di": 2, "dt_open": "x"})})
        printed = json.loads(self.run_tool("badge", "track", "--badge", "5", "--payload", payload))
        stored = self.defaults_file()
        self.assertEqual(stored["last_set_application_badge"], 5)
        self.assertEqual(stored["last_set_direct_badge"], 2)
        self.assertEqual(stored["last_set_direct_open_badge"], 0)
        self.assertEqual(stored["last_set_direct_e2ee_badge"], 0)
        self.assertEqual(stored["last_set_application_badge_context"], {"di": 2})
        self.assertEqual(printed["last_set_application_badge_context"], {"di": 2})
        # Without "bc" the context goes and the counts are 0.
        self.run_tool("badge", "track", "--badge", "1")
        stored = self.defaults_file()
        self.assertNotIn("last_set_application_badge_context", stored)
        self.assertEqual((stored["last_set_application_badge"], stored["last_set_direct_badge"]), (1, 0))
        self.assertEqual(json.loads(self.run_tool("badge", "read"))["last_set_application_badge"], 1)

    def test_set_takes_the_legacy_or_the_modern_path(self):
        cases = [
            (["0", "--os", "15.0"], "legacy", -1),
            (["0", "--os", "15.0", "--clear"], "legacy", 0),
            (["4", "--os", "17.0", "--os-build", "21A329"], "modern", 4),
            (["4", "--os", "17.0", "--os-build", "20A359"], "legacy", 4),
            (["6", "--os", "15.9", "--os-build", "21A329"], "legacy", 6),
        ]
        for args, path, count in cases:
            with self.subTest(args=args):
                report = json.loads(self.run_tool("badge", "set", *args))
                self.assertEqual((report["path"], report["badgeCount"]), (path, count))
                self.assertEqual(report["stored"]["last_set_application_badge"], 0 if "--clear" in args else int(args[0]))
                self.assertEqual(self.defaults_file()["last_set_application_badge"], report["stored"]["last_set_application_badge"])

    def test_extension_without_an_application_reports_and_stores_nothing(self):
        self.run_tool("badge", "set", "3", "--os", "15.0")
        result = subprocess.run([TOOL, "--container-root", self.root.name, "--extension", "badge", "set", "9", "--os",
                                 "15.0"], capture_output=True, text=True, env=self.env, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertIn("extension", result.stderr)
        self.assertEqual(self.defaults_file()["last_set_application_badge"], 3)
        # The modern path needs no application, in an extension too.
        report = json.loads(subprocess.run(
            [TOOL, "--container-root", self.root.name, "--extension", "badge", "set", "9", "--os", "16.0",
             "--os-build", "20A360"], capture_output=True, text=True, env=self.env, timeout=60).stdout)
        self.assertEqual((report["path"], report["badgeCount"]), ("modern", 9))

    def test_build_codes_base36_temp_files_and_block_entries(self):
        self.assertEqual(self.run_tool("os-build-code", "20A360"), "0x0014410168000000")
        self.assertGreater(int(self.run_tool("os-build-code", "20A362"), 16), 0x0014410168000000)
        self.run_tool("os-build-code", "20a360", status=1)
        for number, encoded in [("35", "z"), ("36", "10"), ("0", ""), ("1295", "zz")]:
            self.assertEqual(self.run_tool("base36-encode", number), encoded)
        first, second = self.run_tool("temp-file", "mov", "mov").split("\n")
        self.assertEqual(os.path.dirname(first), os.path.dirname(second))
        self.assertNotEqual(first, second)
        self.assertTrue(first.endswith(".mov") and first.startswith(self.root.name))
        for bad in ["a/b", "..", "", "mov.x"]:
            self.run_tool("temp-file", bad, status=1)
        self.assertEqual(self.run_tool("block-entry", "33"), "profile")
        self.assertEqual(self.run_tool("block-entry", "5"), "profile")
        self.run_tool("block-entry", "36", status=1)

    def test_usage_errors(self):
        # An option's bad value is a usage error as any other.
        for args in [["badge"], ["badge", "track"], ["badge", "frob"], ["badge", "set"], ["badge", "set", "2", "--clear"],
                     ["badge", "track", "--badge"], ["os-build-code"], ["temp-file"], ["block-entry"],
                     ["badge", "track", "--badge", "x"], ["badge", "track", "--badge", "1", "--payload", "[1]"],
                     ["badge", "set", "1", "--os", "x"], ["badge", "set", "1", "--os-build", "nope"]]:
            with self.subTest(args=args):
                self.run_tool(*args, status=2)
        result = subprocess.run([TOOL, "--container-root", "", "badge", "read"], capture_output=True, env=self.env)
        self.assertEqual(result.returncode, 2)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
