#!/usr/bin/env python3
"""Every command of the tools and programs that reads a file named on its command line, given a
path that is no readable input: a FIFO nobody writes, a folder, /dev/zero, a missing file and a
sparse file of 1 GiB (made with truncate, larger than every cap). Each command answers at once
(a hang is caught by the time limit of each run, far above what an answer takes); one that
refuses exits non-zero with one line on standard error that names the path, and prints nothing
on standard output. A file over a command's cap is refused for its size, before it is read.

Then the messages of single commands that name the file and the reason, and of outputs that cannot
be written ("cannot write TARGET: REASON", once); and every command of the tools whose work is to
store, given a container root that cannot be used (a file; a read-only mount too when this user may
make one): status 1, nothing on standard output and one line on standard error, the root's, in
place of each failing store's (kvsession deviceid still answers, on that one line).

  file_inputs_test.py NAME=PATH...    the built tools and programs by name; prints "N passed, M failed"
"""
import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, finish  # noqa: E402

TOOLS = dict(arg.split("=", 1) for arg in sys.argv[1:])
# Only a hang: an answer takes well under a second, also on a loaded machine.
HANG_SECONDS = 60


def run(argv, cwd=None, stdin=b""):
    """(status, stdout, stderr) of one run; None when it had to be killed."""
    try:
        p = subprocess.run(argv, input=stdin, capture_output=True, timeout=HANG_SECONDS, cwd=cwd)
    except subprocess.TimeoutExpired:
        return None
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


work = tempfile.mkdtemp(prefix="file-inputs-")
atexit.register(shutil.rmtree, work, ignore_errors=True)  # however the run ends
root = os.path.join(work, "root")
os.makedirs(root)


def path(name):
    return os.path.join(work, name)


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    return path(name)


# Inputs that are read well, so that each file position of a command can be given the bad path.
doc = write("doc.json", '{"__typename":"User","strong_id__":"1","name":"x"}')
blob = path("doc.blob")
made = run([TOOLS["tessel"], "normalise", doc, blob])
check("tessel normalise makes the blob", made is not None and made[0] == 0, made)
model = write("model.json", '{"name":"User","fields":[{"key":"name","kind":1}]}')
schemas = write("schemas.json", json.dumps({"QMAPIUserDict": {
    "type": "XDTUserDict", "strongIdField": "id", "requiresStrongId": True,
    "entries": [{"json": "id", "key": "id", "kind": 3, "nullable": False, "class": None}]}}))
user = write("user.json", '{"id":"1","username":"u"}')
empty_map = write("map.txt", "")
attributes = write("attributes.json", json.dumps({
    "postType": 0, "postId": "p/1", "creationDate": 786000000.0, "gradientStyle": {"corvane": {}},
    "backgroundStyle": 1, "backgroundOpacity": 0.5}))
state = write("state.json", '{"status":{"completed":{}}}')
out = path("out")
outdir = path("outdir")
os.makedirs(outdir)
gradient = '{"colors":[[1,0,0,1],[0,0,1,1]],"locations":[0,1],"start":[0,0],"end":[1,0]}'
nowhere = "http://127.0.0.1:9/"  # never reached: the read fails first

# The bad paths. The sparse file takes no disk space.
fifo = path("fifo")
os.mkfifo(fifo)
folder = path("folder")
os.makedirs(folder)
big = path("big")
with open(big, "wb") as f:
    f.truncate(1 << 30)
BAD = {"FIFO": fifo, "folder": folder, "device": "/dev/zero", "missing": path("missing"), "1 GiB": big}

