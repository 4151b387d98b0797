#!/usr/bin/env python3
"""The unified store from the outside: kvanalytics makes, fills and purges it; the sqlite3 command
and python's sqlite3, zlib and base64 read it back; old files made by hand migrate in place.

    kvanalytics_store_test.py <path to kvanalytics>
"""

import base64
import json
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import unittest
import zlib

TOOL = None
EVENTS_V4 = [
    "id INTEGER PRIMARY KEY ASC AUTOINCREMENT", "event_name TEXT NOT NULL", "sub_event_name TEXT NOT NULL",
    "module TEXT NOT NULL", "event_timestamp NUMERIC NOT NULL", "requested_latency NUMERIC NOT NULL",
    "event_tag INTEGER NOT NULL", "applied_sample_rate INTEGER NOT NULL", "event_byte_size INTEGER NOT NULL",
    "app_identity TEXT NOT NULL", "device_identity TEXT NOT NULL", "user_identity TEXT NOT NULL",
    "event_payload BLOB NOT NULL", "stored_timestamp NUMERIC NOT NULL",
]
UPLOADS_V0 = [
    "id INTEGER PRIMARY KEY ASC AUTOINCREMENT", "batched_timestamp NUMERIC NOT NULL",
    "is_multi_batch INTEGER NOT NULL", "events_count INTEGER NOT NULL", "batches_count INTEGER NOT NULL",
    "upload_byte_size INTEGER NOT NULL", "retry_count INTEGER DEFAULT 0", "minimum_latency NUMERIC NOT NULL",
    "events_in_upload TEXT NOT NULL", "upload_payload BLOB NOT NULL", "upload_status INTEGER NOT NULL",
    "stored_timestamp NUMERIC NOT NULL",
]
CREATE_EVENTS = (
    "CREATE TABLE analytics_events  ( id                  INTEGER PRIMARY KEY ASC AUTOINCREMENT  , event_name "
    "         TEXT NOT NULL  , sub_event_name      TEXT NOT NULL  , module              TEXT NOT NULL  , "
    "event_timestamp     NUMERIC NOT NULL  , requested_latency   NUMERIC NOT NULL  , event_tag           INTEGER "
    "NOT NULL  , applied_sample_rate INTEGER NOT NULL  , event_byte_size     INTEGER NOT NULL  , app_identity    "
    "    TEXT NOT NULL  , device_identity     TEXT NOT NULL  , user_identity       TEXT NOT NULL  , event_payload "
    "      BLOB NOT NULL  , stored_timestamp    NUMERIC NOT NULL  , privacy_context     TEXT DEFAULT ''  , "
    "compression_type    INTEGER DEFAULT 0  , trace_id            TEXT DEFAULT ''  , upload_domain_type  INTEGER "
    "DEFAULT 0  );")
CREATE_UPLOADS = (
    "CREATE TABLE analytics_uploads  ( id                  INTEGER PRIMARY KEY ASC AUTOINCREMENT  , "
    "batched_timestamp   NUMERIC NOT NULL  , is_multi_batch      INTEGER NOT NULL  , events_count        INTEGER "
    "NOT NULL  , batches_count       INTEGER NOT NULL  , upload_byte_size    INTEGER NOT NULL  , retry_count      "
    "   INTEGER DEFAULT 0  , minimum_latency     NUMERIC NOT NULL  , events_in_upload    TEXT NOT NULL  , "
    "upload_payload      BLOB NOT NULL  , upload_status       INTEGER NOT NULL  , stored_timestamp    NUMERIC NOT "
    "NULL  , compression_type    INTEGER DEFAULT 0  , upload_domain_type  INTEGER DEFAULT 0  );")


