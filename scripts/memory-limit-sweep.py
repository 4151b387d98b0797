#!/usr/bin/env python3
"""Runs each program under address-space limits and tabulates how each run ends.

    python3 scripts/memory-limit-sweep.py [--from KB] [--to KB] [--step KB] [--runs N] [BUILD]

For each limit (ulimit -v, in KB) from --from to --to (default 60000 to 250000, steps of 10000),
runs each job --runs times (default 2), each run with a fresh container:
  render     glancewell render samples/glancewell/uploading.json --presentation all
  thumbnail  glancewell thumbnail samples/glancewell/uploading.json --style expanded
  plain      pushmend samples/push.json
  image      pushmend samples/image_push.json, its image (samples/profile.png) served on 127.0.0.1
  screenshot the same push naming a phone's screenshot (a 1170 x 2532 PNG, scripts/lib/
             still_images.py), attached scaled as its rows are decoded
  photos     sharewell sharing two 12-megapixel JPEG photos (scripts/make-share-fixtures.py)
A run ends well when it exits 0 with its output (the PNG files and their JSON; the push's body
delivered, the image possibly left out; the share completed with both entries), or exits 1 with
exactly one line that names memory, threads or the limit met, or exits 127 with the dynamic
loader's own line (it could not map the program before main). Every other end is a failure and is
printed: a signal, another status, "terminate called" or a library's abort, more lines (a run
ending 0 tells at most one, naming the shortage), or a line that names a missing library. One row
per limit: for each job, its runs that ended 0 / 1 / 127 / failed. Exit status 0 when no run
failed, 1 otherwise, 2 on bad arguments. BUILD is the build folder (default build-rel: build it
with `scripts/build.sh --release pushmend glancewell sharewell`).
"""
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(HERE, "lib"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import kvscript  # noqa: E402
import still_images  # noqa: E402
from loopback_server import LoopbackServer  # noqa: E402

JOBS = ("render", "thumbnail", "plain", "image", "screenshot", "photos")
PRESENTATIONS = 5
# What a line told under a shortage names.
SHORTAGE = re.compile(r"memory|thread|limit", re.IGNORECASE)
# What no line may say: a library's own end, or a library told missing.
FORBIDDEN = re.compile(r"terminate called|-ERROR \*\*|library is missing|libraries: .* cannot open")
LOADER = "error while loading shared libraries"


def delivered(out, body):
    try:
        content = json.loads(out)
    except ValueError:
        return False
    return isinstance(content, dict) and content.get("body") == body


def output_made(job, result, folder, bodies):
    out = result.stdout.decode(errors="replace")
    if job == "render":
        try:
            views = json.loads(out)["views"]
        except (ValueError, KeyError, TypeError):
            return False
        return len(views) == PRESENTATIONS and all(os.path.isfile(os.path.join(folder, v["file"])) for v in views)
    if job == "thumbnail":
        return os.path.isfile(os.path.join(folder, "thumbnail.png"))
    if job in ("plain", "image", "screenshot"):
        return delivered(out, bodies[job])
    try:
        share = json.loads(out)
    except ValueError:
        return False
    return share.get("completed") is True and share.get("entries") == 2


def outcome(job, result, folder, bodies):
    """'0', '1', '127' or None (a failure)."""
    lines = result.stderr.decode(errors="replace").splitlines()
    if any(FORBIDDEN.search(line) for line in lines):
        return None
    if result.returncode == 127:
        return "127" if len(lines) == 1 and LOADER in lines[0] else None
    if result.returncode == 1:
        return "1" if len(lines) == 1 and SHORTAGE.search(lines[0]) and not result.stdout else None
    if result.returncode == 0 and output_made(job, result, folder, bodies):
        return "0" if len(lines) <= 1 and all(SHORTAGE.search(line) for line in lines) else None
    return None


def main():
    parser = kvscript.parser(__doc__)
    parser.add_argument("--from", dest="low", type=kvscript.whole(1000), default=60000)
    parser.add_argument("--to", dest="high", type=kvscript.whole(1000), default=250000)
    parser.add_argument("--step", type=kvscript.whole(1), default=10000)
    parser.add_argument("--runs", type=kvscript.whole(1), default=2)
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build-rel"))
    args = parser.parse_args()
    if args.high < args.low:
        kvscript.usage_error(parser.prog, "--to is below --from")
    if not os.path.isdir(args.build):
        kvscript.usage_error(parser.prog, "%s is no build folder" % args.build)
    # Absolute: each run starts in a folder of its own.
    apps = os.path.join(os.path.abspath(args.build), "programs")
    programs = {
        "pushmend": os.path.join(apps, "pushmend", "pushmend"),
        "glancewell": os.path.join(apps, "glancewell", "Lumora.app", "PlugIns", "Glancewell.appex", "glancewell"),
        "sharewell": os.path.join(apps, "sharewell", "Lumora.app", "PlugIns", "Sharewell.appex", "sharewell"),
    }
    for name, path in programs.items():
        if not os.access(path, os.X_OK):
            kvscript.usage_error(parser.prog, "%s is not built in %s" % (name, args.build))

    activity = os.path.join(ROOT, "samples", "glancewell", "uploading.json")
    bodies = {}
    with open(os.path.join(ROOT, "samples", "push.json"), encoding="utf-8") as f:
        bodies["plain"] = json.load(f)["aps"]["alert"]["body"]
    with open(os.path.join(ROOT, "samples", "image_push.json"), encoding="utf-8") as f:
        payload = json.load(f)
    bodies["image"] = bodies["screenshot"] = payload["aps"]["alert"]["body"]
    with open(os.path.join(ROOT, "samples", "profile.png"), "rb") as f:
        png = f.read()
    failures = 0
    print("%10s  %s" % ("limit KB", "  ".join("%-14s" % job for job in JOBS)))
    print("%10s  %s" % ("", "  ".join("%-14s" % "0/1/127/failed" for _ in JOBS)))
    with LoopbackServer(default=(200, png), content_type="image/png") as server, \
            LoopbackServer(content_type="image/png") as screenshots, tempfile.TemporaryDirectory() as work:
        payload["i"] = "http://%s/profile.png" % server.address
        image_push = os.path.join(work, "image_push.json")
        with open(image_push, "w", encoding="utf-8") as f:
            json.dump(payload, f)
        screenshot = os.path.join(work, "screenshot.png")
        still_images.screenshot(screenshot)
        with open(screenshot, "rb") as f:
            screenshots.default = (200, f.read())
        payload["i"] = "http://%s/screenshot.png" % screenshots.address
        screenshot_push = os.path.join(work, "screenshot_push.json")
        with open(screenshot_push, "w", encoding="utf-8") as f:
            json.dump(payload, f)
        photos = [os.path.join(work, "photo%d.jpg" % n) for n in (1, 2)]
        for photo in photos:
            subprocess.run([sys.executable, os.path.join(HERE, "make-share-fixtures.py"), "jpeg", photo,
                            "--size", "4000x3000", "--orientation", "6"], check=True)
        commands = {
            "render": [programs["glancewell"], "render", activity, "--presentation", "all", "--out", "."],
            "thumbnail": [programs["glancewell"], "thumbnail", activity, "--style", "expanded", "-o", "thumbnail.png"],
            "plain": [programs["pushmend"], "--budget", "20", os.path.join(ROOT, "samples", "push.json")],
            "image": [programs["pushmend"], "--budget", "20", image_push],
            "screenshot": [programs["pushmend"], "--budget", "20", screenshot_push],
            "photos": [programs["sharewell"]] + ["--item=public.image=%s" % photo for photo in photos],
        }
        for limit in range(args.low, args.high + 1, args.step):
            row = []
            for job in JOBS:
                counts = {"0": 0, "1": 0, "127": 0, None: 0}
                for run in range(args.runs):
                    folder = os.path.join(work, "%s-%d-%d" % (job, limit, run))
                    os.makedirs(folder)
                    env = dict(os.environ, KV_CONTAINER_ROOT=os.path.join(folder, "container"), IS_TESTING="1",
                               KV_TEST_ALLOW_LOOPBACK_HTTP="1", NO_PROXY="*", no_proxy="*")
                    env.pop("KV_MAIN_BUNDLE", None)
                    result = subprocess.run(["/bin/sh", "-c", 'ulimit -v "$0" && exec "$@"', str(limit)] + commands[job],
                                            capture_output=True, env=env, cwd=folder, timeout=120)
                    kind = outcome(job, result, folder, bodies)
                    counts[kind] += 1
                    if kind is None:
                        failures += 1
                        print("  %s at %d KB, run %d: status %d: %s" % (job, limit, run, result.returncode,
                              " | ".join(result.stderr.decode(errors="replace").splitlines())[-400:]))
                row.append("%-14s" % "/".join(str(counts[k]) for k in ("0", "1", "127", None)))
            print("%10d  %s" % (limit, "  ".join(row)), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
