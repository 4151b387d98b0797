#!/usr/bin/env python3
"""The core logger from the outside: `kvanalytics log` rows read back with python's sqlite3 (event
fields, completed identities, reserved keys, block list and sampling), a kill loop that ends the
tool with SIGKILL at random moments, and `kvanalytics relog` after a Pushmend run.

    kvanalytics_core_test.py <kvanalytics> <pushmend> <sample push.json> [--kills N]
"""

import glob
import json
import os
import plistlib
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import zlib
import base64

TOOL = PUSHMEND = SAMPLE = None
KILLS = 12


def decode_payload(blob, compression):
    data = bytes(blob) if not isinstance(blob, str) else blob.encode()
    if compression == 1:
        text = data.decode()
        prefix = "kva_zlib_b64:"
        data = zlib.decompress(base64.b64decode(text[len(prefix):] if text.startswith(prefix) else text))
    return json.loads(data)


class CoreLogger(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kvanalytics-core-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def tool(self, *args, settings=None, code=0, timeout=60):
        command = [TOOL, "--container-root", self.root]
        if settings is not None:
            path = os.path.join(self.root, "settings.plist")
            with open(path, "wb") as f:
                plistlib.dump(settings, f)
            command += ["--settings", path]
        done = subprocess.run(command + list(args), capture_output=True, text=True, timeout=timeout)
        self.assertEqual(done.returncode, code, done.stderr)
        return done

    def store_files(self):
        return glob.glob(os.path.join(self.root, "Data/Application/*/Library/Application Support/*/analytics/"
                                      "unified_micro_batch/KVAnalyticsUnifiedEventStore.sqlite"))

    def store_exists(self):
        return bool(self.store_files())

    def store_path(self):
        found = glob.glob(os.path.join(self.root, "Data/Application/*/Library/Application Support/*/analytics/"
                                       "unified_micro_batch/KVAnalyticsUnifiedEventStore.sqlite"))
        self.assertEqual(len(found), 1, found)
        return found[0]

    def rows(self):
        connection = sqlite3.connect(self.store_path())
        try:
            out = []
            for row in connection.execute(
                    "SELECT event_name, module, requested_latency, applied_sample_rate, event_tag, app_identity, "
                    "device_identity, user_identity, event_payload, compression_type FROM analytics_events ORDER BY id"):
                out.append({"name": row[0], "module": row[1], "latency": row[2], "rate": row[3], "tag": row[4],
                            "app": row[5], "device": row[6], "user": row[7], "payload": decode_payload(row[8], row[9])})
            return out
        finally:
            connection.close()

    def test_rows_carry_event_fields_identities_and_reserved_keys(self):
        done = self.tool("log", "--count", "3", "--name", "feed_open", "--payload", '{"objectType":"post","uuid":"u-1"}',
                         "--first-seq", "7")
        self.assertEqual(done.stdout.splitlines(), ["committed 9"])
        rows = self.rows()
        self.assertEqual([r["payload"]["seq"] for r in rows], [7, 8, 9])
        for r in rows:
            self.assertEqual(r["name"], "feed_open")
            self.assertEqual(r["latency"], 300)
            self.assertEqual(r["rate"], 1)
            self.assertTrue(r["tag"] & 0x400000)
            self.assertEqual(len(r["app"].split("^")), 5)
            self.assertEqual(r["app"].split("^")[3], "com.dravik.lumora.Pushmend")
            self.assertEqual(len(r["device"].split("^")), 3)
            self.assertTrue(r["device"].split("^")[0])
            self.assertEqual(len(r["user"].split("^")), 5)
            self.assertEqual(r["payload"]["quorl_reserved_keyword_obj_type"], "post")
            self.assertEqual(r["payload"]["quorl_reserved_keyword_uuid"], "u-1")
            self.assertEqual(r["payload"]["quorl_reserved_keyword_requested_latency"], 300)

    def test_blocked_and_sampled_out_names_never_reach_the_store(self):
        settings = {"top_level_event_block_list": ["blocked"], "flip_default_sampling_rate_to_zero": True,
                    "is_external_build": True, "sampling_disallow_list": ["kept"], "throttle_event": False}
        for name in ("blocked", "zeroed", "kept", "perf"):
            self.tool("log", "--count", "2", "--name", name, settings=settings)
        rows = self.rows()
        # "perf" takes rate 1 from the default-rate table; "kept" is outside sampling.
        self.assertEqual(sorted({r["name"] for r in rows}), ["kept", "perf"])
        self.assertTrue(all(r["rate"] == 1 for r in rows))

    def test_usage_errors(self):
        for args in (["log"], ["log", "--count", "x"], ["log", "--count", "1", "--payload", "[1]"],
                     ["log", "--count", "1", "--bogus", "1"], ["relog", "extra"]):
            self.tool(*args, code=2)

    def test_killed_at_random_moments_the_store_keeps_every_committed_seq_once(self):
        rng = random.Random(49)
        next_seq = 0
        committed = -1
        for _ in range(KILLS):
            process = subprocess.Popen(
                [TOOL, "--container-root", self.root, "log", "--count", "100000", "--sync-every", "25",
                 "--first-seq", str(next_seq), "--payload-bytes", "200"],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0.05, 0.4))
            process.send_signal(signal.SIGKILL)
            out, _ = process.communicate(timeout=30)
            lines = [l for l in out.decode().splitlines() if l.startswith("committed ")]
            if lines:
                committed = int(lines[-1].split()[1])
            seqs = []
            if self.store_exists():  # a kill before the store was made leaves none
                connection = sqlite3.connect(self.store_path())
                try:
                    self.assertEqual(connection.execute("PRAGMA integrity_check").fetchone()[0], "ok")
                    # A kill while the store was being made may leave it without tables yet.
                    if connection.execute("SELECT count(*) FROM sqlite_master WHERE name = 'analytics_events'").fetchone()[0]:
                        seqs = [json.loads(bytes(p) if not isinstance(p, str) else p)["seq"]
                                for (p,) in connection.execute("SELECT event_payload FROM analytics_events")]
                finally:
                    connection.close()
            self.assertEqual(len(seqs), len(set(seqs)), "a seq is stored twice")
            have = set(seqs)
            self.assertTrue(all(s in have for s in range(committed + 1)),
                            "a committed seq is missing (last committed %d)" % committed)
            next_seq = max(have) + 1 if have else 0
        self.assertGreater(committed, 0)

    def test_relog_moves_pushmend_events_into_the_store(self):
        done = subprocess.run([PUSHMEND, "--container-root", self.root, SAMPLE], capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        stores = glob.glob(os.path.join(self.root, "Shared/AppGroup/*/kva_extentions_event_store/*/*_event_store_identity_based"))
        self.assertEqual(len(stores), 1)
        files = [f for f in glob.glob(os.path.join(stores[0], "**"), recursive=True)
                 if os.path.basename(f).isdigit() and len(os.path.basename(f)) == 19]
        self.assertGreater(len(files), 0)
        identities = {}
        for path in glob.glob(os.path.join(stores[0], "**", "_serializedIdentities.txt"), recursive=True):
            with open(path) as f:
                identities[os.path.dirname(path)] = f.read().split("$#")
        self.assertEqual(self.tool("relog").stdout.strip(), "relogged %d" % len(files))
        rows = self.rows()
        self.assertEqual(len(rows), len(files))
        # The batch's identities; parts the extension left empty are completed as for any event.
        expected = [parts[:3] for parts in identities.values()]
        for r in rows:
            self.assertEqual(r["latency"], 10)
            self.assertTrue(any(r["app"] == app and (not device or r["device"] == device)
                                and (user.strip("^") == "" or r["user"] == user) for app, device, user in expected), r)
            self.assertTrue(r["device"] and r["user"].strip("^"))
        left = [f for f in glob.glob(os.path.join(stores[0], "**"), recursive=True)
                if os.path.basename(f).isdigit() and len(os.path.basename(f)) == 19]
        self.assertEqual(left, [])
        base = os.path.dirname(stores[0])
        with open(os.path.join(base, "experiment_values_for_extensions.plist"), "rb") as f:
            self.assertIn("throttle_event", plistlib.load(f))
        self.assertEqual(self.tool("relog").stdout.strip(), "relogged 0")


if __name__ == "__main__":
    args = sys.argv[1:]
    if "--kills" in args:
        i = args.index("--kills")
        KILLS = int(args[i + 1])
        del args[i:i + 2]
    TOOL, PUSHMEND, SAMPLE = args[:3]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
