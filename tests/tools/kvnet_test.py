#!/usr/bin/env python3
"""kvnet from the outside: requests captured byte for byte by loopback servers this test starts on
127.0.0.1 (TLS with a CA made by openssl here, and plain http under the test setting), the JSON
lines of each callback, the transport rules with and without the test switch, and exit statuses.

    kvnet_test.py <path to kvnet>
"""

import email.parser
import email.policy
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
import zlib

TOOL = None
TMP = None


class Server:
    """Answers each connection by path and records every request's raw bytes."""

    def __init__(self, context=None):
        self.context = context
        self.requests = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.routes = {}
        self.held = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        try:
            conn.settimeout(10)
            if self.context:
                conn = self.context.wrap_socket(conn, server_side=True)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            while len(body) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                body += chunk
            self.requests.append((head.decode("latin-1"), body))
            path = head.split(b" ")[1].decode()
            reply = self.routes.get(path, b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            if isinstance(reply, list):  # one answer per request, the last one for every further request
                reply = reply.pop(0) if len(reply) > 1 else reply[0]
            if reply is None:  # hold the connection without answering
                self.held.append(conn)
                return
            conn.sendall(reply)
            conn.close()
        except (OSError, ssl.SSLError):
            pass

    def url(self, path, host="127.0.0.1", scheme="http"):
        return "%s://%s:%d%s" % (scheme, host, self.port, path)


def ok(body=b"hello world"):
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nX-Answer: 42\r\nConnection: close\r\n\r\n%s" % (len(body), body)


def run(*args, env=None, testing=True):
    e = {k: v for k, v in os.environ.items() if not k.startswith("KV_TEST_") and k not in ("IS_TESTING", "IS_QUENNET_TESTING", "IS_BRISAL_TESTING")}
    if testing:
        e["IS_TESTING"] = "1"
    e.update(env or {})
    r = subprocess.run([TOOL, "send", *args], capture_output=True, env=e, timeout=60)
    lines = [json.loads(line) for line in r.stdout.decode().splitlines() if line.strip()]
    return r.returncode, lines, r.stderr.decode()


PLAIN = {"KV_TEST_ALLOW_LOOPBACK_HTTP": "1"}


def make_tls(names=("kvnet.test",)):
    def sh(*cmd):
        subprocess.run(cmd, check=True, capture_output=True, cwd=TMP)
    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=kvnet test CA")
    sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=kvnet.test")
    with open(os.path.join(TMP, "ext.cnf"), "w") as f:
        f.write("subjectAltName=" + ",".join("DNS:" + name for name in names) + "\n")
    sh("openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "srv.pem", "-days", "2", "-extfile", "ext.cnf")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(TMP, "srv.pem"), os.path.join(TMP, "srv.key"))
    return context


class PlainHTTP(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.server.routes["/ok"] = ok()
        cls.server.routes["/hold"] = None
        cls.server.routes["/moved"] = b"HTTP/1.1 302 Found\r\nLocation: /ok\r\nx-qm-peak-time: 9\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
        cls.server.routes["/lower"] = b"HTTP/1.1 200 OK\r\ncontent-length: 15\r\nconnection: close\r\n\r\n0123456789abcde"

    def last(self):
        return self.server.requests[-1]

    def test_method_headers_body_and_events(self):
        status, lines, _ = run("--method", "7", "--header", "X-One: 1", "--body-text", "abc", self.server.url("/ok"), env=PLAIN)
        self.assertEqual(status, 0, lines)
        head, body = self.last()
        self.assertTrue(head.startswith("GET /ok HTTP/1.1\r\n"), head)
        self.assertIn("\r\nX-One: 1", head)
        self.assertIn("\r\nContent-Length: 3", head)
        self.assertIn("\r\nContent-Type: application/octet-stream", head)
        self.assertEqual(body, b"abc")
        events = [line["event"] for line in lines]
        self.assertEqual(events[0], "start")
        self.assertEqual(events[-1], "success")
        self.assertIn("sent", events)
        response = next(line for line in lines if line["event"] == "response")
        self.assertEqual(response["status"], 200)
        self.assertEqual(response["headers"]["X-Answer"], "42")
        received = [line for line in lines if line["event"] == "bytes"]
        self.assertEqual(sum(line["length"] for line in received), 11)
        self.assertEqual(received[0]["expected"], 11)
        summary = lines[-1]["summary"]
        self.assertEqual(summary["totalBytesDownloaded"], 11)
        self.assertEqual(summary["totalBytesUploaded"], 3)

    def test_a_redirect_reaches_the_callback_before_the_final_response(self):
        status, lines, err = run(self.server.url("/moved"), env=PLAIN)
        self.assertEqual(status, 0, err)
        events = [line["event"] for line in lines]
        self.assertEqual(events[:3], ["start", "redirect", "response"], lines)
        self.assertEqual(lines[1]["status"], 302)
        self.assertEqual(lines[1]["location"], self.server.url("/ok"))
        self.assertEqual(lines[2]["status"], 200)
        self.assertNotIn("x-qm-peak-time", lines[2]["headers"])  # the redirect's fields stay with it
        self.assertEqual(events[-1], "success")

    def test_a_fragment_only_location_keeps_the_path_and_query(self):
        # RFC 3986 5.4.1: "#s" against /b/c/d;p?q is /b/c/d;p?q#s, and the fragment stays home.
        self.server.routes["/b/c/d;p?q"] = [b"HTTP/1.1 302 Found\r\nLocation: #s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", ok()]
        status, lines, err = run(self.server.url("/b/c/d;p?q"), env=PLAIN)
        self.assertEqual(status, 0, err)
        self.assertEqual(lines[1]["event"], "redirect", lines)
        self.assertEqual(lines[1]["location"], self.server.url("/b/c/d;p?q#s"))
        self.assertTrue(self.last()[0].startswith("GET /b/c/d;p?q HTTP/1.1\r\n"), self.last()[0])
        self.assertEqual(lines[-1]["event"], "success")

    def test_header_names_in_lower_case(self):
        status, lines, err = run(self.server.url("/lower"), env=PLAIN)
        self.assertEqual(status, 0, err)
        received = [line for line in lines if line["event"] == "bytes"]
        self.assertEqual({line["expected"] for line in received}, {15})
        self.assertEqual(lines[-1]["summary"]["bytesExpectedToDownload"], 15)

    def test_methods(self):
        for number, text in (("0", "GET"), ("1", "POST"), ("2", "DELETE"), ("3", "HEAD"), ("9", "GET")):
            status, _, _ = run("--method", number, self.server.url("/ok"), env=PLAIN)
            self.assertEqual(status, 0)
            self.assertTrue(self.last()[0].startswith(text + " /ok "), self.last()[0])

    def test_gzip_form_matches_zlib(self):
        form = "a=1&b=" + "x" * 500
        status, _, _ = run("--method", "1", "--form", form, "--gzip", self.server.url("/ok"), env=PLAIN)
        self.assertEqual(status, 0)
        head, body = self.last()
        compressor = zlib.compressobj(-1, zlib.DEFLATED, 31, 9)
        self.assertEqual(body, compressor.compress(form.encode()) + compressor.flush())
        self.assertIn("\r\nContent-Encoding: gzip", head)
        self.assertIn("\r\nContent-Type: application/x-www-form-urlencoded; charset=UTF-8", head)
        self.assertIn("\r\nContent-Length: %d" % len(body), head)

    def test_multipart_parses_with_the_email_parser(self):
        path = os.path.join(TMP, "photo.bin")
        with open(path, "wb") as f:
            f.write(bytes(range(256)))
        status, _, _ = run("--method", "1", "--multipart", "caption=hi there", "--multipart", "photo=@" + path, self.server.url("/ok"), env=PLAIN)
        self.assertEqual(status, 0)
        head, body = self.last()
        content_type = next(line.split(":", 1)[1].strip() for line in head.split("\r\n") if line.lower().startswith("content-type:"))
        self.assertIn("\r\nContent-Length: %d" % len(body), head)
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
        self.assertTrue(message.is_multipart())
        parts = {part.get_param("name", header="content-disposition"): part for part in message.iter_parts()}
        self.assertEqual(parts["caption"].get_payload(decode=True), b"hi there")
        self.assertEqual(parts["photo"].get_filename(), "photo.bin")
        self.assertEqual(parts["photo"].get_payload(decode=True), bytes(range(256)))

    def test_multipart_name_with_a_quote_is_a_usage_error(self):
        status, _, err = run("--multipart", 'a"b=1', self.server.url("/ok"), env=PLAIN)
        self.assertEqual(status, 2, err)

    def test_ohttp_type_survives_the_body(self):
        status, _, _ = run("--method", "1", "--header", "Content-Type: message/ohttp-req", "--body-text", "sealed", self.server.url("/ok"), env=PLAIN)
        self.assertEqual(status, 0)
        head, body = self.last()
        self.assertIn("\r\nContent-Type: message/ohttp-req\r\n", head + "\r\n")
        self.assertIn("\r\nContent-Length: 6", head)
        self.assertEqual(body, b"sealed")

    def test_body_file_and_missing_file(self):
        path = os.path.join(TMP, "body.txt")
        with open(path, "wb") as f:
            f.write(b"from a file")
        status, _, _ = run("--method", "1", "--body-file", path, self.server.url("/ok"), env=PLAIN)
        self.assertEqual(status, 0)
        self.assertEqual(self.last()[1], b"from a file")
        # A body file that cannot be read is told as every named input: one line naming it, status
        # 1, nothing started or sent.
        count = len(self.server.requests)
        for bad, reason in ((path + ".missing", "No such file or directory"), (TMP, "not a regular file")):
            status, lines, err = run("--method", "1", "--body-file", bad, self.server.url("/ok"), env=PLAIN)
            self.assertEqual((status, lines), (1, []), err)
            self.assertEqual(err.count("\n"), 1, err)
            self.assertTrue(err.startswith("kvnet: ") and bad in err and reason in err, err)
        self.assertEqual(len(self.server.requests), count)

    def test_cancel_after_ms_reports_one_failure(self):
        status, lines, _ = run("--cancel-after-ms", "200", self.server.url("/hold"), env=PLAIN)
        self.assertEqual(status, 1)
        failures = [line for line in lines if line["event"] in ("failure", "success")]
        self.assertEqual(len(failures), 1, lines)
        self.assertEqual(failures[0]["code"], -999)

    def test_idle_timeout(self):
        status, lines, _ = run("--timeout", "1", self.server.url("/hold"), env=PLAIN)
        self.assertEqual(status, 1)
        self.assertEqual(lines[-1]["code"], -1001)

    def test_plain_http_needs_the_test_switch(self):
        count = len(self.server.requests)
        for testing, env in ((False, PLAIN), (True, {})):
            status, lines, _ = run(self.server.url("/ok"), env=env, testing=testing)
            self.assertEqual(status, 1)
            self.assertEqual(lines[-1]["domain"], "NSURLErrorDomain")
        self.assertEqual(len(self.server.requests), count)

    def test_an_unusable_network_library_fails_the_request(self):
        # libcurl is opened on the first transfer; a file under its name that is no library
        # stands for a machine without it.
        fake = os.path.join(TMP, "nolib")
        os.makedirs(fake, exist_ok=True)
        with open(os.path.join(fake, "libcurl.so.4"), "w") as f:
            f.write("not a library\n")
        count = len(self.server.requests)
        status, lines, _ = run(self.server.url("/ok"), env=dict(PLAIN, LD_LIBRARY_PATH=fake))
        self.assertEqual(status, 1)
        self.assertEqual([line["event"] for line in lines], ["start", "failure"])
        self.assertEqual((lines[-1]["domain"], lines[-1]["code"]), ("NSURLErrorDomain", -1))
        self.assertEqual(len(self.server.requests), count)

    def test_usage_errors(self):
        for args in ([], ["--method"], ["--method", "x", "http://a/"], ["--bogus", "http://a/"], ["--gzip", "http://a/"],
                     ["--body-text", "a", "--form", "b", "http://a/"]):
            r = subprocess.run([TOOL, "send", *args], capture_output=True, timeout=30)
            self.assertEqual(r.returncode, 2, args)
        self.assertEqual(subprocess.run([TOOL, "--help"], capture_output=True).returncode, 0)


class TLS(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(make_tls())
        cls.plain = Server()
        cls.plain.routes["/ok"] = ok()
        cls.server.routes["/ok"] = ok(b"secure")
        cls.server.routes["/to-http"] = b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" % cls.plain.url("/ok").encode()
        cls.server.routes["/to-https"] = b"HTTP/1.1 302 Found\r\nLocation: /ok\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
        cls.env = {"KV_TEST_CA_FILE": os.path.join(TMP, "ca.pem"), "KV_TEST_RESOLVE": "kvnet.test:%d:127.0.0.1" % cls.server.port}

    def test_trusted_with_the_test_ca(self):
        status, lines, err = run("--method", "1", "--body-text", "x", self.server.url("/ok", "kvnet.test", "https"), env=self.env)
        self.assertEqual(status, 0, (lines, err))
        self.assertEqual(sum(line["length"] for line in lines if line["event"] == "bytes"), 6)
        self.assertTrue(self.server.requests[-1][0].startswith("POST /ok HTTP/1.1"))

    def test_redirects_to_https_only(self):
        status, lines, _ = run(self.server.url("/to-https", "kvnet.test", "https"), env=self.env)
        self.assertEqual(status, 0, lines)
        status, lines, _ = run(self.server.url("/to-http", "kvnet.test", "https"), env=self.env)
        self.assertEqual(status, 1, lines)
        self.assertEqual(lines[-1]["domain"], "NSURLErrorDomain")
        self.assertEqual(self.plain.requests, [])

    def test_a_certificate_for_another_host_name_is_refused(self):
        # The certificate is for kvnet.test and comes from the trusted test CA; the name asked for
        # is other.test, which only host-name verification tells apart.
        env = dict(self.env, KV_TEST_RESOLVE="other.test:%d:127.0.0.1" % self.server.port)
        count = len(self.server.requests)
        status, lines, _ = run(self.server.url("/ok", "other.test", "https"), env=env)
        self.assertEqual(status, 1, lines)
        self.assertEqual((lines[-1]["domain"], lines[-1]["code"]), ("NSURLErrorDomain", -1200))
        self.assertEqual(len(self.server.requests), count)

    def test_untrusted_without_the_test_switch(self):
        # By address: without the switch the resolve setting is ignored, and no name is looked up.
        status, lines, _ = run(self.server.url("/ok", "127.0.0.1", "https"), env=self.env, testing=False)
        self.assertEqual(status, 1)
        self.assertEqual(lines[-1]["domain"], "NSURLErrorDomain")


def make_app():
    """Lumora.app with the extension Pushmend.appex inside; returns the extension's path."""
    app = os.path.join(TMP, "Lumora.app")
    extension = os.path.join(app, "PlugIns", "Pushmend.appex")
    os.makedirs(extension, exist_ok=True)

    def plist(path, entries):
        with open(os.path.join(path, "Info.plist"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>')
            for key, value in entries.items():
                f.write("<key>%s</key><string>%s</string>" % (key, value))
            f.write("</dict></plist>\n")
    plist(app, {"CFBundleDisplayName": "Lumora", "CFBundleShortVersionString": "312.0", "CFBundleVersion": "555123"})
    plist(extension, {"CFBundleIdentifier": "com.dravik.lumora.Pushmend", "QMUserAgentName": "Lumora"})
    return extension


def phone_env():
    return {"KV_MAIN_BUNDLE": make_app(), "KV_HARDWARE_MODEL": "iPhone14,2", "KV_OS_VERSION": "17.0.0",
            "KV_OS_BUILD": "21A329", "KV_SCREEN": "390x844@2", "LANG": "en_US.UTF-8", "LC_ALL": "",
            "KV_CONTAINER_ROOT": os.path.join(TMP, "container")}


API = "Lumora 312.0 (iPhone14,2; iOS 17_0; en_US; en; scale=2.00; 780x1688; 555123) AppleWebKit/420+"
WEB = ("Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/21A329 "
       "Lumora 312.0 (iPhone14,2; iOS 17_0; en_US; en; scale=2.00; 780x1688; 555123)")


def tool(*args, env=None):
    e = {k: v for k, v in os.environ.items() if not k.startswith("KV_") and k not in ("IS_TESTING", "IS_QUENNET_TESTING", "IS_BRISAL_TESTING")}
    e.update(env or {})
    return subprocess.run([TOOL, *args], capture_output=True, env=e, timeout=60)


class UserAgent(unittest.TestCase):
    def test_strings_of_an_iphone(self):
        r = tool("user-agent", env=phone_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        agent = json.loads(r.stdout)
        self.assertEqual(list(agent), ["api", "web", "mqtt", "acceptLanguage"])
        self.assertEqual(agent["api"], API)
        self.assertEqual(agent["web"], WEB)
        self.assertEqual(agent["mqtt"], API + " [KVAN/CorvaneForiOS;KVAV/312.0;KVBV/555123;KVDV/iPhone14,2;KVMD/iPhone;"
                         "KVSN/iOS;KVSV/17.0;KVSS/2;KVID/phone;KVLC/en_US;KVOP/0]")
        self.assertEqual(agent["acceptLanguage"], "en-US;q=1.0")

    def test_no_screen_and_no_app(self):
        r = tool("user-agent", env={"KV_CONTAINER_ROOT": os.path.join(TMP, "container")})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("; scale=1.00; 0x0; 0) AppleWebKit/420+", json.loads(r.stdout)["api"])
        self.assertEqual(tool("user-agent", "extra").returncode, 2)


class Networker(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        for status in (200, 304, 305, 404):
            cls.server.routes["/%d" % status] = b"HTTP/1.1 %d X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok" % status

    def send(self, path, *args):
        env = dict(phone_env(), **PLAIN)
        return run("--networker", *args, self.server.url(path), env=env)

    def test_standard_headers_byte_for_byte(self):
        status, lines, err = self.send("/200", "--header", "X-Probe: 1")
        self.assertEqual(status, 0, err)
        self.assertEqual(lines[-1]["event"], "success")
        self.assertEqual(lines[-1]["status"], 200)
        # Header lines in any order (the last one has no line end in the captured head).
        head = self.server.requests[-1][0].split("\r\n")
        self.assertIn("User-Agent: " + API, head)
        self.assertIn("Accept-Language: en-US;q=1.0", head)

    def test_override_wins(self):
        status, _, err = self.send("/200", "--header", "X-QM-User-Agent-Override: abc")
        self.assertEqual(status, 0, err)
        self.assertIn("User-Agent: abc", self.server.requests[-1][0].split("\r\n"))

    def test_statuses(self):
        for path, ok_, code in (("/304", True, 304), ("/305", False, 305), ("/404", False, 404)):
            with self.subTest(path=path):
                status, lines, err = self.send(path)
                self.assertEqual(status, 0 if ok_ else 1, err)
                if ok_:
                    self.assertEqual((lines[-1]["event"], lines[-1]["status"]), ("success", code))
                else:
                    self.assertEqual(lines[-1], {"event": "failure", "domain": "com.corvane.QMNetworking.HTTP", "code": code})

    def test_transport_failure_keeps_its_domain(self):
        status, lines, _ = run("--networker", "http://127.0.0.1:1/x", env=PLAIN)
        self.assertEqual(status, 1)
        self.assertEqual(lines[-1]["domain"], "NSURLErrorDomain")


class Multipart(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.server.routes["/up"] = ok(b"thanks")

    def parts(self, head, body):
        content_type = [l.split(":", 1)[1].strip() for l in head.split("\r\n") if l.lower().startswith("content-type:")]
        self.assertEqual(len(content_type), 1, head)
        self.assertRegex(content_type[0], r"^multipart/form-data; boundary=-{27}[0-9A-F]{16}$")
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + content_type[0].encode() + b"\r\n\r\n" + body)
        return content_type[0].split("=", 1)[1], message

    def upload(self, *args, url=None):
        return tool("multipart", *args, url or self.server.url("/up"), env=dict(PLAIN, IS_TESTING="1"))

    def test_plain_http_without_the_test_switch(self):
        before = len(self.server.requests)
        for env in ({}, PLAIN, {"IS_TESTING": "1"}):
            r = tool("multipart", self.server.url("/up"), env=env)
            self.assertEqual(r.returncode, 1, env)
            self.assertIn("NSURLErrorDomain -1022", r.stderr.decode())
        self.assertEqual(len(self.server.requests), before)

    def test_fields_and_files(self):
        data = os.path.join(TMP, "crash.dmp")
        with open(data, "wb") as f:
            f.write(b"MDMP\x00\x01")
        r = self.upload("--param", "a b=v 1", "--file", "upload_file_minidump=%s" % data,
                        "--file", "log=%s:text/plain:app log.txt" % data)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), {"status": 200, "length": 6})
        head, body = self.server.requests[-1]
        self.assertTrue(head.startswith("POST /up "))
        boundary, message = self.parts(head, body)
        self.assertTrue(message.is_multipart())
        parts = {p.get_param("name", header="content-disposition"): p for p in message.iter_parts()}
        self.assertEqual(sorted(parts), ["a%20b", "log", "upload_file_minidump"])
        self.assertEqual(parts["a%20b"].get_payload(decode=True), b"v 1")
        self.assertEqual(parts["upload_file_minidump"].get_content_type(), "application/octet-stream")
        self.assertEqual(parts["upload_file_minidump"].get_param("filename", header="content-disposition"), "crash.dmp")
        self.assertEqual(parts["upload_file_minidump"].get_payload(decode=True), b"MDMP\x00\x01")
        self.assertEqual(parts["log"].get_content_type(), "text/plain")
        self.assertEqual(parts["log"].get_param("filename", header="content-disposition"), "app%20log.txt")
        self.assertTrue(body.endswith(("--%s--\r\n" % boundary).encode()))

    def test_no_parts_sends_only_the_closing_line(self):
        r = self.upload()
        self.assertEqual(r.returncode, 0, r.stderr)
        head, body = self.server.requests[-1]
        boundary, _ = self.parts(head, body)
        self.assertEqual(body, ("--%s--\r\n" % boundary).encode())

    def test_file_url_stages_the_body_and_sends_nothing(self):
        staged = os.path.join(TMP, "staged.body")
        before = len(self.server.requests)
        r = self.upload("--param", "k=v", url="file://" + staged)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(self.server.requests), before)
        with open(staged, "rb") as f:
            body = f.read()
        boundary = body[2:body.index(b"\r\n")].decode()
        self.assertEqual(body, ("--%s\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--%s--\r\n"
                                % (boundary, boundary)).encode())
        self.assertRegex(boundary, r"^-{27}[0-9A-F]{16}$")

    def test_errors(self):
        self.assertEqual(self.upload("--param", "novalue").returncode, 2)
        missing = os.path.join(TMP, "missing")
        r = self.upload("--file", "x=%s" % missing)
        self.assertEqual((r.returncode, r.stderr.decode()), (1, f"kvnet: cannot open {missing}: No such file or directory\n"))
        self.assertEqual(tool("multipart", "ftp://h/x").returncode, 2)
        self.assertEqual(tool("multipart").returncode, 2)
        r = tool("multipart", "http://127.0.0.1:1/x", env=dict(PLAIN, IS_TESTING="1"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("NSURLErrorDomain", r.stderr.decode())
        r = self.upload(url="file://" + os.path.join(TMP, "no", "such", "dir", "x"))
        self.assertEqual(r.returncode, 1)



if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    with tempfile.TemporaryDirectory() as directory:
        TMP = directory
        unittest.main(verbosity=1)