R = ["--container-root", root]
X = "{}"  # where the bad path goes
# (tool, arguments): each refuses the bad path with one line.
REFUSING = [
    ("brindle-json", [X]),
    ("unzst", [X]),
    ("tessel", ["normalise", X, out]), ("tessel", ["dump", X]), ("tessel", ["dump", X, "--store"]),
    ("tessel", ["encode", X, out]), ("tessel", ["read", X, "name"]), ("tessel", ["get", X, "field", "name"]),
    ("tessel", ["script", X]),
    ("gqlmodel", ["json", "--model", X, blob]), ("gqlmodel", ["json", "--model", model, X]),
    ("gqlmodel", ["get", "--model", model, X, "name"]), ("gqlmodel", ["reachable", "--model", model, X]),
    ("gqlmodel", ["build", "--model", X, "name=\"x\"", "-o", out]),
    ("gqlmodel", ["build", "--model", model, "--from", X, "name=\"x\"", "-o", out]),
    ("gqlmodel", ["normalise", "--schemas", X, "--type", "QMAPIUserDict", doc]),
    ("gqlmodel", ["normalise", "--schemas", schemas, "--type", "QMAPIUserDict", X]),
    ("apimodel", ["parse", "QMAPIUserDict", X]), ("apimodel", ["equal", "QMAPIUserDict", X, user]),
    ("apimodel", ["equal", "QMAPIUserDict", user, X]), ("apimodel", ["copy", "QMAPIUserDict", X]),
    ("apimodel", ["tojson", "QMAPIUserDict", X]), ("apimodel", ["archive", "QMAPIUserDict", X, "-o", out]),
    ("apimodel", ["unarchive", "QMAPIUserDict", X]), ("apimodel", ["user-update", X]),
    ("apimodel", ["user-update", user, X]), ("apimodel", ["user", "--pk", "1", "--dict", X]),
    ("apimodel", ["user", "--pk", "1", "--friendship", X]),
    ("apimodel", ["user-archive", "--pk", "1", "--dict", X, "-o", out]), ("apimodel", ["user-unarchive", X]),
    ("apimodel", ["model", "kve", X]), ("apimodel", ["usermap", X]),
    ("kvcrashclient", ["parse", X]),
    ("rvz-store", ["read", X, "bool", "1", "true"]), ("rvz-store", ["info", X]),
    ("rvz-store", ["build", X, out]), ("rvz-store", ["params", X]), ("rvz-store", ["overrides", X]),
    ("rvz-store", ["apply", X, user, outdir]), ("rvz-store", ["apply", empty_map, X, outdir]),
    ("rvz-store", ["get", blob, "--as", "int64", "--overrides", X, "--map", empty_map, "1", "1"]),
    ("rvz-store", ["get", blob, "--as", "int64", "--overrides", user, "--map", X, "1", "1"]),
    ("widgetkit", ["pixel", X, "0", "0"]), ("widgetkit", ["opaque-percent", X, "1"]),
    ("widgetkit", ["tint", X, "--gradient", gradient, "-o", out]),
    ("cdnkey", ["--config", X, "https://h/m/x"]), ("cdnkey", ["--config", X, "--parse"]),
    ("kvanalytics", [*R, "settings", X]), ("kvanalytics", [*R, "--settings", X, "store", "open"]),
    ("kvsession", [*R, "deviceid", "regenerate", X]),
    ("kvmarkers", [*R, "run", X]), ("kvmarkers", [*R, "run", "--product", X]),
    ("kvmarkers", [*R, "run", "--product", "--policy", X]), ("kvmarkers", [*R, "resolve", "--policy", X, "1"]),
    ("kvnet", [*R, "send", "--multipart", "a=@" + X, nowhere]), ("kvnet", [*R, "send", "--body-file", X, nowhere]),
    ("kvnet", [*R, "multipart", "--file", "a=" + X, nowhere]),
    ("glancewell", ["decode", X]), ("glancewell", ["decode", "--attributes", X, "--state", state]),
    ("glancewell", ["decode", "--attributes", attributes, "--state", X]), ("glancewell", ["webp-info", X]),
    ("glancewell", ["thumbnail", X, "--style", "compact", *R, "-o", out]),
    ("glancewell", ["render", X, "--out", outdir, *R]),
    # The programs read a FIFO or a pipe as its bytes come, within their budget (a writer may still
    # come): with a budget of one second they answer within it.
    ("sharewell", [*R, "--budget", "1", "--manifest", X]),
    ("pushmend", [*R, "--budget", "1", X]),
]
# Commands that read the file as the extension does and answer on what they found (a store that
# does not verify, an item left out): they only must not wait.
ANSWERING = [
    ("rvz-store", ["check", "--keep", X]), ("rvz-store", ["get", X, "--as", "int64", "1", "1"]),
    ("sharewell", [*R, "--budget", "1", "--item", "public.image=" + X]),
    ("sharewell", [*R, "--budget", "1", "--item", "public.movie=" + X]),
]
# Files these commands read are mapped or decoded as the extension does, or decoded as they are
# read (unzst holds one piece of its input at a time), without a cap of the tool's own to refuse
# them by.
UNCAPPED = {("rvz-store", "read"), ("rvz-store", "info"), ("unzst", X)}
PROGRAMS = {"sharewell", "pushmend"}

