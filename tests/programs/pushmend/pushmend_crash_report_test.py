#!/usr/bin/env python3
"""Pushmend's crash handler from the outside: a run on the sample still delivers and leaves the
handler's folder ("Breakpad" in the app group's container) with its extra-parameters file; a run
that is killed while its mutator runs leaves a report whose configuration carries the run's
annotations ("extn_state" and the others) beside the start-up metadata.

    python3 pushmend_crash_report_test.py <pushmend> <pushmend_stalling> <samples/push.json>
"""

import json
import os
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from crash_records import read_records  # noqa: E402

PUSHMEND, STALLING, SAMPLE = sys.argv[1:4]
del sys.argv[1:4]
PREFIX = "BreakpadServerParameterPrefix_"


def breakpad_folder(root):
    return os.path.join(root, "Shared", "AppGroup", "group.com.dravik.lumora", "lumora", "Breakpad")


class CrashHandler(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", self.root])

    def test_a_run_on_the_sample_still_delivers_with_the_handler_installed(self):
        r = subprocess.run([PUSHMEND, "--container-root", self.root, SAMPLE], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("title", json.loads(r.stdout))
        folder = breakpad_folder(self.root)
        names = os.listdir(folder)
        extras = [n for n in names if n.startswith("Extra-")]
        self.assertEqual(len(extras), 1, names)
        self.assertFalse([n for n in names if n.startswith("Config-")], names)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, extras[0])).st_mode), 0o600)
        self.assertTrue(os.path.isdir(os.path.join(os.path.dirname(folder), "pendingCrashes")))

    def test_runs_do_not_pile_up_extra_parameter_files(self):
        for _ in range(12):
            r = subprocess.run([PUSHMEND, "--container-root", self.root, "--grace", "0.1", SAMPLE],
                               capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
        extras = [n for n in os.listdir(breakpad_folder(self.root)) if n.startswith("Extra-")]
        self.assertLessEqual(len(extras), 11)

    def test_a_run_killed_inside_its_mutator_reports_the_runs_annotations(self):
        p = subprocess.Popen([STALLING, "--container-root", self.root, "--budget", "60", SAMPLE],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            line = p.stderr.readline()
            while line and b"stalling_mutator: running" not in line:
                line = p.stderr.readline()
            self.assertTrue(line, "the stalling mutator never ran")
            p.send_signal(signal.SIGABRT)
            status = p.wait(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdout.close()
            p.stderr.close()
        self.assertEqual(status, -signal.SIGABRT)

        folder = breakpad_folder(self.root)
        configs = [n for n in os.listdir(folder) if n.startswith("Config-")]
        self.assertEqual(len(configs), 1)
        config = dict(read_records(os.path.join(folder, configs[0])))
        self.assertEqual(config[PREFIX + "extn_state"], "notification_received")
        self.assertIn(PREFIX + "extn_notif_plugin_identifier", config)
        for key in ("app_id", "device_id", "bundle_id", "session_id", "report_id", "lifecycle_process_id"):
            self.assertIn(PREFIX + key, config)
        self.assertEqual(config[PREFIX + "bundle_id"], "com.dravik.lumora.Pushmend")
        self.assertTrue(os.path.exists(os.path.join(folder, config["MinidumpID"] + ".dmp")))
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, name)


if __name__ == "__main__":
    unittest.main()
