#!/usr/bin/env python3
"""Pushmend with fewer threads than it asks for: the content it holds is always delivered.

    python3 pushmend_thread_limit_test.py <pushmend> <pushmend_thread_limit> <samples directory>

The test build refuses every thread start past KV_TEST_THREAD_STARTS (thread_start_limit.cpp), as a
low per-user process limit does: with none at all (no event thread), with one (the event thread,
no pool thread) and with two (a pool thread that cannot get a second one). A plain push and an
image push (its image served on 127.0.0.1) each exit 0 with the push's content delivered and at
most one line, naming what it goes without (the image, or the extension's work); the work the
threads there are can do (the main thread's included) is done, and then nothing is left out. Run
by a user other than root, the real program is also run under RLIMIT_NPROC of 1, which binds every
user but root.
"""

import json
import os
import resource
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from loopback_server import LoopbackServer  # noqa: E402

PUSHMEND, THREAD_LIMIT, SAMPLES = sys.argv[1:4]
del sys.argv[1:4]


def sample(name):
    with open(os.path.join(SAMPLES, name), encoding="utf-8") as f:
        return json.load(f)


def image_server():
    """samples/profile.png on 127.0.0.1 (an ephemeral port), for every request."""
    with open(os.path.join(SAMPLES, "profile.png"), "rb") as f:
        return LoopbackServer(default=(200, f.read()), content_type="image/png")


def run(program, payload, root, starts=None, preexec=None):
    path = os.path.join(root, "payload.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(payload, f)
    env = dict(os.environ, KV_CONTAINER_ROOT=os.path.join(root, "container"), NO_PROXY="*", no_proxy="*",
               IS_TESTING="1", KV_TEST_ALLOW_LOOPBACK_HTTP="1")
    env.pop("KV_MAIN_BUNDLE", None)
    env.pop("KV_TEST_THREAD_STARTS", None)
    if starts is not None:
        env["KV_TEST_THREAD_STARTS"] = str(starts)
    return subprocess.run([program, "--budget", "20", path], capture_output=True, env=env, timeout=120,
                          preexec_fn=preexec)


class WithoutThreads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = image_server()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.addCleanup(self.root.cleanup)

    def check_delivered(self, result, payload, context):
        self.assertEqual(result.returncode, 0, "%s: %s" % (context, result.stderr.decode(errors="replace")))
        content = json.loads(result.stdout)
        self.assertEqual(content["body"], payload["aps"]["alert"]["body"], context)
        lines = result.stderr.decode(errors="replace").splitlines()
        self.assertLessEqual(len(lines), 1, "%s: %s" % (context, lines))
        for line in lines:
            self.assertRegex(line, r"^pushmend(_thread_limit)?: .* left out", context)
        return content

    def test_a_push_is_delivered_whatever_threads_can_be_had(self):
        plain = sample("push.json")
        image = sample("image_push.json")
        image["i"] = "http://%s/profile.png" % self.server.address
        for starts in (0, 1, 2):
            for name, payload in (("plain", plain), ("image", image)):
                with self.subTest(starts=starts, push=name):
                    context = "%s push, %d thread starts" % (name, starts)
                    result = run(THREAD_LIMIT, payload, self.root.name, starts)
                    content = self.check_delivered(result, payload, context)
                    # The image either came before the lack or is the one thing left out, and then
                    # told: never dropped without a word.
                    self.assertLessEqual(len(content["attachments"]), 1, context)
                    if name == "image" and not content["attachments"]:
                        self.assertIn(b"left out", result.stderr, context)

    def test_the_test_build_without_a_limit_runs_as_the_program_does(self):
        # Its ordinary twin: with every thread to be had, nothing is left out.
        payload = sample("push.json")
        result = run(THREAD_LIMIT, payload, self.root.name)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout)["body"], payload["aps"]["alert"]["body"])
        self.assertNotIn(b"left out", result.stderr)

    @unittest.skipIf(os.geteuid() == 0, "RLIMIT_NPROC does not bind root")
    def test_the_program_under_a_process_limit_too_low_for_any_thread(self):
        def limit():
            resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
        payload = sample("push.json")
        self.check_delivered(run(PUSHMEND, payload, self.root.name, preexec=limit), payload, "RLIMIT_NPROC 1")


if __name__ == "__main__":
    unittest.main()
