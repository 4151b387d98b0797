#!/usr/bin/env python3
"""Pushmend's events reach the logging endpoint: the real program against a loopback server.

    python3 pushmend_upload_e2e_test.py <pushmend> <samples/push.json> <kvanalytics> <tests/support>

Each run gets a bundle folder with Pushmend's Info.plist plus a client token, and a container of
its own. Under the test switch (IS_TESTING) the sandbox variable names the loopback server. Checks
the request (path, headers, body and the single-batch payload inside it), that only a 2xx JSON
answer empties the store, that kept events go out once on a later run, that a batch refused
for good (400) is dropped with a reason and does not hold up the next run's, that nothing is sent
without the test switch or a host, and that the token shows up in no output and no file.
"""

import json
import os
import plistlib
import subprocess
import sys
import tempfile
import unittest

PUSHMEND, SAMPLE, KVANALYTICS, SUPPORT = sys.argv[1:5]
del sys.argv[1:5]
sys.path.insert(0, SUPPORT)
from loopback_server import LoopbackServer  # noqa: E402

TOKEN = "tok-9f3e51c0a7d2-secret"
INFO_PLIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "programs", "pushmend",
                          "Info.plist")
TAG_EXTENSION = 1 << 31
TAG_SINGLE_BATCH = 1 << 32


