#!/usr/bin/env python3
"""Pushmend end to end on the product mutator's routes: the real executable on the samples.

    python3 pushmend_product_e2e_test.py <pushmend> <samples directory> <kvanalytics>

A message push is shown as a message from its sender; an image push gets a PNG attachment of an
image that a server of the test serves on 127.0.0.1, which stays readable in the store of
delivered attachments after the run (the newest 64 notifications' files); a repeated push is logged as suppressed and
still delivered; without logged-in accounts the suppression reason is "empty_logged_in_list".
Images that cannot be had (a file: URL, a server that never answers, a 50 MB body, a body that is
not an image) leave the content unchanged, delivered once within the time budget. A HEIF (made
by heif-enc) is decoded within its own bound, and left out on one line past it where the same
picture as a PNG is attached. The image moves in the URL session's transfer process (Pushmend
never maps libcurl), and an https image is taken only from a host whose certificate verifies.
"""

import http.server
import json
import os
import re
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib
import struct

PUSHMEND, SAMPLES, KVANALYTICS = sys.argv[1:4]
del sys.argv[1:4]

UUID_PNG = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\.png$", re.IGNORECASE)


def sample(name):
    with open(os.path.join(SAMPLES, name), encoding="utf-8") as f:
        return json.load(f)


def png_bytes(width=4, height=3):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + b"\x10\x80\xf0\xff" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def gradient_png(width, height):
    """An RGB PNG of soft gradients (red across, green down): a small file of many pixels."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + b"".join(bytes((x * 255 // width, y * 255 // height, 90)) for x in range(width))
                    for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class ImageServer:
    """Serves the test's paths on 127.0.0.1 (an ephemeral port) from its own threads, and any body
    a test puts in `bodies` under its path."""

    def __init__(self):
        self.stop = threading.Event()
        stop = self.stop
        self.bodies = bodies = {}

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, *args):
                pass

            def do_GET(self):
                try:
                    if self.path in bodies:
                        self.reply(200, "application/octet-stream", bodies[self.path])
                    elif self.path == "/profile.png":
                        self.reply(200, "image/png", png_bytes())
                    elif self.path == "/page":
                        self.reply(200, "text/html", b"<html><body>not an image</body></html>")
                    elif self.path == "/big":
                        # 50 MB with no declared length: the client has to stop reading by itself.
                        self.send_response(200)
                        self.send_header("Content-Type", "image/png")
                        self.end_headers()
                        block = png_bytes() + b"\x00" * (1024 * 1024 - len(png_bytes()))
                        for _ in range(50):
                            self.wfile.write(block)
                    elif self.path == "/declared-big":
                        # 34 MB with its length declared: refused on that length, before its body.
                        self.send_response(200)
                        self.send_header("Content-Type", "image/png")
                        self.send_header("Content-Length", str(34 * 1024 * 1024))
                        self.end_headers()
                        block = png_bytes() + b"\x00" * (1024 * 1024 - len(png_bytes()))
                        for _ in range(34):
                            self.wfile.write(block)
                    elif self.path == "/silent":
                        stop.wait(60)  # never answers while the test runs
                    elif self.path == "/stall":
                        # Half the image, then nothing more while the test runs.
                        body = png_bytes()
                        self.send_response(200)
                        self.send_header("Content-Type", "image/png")
                        self.send_header("Content-Length", str(len(body)))
                        self.end_headers()
                        self.wfile.write(body[:len(body) // 2])
                        self.wfile.flush()
                        stop.wait(60)
                    elif self.path == "/headers":
                        # Far more header lines than any response needs.
                        self.send_response(200)
                        for i in range(50000):
                            self.send_header("X-Filler-%d" % i, "x" * 20)
                        self.send_header("Content-Type", "image/png")
                        self.send_header("Content-Length", str(len(png_bytes())))
                        self.end_headers()
                        self.wfile.write(png_bytes())
                    else:
                        self.reply(404, "text/plain", b"not here")
                except (BrokenPipeError, ConnectionResetError):
                    pass

            def reply(self, status, content_type, body):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.server.server_address[1], path)

    def close(self):
        self.stop.set()
        self.server.shutdown()
        self.server.server_close()


def run(payload, root, budget=20, identifier=None, events=True, environment=None):
    path = os.path.join(root, "payload.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(payload, f)
    # The image server speaks plain http on loopback, which only a test run may ask for.
    env = dict(os.environ, KV_CONTAINER_ROOT=os.path.join(root, "container"), NO_PROXY="*", no_proxy="*",
               IS_TESTING="1", KV_TEST_ALLOW_LOOPBACK_HTTP="1", **(environment or {}))
    env.pop("KV_MAIN_BUNDLE", None)
    identifier = identifier or "request-%d" % time.monotonic_ns()
    started = time.monotonic()
    result = subprocess.run([PUSHMEND, "--budget", str(budget), f"--identifier={identifier}", path],
                            capture_output=True, env=env, timeout=budget + 30)
    result.elapsed = time.monotonic() - started
    result.identifier = identifier
    result.content = json.loads(result.stdout) if result.returncode == 0 else None
    if not events:
        return result
    # The container's stored events so far, as `kvanalytics dump` prints them.
    dump = subprocess.run([KVANALYTICS, "--container-root", os.path.join(root, "container"), "dump"],
                          capture_output=True, timeout=60)
    assert dump.returncode == 0, dump.stderr
    # Each run keeps its events in a store of its own: order them by time across stores.
    result.events = sorted((json.loads(line) for line in dump.stdout.decode().splitlines()), key=lambda e: e["time"])
    return result


def named(result, name):
    return [e["extra"] for e in result.events if e["name"] == name]


class ProductRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ImageServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.addCleanup(self.root.cleanup)

    def test_message_push_shows_sender_and_avatar(self):
        payload = sample("message_push.json")
        r = run(payload, self.root.name)
        self.assertEqual(r.returncode, 0, r.stderr)
        context = r.content["communicationContext"]
        self.assertEqual(context["senderDisplayName"], "Ana Lima")
        self.assertEqual(context["senderImageURL"], payload["a"])
        self.assertEqual(r.content["body"], payload["aps"]["alert"]["body"])
        self.assertEqual(len(named(r, "qm_notification_received")), 1)
        self.assertEqual(len(named(r, "qm_notification_will_display")), 1)

    def test_image_push_gets_a_png_attachment(self):
        payload = sample("image_push.json")
        payload["i"] = self.server.url("/profile.png")
        r = run(payload, self.root.name)
        self.assertEqual(r.returncode, 0, r.stderr)
        attachments = r.content["attachments"]
        self.assertEqual(len(attachments), 1, r.content)
        self.assertEqual(attachments[0]["identifier"], "profile_picture")
        path = attachments[0]["path"]
        # The system took the file over on delivery: it moved it into its store of delivered
        # attachments, where whatever shows the notification reads it after the run; nothing
        # stays in tmp/.
        container = os.path.join(self.root.name, "container", "Data", "Application", "com.dravik.lumora.Pushmend")
        store = os.path.join(container, "Library", "Notifications", "Attachments")
        self.assertEqual(os.path.dirname(os.path.dirname(path)), store)
        self.assertEqual(os.path.basename(os.path.dirname(path)), r.identifier)
        self.assertRegex(os.path.basename(path), UUID_PNG)
        with open(path, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertEqual(os.listdir(os.path.join(container, "tmp")), [])
        self.assertEqual(len(named(r, "qm_notification_will_display")), 1)

    def test_an_identifier_that_reads_as_an_option_is_the_identifier(self):
        # "--identifier=--container-root PAYLOAD": the identifier names the attachments' folder;
        # the payload is no container root.
        payload = sample("image_push.json")
        payload["i"] = self.server.url("/profile.png")
        r = run(payload, self.root.name, identifier="--container-root", events=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.content["attachments"]), 1, r.content)
        path = r.content["attachments"][0]["path"]
        self.assertEqual(os.path.basename(os.path.dirname(path)), "--container-root")
        self.assertTrue(path.startswith(os.path.join(self.root.name, "container") + os.sep), path)

    def test_the_store_of_delivered_attachments_keeps_the_newest_64_notifications(self):
        payload = sample("image_push.json")
        payload["i"] = self.server.url("/profile.png")
        paths = []
        for i in range(66):
            r = run(payload, self.root.name, identifier="push-%02d" % i, events=False)
            self.assertEqual(r.returncode, 0, r.stderr)
            paths.append(r.content["attachments"][0]["path"])
        store = os.path.dirname(os.path.dirname(paths[0]))
        self.assertEqual(len(os.listdir(store)), 64)
        self.assertEqual([os.path.exists(p) for p in paths], [False] * 2 + [True] * 64)
        tmp = os.path.join(os.path.dirname(os.path.dirname(store)), "..", "tmp")
        self.assertEqual(os.listdir(tmp), [])

    def test_repeat_is_logged_as_suppressed_and_still_delivered(self):
        payload = sample("repeat_push.json")
        first = run(payload, self.root.name)
        second = run(payload, self.root.name)  # same container: the push was seen
        for r in (first, second):
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.content["body"], payload["aps"]["alert"]["body"])
        reasons = [p.get("reason") for p in named(second, "qm_notification_suppressed")]
        # The container keeps the first run's events too.
        self.assertEqual(reasons, ["empty_logged_in_list", "de-duping"])
        self.assertEqual(named(second, "qm_notification_suppressed")[1].get("device_logged_in_user_ids"), None)

    def test_without_logged_in_accounts(self):
        r = run(sample("push.json"), self.root.name)
        self.assertEqual(r.returncode, 0, r.stderr)
        suppressed = named(r, "qm_notification_suppressed")
        self.assertEqual(len(suppressed), 1)
        self.assertEqual(suppressed[0]["reason"], "empty_logged_in_list")
        self.assertEqual(suppressed[0]["device_logged_in_user_ids"], [])

    def test_a_heif_is_decoded_within_the_one_bound_with_its_decoders_libraries(self):
        # Pushmend's decode bound is what its limit leaves beside its own resident memory, which
        # holds no download's libraries (the download moves in the URL session's transfer process):
        # 15.0 MB. A HEIF's need counts the 1.8 MB libde265 and the C++ runtime it links keep once
        # mapped. A 2048 x 1365 HEIC of soft gradients takes some 9.6 MB so: attached. One of
        # 2880 x 1920 takes more than 15.0 MB: left out on one line naming its need and that bound;
        # the same picture as a PNG, attached.
        with tempfile.TemporaryDirectory() as scratch:
            for name, width, height in (("g", 2048, 1365), ("large", 2880, 1920)):
                png, heic = os.path.join(scratch, name + ".png"), os.path.join(scratch, name + ".heic")
                with open(png, "wb") as f:
                    f.write(gradient_png(width, height))
                subprocess.run(["heif-enc", "-q", "85", "-o", heic, png], check=True, capture_output=True)
                with open(heic, "rb") as f:
                    self.server.bodies["/%s.heic" % name] = f.read()
                with open(png, "rb") as f:
                    self.server.bodies["/%s.png" % name] = f.read()
        base = sample("image_push.json")
        with tempfile.TemporaryDirectory() as root:
            r = run(dict(base, i=self.server.url("/g.heic")), root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.content["attachments"]), 1, r.stderr)
        url = self.server.url("/large.heic")
        with tempfile.TemporaryDirectory() as root:
            r = run(dict(base, i=url), root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.content["attachments"], [])
        lines = r.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        told = re.fullmatch(r"pushmend: image %s left out: a HEIF image of 2,880 x 1,920 pixels needs (\d+\.\d) MB "
                            r"to decode, over its bound of 15\.0 MB" % re.escape(url), lines[0])
        self.assertIsNotNone(told, lines[0])
        with tempfile.TemporaryDirectory() as root:
            r = run(dict(base, i=self.server.url("/large.png")), root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.content["attachments"]), 1, r.stderr)

    def test_the_image_moves_in_a_process_of_its_own(self):
        # The download runs in the URL session's transfer process: Pushmend itself never maps
        # libcurl (nor the TLS and other libraries it brings), the transfer process does; the
        # loader's own account (LD_DEBUG=files) names the process of each line.
        payload = sample("image_push.json")
        payload["i"] = self.server.url("/profile.png")
        r = run(payload, self.root.name, events=False, environment={"LD_DEBUG": "files"})
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertEqual(len(r.content["attachments"]), 1)
        programs, curl = {}, set()
        for line in r.stderr.decode(errors="replace").splitlines():
            started = re.match(r"\s*(\d+):\s+initialize program: (\S+)", line)
            if started:
                programs[started.group(1)] = os.path.basename(started.group(2))
            loaded = re.match(r"\s*(\d+):\s+file=libcurl\.so", line)
            if loaded:
                curl.add(loaded.group(1))
        self.assertIn("pushmend", programs.values())
        self.assertEqual({programs.get(pid) for pid in curl}, {"url-transfer"}, programs)

    def test_an_https_image_is_taken_only_from_a_host_whose_certificate_verifies(self):
        # The transfer process verifies the certificate and its host name as the session does: the
        # image of a host whose CA is not trusted, or whose certificate names another host, is
        # left out on one line saying so; with the test CA trusted (KV_TEST_CA_FILE) it is attached.
        with tempfile.TemporaryDirectory() as keys:
            def sh(*command):
                subprocess.run(command, check=True, capture_output=True, cwd=keys)
            sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
               "-days", "2", "-subj", "/CN=pushmend test CA")
            sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr",
               "-subj", "/CN=img.test")
            with open(os.path.join(keys, "ext.cnf"), "w") as f:
                f.write("subjectAltName=DNS:img.test\n")
            sh("openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
               "-out", "srv.pem", "-days", "2", "-extfile", "ext.cnf")
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(keys, "srv.pem"), os.path.join(keys, "srv.key"))
            with open(os.path.join(SAMPLES, "profile.png"), "rb") as f:
                image = f.read()

            class Handler(http.server.BaseHTTPRequestHandler):
                def do_GET(self):
                    self.send_response(200)
                    self.send_header("Content-Type", "image/png")
                    self.send_header("Content-Length", str(len(image)))
                    self.end_headers()
                    self.wfile.write(image)

                def log_message(self, *args):
                    pass

            server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
            server.socket = context.wrap_socket(server.socket, server_side=True)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self.addCleanup(server.server_close)
            self.addCleanup(server.shutdown)
            port = server.server_address[1]
            trusted = os.path.join(keys, "ca.pem")
            cases = [
                ("untrusted CA", "img.test", None, "certificate"),
                ("another host's name", "other.test", trusted, "other.test"),
                ("trusted", "img.test", trusted, None),
            ]
            for name, host, ca, refusal in cases:
                with self.subTest(name), tempfile.TemporaryDirectory() as root:
                    environment = {"KV_TEST_RESOLVE": "%s:%d:127.0.0.1" % (host, port)}
                    if ca:
                        environment["KV_TEST_CA_FILE"] = ca
                    url = "https://%s:%d/profile.png" % (host, port)
                    r = run(dict(sample("image_push.json"), i=url), root, events=False, environment=environment)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    lines = r.stderr.decode(errors="replace").splitlines()
                    if refusal is None:
                        self.assertEqual(len(r.content["attachments"]), 1, lines)
                        self.assertEqual(lines, [])
                    else:
                        self.assertEqual(r.content["attachments"], [])
                        self.assertEqual(len(lines), 1, lines)
                        self.assertTrue(lines[0].startswith("pushmend: image %s left out: " % url), lines[0])
                        self.assertIn(refusal, lines[0])

    def test_images_that_cannot_be_had_leave_the_content_unchanged(self):
        base = sample("image_push.json")
        cases = [
            ("file URL", "file:///etc/passwd", 20, False),
            ("body that is not an image", self.server.url("/page"), 20, False),
            ("50 MB body", self.server.url("/big"), 20, False),
            ("34 MB body of declared length", self.server.url("/declared-big"), 20, False),
            ("header lines without end", self.server.url("/headers"), 20, False),
            ("server that never answers", self.server.url("/silent"), 2, True),
            ("server that stalls mid-body", self.server.url("/stall"), 2, True),
        ]
        for name, url, budget, expires in cases:
            with self.subTest(name):
                payload = dict(base, i=url)
                with tempfile.TemporaryDirectory() as root:
                    r = run(payload, root, budget=budget)
                    # Nothing of a download the run gave up on is left behind.
                    left = [os.path.join(d, f) for d, _, files in os.walk(root) for f in files
                            if os.path.basename(d) == "tmp"]
                    self.assertEqual(left, [], name)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.content["attachments"], [])
                self.assertEqual(r.content["userInfo"], payload)
                self.assertEqual(r.content["title"], base["aps"]["alert"]["title"])
                self.assertLess(r.elapsed, budget + 20)  # ended by the budget, not by the run's time-out
                if expires:
                    # Delivered by the budget's expiry; the mutator never handed anything back.
                    self.assertGreaterEqual(r.elapsed, budget)
                    self.assertEqual(len(named(r, "qm_notification_will_display")), 0)
                else:
                    self.assertEqual(len(named(r, "qm_notification_will_display")), 1)
                # A body over the download cap: one line naming the URL, its size (when declared)
                # and the cap, in MB with one decimal; never libcurl's words nor a byte count.
                told = {"50 MB body": "over the download cap of 32.0 MB",
                        "34 MB body of declared length": "34.0 MB, over the download cap of 32.0 MB"}
                if name in told:
                    self.assertEqual(r.stderr.decode().splitlines(), ["pushmend: image %s left out: %s" % (url, told[name])])


if __name__ == "__main__":
    unittest.main()
