#!/usr/bin/env python3
"""Every tool and program that reads a file named on its command line reads one named "-x": after
"--" where the file is an operand, as "--name=-x" where it is an option's value (the current
folder a temporary one, the name relative). Each row runs twice, with the file named "-x" and with
the same bytes under an ordinary name: the same status (0) and the same standard output, the name
aside. Then with no file "-x": the run fails and its message names "-x" (kvnet's request fails
and sends nothing), so the file is what was read (not standard input, nor a word taken for an
option).

  dash_named_files_test.py NAME=PATH...    the built tools and programs by name

A word "-x" given after "--" where a command takes a text (a name, a key) is that text too: the
answer is the one known for "-x" (a stored key is first stored under "-x"); so is a second "--".
"""
import hashlib
import http.server
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, finish  # noqa: E402

TOOLS = {name: os.path.abspath(path) for name, path in (arg.split("=", 1) for arg in sys.argv[1:])}
DASH, PLAIN = "-x", "plain-x"
X = "{}"  # where the file's name goes

work = tempfile.mkdtemp(prefix="dashnamed")  # no "-x" in the paths the outputs show
root = os.path.join(work, "root")
out = os.path.join(work, "out.png")
outdir = os.path.join(work, "outdir")
os.makedirs(outdir)
R = ["--container-root", root]


class Bodies(http.server.BaseHTTPRequestHandler):
    """Answers every POST with 200 and keeps its body."""
    received = []

    def do_POST(self):
        Bodies.received.append(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Bodies)
threading.Thread(target=server.serve_forever, daemon=True).start()
URL = f"http://127.0.0.1:{server.server_address[1]}/ok"
NET_ENV = {"KV_TEST_ALLOW_LOOPBACK_HTTP": "1", "IS_TESTING": "1"}

attributes = {"postType": 0, "postId": "p/1", "creationDate": 786000000.0, "gradientStyle": {"corvane": {}},
              "backgroundStyle": 1, "backgroundOpacity": 0.5}
state = {"status": {"completed": {}}}
with open(os.path.join(work, "state.json"), "w") as f:
    json.dump(state, f)
ACTIVITY = json.dumps({"attributes": attributes, "contentState": state})
ZST_HELLO = bytes.fromhex("28b52ffd2005290000") + b"hello"  # one raw block
WEBP = bytes.fromhex("524946461e00000057454250565038" "4c110000002f07c001100f10f31f03188c3e44f43f0000")
PUSH = json.dumps({"aps": {"alert": {"title": "t", "body": "from a dash-named file"}}})
MANIFEST = json.dumps({"inputItems": [{"attachments": [{"public.plain-text": "shared from -x"}]}]})
BUNDLE = None  # a folder with an en.lproj in it
DOC = '{"__typename":"User","strong_id__":"1","name":"x"}'
USER = '{"id":"1","username":"u"}'
SCHEMAS = json.dumps({"QMAPIUserDict": {"type": "XDTUserDict", "strongIdField": "id", "requiresStrongId": True,
                                        "entries": [{"json": "id", "key": "id", "kind": 3, "nullable": False,
                                                     "class": None}]}})
for name, text in (("model.json", '{"name":"User","fields":[{"key":"name","kind":1}]}'), ("doc.json", DOC),
                   ("user.json", USER)):
    with open(os.path.join(work, name), "w") as f:
        f.write(text)
subprocess.run([TOOLS["tessel"], "normalise", "doc.json", "doc.blob"], cwd=work, check=True, timeout=120)
with open(os.path.join(work, "doc.blob"), "rb") as f:
    BLOB = f.read()  # an archive blob of DOC


