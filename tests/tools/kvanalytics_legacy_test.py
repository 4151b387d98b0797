#!/usr/bin/env python3
"""Legacy SQLite event stores from the outside: a store an older extension left in the app-group
analytics directory (made here with python's sqlite3: event JSON blobs, an empty blob, a garbage
blob) is listed by `kvanalytics dump` without being changed, and drained by `kvanalytics relog`
into the unified store.

    kvanalytics_legacy_test.py <kvanalytics>
"""

import glob
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

TOOL = None
CREATE = ("CREATE TABLE IF NOT EXISTS log_events  ( id             INTEGER PRIMARY KEY ASC AUTOINCREMENT  , "
          "log_event_data BLOB NOT NULL  );")


def event_json(name, seq):
    return json.dumps({"name": name, "time": 1700000000 + seq, "tags": 0, "sampling_rate": 1,
                       "extra": json.dumps({"seq": seq})}).encode()


class LegacyStore(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kvanalytics-legacy-")
        # The first run makes the app-group analytics directory (it writes the extensions' settings there).
        self.assertEqual(self.tool("relog").stdout.strip(), "relogged 0")
        found = glob.glob(os.path.join(self.root, "Shared/AppGroup/*/kva_extentions_event_store/*/"
                                       "experiment_values_for_extensions.plist"))
        self.assertEqual(len(found), 1, found)
        self.store = os.path.join(os.path.dirname(found[0]), "com.dravik.lumora.OldExt_event_store.sqlite3")
        connection = sqlite3.connect(self.store)
        connection.execute(CREATE)
        for blob in (event_json("legacy_a", 1), b"", b"\x00garbage{{", event_json("legacy_b", 2),
                     json.dumps({"no": "name"}).encode(), event_json("legacy_c", 3)):
            connection.execute("INSERT INTO log_events (log_event_data) VALUES (?)", (sqlite3.Binary(blob),))
        connection.commit()
        connection.close()

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def tool(self, *args, code=0):
        done = subprocess.run([TOOL, "--container-root", self.root] + list(args), capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, code, done.stderr)
        return done

    def legacy_rows(self):
        connection = sqlite3.connect(self.store)
        try:
            return connection.execute("SELECT COUNT(1) FROM log_events").fetchone()[0], \
                connection.execute("PRAGMA integrity_check").fetchone()[0]
        finally:
            connection.close()

    def test_dump_lists_the_events_and_changes_nothing(self):
        done = self.tool("dump", "--extension")
        lines = [json.loads(line) for line in done.stdout.splitlines()]
        self.assertEqual([(l["store"], l["row"], l["name"], l["extra"]) for l in lines],
                         [("legacy", 1, "legacy_a", {"seq": 1}), ("legacy", 4, "legacy_b", {"seq": 2}),
                          ("legacy", 5, None, None), ("legacy", 6, "legacy_c", {"seq": 3})])
        self.assertTrue(all(l["file"].endswith("OldExt_event_store.sqlite3") and not l["file"].startswith("/")
                            for l in lines))
        self.assertIn("row 3 of", done.stderr)
        self.assertEqual(self.legacy_rows(), (6, "ok"))

    def test_relog_drains_the_store_into_the_unified_store(self):
        self.assertEqual(self.tool("relog").stdout.strip(), "relogged 3")
        unified = glob.glob(os.path.join(self.root, "Data/Application/*/Library/Application Support/*/analytics/"
                                         "unified_micro_batch/KVAnalyticsUnifiedEventStore.sqlite"))
        self.assertEqual(len(unified), 1)
        connection = sqlite3.connect(unified[0])
        try:
            rows = connection.execute("SELECT event_name, requested_latency, app_identity, device_identity "
                                      "FROM analytics_events ORDER BY id").fetchall()
        finally:
            connection.close()
        self.assertEqual([(r[0], r[1]) for r in rows], [("legacy_a", 10), ("legacy_b", 10), ("legacy_c", 10)])
        self.assertTrue(all(r[2] and r[3] for r in rows))  # identities completed as for any event
        self.assertEqual(self.legacy_rows(), (0, "ok"))
        self.assertFalse(glob.glob(self.store + ".damaged*"))
        self.assertEqual(self.tool("relog").stdout.strip(), "relogged 0")


if __name__ == "__main__":
    TOOL = sys.argv[1]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