for tool, args in REFUSING + ANSWERING:
    for kind, bad in BAD.items():
        if (tool, kind) == ("unzst", "FIFO"):
            continue  # read as standard input is, waiting for its writer (zstd_unzst_tool_test)
        argv = [TOOLS[tool]] + [a.replace(X, bad) for a in args]
        what = f"{tool} {' '.join(a.replace(X, kind) for a in args)}"
        result = run(argv, cwd=work)
        if result is None:
            check(what, False, "still running: it waits on the input")
            continue
        status, stdout, stderr = result
        if (tool, args) in ANSWERING:
            check(what, status >= 0, f"status {status}")
            continue
        lines = stderr.splitlines()
        # One status for an input that cannot be read, in every tool; a program given a FIFO may
        # still be waiting for its writer when its budget ends.
        waited = kind == "FIFO" and tool in PROGRAMS
        check(what, (status > 0 if waited else status == 1) and stdout == "" and len(lines) == 1 and bad in lines[0],
              f"status {status}, stdout {stdout!r}, stderr {stderr!r}")
        if kind == "1 GiB" and (tool, args[0]) not in UNCAPPED:
            check(what + " says it is too large", "larger than" in stderr, stderr)

# A language pack in a bundle named on kvlocale's command line: what is no pack is passed over
# (the text falls back to the one given), never waited on.
for kind, bad in BAD.items():
    bundle = path("bundle-" + kind.replace(" ", ""))
    os.makedirs(os.path.join(bundle, "en.lproj"))
    os.symlink(bad, os.path.join(bundle, "en.lproj", "kvt_language_pack.bin"))
    result = run([TOOLS["kvlocale"], "render", "--bundle", bundle, "--lang", "en", *R, "fallback", "0x1"])
    check(f"kvlocale render, a pack that is a {kind}", result is not None and result[:2] == (0, "fallback\n"),
          result)

# brindle-json and unzst name a folder with the status of an unreadable file.
for tool in ("brindle-json", "unzst"):
    status, _, stderr = run([TOOLS[tool], folder])
    check(f"{tool} FOLDER", status == 1 and stderr == f"{tool}: {folder} is not a regular file: Invalid argument\n",
          f"{status} {stderr!r}")

# Messages that name the file and the reason.
bad_config = write("crash-config", "key\n99\nshort\n")
status, _, stderr = run([TOOLS["kvcrashclient"], "parse", bad_config])
check("kvcrashclient parse, a bad file", status == 1 and stderr.startswith(
    f"kvcrashclient: {bad_config}: not a report configuration"), f"{status} {stderr!r}")
status, _, stderr = run([TOOLS["kvcrashclient"], "parse", BAD["missing"]])
check("kvcrashclient parse, a missing file",
      status == 1 and stderr == f"kvcrashclient: cannot open {BAD['missing']}: No such file or directory\n",
      f"{status} {stderr!r}")
status, _, stderr = run([TOOLS["kvanalytics"], *R, "settings", BAD["missing"]])
check("kvanalytics settings MISSING",
      status == 1 and stderr == f"kvanalytics: cannot open {BAD['missing']}: No such file or directory\n",
      f"{status} {stderr!r}")
status, _, stderr = run([TOOLS["apimodel"], "user-update", BAD["missing"]])
check("apimodel user-update MISSING is no usage error",
      status == 1 and stderr == f"apimodel: cannot open {BAD['missing']}: No such file or directory\n",
      f"{status} {stderr!r}")
status, _, stderr = run([TOOLS["glancewell"], "webp-info", doc])
check("glancewell webp-info names the file", status == 1 and stderr == f"glancewell: {doc}: not a WebP image\n",
      f"{status} {stderr!r}")
hostname = write("hostname", "somehost\n")
status, stdout, stderr = run([TOOLS["cdnkey"], "--config", hostname, "https://h/m/x"])
check("cdnkey refuses a file that is no configuration", status == 1 and stdout == "" and stderr ==
      f"cdnkey: {hostname}: not a key configuration (JSON with \"backendConfigs\")\n", f"{status} {stderr!r}")
status, stdout, _ = run([TOOLS["cdnkey"], "--config", hostname, "--parse"])
check("cdnkey --parse still prints its code", status == 0 and stdout == "2\n", f"{status} {stdout!r}")
status, _, stderr = run([TOOLS["sharewell"], *R, "--item", "public.movie=" + BAD["missing"]])
check("sharewell names a missing movie", status == 0 and stderr.strip().endswith(
    f"file://{BAD['missing']}: no such file"), f"{status} {stderr!r}")

# Outputs that cannot be written: one line naming the target once, with the system's reason and
# no error domain. A folder where a file is to be written; a regular file where a folder is.
webp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "platform", "images", "corpus",
                    "image_decode_fuzz", "still-alpha.webp")