def png_1x1(rgba):
    """A one-pixel RGBA PNG."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"\x00" + bytes(rgba))) + chunk(b"IEND", b""))


# (tool, arguments, what the file holds)
ROWS = [
    ("unzst", ["--", X], ZST_HELLO),
    ("brindle-json", ["--", X], '{"b":1,"a":[true]}'),
    ("cdnkey", ["--config=" + X, "--parse"], ""),
    ("rvz-store", ["overrides", "--", X], json.dumps({"12:feed": ["3: enabled: true"]})),
    ("rvz-store", ["params", "--", X], ""),
    ("pushmend", [*R, "--identifier", "id-1", "--budget", "10", "--", X], PUSH),
    ("sharewell", [*R, "--budget", "10", "--manifest=" + X], MANIFEST),
    ("glancewell", ["decode", "--", X], ACTIVITY),
    ("glancewell", ["decode", "--attributes=" + X, "--state", "state.json"], json.dumps(attributes)),
    ("glancewell", ["webp-info", "--", X], WEBP),
    ("glancewell", ["thumbnail", "--style", "compact", *R, "-o", out, "--", X], ACTIVITY),
    ("glancewell", ["render", "--presentation", "island-minimal", "--out", outdir, *R, "--", X], ACTIVITY),
    ("kvlocale", ["bundle", "--bundle=" + X, *R, "en"], BUNDLE),
    ("kvnet", [*R, "send", "--method", "1", "--body-file=" + X, URL], "a body from -x"),
    ("gqlmodel", ["json", "--model", "model.json", "--", X], BLOB),
    ("gqlmodel", ["reachable", "--model", "model.json", "--", X], BLOB),
    ("gqlmodel", ["normalise", "--schemas=" + X, "--type", "QMAPIUserDict", "user.json"], SCHEMAS),
    ("tessel", ["dump", "--", X], BLOB),
    ("tessel", ["normalise", "--", X, "normalised.blob"], DOC),
    ("apimodel", ["tojson", "QMAPIActionButtonPartner", "--", X], "{}"),
    ("apimodel", ["parse", "QMAPIUserDict", "--", X], USER),
    ("apimodel", ["user-update", "--", X], USER),
    ("apimodel", ["user", "--pk", "1", "--dict=" + X], USER),
    ("kvcrashclient", ["parse", "--", X], "key\n5\nvalue\n"),
    ("widgetkit", ["pixel", "--", X, "0", "0"], png_1x1([255, 0, 0, 255])),
    ("kvanalytics", [*R, "settings", "--", X], "{}"),
    ("kvanalytics", [*R, "--settings=" + X, "store", "open"], "{}"),
    ("kvsession", [*R, "deviceid", "regenerate", "--", X], "{}"),
    ("kvmarkers", [*R, "run", "--", X], "start 1 1\nend 1 1 2\n"),
    ("kvmarkers", [*R, "resolve", "--policy=" + X, "1"], "{}"),
]

# (tool, arguments with the text "-x" after "--", what is first stored under "-x", standard output)
TEXTS = [
    ("gqlmodel", ["hash", "--", DASH], None, f"{DASH} 2 0 {45 * 31 + 120}\n"),  # the name's string hash
    ("widgetkit", ["md5", "--", DASH], None, hashlib.md5(DASH.encode()).hexdigest() + "\n"),
    ("widgetkit", ["md5", "--", "--"], None, hashlib.md5(b"--").hexdigest() + "\n"),
    ("kvanalytics", [*R, "event", "--time", "5", "--", DASH], None,
     '{"name":"-x","time":5,"tags":0,"sampling_rate":1,"extra":"{}"}\n'),
    ("kvsession", [*R, "mrk-get", "--", DASH], [*R, "mrk-set", "--", DASH, '"from -x"'], '"from -x"\n'),
]


def make(name, content):
    full = os.path.join(work, name)
    if content is BUNDLE:
        os.makedirs(os.path.join(full, "en.lproj"))
    else:
        with open(full, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode())


def remove(name):
    full = os.path.join(work, name)
    shutil.rmtree(full) if os.path.isdir(full) else os.remove(full)


def run(tool, args, name):
    env = dict(os.environ, **NET_ENV) if tool == "kvnet" else None
    p = subprocess.run([TOOLS[tool]] + [a.replace(X, name) for a in args], cwd=work, env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return p.returncode, p.stdout.decode(errors="replace").replace(name, X), p.stderr.decode(errors="replace")


try:
    for tool, args, content in ROWS:
        what = f"{tool} {' '.join(a.replace(X, DASH) for a in args if a not in R)}"
        make(DASH, content)
        make(PLAIN, content)
        before = len(Bodies.received)
        dash = run(tool, args, DASH)
        plain = run(tool, args, PLAIN)
        if tool == "kvnet":  # the output holds the response's date and timings; the body sent is the file's
            check(what, dash[0] == plain[0] == 0, f"{dash} against {plain}")
            check(what + " sends the file", Bodies.received[before:] == [content.encode()] * 2, Bodies.received)
        else:
            check(what, dash[0] == 0 and dash[:2] == plain[:2], f"{dash} against {plain}")
        remove(DASH)
        remove(PLAIN)
        before = len(Bodies.received)
        status, stdout, stderr = run(tool, args, DASH)
        check(what + " without the file", status != 0 and DASH in stderr, f"{status} {stderr!r}")
        if tool == "kvnet":  # and sends nothing
            check(what + " sends nothing without the file", len(Bodies.received) == before, Bodies.received)
    for tool, args, stored, expected in TEXTS:
        what = f"{tool} {' '.join(a for a in args if a not in R)}"
        if stored is not None:
            status, stdout, stderr = run(tool, stored, X)  # X: the words and the output as they are
            check(what + ", stored first", status == 0, f"{status} {stderr!r}")
        status, stdout, stderr = run(tool, args, X)
        check(what, (status, stdout) == (0, expected), f"{status} {stdout!r} {stderr!r}")
finally:
    server.shutdown()
    shutil.rmtree(work, ignore_errors=True)

finish()
