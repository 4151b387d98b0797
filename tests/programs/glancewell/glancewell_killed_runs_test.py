#!/usr/bin/env python3
"""Glancewell's writes from the outside: a run killed inside its writes (under strace, its renames
held back, so it sits with its temporary file made) leaves that file in the user's folder; the
next run that writes there clears it, and the folder holds the run's files only: render, ring -o,
thumbnail -o, webp-info --frames-dir.

    glancewell_killed_runs_test.py <path of glancewell>
"""
import atexit
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from checks import check, finish  # noqa: E402

GLANCEWELL = sys.argv[1]
PRESENTATIONS = ["lock-screen", "island-expanded", "island-compact-leading", "island-compact-trailing", "island-minimal"]
# An uploading activity: render draws the ring, thumbnail the compact style.
DOCUMENT = json.dumps({"attributes": {"postType": 1, "postId": "p", "creationDate": 786000000,
                                      "gradientStyle": {"corvane": {}}, "backgroundStyle": 0, "backgroundOpacity": 1.0},
                       "contentState": {"status": {"uploading": {"progress": 0.5}}}})
# Every run writes into a folder of its own inside this one, removed at exit however the test ends.
WORK = tempfile.mkdtemp(prefix="glancewell-killed-runs-")
atexit.register(shutil.rmtree, WORK, ignore_errors=True)


WEBP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "images", "corpus",
                    "image_decode_fuzz", "still-alpha.webp")


def clears_what_killed_runs_left(what, argv, folder, files, stdin=None):
    """Runs argv twice, each killed at its first rename, then once to its end."""
    temporaries = os.path.join(folder, ".*.png.tmp-*")
    for _ in range(2):
        before = set(glob.glob(temporaries))
        p = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
                              "-e", "inject=rename,renameat,renameat2:delay_enter=5000000", GLANCEWELL, *argv],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        p.stdin.write((stdin or "").encode())
        p.stdin.close()
        deadline = time.time() + 60
        while time.time() < deadline and not set(glob.glob(temporaries)) - before:
            time.sleep(0.01)
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
    check(f"{what}: killed runs leave a temporary file to clear", len(glob.glob(temporaries)) >= 1, os.listdir(folder))
    done = subprocess.run([GLANCEWELL, *argv], input=stdin or "", capture_output=True, text=True, timeout=60)
    check(f"{what} after killed ones", done.returncode == 0, f"exit {done.returncode} {done.stderr!r}")
    check(f"{what}, after killed runs and a clean one, leaves its files only", sorted(os.listdir(folder)) == sorted(files),
          sorted(os.listdir(folder)))


if shutil.which("strace") is None:
    check("strace is installed (scripts/install-deps.sh installs it)", False)
else:
    out = tempfile.mkdtemp(dir=WORK)
    clears_what_killed_runs_left("render", ["render", "-", "--out", out], out, [p + ".png" for p in PRESENTATIONS],
                                 stdin=DOCUMENT)
    out = tempfile.mkdtemp(dir=WORK)
    clears_what_killed_runs_left("ring", ["ring", "--gradient", "tamsin", "--progress", "0.5", "-o",
                                          os.path.join(out, "ring.png")], out, ["ring.png"])
    out = tempfile.mkdtemp(dir=WORK)
    with open(os.path.join(WORK, "activity.json"), "w") as f:
        f.write(DOCUMENT)
    clears_what_killed_runs_left("thumbnail", ["thumbnail", os.path.join(WORK, "activity.json"), "--style", "compact",
                                               "--container-root", os.path.join(WORK, "root"), "-o",
                                               os.path.join(out, "thumbnail.png")], out, ["thumbnail.png"])
    out = tempfile.mkdtemp(dir=WORK)
    clears_what_killed_runs_left("webp-info", ["webp-info", WEBP, "--frames-dir", out], out, ["frame-1.png"])

finish()
