#!/usr/bin/env python3
"""crashreport from the outside: a child that crashes leaves in the app group's "Breakpad" folder a
minidump lldb opens, a configuration with the metadata, the annotations and the upload URL on the
given host, and an extra-parameters file with the long values, every file 0600; assertion reports
print their configuration's path, are counted, and are switched off on their own by
KV_DISABLE_MINIDUMP_GENERATION_FOR_ASSERTIONS; KV_DISABLE_BREAKPAD leaves no handler; usage errors
exit 2.

    python3 crashreport_test.py <crashreport>
"""

import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from crash_records import read_records  # noqa: E402

TOOL = sys.argv[1]
del sys.argv[1]
LLDB = shutil.which("lldb-14") or shutil.which("lldb")
PREFIX = "BreakpadServerParameterPrefix_"
METADATA = ["app_id", "app_version", "device_id", "branch_name", "build_number", "bundle_id", "ios_version",
            "ios_build_number", "model", "revision", "session_id", "user_id", "report_id", "Device"]


class Tool(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root, True)
        self.folder = os.path.join(self.root, "Shared", "AppGroup", "group.com.dravik.lumora", "lumora", "Breakpad")

    def run_tool(self, *args, env=None):
        full_env = dict(os.environ)
        full_env.pop("KV_DISABLE_BREAKPAD", None)
        full_env.update(env or {})
        return subprocess.run([TOOL, "--container-root", self.root, *args], capture_output=True, timeout=60,
                              env=full_env, stdin=subprocess.DEVNULL)

    def names(self, prefix="", suffix=""):
        if not os.path.isdir(self.folder):
            return []
        return sorted(n for n in os.listdir(self.folder) if n.startswith(prefix) and n.endswith(suffix))

    def test_a_crash_leaves_a_full_report(self):
        long_annotation, long_metadata = "a" * 800, "m" * 1000
        r = self.run_tool("--host", "example.org", "crash", "segv", "--annotate", "extn_state=created",
                          "--annotate", "note=" + long_annotation, "--metadata", "application_state=active",
                          "--metadata", "big=" + long_metadata)
        self.assertEqual(r.returncode, -signal.SIGSEGV, r.stderr)
        dumps, configs = self.names(suffix=".dmp"), self.names("Config-")
        self.assertEqual((len(dumps), len(configs)), (1, 1))
        config = dict(read_records(os.path.join(self.folder, configs[0])))
        for key in METADATA:
            self.assertIn(PREFIX + key, config)
        self.assertEqual(config[PREFIX + "app_id"], "0")
        self.assertEqual(config[PREFIX + "extn_state"], "created")
        self.assertEqual(config[PREFIX + "application_state"], "active")
        self.assertEqual(config[PREFIX + "note"], long_annotation[:767])  # mode 1: the table cuts it
        self.assertEqual(config["BreakpadURL"], "https://www.example.org/mobile/ios_breakpad_crash_logs")
        self.assertEqual(config["MinidumpID"] + ".dmp", dumps[0])
        extra = config["extra_parameters"]
        self.assertTrue(os.path.basename(extra).startswith("Extra-"))
        self.assertEqual(read_records(extra), [("big", long_metadata)])
        for name in self.names():
            path = os.path.join(self.folder, name)
            if os.path.isfile(path):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, name)
        if LLDB:
            out = subprocess.run([LLDB, "--core", os.path.join(self.folder, dumps[0]), "-b", "-o", "bt"],
                                 capture_output=True, timeout=120, stdin=subprocess.DEVNULL).stdout.decode(errors="replace")
            self.assertIn("stop reason = signal SIGSEGV", out)
            self.assertIn("crashreportCrashHere", out)

    def test_assertion_reports_and_their_switch(self):
        r = self.run_tool("assert", "it broke", "short=s", "long=" + "l" * 300 + "x" * 500)
        self.assertEqual(r.returncode, 0, r.stderr)
        path = r.stdout.decode().strip()
        self.assertEqual(os.path.dirname(path), self.folder)
        config = dict(read_records(path))
        self.assertEqual(config[PREFIX + "is_non_fatal"], "YES")
        self.assertEqual(config[PREFIX + "assert_message"], "it broke")
        self.assertEqual(config[PREFIX + "short"], "s")
        self.assertNotIn(PREFIX + "long", config)
        self.assertIn(("long", "l" * 300 + "x" * 500), read_records(config[PREFIX + "extra_parameters"]))

        # The device id is kept (in the keychain) for the next process.
        again = dict(read_records(self.run_tool("assert", "again").stdout.decode().strip()))
        self.assertEqual(again[PREFIX + "device_id"], config[PREFIX + "device_id"])
        self.assertNotEqual(again[PREFIX + "report_id"], config[PREFIX + "report_id"])

        off = {"KV_DISABLE_MINIDUMP_GENERATION_FOR_ASSERTIONS": "1"}
        before = self.names("Config-")
        r = self.run_tool("assert", "quiet", env=off)
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertEqual(self.names("Config-"), before)
        r = self.run_tool("crash", "abort", env=off)
        self.assertEqual(r.returncode, -signal.SIGABRT, r.stderr)
        self.assertEqual(len(self.names("Config-")), len(before) + 1)

    def test_operands_beginning_with_a_dash_follow_double_dash(self):
        r = self.run_tool("assert", "--", "-it broke", "-k=-v")
        self.assertEqual(r.returncode, 0, r.stderr)
        config = dict(read_records(r.stdout.decode().strip()))
        self.assertEqual((config[PREFIX + "assert_message"], config[PREFIX + "-k"]), ("-it broke", "-v"))
        # The global --host among a command's options, as the usage allows; after "--" no option.
        for args in (["crash", "--", "--annotate", "a=b"], ["pending", "--", "-x"], ["crash", "--host", "bad/host", "segv"]):
            r = self.run_tool(*args)
            self.assertEqual((r.returncode, len(r.stderr.splitlines())), (2, 1), (args, r.stderr))
        r = self.run_tool("assert", "m", "--host", "example.com")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_without_a_handler_nothing_is_written(self):
        r = self.run_tool("assert", "m", env={"KV_DISABLE_BREAKPAD": "1"})
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        r = self.run_tool("crash", "segv", env={"KV_DISABLE_BREAKPAD": "1"})
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"no crash handler", r.stderr)
        self.assertEqual(self.names("Config-") + self.names(suffix=".dmp") + self.names("Extra-"), [])

    def test_a_container_root_that_is_a_file_is_told_once_with_its_path(self):
        root = os.path.join(self.root, "file")
        with open(root, "w") as f:
            f.write("not a folder")
        full_env = dict(os.environ)
        full_env.pop("KV_DISABLE_BREAKPAD", None)
        r = subprocess.run([TOOL, "--container-root", root, "assert", "m"], capture_output=True, timeout=60,
                           env=full_env, stdin=subprocess.DEVNULL)
        self.assertEqual((r.returncode, r.stdout), (1, b""), r.stderr)
        self.assertEqual(r.stderr.decode().splitlines(),
                         ["crashreport: the container root %s cannot be used: Not a directory" % root])

    def test_usage_errors(self):
        for args in ([], ["crash"], ["crash", "melt"], ["crash", "segv", "--annotate", "novalue"],
                     ["assert"], ["assert", "m", "x"], ["--host"], ["--host", "bad/host", "assert", "m"],
                     ["launch"], ["--container-root="]):
            r = subprocess.run([TOOL, *args], capture_output=True, timeout=30)
            self.assertEqual(r.returncode, 2, (args, r.stderr))
            self.assertTrue(r.stderr.startswith(b"crashreport: "), r.stderr)
        r = subprocess.run([TOOL, "--help"], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"usage: crashreport", r.stdout)


if __name__ == "__main__":
    unittest.main()