a_file = write("a-file", "not a folder")
in_file = os.path.join(a_file, "out")
png = path("pixel.png")
check("glancewell ring makes a PNG", (run([TOOLS["glancewell"], "ring", "--gradient", "tamsin", "--progress", "0.5", "-o", png])
                                or (1,))[0] == 0)
FULL = "/dev/full"
WRITE_FAILURES = [  # (tool, arguments, where standard output goes, target, reason)
    ("tessel", ["normalise", doc, folder], None, folder, "Is a directory"),
    ("tessel", ["normalise", doc, in_file], None, in_file, "Not a directory"),
    ("gqlmodel", ["build", "--model", model, "setName:=\"x\"", "-o", folder], None, folder, "Is a directory"),
    ("apimodel", ["archive", "QMAPIUserDict", user, "-o", folder], None, folder, "Is a directory"),
    ("apimodel", ["user-archive", "--pk", "1", "-o", in_file], None, in_file, "Not a directory"),
    ("rvz-store", ["build", write("store.json", "{}"), folder], None, folder, "Is a directory"),
    ("widgetkit", ["tint", png, "--gradient", gradient, "-o", folder], None, folder, "Is a directory"),
    ("widgetkit", ["gradient-config", gradient, "--archive", in_file], None, in_file, "Not a directory"),
    ("glancewell", ["ring", "--gradient", "tamsin", "--progress", "0.5", "-o", folder], None, folder, "Is a directory"),
    ("glancewell", ["thumbnail", "--attributes", attributes, "--state", state, "--style", "compact", *R, "-o", in_file],
     None, in_file, "Not a directory"),
    ("glancewell", ["webp-info", webp, "--frames-dir", a_file], None, os.path.join(a_file, "frame-1.png"),
     "Not a directory"),
    ("brindle-json", [doc], FULL, "standard output", "No space left on device"),
]
for tool, args, stdout_to, target, reason in WRITE_FAILURES:
    what = f"{tool} {' '.join(args)}" + (f" >{stdout_to}" if stdout_to else "")
    try:
        with open(stdout_to or os.devnull, "wb") as sink:
            p = subprocess.run([TOOLS[tool], *args], stdout=sink, stderr=subprocess.PIPE, timeout=HANG_SECONDS, cwd=work)
    except subprocess.TimeoutExpired:
        check(what, False, "still running")
        continue
    stderr = p.stderr.decode(errors="replace")
    check(what, p.returncode == 1 and stderr == f"{tool}: cannot write {target}: {reason}\n", f"{p.returncode} {stderr!r}")

# Parse errors that quote the input stay on one line and name the file.
broken = write("broken.json", "[1,\n\n}\n")
status, _, stderr = run([TOOLS["tessel"], "encode", broken, out])
check("tessel encode, not JSON", status == 1 and stderr.count("\n") == 1 and
      stderr.startswith(f"tessel: {broken}: not JSON: "), f"{status} {stderr!r}")
status, _, stderr = run([TOOLS["gqlmodel"], "json", "--model", broken, blob])
check("gqlmodel --model, not JSON", status == 1 and stderr.count("\n") == 1 and
      stderr.startswith(f"gqlmodel: {broken}: not JSON: "), f"{status} {stderr!r}")

# rvz-store read and info: one line for a file that cannot be a store.
empty = write("empty", "")
for args, reason in ((["info", empty], f"{empty} is empty"), (["info", BAD["missing"]], f"{BAD['missing']}: no such file"),
                     (["info", folder], f"{folder} is a folder, not a store file"),
                     (["read", empty, "int64", "1", "0"], f"{empty} is empty")):
    status, stdout, stderr = run([TOOLS["rvz-store"], *args])
    check(f"rvz-store {args[0]} {reason}", status == 1 and stdout == "" and stderr == f"rvz-store: {reason}\n",
          f"{status} {stderr!r}")

# Commands whose work is to store, given a container root that cannot be used.
bundle = path("Tool.app")
os.makedirs(bundle)
write("Tool.app/Info.plist", '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
      '<key>CFBundleIdentifier</key><string>com.example.tool</string></dict></plist>\n')