class Upload(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.root = os.path.join(self.dir.name, "container")
        self.bundle = os.path.join(self.dir.name, "bundle")
        os.makedirs(self.bundle)
        with open(INFO_PLIST, "rb") as f:
            info = plistlib.load(f)
        self.app_id = info["HalvernLoggingAppID"]
        self.bundle_id = info["CFBundleIdentifier"]
        info["HalvernClientToken"] = TOKEN
        with open(os.path.join(self.bundle, "Info.plist"), "wb") as f:
            plistlib.dump(info, f)
        self.server = LoopbackServer()
        self.addCleanup(self.server.close)
        self.outputs = []

    def run_pushmend(self, sandbox=None, testing=True):
        env = {k: v for k, v in os.environ.items() if k not in ("IS_TESTING", "USER_DEFAULT_KVSandboxSubdomain")}
        env.update(KV_CONTAINER_ROOT=self.root, KV_MAIN_BUNDLE=self.bundle)
        if testing:
            # The loopback server speaks plain http, which a test run asks for.
            env.update(IS_TESTING="1", KV_TEST_ALLOW_LOOPBACK_HTTP="1")
        if sandbox is not None:
            env["USER_DEFAULT_KVSandboxSubdomain"] = sandbox
        r = subprocess.run([PUSHMEND, SAMPLE], capture_output=True, env=env, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.outputs += [r.stdout, r.stderr]
        return r

    def stored(self):
        dump = subprocess.run([KVANALYTICS, "--container-root", self.root, "dump", "--extension"],
                              capture_output=True, timeout=60)
        self.assertEqual(dump.returncode, 0, dump.stderr)
        self.outputs.append(dump.stdout)
        return [json.loads(line) for line in dump.stdout.decode().splitlines()]

    def sent_events(self, requests):
        events = []
        for request in requests:
            message = json.loads(json.loads(request.body)["message"])
            events += [json.loads(text) for text in message["data"]]
        return events

    def assert_token_nowhere(self):
        for output in self.outputs:
            self.assertNotIn(TOKEN.encode(), output)
        for directory, _, files in os.walk(self.root):
            for name in files:
                path = os.path.join(directory, name)
                if os.path.isfile(path):
                    with open(path, "rb") as f:
                        self.assertNotIn(TOKEN.encode(), f.read(), path)

    def test_posts_the_batches_and_a_json_answer_empties_the_store(self):
        self.run_pushmend(self.server.address)
        requests = self.server.take_requests()
        self.assertGreater(len(requests), 0)
        seqs = []
        for request in requests:
            self.assertEqual((request.method, request.path), ("POST", "/logging_client_events"))
            self.assertEqual(request.header("Content-Type"), "application/json")
            self.assertEqual(request.header("Authorization"), f"OAuth {self.app_id}|{TOKEN}")
            self.assertEqual(int(request.header("Content-Length")), len(request.body))
            body = json.loads(request.body)
            self.assertEqual(list(body), ["message", "sent_time", "system_uptime", "multi_batch", "format", "sdk"])
            self.assertEqual((body["multi_batch"], body["format"], body["sdk"]), (False, "json", "ios"))
            self.assertIsInstance(body["sent_time"], float)
            self.assertIsInstance(body["system_uptime"], int)
            message = json.loads(body["message"])
            self.assertEqual(len(message), 15, message)
            self.assertEqual((message["channel"], message["log_type"], message["app_id"]),
                             ("micro_batch", "client_event", self.app_id))
            self.assertEqual(message["event_count"], len(message["data"]))
            self.assertEqual(message["bundle_id"], self.bundle_id)
            seqs.append(message["seq"])
            for text in message["data"]:
                event = json.loads(text)
                self.assertEqual(event["tags"] & (TAG_EXTENSION | TAG_SINGLE_BATCH), TAG_EXTENSION | TAG_SINGLE_BATCH)
        self.assertEqual(seqs, list(range(1, len(requests) + 1)))
        names = [e["name"] for e in self.sent_events(requests)]
        self.assertIn("messaging_notification_event", names)
        self.assertEqual(self.stored(), [])
        self.assert_token_nowhere()

    def test_failed_answers_keep_the_events_and_a_later_run_sends_them_once(self):
        accept = self.server.default
        cases = [
            ("500", (500, b'{"error":1}')),
            ("non-JSON 200", (200, b"<html>ok</html>", "text/html")),
            ("empty 204", (204, b"")),
        ]
        kept = 0
        for name, answer in cases:
            with self.subTest(name):
                self.server.default = answer
                self.run_pushmend(self.server.address)
                self.assertGreater(len(self.server.take_requests()), 0)
                events = self.stored()
                self.assertGreater(len(events), kept)
                kept = len(events)
        with self.subTest("no server"):
            closed = LoopbackServer()
            address = closed.address
            closed.close()
            self.run_pushmend(address)
            self.assertGreater(len(self.stored()), kept)
            kept = len(self.stored())
        with self.subTest("dropped connection"):
            self.server.default = LoopbackServer.DROP
            self.run_pushmend(self.server.address)
            self.assertGreater(len(self.server.take_requests()), 0)
            self.assertGreater(len(self.stored()), kept)
            kept = len(self.stored())
        self.server.default = accept
        stored_times = sorted(e["time"] for e in self.stored())
        self.run_pushmend(self.server.address)
        sent = self.sent_events(self.server.take_requests())
        self.assertEqual(self.stored(), [])
        times = [e["time"] for e in sent]
        self.assertEqual(len(times), len(set(times)), "an event was sent twice")
        for time in stored_times:
            self.assertIn(time, times)
        # The oldest events leave first.
        self.assertEqual(times[0], stored_times[0])
        self.assert_token_nowhere()

    def test_a_refused_batch_is_dropped_with_a_reason_and_the_next_runs_events_go_out(self):
        self.server.default = (400, b'{"error":"refused"}')
        first = self.run_pushmend(self.server.address)
        refused = self.sent_events(self.server.take_requests())
        self.assertGreater(len(refused), 0)
        self.assertIn(b"refused a batch", first.stderr)
        self.assertIn(b"with status 400", first.stderr)
        self.assertEqual(self.stored(), [], "a refused batch is not kept to be refused again")
        self.server.default = (200, b'{"ok":true}')
        self.run_pushmend(self.server.address)
        sent = self.sent_events(self.server.take_requests())
        self.assertIn("messaging_notification_event", [e["name"] for e in sent])
        refused_times = {e["time"] for e in refused}
        self.assertFalse([e for e in sent if e["time"] in refused_times], "a refused event was sent again")
        self.assertEqual(self.stored(), [])
        self.assert_token_nowhere()

    def test_nothing_is_sent_without_the_test_switch_or_a_host(self):
        cases = [
            ("loopback override without IS_TESTING", dict(sandbox=self.server.address, testing=False)),
            ("sandbox subdomain without a host", dict(sandbox="sandbox42", testing=True)),
            ("no override and no host", dict(sandbox=None, testing=True)),
            ("another loopback-looking value", dict(sandbox=f"127.0.0.2:{self.server.port}", testing=True)),
        ]
        kept = 0
        for name, arguments in cases:
            with self.subTest(name):
                self.run_pushmend(**arguments)
                self.assertEqual(self.server.take_requests(), [])
                events = self.stored()
                self.assertGreater(len(events), kept)
                kept = len(events)
        self.assert_token_nowhere()


if __name__ == "__main__":
    unittest.main()
