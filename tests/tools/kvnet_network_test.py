#!/usr/bin/env python3
"""kvnet network and kvnet auth from the outside: the connection types announced for injected
paths, the last one kept in the standard defaults as plistlib reads them, auth headers set, read
as tokens and joined across processes, no header value left readable in the container's files
or shown anywhere but the answers, and usage errors.

    kvnet_network_test.py <path to kvnet>
"""

import base64
import glob
import json
import os
import plistlib
import subprocess
import sys
import tempfile
import unittest

TOOL = None


class Container(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        app = os.path.join(self.tmp.name, "Lumora.app")
        extension = os.path.join(app, "PlugIns", "Pushmend.appex")
        os.makedirs(extension)
        for path, identifier in ((app, "com.dravik.lumora"), (extension, "com.dravik.lumora.Pushmend")):
            with open(os.path.join(path, "Info.plist"), "wb") as f:
                plistlib.dump({"CFBundleIdentifier": identifier}, f)
        self.root = os.path.join(self.tmp.name, "c")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("KV_")}
        self.env["KV_MAIN_BUNDLE"] = extension

    def tearDown(self):
        self.tmp.cleanup()

    def run_tool(self, *args, stdin=None):
        return subprocess.run([TOOL, "--container-root", self.root, *args], input=stdin, capture_output=True,
                              text=True, env=self.env, timeout=60)

    def ok(self, *args, stdin=None):
        result = self.run_tool(*args, stdin=stdin)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result


class Network(Container):
    def announced(self, *events, persist=False):
        args = ["network"] + (["--persist"] if persist else [])
        for event in events:
            args += ["--event", event]
        return self.ok(*args).stdout.splitlines()

    def last_session_type(self):
        files = glob.glob(os.path.join(self.root, "Data", "Application", "*", "Library", "Preferences",
                                       "com.dravik.lumora.Pushmend.plist"))
        self.assertEqual(len(files), 1, files)
        with open(files[0], "rb") as f:
            return plistlib.load(f).get("last_session_network_type")

    def test_connection_types_of_paths(self):
        cases = [
            (["satisfied:wired"], ["WiFi"]),
            (["satisfied:other"], ["WiFi"]),
            (["satisfied:wifi"], ["WiFi"]),
            (["satisfiable:wifi"], ["WiFi-Fallback"]),
            (["satisfied:wifi", "satisfiable:cellular"], ["WiFi", "Unknown"]),
            (["unsatisfied:wifi", "invalid:other"], ["Not-Reachable"]),
            (["satisfied:wifi", "satisfied:wired"], ["WiFi"]),
            (["satisfied:cellular:CDMAEVDORevB"], ["Mobile(CDMA - EvDo rev. B)"]),
            (["satisfied:cellular:Edge", "unsatisfied:other", "satisfied:cellular:eHRPD"],
             ["Mobile(EDGE)", "Not-Reachable", "Mobile(eHRPD)"]),
        ]
        for events, expected in cases:
            self.assertEqual(self.announced(*events), expected, events)

    def test_the_last_type_is_kept_with_persist(self):
        self.announced("satisfied:cellular:LTE", persist=True)
        self.assertEqual(self.last_session_type(), "Mobile(LTE)")
        # A radio change alone is not announced, but it is what the next launch finds.
        self.assertEqual(self.announced("satisfied:cellular:LTE", "satisfied:cellular:NR", persist=True),
                         ["Mobile(LTE)"])
        self.assertEqual(self.last_session_type(), "Mobile(NR)")
        self.announced("satisfied:wifi")  # without --persist nothing is written
        self.assertEqual(self.last_session_type(), "Mobile(NR)")

    def test_usage_errors(self):
        for args in (["--event"], ["--event", "sat:wifi"], ["--event", "satisfied:modem"],
                     ["--event", "satisfied:wifi:LTE"], ["--event", "satisfied:cellular:6G"],
                     ["--event", "satisfied"], ["--bogus"]):
            result = self.run_tool("network", *args)
            self.assertEqual(result.returncode, 2, args)
            self.assertIn("; see 'kvnet --help'", result.stderr)
            self.assertEqual(result.stdout, "")


class Auth(Container):
    def test_set_token_and_joined(self):
        self.ok("auth", "set", "1", "v1")
        self.ok("auth", "set", "1", "v1")
        self.ok("auth", "set", "3", "v3", stdin=None)
        self.assertEqual(self.ok("auth", "joined", "1", "2", "3").stdout, "v1,v3\n")
        self.assertEqual(self.ok("auth", "joined", "2").stdout, "\n")
        token = self.ok("auth", "token", "2").stdout.strip()
        self.assertEqual(json.loads(base64.b64decode(token, validate=True)), {"sessionid": "", "authorization": ""})
        token = self.ok("auth", "token", "1").stdout.strip()
        self.assertEqual(base64.b64decode(token), b'{"sessionid":"","authorization":"v1"}')

    def test_values_from_standard_input_stay_out_of_files_and_messages(self):
        secret = "Bearer IGT:2:eyJzZWNyZXQiOiJoZWFkZXIifQ=="
        result = self.ok("auth", "set", "42", "-", stdin=secret + "\n")
        self.assertEqual(result.stdout, "")
        self.assertNotIn(secret, result.stderr)
        self.ok("auth", "set", "43", "plainvalue-43")
        self.assertEqual(self.ok("auth", "joined", "42", "43").stdout, secret + ",plainvalue-43\n")
        for directory, _, names in os.walk(self.root):
            for name in names:
                with open(os.path.join(directory, name), "rb") as f:
                    data = f.read()
                for value in (secret, "plainvalue-43", "eyJzZWNyZXQiOiJoZWFkZXIifQ"):
                    self.assertNotIn(value.encode(), data, os.path.join(directory, name))

    def test_usage_errors(self):
        for args in (["auth"], ["auth", "set", "1"], ["auth", "set", "", "v"], ["auth", "token"],
                     ["auth", "token", "1", "2"], ["auth", "joined"], ["auth", "drop", "1"]):
            result = self.run_tool(*args)
            self.assertEqual(result.returncode, 2, args)
            self.assertIn("; see 'kvnet --help'", result.stderr)


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