marker_script = write("markers.txt", "start 1 1\nend 1 1 2\n")
ITEM = ["--service", "s", "--account", "a"]
STORING = [
    ("kvsession", ["mrk-set", "k", "1"]), ("kvsession", ["mrk-remove", "k"]),
    ("kvsession", ["keychain-item", "--user", "1", "save"]), ("kvsession", ["keychain-item", "--user", "1", "remove"]),
    ("kvsession", ["defaults", "set", "-", "k", "1"]), ("kvsession", ["sessiondata", "write", "5"]),
    ("kvsession", ["sessiondata", "clear"]), ("kvsession", ["tarnel", "start"]), ("kvsession", ["tarnel", "stop"]),
    ("kvsession", ["tarnel", "rt", "on"]),
    ("kvsession", ["access", "save-account", "--apps", "64", "--credentials", "1", "--user", "1"]),
    ("kvsession", ["access", "save-device", "--apps", "64", "--types", "1"]),
    ("kvsession", ["access", "remove-accounts", "--apps", "64", "--credentials", "1", "--caller", "c"]),
    ("rvz", ["set-override", "a", "1"]), ("rvz", ["remove-override", "a"]), ("rvz", ["clear-overrides"]),
    ("kvkeychain", ["add", *ITEM]), ("kvkeychain", ["update", *ITEM]), ("kvkeychain", ["delete", *ITEM]),
    ("crashreport", ["assert", "m"]), ("crashreport", ["crash", "abort"]), ("crashreport", ["pending"]),
    ("kvanalytics", ["store", "open"]), ("kvanalytics", ["store", "insert", "e"]), ("kvanalytics", ["store", "fetch"]),
    ("kvanalytics", ["store", "purge"]), ("kvanalytics", ["log", "--count", "1"]), ("kvanalytics", ["relog"]),
    ("kvanalytics", ["upload", "--wait", "1"]), ("kvanalytics", ["app-log", "e"]),
    ("kvanalytics", ["app-time-spent", "1000"]), ("kvanalytics", ["reliability", "a=b"]),
    ("kvmarkers", ["run", "--product", "--counting", marker_script]),
    ("kvmarkers", ["run", "--product", "--resilient", marker_script]),
    ("kvnet", ["auth", "set", "1", "v"]), ("kvnet", ["network", "--persist", "--event", "satisfied:wifi"]),
    ("widgetkit", ["badge", "track", "--badge", "3"]), ("widgetkit", ["badge", "set", "3"]),
]
file_root = write("root-file", "no folder")
read_only_root = path("read-only-root")
os.makedirs(read_only_root)
# Runs the command with the folder mounted read-only over itself, in a mount namespace of its own.
READ_ONLY = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"',
             read_only_root]
roots = [("a file", file_root, [], "Not a directory")]
if os.geteuid() == 0 and shutil.which("unshare") and (run(READ_ONLY + ["true"]) or (1,))[0] == 0:
    roots.append(("read-only", read_only_root, READ_ONLY, "Read-only file system"))
env = dict(os.environ, KV_MAIN_BUNDLE=bundle)
env.pop("KV_DISABLE_BREAKPAD", None)  # the crash handler is installed, so only the root can stop it
for kind, bad_root, prefix, reason in roots:
    for tool, args in STORING:
        what = f"{tool} {' '.join(args)}, a container root that is {kind}"
        try:
            p = subprocess.run(prefix + [TOOLS[tool], "--container-root", bad_root, *args], input=b"token\n",
                               capture_output=True, timeout=HANG_SECONDS, env=env)
        except subprocess.TimeoutExpired:
            check(what, False, "still running")
            continue
        lines = p.stderr.decode(errors="replace").splitlines()
        check(what, p.returncode == 1 and p.stdout == b"" and len(lines) == 1 and
              f"the container root {bad_root} cannot be used: {reason}" in lines[0],
              f"status {p.returncode}, stdout {p.stdout[:100]!r}, stderr {lines[:4]!r}")
    # Commands that answer still answer, with their own status, the root's line their only one.
    for args, status in ((["deviceid", "app"], 1), (["deviceid", "family"], 0), (["deviceid", "report"], 0)):
        what = f"kvsession {' '.join(args)}, a container root that is {kind}"
        try:
            p = subprocess.run(prefix + [TOOLS["kvsession"], "--container-root", bad_root, *args], capture_output=True,
                               timeout=HANG_SECONDS, env=env)
        except subprocess.TimeoutExpired:
            check(what, False, "still running")
            continue
        lines = p.stderr.decode(errors="replace").splitlines()
        check(what, p.returncode == status and len(lines) == 1 and
              lines[0] == f"kvsession: the container root {bad_root} cannot be used: {reason}",
              f"status {p.returncode}, stderr {lines[:4]!r}")
        if args[1] == "app":
            check(what + " prints this run's id", len(p.stdout.decode().strip()) == 36, p.stdout)
    check(f"nothing was made in the {kind} root", not os.path.isdir(bad_root) or os.listdir(bad_root) == [],
          os.listdir(bad_root) if os.path.isdir(bad_root) else "")

finish()