class Store(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kvanalytics-store-")
        self.settings = None

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_tool(self, *args, code=0):
        prefix = ["--container-root", self.root]
        if self.settings is not None:
            path = os.path.join(self.root, "settings.json")
            with open(path, "w") as f:
                json.dump(self.settings, f)
            prefix += ["--settings", path]
        done = subprocess.run([TOOL] + prefix + list(args), capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, code, done.stderr)
        return done

    def open_store(self):
        return json.loads(self.run_tool("store", "open").stdout)

    def path(self):
        # The tool's main bundle is Pushmend's Info.plist beside it.
        return os.path.join(self.root, "Data/Application/com.dravik.lumora.Pushmend/Library/Application Support",
                            "com.dravik.lumora.Pushmend/analytics",
                            "unified_micro_batch", "KVAnalyticsUnifiedEventStore.sqlite")

    def sqlite(self, sql, path=None):
        done = subprocess.run(["sqlite3", path or self.path(), sql], capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.strip()

    def columns(self, table):
        return self.sqlite(f"SELECT name FROM pragma_table_info('{table}');").split("\n")

    def test_a_new_store(self):
        opened = self.open_store()
        self.assertEqual(opened["path"], self.path())
        self.assertEqual((opened["user_version"], opened["events"], opened["uploads"]), (4, 0, 0))
        schema = self.sqlite(".schema")
        self.assertIn(CREATE_EVENTS, schema)
        self.assertIn(CREATE_UPLOADS, schema)
        self.assertEqual(self.sqlite("PRAGMA user_version;"), "4")
        self.assertEqual(self.sqlite("PRAGMA journal_mode;"), "wal")
        self.assertEqual(self.sqlite("PRAGMA integrity_check;"), "ok")

    def make_old_file(self, version, events_columns, uploads_columns):
        os.makedirs(os.path.dirname(self.path()), exist_ok=True)
        self.sqlite(
            f"CREATE TABLE analytics_events ({', '.join(events_columns)});"
            f"CREATE TABLE analytics_uploads ({', '.join(uploads_columns)});"
            "INSERT INTO analytics_events (event_name, sub_event_name, module, event_timestamp, requested_latency,"
            " event_tag, applied_sample_rate, event_byte_size, app_identity, device_identity, user_identity,"
            " event_payload, stored_timestamp) VALUES ('old', '', '', 1, 300, 0, 1, 2, 'a', 'd', 'u', '{}', 1);"
            f"PRAGMA user_version = {version};")

    def test_old_files_migrate_in_place_and_newer_ones_are_left_alone(self):
        cases = [
            (0, EVENTS_V4, UPLOADS_V0),
            (0, EVENTS_V4 + ["compression_type INTEGER DEFAULT 0"], UPLOADS_V0),  # a column already there
            (1, EVENTS_V4 + ["privacy_context TEXT DEFAULT ''"], UPLOADS_V0),
            (2, EVENTS_V4 + ["privacy_context TEXT", "compression_type INTEGER"], UPLOADS_V0 + ["compression_type INTEGER"]),
            (3, EVENTS_V4 + ["privacy_context TEXT", "compression_type INTEGER", "trace_id TEXT"],
             UPLOADS_V0 + ["compression_type INTEGER"]),
        ]
        for version, events, uploads in cases:
            with self.subTest(version=version, columns=len(events)):
                shutil.rmtree(self.root, ignore_errors=True)
                self.make_old_file(version, events, uploads)
                opened = self.open_store()
                self.assertEqual((opened["user_version"], opened["events"]), (4, 1))
                self.assertEqual(sorted(self.columns("analytics_events")),
                                 sorted([c.split()[0] for c in EVENTS_V4] +
                                        ["compression_type", "privacy_context", "trace_id", "upload_domain_type"]))
                self.assertIn("upload_domain_type", self.columns("analytics_uploads"))
                self.assertIn("compression_type", self.columns("analytics_uploads"))
                self.assertEqual(self.sqlite("SELECT event_name FROM analytics_events;"), "old")
        shutil.rmtree(self.root, ignore_errors=True)
        self.make_old_file(5, EVENTS_V4, UPLOADS_V0)
        self.assertEqual(self.open_store()["user_version"], 5)
        self.assertNotIn("trace_id", self.columns("analytics_events"))

    def test_compressed_payloads_above_1024_bytes(self):
        self.settings = {"event_store_options": 0x40}
        for size in (1024 - len('{"k":""}'), 1025 - len('{"k":""}'), 5000):
            payload = json.dumps({"k": "x" * size}, separators=(",", ":"))
            row = json.loads(self.run_tool("store", "insert", "e", "--payload", payload).stdout)["row_id"]
            stored = self.sqlite(f"SELECT CAST(event_payload AS TEXT) || '|' || compression_type "
                                 f"FROM analytics_events WHERE id = {row};")
            text, compression = stored.rsplit("|", 1)
            self.assertEqual(compression, "0")
            if len(payload) <= 1024:
                self.assertEqual(text, payload)
            else:
                self.assertTrue(text.startswith("kva_zlib_b64:"), text[:40])
                self.assertEqual(zlib.decompress(base64.b64decode(text[len("kva_zlib_b64:"):])).decode(), payload)
        dumped = [json.loads(line) for line in self.run_tool("dump", "--unified").stdout.splitlines()]
        self.assertEqual([len(d["payload"]["k"]) for d in dumped], [1016, 1017, 5000])

    def test_fetch_moves_events_into_an_upload_row(self):
        for name in ("a", "b"):
            self.run_tool("store", "insert", name, "--identities", "app,device,user")
        payload = json.loads(self.run_tool("store", "fetch").stdout)
        self.assertEqual(sorted(e["name"] for e in payload["batches"][0]["data"]), ["a", "b"])
        dumped = [json.loads(line) for line in self.run_tool("dump", "--unified").stdout.splitlines()]
        self.assertEqual([(d["store"], d["retry_count"], sorted(d["events"])) for d in dumped],
                         [("upload", 0, ["a", "b"])])
        self.assertEqual(dumped[0]["payload"], payload)

    def test_excess_purge_keeps_the_newest_rows(self):
        self.settings = {"max_number_of_events_before_purge": 5, "min_number_of_events_after_purge": 3}
        for _ in range(6):
            self.run_tool("store", "insert", "e")
        self.assertEqual(json.loads(self.run_tool("store", "purge").stdout)["events"], 3)
        self.assertEqual(self.sqlite("SELECT group_concat(id) FROM analytics_events;"), "4,5,6")

    def test_a_duplicate_id_list_holding_sql_text_deletes_only_its_integers(self):
        for _ in range(4):
            self.run_tool("store", "insert", "e")
        listing = os.path.join(os.path.dirname(os.path.dirname(self.path())), "duplicateEventStoreStrIds.plist")
        with open(listing, "wb") as f:
            plistlib.dump(["2", "1) OR (1=1", "0 OR 1=1", "3; DELETE FROM analytics_events"], f)
        self.run_tool("store", "purge")
        self.assertEqual(self.sqlite("SELECT group_concat(id) FROM analytics_events;"), "1,3,4")
        self.assertFalse(os.path.exists(listing))

    def test_a_garbage_file_is_set_aside_with_its_companions(self):
        os.makedirs(os.path.dirname(self.path()))
        for suffix in ("", "-wal", "-shm"):
            with open(self.path() + suffix, "wb") as f:
                f.write(b"garbage " * 512 + suffix.encode())
        self.assertEqual(self.open_store()["events"], 0)
        for suffix in ("", "-wal", "-shm"):
            with open(self.path() + ".damaged" + suffix, "rb") as f:
                self.assertEqual(f.read(), b"garbage " * 512 + suffix.encode())
        self.assertEqual(self.sqlite("PRAGMA integrity_check;"), "ok")

    def test_a_store_locked_by_another_process_is_kept(self):
        self.run_tool("store", "insert", "e")
        holder = subprocess.Popen(["sqlite3", self.path()], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            holder.stdin.write("PRAGMA locking_mode = EXCLUSIVE;\nBEGIN EXCLUSIVE;\nSELECT 'held';\n")
            holder.stdin.flush()
            self.assertEqual(holder.stdout.readline().strip(), "exclusive")
            self.assertEqual(holder.stdout.readline().strip(), "held")
            done = self.run_tool("store", "open", code=1)
            self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
        finally:
            holder.stdin.write("COMMIT;\n.quit\n")
            holder.stdin.flush()
            holder.wait(timeout=30)
            holder.stdin.close()
            holder.stdout.close()
        self.assertFalse(os.path.exists(self.path() + ".damaged"))
        self.assertEqual(self.open_store()["events"], 1)

    def test_usage_errors(self):
        for args in (["store"], ["store", "bogus"], ["store", "open", "x"], ["store", "insert"],
                     ["store", "--", "insert"], ["store", "--", "insert", "e"],
                     ["store", "insert", "e", "--identities", "a,b"], ["store", "insert", "e", "--latency", "-1"],
                     ["--settings"]):
            with self.subTest(args=args):
                self.run_tool(*args, code=2)
        # A settings file that cannot be read is no usage error: one line naming it, exit 1.
        self.assertIn("/nonexistent", self.run_tool("--settings", "/nonexistent", "store", "open", code=1).stderr)
        # Of --settings given twice (before the command or among its options), the last wins: the
        # first file is never read.
        settings = os.path.join(self.root, "settings.json")
        with open(settings, "w", encoding="utf-8") as f:
            f.write("{}")
        self.run_tool("--settings", "/nonexistent", "store", "open", "--settings", settings, code=0)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
