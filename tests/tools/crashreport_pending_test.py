#!/usr/bin/env python3
"""crashreport pending from the outside: reports left by crashing children and an assertion are
posted to a TLS server on 127.0.0.1 (test CA and name override), one multipart POST each, fatal
first, whose body Python's email parser reads and whose gzip part is the dump byte for byte; the
default retention keeps only the newest fatal report as "last_breakpad_exception"; a background
upload keeps its report until the server answers; a folder of crafted configurations reads and
deletes nothing outside it.

    python3 crashreport_pending_test.py <crashreport>
"""

import email.parser
import email.policy
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import kvnet_test  # noqa: E402  (its loopback server and test CA)
from crash_records import read_records  # noqa: E402

TOOL = sys.argv.pop(1)
UPLOAD_PATH = "/mobile/ios_breakpad_crash_logs"
REMOVED = ["BreakpadProduct", "BreakpadVersion", "BreakpadURL", "BreakpadMinidumpLocation", "BreakpadProcessCrashTime",
           "BreakpadProcStartTime", "BreakpadProcessUpTime", "MinidumpDir", "MinidumpID", "extra_parameters",
           "extra_parameters_for_sanitizer"]


def records(pairs):
    out = b""
    for key, value in pairs:
        value = value if isinstance(value, bytes) else value.encode()
        out += key.encode() + b"\n" + str(len(value)).encode() + b"\n" + value + b"\n"
    return out


def parse_form(head, body):
    content_type = next(line for line in head.split("\r\n") if line.lower().startswith("content-type:"))
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(content_type.encode() + b"\r\n\r\n" + body)
    fields, files = {}, {}
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        if part.get_filename():
            files[name] = (part.get_filename(), part.get_content_type(), part.get_payload(decode=True))
        else:
            fields[name] = part.get_payload(decode=True)
    return fields, files


