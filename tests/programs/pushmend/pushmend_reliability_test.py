#!/usr/bin/env python3
"""Pushmend's reliability page file from the outside: a run leaves one page file in
"AppExit/TerminationInfo", named by the id in "lifecycle/last_lifecycle_session_id", with a page for
each key the run wrote; a run whose mutator never completes leaves that mutator's identifier
readable (tools/mmapfiles.py), as a crash report of the next process would read it.

    python3 pushmend_reliability_test.py <pushmend> <pushmend_stalling> <samples/push.json> <tools/mmapfiles.py>
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

PUSHMEND, STALLING, SAMPLE, READER = sys.argv[1:5]
del sys.argv[1:5]
PAGE = 4096


def page_keys(path):
    """(key, type) of each used page, read with nothing but slicing."""
    with open(path, "rb") as f:
        data = f.read()
    keys = []
    for offset in range(PAGE, len(data), PAGE):
        if data[offset] == 0:
            break
        keys.append((data[offset:offset + 256].split(b"\0")[0].decode(), data[offset + 256]))
    return keys


class LeavesItsPageFile(unittest.TestCase):
    def run_program(self, program, *args):
        root = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", root])
        r = subprocess.run([program, "--container-root", root, *args, SAMPLE], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        ids = []
        pages = []
        for directory, _, files in os.walk(root):
            if os.path.basename(directory) == "lifecycle":
                ids += [os.path.join(directory, f) for f in files]
            if os.path.basename(directory) == "TerminationInfo":
                pages += [os.path.join(directory, f) for f in files]
        self.assertEqual(len(ids), 1)
        self.assertEqual(len(pages), 1)
        with open(ids[0]) as f:
            self.assertEqual(os.path.basename(pages[0]), f.read())
        read = subprocess.run([sys.executable, READER, "pages", pages[0]], capture_output=True, text=True)
        self.assertEqual(read.returncode, 0, read.stderr)
        return page_keys(pages[0]), json.loads(read.stdout)

    def test_a_finished_run_wrote_and_cleared_its_keys(self):
        keys, read = self.run_program(PUSHMEND)
        # The scopes and the running mutator were recorded and, once over, cleared (type 0).
        self.assertIn(("extn_notif_plugin_identifier", 0), keys)
        self.assertIn(("user_perceptibles", 0), keys)
        self.assertEqual(read["page_size"], PAGE)
        self.assertNotIn("extn_notif_plugin_identifier", read["entries"])

    def test_a_mutator_that_never_completes_stays_named(self):
        keys, read = self.run_program(STALLING, "--budget", "0.5")
        self.assertIn(("user_perceptibles", 0), keys)
        self.assertEqual(read["entries"].get("extn_notif_plugin_identifier"), "stalling_mutator")


if __name__ == "__main__":
    unittest.main(verbosity=2)
