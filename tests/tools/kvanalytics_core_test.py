#!/usr/bin/env python3
"""The core logger from the outside: `kvanalytics log` rows read back with python's sqlite3 (event
fields, completed identities, reserved keys, block list and sampling), a kill loop that ends the
tool with SIGKILL at random moments, `kvanalytics relog` after a Pushmend run, and `kvanalytics
upload` against a loopback server (the form it posts, the sampling file an answer leaves, a 500
that keeps the upload).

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
import gzip
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback_server import LoopbackServer  # noqa: E402

INFO_PLIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "programs", "pushmend", "Info.plist")
TOKEN = "tok-7d1c0e9a-upload-secret"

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
        for round in range(KILLS):
            process = subprocess.Popen(
                [TOOL, "--container-root", self.root, "log", "--count", "100000", "--sync-every", "25",
                 "--first-seq", str(next_seq), "--payload-bytes", "200"],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            # The kill lands after a random number of commits (none in some rounds, at least one in
            # the first), counted from the tool's output, so the rounds cover the same moments
            # however fast the machine runs; the short pause only spreads it within the next batch.
            waits = rng.randint(1 if round == 0 else 0, 12)
            seen = []
            while len(seen) < waits:
                line = process.stdout.readline().decode()
                if not line:
                    break
                seen.append(line)
            time.sleep(rng.uniform(0, 0.01))
            process.send_signal(signal.SIGKILL)
            out, _ = process.communicate(timeout=60)
            lines = [l for l in ("".join(seen) + out.decode()).splitlines() if l.startswith("committed ")]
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

    def test_committed_is_printed_only_for_stored_events(self):
        # A store a killed run left with its header but no tables is completed; a store that
        # refuses inserts gets no "committed" line and exit 1.
        refuse = ("CREATE TRIGGER refuse BEFORE INSERT ON analytics_events BEGIN "
                  "SELECT RAISE(ABORT, 'refused'); END;")
        for name, prepare, code, seqs in (("header only", [], 0, [0, 1, 2]),
                                          ("refusing inserts", [refuse], 1, [])):
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                if prepare:
                    self.tool("log", "--count", "1")
                    path = self.store_path()
                    connection = sqlite3.connect(path)
                    connection.execute("DELETE FROM analytics_events")
                else:
                    path = os.path.join(self.root, "Data/Application/com.dravik.lumora.Pushmend/Library/Application Support/"
                                        "com.dravik.lumora.Pushmend/analytics/unified_micro_batch/"
                                        "KVAnalyticsUnifiedEventStore.sqlite")
                    os.makedirs(os.path.dirname(path))
                    connection = sqlite3.connect(path)
                    connection.execute("PRAGMA journal_mode = WAL")
                for statement in prepare:
                    connection.execute(statement)
                connection.commit()
                connection.close()
                done = self.tool("log", "--count", "3", code=code)
                self.assertEqual(done.stdout.splitlines(), ["committed 2"] if code == 0 else [])
                self.assertEqual([r["payload"]["seq"] for r in self.rows()], seqs)
                if code:
                    self.assertIn("could not be stored", done.stderr)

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


class Upload(unittest.TestCase):
    """The upload command with the test switch and the loopback override, under a bundle that has
    the app id and a client token."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kvanalytics-upload-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.root = os.path.join(self.dir, "root")
        bundle = os.path.join(self.dir, "bundle")
        os.makedirs(bundle)
        with open(INFO_PLIST, "rb") as f:
            info = plistlib.load(f)
        info["HalvernAppID"] = self.app_id = info["HalvernLoggingAppID"]
        info["HalvernClientToken"] = TOKEN
        with open(os.path.join(bundle, "Info.plist"), "wb") as f:
            plistlib.dump(info, f)
        self.server = LoopbackServer()
        self.addCleanup(self.server.close)
        self.env = dict(os.environ, KV_MAIN_BUNDLE=bundle, KV_CONTAINER_ROOT=self.root, IS_TESTING="1",
                        KV_TEST_ALLOW_LOOPBACK_HTTP="1", USER_DEFAULT_KVSandboxSubdomain=self.server.address)

    def tool(self, *args, settings=None, code=0):
        command = [TOOL]
        if settings is not None:
            path = os.path.join(self.dir, "settings.plist")
            with open(path, "wb") as f:
                plistlib.dump(settings, f)
            command += ["--settings", path]
        done = subprocess.run(command + list(args), capture_output=True, text=True, timeout=60, env=self.env)
        self.assertEqual(done.returncode, code, done.stderr)
        self.assertNotIn(TOKEN, done.stdout + done.stderr)
        return done

    def analytics_dir(self):
        found = glob.glob(os.path.join(self.root, "Data/Application/*/Library/Application Support/*/analytics"))
        self.assertEqual(len(found), 1, found)
        return found[0]

    def rows(self):
        connection = sqlite3.connect(os.path.join(self.analytics_dir(), "unified_micro_batch",
                                                  "KVAnalyticsUnifiedEventStore.sqlite"))
        try:
            events = [r[0] for r in connection.execute("SELECT event_name FROM analytics_events ORDER BY id")]
            uploads = [r[0] for r in connection.execute("SELECT retry_count FROM analytics_uploads ORDER BY id")]
            return events, uploads
        finally:
            connection.close()

    def answer(self, owner, blocked, checksum="sum-1"):
        return json.dumps({"checksum": checksum, "config": json.dumps({"blacklist": blocked, "kept": 1}),
                           "config_owner_id": owner}).encode()

    def form(self, request):
        body = request.body
        if request.header("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        return {k: v[0] for k, v in urllib.parse.parse_qs(body.decode(), keep_blank_values=True).items()}

    def test_one_form_post_and_the_answers_sampling_configuration(self):
        # One process's events share their identities: one batch group, one upload.
        self.tool("log", "--count", "3", "--name", "blocked")
        self.server.default = (200, self.answer("0", ["blocked"]))
        done = self.tool("upload", settings={"velmar_experiment_tags": ["exp:feed_v2:on", "other"]})
        self.assertEqual(json.loads(done.stdout), {"sent": 1, "accepted": 1, "failed": 0})
        requests = self.server.take_requests()
        self.assertEqual(len(requests), 1)
        request = requests[0]
        self.assertEqual((request.method, request.path), ("POST", "/logging_client_events"))
        self.assertTrue(request.header("X-QM-Connection-Type"))
        self.assertEqual(request.header("x-kv-exp-tag"), "feed_v2:on")
        form = self.form(request)
        self.assertEqual(form["access_token"], f"{self.app_id}|{TOKEN}")
        self.assertEqual((form["compressed"], form["multi_batch"], form["format"]), ("1", "1", "json"))
        float(form["sent_time"])
        int(form["system_uptime"])
        message = json.loads(zlib.decompress(base64.b64decode(form["message"])))
        names = [json.loads(e)["name"] if isinstance(e, str) else e["name"]
                 for batch in message["batches"] for e in batch["data"]]
        self.assertEqual(names, ["blocked"] * 3)
        self.assertEqual(self.rows(), ([], []))
        with open(os.path.join(self.analytics_dir(), "kvanalyticsSamplingStoreForUid_0.plist"), "rb") as f:
            stored = plistlib.load(f)
        self.assertEqual(stored, {"blocked": 0, "kept": 1, "quorl_reserved_keyword_config_checksum": "sum-1"})
        self.tool("log", "--count", "2", "--name", "blocked")
        self.tool("log", "--count", "1", "--name", "kept")
        self.assertEqual(self.rows(), (["kept"], []))

    def test_a_compressed_body_carries_plain_json(self):
        self.tool("log", "--count", "1", "--name", "e")
        self.tool("upload", settings={"should_compress_body": True})
        request = self.server.take_requests()[0]
        self.assertEqual(request.header("Content-Encoding"), "gzip")
        form = self.form(request)
        self.assertNotIn("compressed", form)
        self.assertIn("batches", json.loads(form["message"]))

    def test_a_500_keeps_the_upload_and_a_later_success_removes_every_row(self):
        self.tool("log", "--count", "2", "--name", "e")
        self.server.default = (500, b"oops")
        done = self.tool("upload", code=3)
        self.assertEqual(json.loads(done.stdout), {"sent": 1, "accepted": 0, "failed": 1})
        self.assertIn("the endpoint answered status 500", done.stderr)
        self.assertEqual(self.rows(), ([], [1]))
        self.tool("log", "--count", "1", "--name", "f")
        self.server.default = (200, b'{"ok": true}')
        done = self.tool("upload")
        self.assertEqual(json.loads(done.stdout)["failed"], 0)
        self.assertEqual(self.rows(), ([], []))

    def test_an_owner_id_that_is_no_file_name_writes_nothing(self):
        self.tool("log", "--count", "1", "--name", "e")
        self.server.default = (200, self.answer("../x", ["e"]))
        self.tool("upload")
        directory = self.analytics_dir()
        self.assertEqual([n for n in os.listdir(directory) if "Sampling" in n], [])
        self.assertEqual([n for n in os.listdir(os.path.dirname(directory)) if n.endswith(".plist")], [])

    def test_the_tools_own_bundle_uploads_and_a_missing_app_id_is_named(self):
        # The tool's bundle (Pushmend's Info.plist beside it) carries what the upload needs.
        own = {k: v for k, v in self.env.items() if k != "KV_MAIN_BUNDLE"}
        self.env = own
        self.tool("log", "--count", "1", "--name", "e")
        done = self.tool("upload")
        self.assertEqual(json.loads(done.stdout), {"sent": 1, "accepted": 1, "failed": 0})
        # Without an app id nothing is sent, and the tool says why.
        bundle = os.path.join(self.dir, "no-app-id")
        os.makedirs(bundle)
        with open(INFO_PLIST, "rb") as f:
            info = plistlib.load(f)
        info.pop("HalvernAppID", None)
        with open(os.path.join(bundle, "Info.plist"), "wb") as f:
            plistlib.dump(info, f)
        self.env = dict(own, KV_MAIN_BUNDLE=bundle)
        self.tool("log", "--count", "1", "--name", "e")
        self.server.take_requests()
        done = self.tool("upload", code=3)
        self.assertIn("not sent: no app id", done.stderr)
        self.assertIn("HalvernAppID", done.stderr)
        self.assertEqual(self.server.take_requests(), [])

    def test_usage_errors(self):
        for args in (["upload", "--wait"], ["upload", "--wait", "-1"], ["upload", "--bogus"]):
            self.tool(*args, code=2)


if __name__ == "__main__":
    args = sys.argv[1:]
    if "--kills" in args:
        i = args.index("--kills")
        KILLS = int(args[i + 1])
        del args[i:i + 2]
    TOOL, PUSHMEND, SAMPLE = args[:3]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