class Pending(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        kvnet_test.TMP = cls.tmp
        cls.server = kvnet_test.Server(kvnet_test.make_tls(("www.crash.test",)))
        cls.server.routes[UPLOAD_PATH] = kvnet_test.ok(b"ok")
        cls.host = "crash.test:%d" % cls.server.port
        cls.env = {"IS_TESTING": "1", "KV_TEST_CA_FILE": os.path.join(cls.tmp, "ca.pem"),
                   "KV_TEST_RESOLVE": "www.crash.test:%d:127.0.0.1" % cls.server.port}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root, True)
        self.folder = os.path.join(self.root, "Shared", "AppGroup", "group.com.dravik.lumora", "lumora", "Breakpad")
        del self.server.requests[:]

    def run_tool(self, *args):
        env = {k: v for k, v in os.environ.items() if not k.startswith("KV_TEST_") and k != "KV_DISABLE_BREAKPAD"}
        env.update(self.env)
        return subprocess.run([TOOL, "--container-root", self.root, "--host", self.host, *args], capture_output=True,
                              timeout=120, env=env, stdin=subprocess.DEVNULL)

    def pending(self, *args):
        r = self.run_tool("pending", *args)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return json.loads(r.stdout.decode())

    def names(self, prefix="", suffix=""):
        return sorted(n for n in os.listdir(self.folder) if n.startswith(prefix) and n.endswith(suffix))

    def test_reports_are_posted_fatal_first_and_the_newest_fatal_is_kept(self):
        for kind in ("segv", "abort"):
            self.assertLess(self.run_tool("crash", kind).returncode, 0)
        self.assertEqual(self.run_tool("assert", "it broke", "k=v").returncode, 0)
        dumps = {}
        for name in self.names(suffix=".dmp"):
            with open(os.path.join(self.folder, name), "rb") as f:
                dumps[name] = f.read()
        self.assertEqual(len(dumps), 3)
        configs = {c: dict(read_records(os.path.join(self.folder, c))) for c in self.names("Config-")}
        fatal = [c for c in sorted(configs) if "BreakpadServerParameterPrefix_is_non_fatal" not in configs[c]]
        newest_fatal = max(fatal, key=lambda c: float(configs[c]["BreakpadProcessCrashTime"]))

        outcome = self.pending()
        self.assertEqual(outcome, {"fatal": 2, "uploaded": 3, "kept": [], "last": newest_fatal})
        self.assertEqual(len(self.server.requests), 3)
        fatal_flags = []
        for head, body in self.server.requests:
            self.assertTrue(head.startswith("POST %s HTTP/1.1\r\n" % UPLOAD_PATH), head)
            fields, files = parse_form(head, body)
            for key in REMOVED:
                self.assertNotIn(key, fields)
            self.assertIn("report_upload_time", fields)
            self.assertEqual(fields["bundle_id"], b"com.dravik.lumora.Pushmend")  # without the client's prefix
            self.assertIn("clienttime", fields)
            filename, content_type, compressed = files["upload_file_minidump"]
            self.assertEqual((filename, content_type), ("minidump.dmp", "application/gzip"))
            dump = subprocess.run(["gzip", "-d"], input=compressed, capture_output=True, check=True).stdout
            self.assertIn(dump, dumps.values())
            self.assertEqual(int(fields["minidump_size"]), len(dump))
            fatal_flags.append(fields.get("is_non_fatal") != b"YES")
        self.assertEqual(fatal_flags, [True, True, False])
        # Default retention: everything is gone but the newest fatal report's configuration (now
        # "last_breakpad_exception") and its dump.
        self.assertEqual(self.names("Config-") + self.names("pendingConfig-"), [])
        self.assertTrue(os.path.exists(os.path.join(self.folder, "last_breakpad_exception")))
        self.assertEqual(len(self.names(suffix=".dmp")), 1)

        # A later run with nothing waiting posts nothing.
        self.assertEqual(self.pending(), {"fatal": 0, "uploaded": 0, "kept": [], "last": None})
        self.assertEqual(len(self.server.requests), 3)

    def test_crafted_configurations_read_and_delete_nothing_outside(self):
        self.assertEqual(self.run_tool("assert", "make the folder").returncode, 0)
        for name in os.listdir(self.folder):
            if name.startswith("Config-") or name.endswith(".dmp"):
                os.remove(os.path.join(self.folder, name))
        outside = os.path.join(self.root, "outside")
        os.makedirs(outside)
        canaries = {}
        for name in ("canary", "canary.dmp", "x.dmp", "passwd", "Config-target"):
            path = os.path.join(outside, name)
            content = records([("SECRET", "SECRET-" + name)]) if name == "Config-target" else b"SECRET-" + name.encode()
            with open(path, "wb") as f:
                f.write(content)
            canaries[path] = content
        # Names outside the folder, links out of it, a huge length and a truncated record.
        os.symlink(os.path.join(outside, "canary"), os.path.join(self.folder, "Extra-link"))
        os.symlink(os.path.join(outside, "canary.dmp"), os.path.join(self.folder, "link.dmp"))
        os.symlink(outside, os.path.join(self.folder, "pending"))
        os.symlink(os.path.join(outside, "Config-target"), os.path.join(self.folder, "Config-link"))
        with open(os.path.join(self.folder, "Extra-huge"), "wb") as f:
            f.write(b"k\n2147483648\nabc\n")
        crafted = {
            "Config-dotdot": [("MinidumpID", "../canary"), ("extra_parameters", "../canary"),
                              ("extra_parameters_for_sanitizer", "../../canary"), ("MinidumpDir", outside)],
            "Config-absolute": [("MinidumpID", outside + "/canary"), ("extra_parameters", "/etc/passwd"),
                                ("BreakpadURL", "file://" + outside + "/written")],
            "Config-links": [("MinidumpID", "link"), ("extra_parameters", self.folder + "/Extra-link")],
            "Config-pending": [("MinidumpID", "x"), ("extra_parameters", "Extra-huge")],
        }
        for name, pairs in crafted.items():
            with open(os.path.join(self.folder, name), "wb") as f:
                f.write(records(pairs + [("BreakpadProcessCrashTime", "1000"), ("is_non_fatal", "YES")]))
        with open(os.path.join(self.folder, "Config-truncated"), "wb") as f:
            f.write(b"MinidumpID\n100\nab")

        outcome = self.pending()
        self.assertEqual((outcome["fatal"], outcome["uploaded"]), (0, 4))
        self.assertEqual(len(self.server.requests), 4)
        for head, body in self.server.requests:
            self.assertNotIn(b"SECRET", body)
            fields, files = parse_form(head, body)
            self.assertNotIn("upload_file_minidump", files)
            self.assertEqual(fields["missing_minidump_file"], b"1")
        self.assertFalse(os.path.exists(os.path.join(outside, "written")))
        for path, content in canaries.items():
            with open(path, "rb") as f:
                self.assertEqual(f.read(), content, path)
        # The crafted configurations and the link posing as one are gone; the links stay links.
        self.assertEqual(self.names("Config-"), [])
        self.assertTrue(os.path.islink(os.path.join(self.folder, "pending")))

    def test_background_uploads_keep_the_report_until_the_server_answers(self):
        self.assertLess(self.run_tool("crash", "segv").returncode, 0)
        config = self.names("Config-")
        try:
            self.server.routes[UPLOAD_PATH] = None  # never answers
            outcome = self.pending("--background", "--wait", "1")
            self.assertEqual(outcome, {"fatal": 1, "uploaded": 0, "kept": config, "last": None})
            self.assertEqual(len(self.server.requests), 1)
            self.assertEqual(len(self.names(suffix=".dmp")), 1)
        finally:
            self.server.routes[UPLOAD_PATH] = kvnet_test.ok(b"ok")
        # The next run sends it again; once answered, it is dealt with as a direct upload is.
        outcome = self.pending("--background")
        self.assertEqual(outcome, {"fatal": 1, "uploaded": 1, "kept": [], "last": config[0]})
        self.assertEqual(len(self.server.requests), 2)
        head, body = self.server.requests[-1]
        self.assertIn("upload_file_minidump", parse_form(head, body)[1])

    def test_usage(self):
        for args in (["pending", "extra"], ["pending", "--wait"], ["pending", "--wait", "-1"],
                     ["pending", "--wait", "x"]):
            r = self.run_tool(*args)
            self.assertEqual(r.returncode, 2, args)


if __name__ == "__main__":
    unittest.main(verbosity=1)
