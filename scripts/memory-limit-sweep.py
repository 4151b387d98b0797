#!/usr/bin/env python3
"""Runs each program under address-space limits and thread limits and tabulates how each run ends.

    python3 scripts/memory-limit-sweep.py [--from KB] [--to KB] [--step KB] [--runs N]
                                          [--threads-from N] [--threads-to N] [--jobs N] [BUILD]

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
per limit: for each job, its runs that ended 0 / 1 / 127 / failed.

Then, run as root, the thread limits: for each limit (ulimit -u) from --threads-from to --threads-to
(default 1 to 64), each job --runs times as a user id that runs nothing else (one of its own for
each run going on; the limit counts that user's processes and threads), --jobs runs side by side
(default $JOBS, else the number of processors). A run ends well when it exits 0 with its output,
telling at most one line, which names threads, or exits 1 with exactly one line naming threads.
Every other end is a failure and is printed: a signal, another status, a wait past the job's
budget (20 s for Pushmend, 30 s for the others), more lines, or a line that does not name threads.
One row per limit: for each job, its runs that ended 0 / 1 / failed. Two more jobs run at the
limits 1, 2, 3, 4, 5, 8, 16 and 64 among them (a HEIC's decoder asks for worker threads of its own):
  heic       sharewell sharing a text and a 4032 x 3024 one-picture HEIC from heif-enc
  heics      sharewell sharing a text and four one-picture HEICs from heif-enc (1024 x 768 and
             4032 x 3024, two each)
(scripts/lib/format_images.py's photo, the 4032 x 3024 one coded with x265's ultrafast preset).
Such a run ends well when it ends within its budget (30 s) and the
5 s Sharewell is given to save what it has finished, exits 0 (or 4, its budget spent), the text
stored, each HEIC stored or left out on one line ("item N left out: ...") that names threads or
memory, never one that says its time ran out; the only other lines a HEIC's decode on fewer
threads than it asked for (naming threads) and, with status 4, the budget's own. Not run as root,
the thread limits are skipped, and the sweep says so.

Exit status 0 when no run failed, 1 otherwise, 2 on bad arguments. BUILD is the build folder
(default build-rel: build it with `scripts/build.sh --release pushmend glancewell sharewell`).
"""
import concurrent.futures
import json
import os
import queue
import re
import subprocess
import sys
import tempfile
import time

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
# What a line told under a thread limit names.
THREADS = re.compile(r"thread", re.IGNORECASE)
# Each job's budget under a thread limit, in seconds: a run that takes longer waited past it.
BUDGETS = {"render": 30, "thumbnail": 30, "plain": 20, "image": 20, "screenshot": 20, "photos": 30}
# The shares of HEICs under a thread limit: the limits they run at, their budget and the most
# Sharewell takes past it to save what it has finished.
HEIC_JOBS = ("heic", "heics")
HEIC_LIMITS = (1, 2, 3, 4, 5, 8, 16, 64)
HEIC_BUDGET = 30
HEIC_GRACE = 5
# The lines of a HEIC share: an item left out, a decode on fewer threads than asked, the budget's end.
LEFT_OUT = re.compile(r"^sharewell: item (\d+) left out: (.*)$")
FEWER_THREADS = re.compile(r"^sharewell: a HEIF image .* worker threads asked for could be started$")
OUT_OF_TIME = re.compile(r"^sharewell: the request did not end within [0-9.]+ s$")
TIME_RAN_OUT = re.compile(r"time ran out", re.IGNORECASE)
# Where user ids that run nothing are looked for (below the 65534 of "nobody").
FREE_UIDS = range(61000, 65000)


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


def thread_outcome(job, result, folder, bodies):
    """'0', '1' or None (a failure) for a run under a thread limit."""
    if result.returncode < 0:
        return None
    lines = result.stderr.decode(errors="replace").splitlines()
    if len(lines) > 1 or any(not THREADS.search(line) or FORBIDDEN.search(line) for line in lines):
        return None
    if result.returncode == 1:
        return "1" if lines and not result.stdout else None
    if result.returncode == 0 and output_made(job, result, folder, bodies):
        return "0"
    return None


def heic_outcome(result, seconds, heics):
    """'0', '4' or None (a failure, with why) for a share of a text and `heics` HEICs under a
    thread limit."""
    if result.returncode not in (0, 4):
        return None, "status %d" % result.returncode
    if seconds > HEIC_BUDGET + HEIC_GRACE:
        return None, "ended %.1f s after its start, past its budget and grace" % seconds
    try:
        entries = json.loads(result.stdout.decode(errors="replace"))["entries"]
    except (ValueError, KeyError, TypeError):
        return None, "no report"
    left_out = set()
    for line in result.stderr.decode(errors="replace").splitlines():
        item = LEFT_OUT.match(line)
        if item:
            number, reason = int(item.group(1)), item.group(2)
            if number == 0:
                return None, "the text left out: " + line
            if number in left_out or not THREADS.search(reason) and "memory" not in reason:
                return None, "a HEIC left out without one line naming the shortage: " + line
            if TIME_RAN_OUT.search(reason):
                return None, "a HEIC told its time ran out: " + line
            left_out.add(number)
        elif FEWER_THREADS.match(line) or result.returncode == 4 and OUT_OF_TIME.match(line):
            continue
        else:
            return None, "a line of another kind: " + line
    if not isinstance(entries, int) or entries + len(left_out) != 1 + heics:
        return None, "%s entries with %d HEICs left out of %d and the text" % (entries, len(left_out), heics)
    return str(result.returncode), ""


def unused_uids(count):
    """`count` user ids that no account names and no process runs as."""
    named = set()
    with open("/etc/passwd", encoding="utf-8", errors="replace") as f:
        for line in f:
            fields = line.split(":")
            if len(fields) > 2 and fields[2].isdigit():
                named.add(int(fields[2]))
    running = set()
    for pid in os.listdir("/proc"):
        try:
            with open(os.path.join("/proc", pid, "status"), encoding="utf-8") as f:
                for line in f:
                    if line.startswith("Uid:"):
                        running.update(int(uid) for uid in line.split()[1:])
                        break
        except (OSError, ValueError):
            continue
    free = [uid for uid in FREE_UIDS if uid not in named and uid not in running]
    return free[:count]


def sweep_threads(args, commands, work, bodies):
    """The thread limits' rows; returns how many runs failed."""
    if os.geteuid() != 0:
        print("thread limits: skipped (not run as root: the limit must bind a user id that runs nothing else)")
        return 0
    uids = queue.Queue()
    for uid in unused_uids(args.jobs):
        uids.put(uid)
    if uids.empty():
        print("thread limits: no user id is free in %d-%d" % (FREE_UIDS.start, FREE_UIDS.stop - 1))
        return 1
    # The runs read the fixtures and samples as their own user.
    os.chmod(work, 0o755)

    heics = {"heic": [os.path.join(work, "large.heic")],
             "heics": [os.path.join(work, name) for name in ("small.heic", "large.heic", "small.heic", "large.heic")]}
    # format_images.py's photo through heif-enc at quality 85; the large one with x265's fastest
    # preset, a sixth of the CPU its default takes (some 33 CPU-s), the same decoder's work to read.
    for name, size, preset in (("small.heic", ("1024", "768"), []), ("large.heic", ("4032", "3024"), ["-p", "preset=ultrafast"])):
        photo = os.path.join(work, name + ".png")
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "lib", "format_images.py"), "photo", photo] + list(size),
                       check=True)
        subprocess.run(["heif-enc", "-q", "85"] + preset + ["-o", os.path.join(work, name), photo], check=True,
                       stdout=subprocess.DEVNULL)
        os.remove(photo)
        os.chmod(os.path.join(work, name), 0o644)
    commands = dict(commands)
    for job in HEIC_JOBS:
        commands[job] = [commands["photos"][0], "--budget", str(HEIC_BUDGET), "--item=public.plain-text=A text beside them"] + [
            "--item=public.image=%s" % path for path in heics[job]]

    def run(limit, job, number):
        folder = os.path.join(work, "threads-%s-%d-%d" % (job, limit, number))
        os.makedirs(folder)
        uid = uids.get()
        try:
            os.chown(folder, uid, uid)
            env = dict(os.environ, KV_CONTAINER_ROOT=os.path.join(folder, "container"), IS_TESTING="1",
                       KV_TEST_ALLOW_LOOPBACK_HTTP="1", NO_PROXY="*", no_proxy="*", HOME=folder)
            env.pop("KV_MAIN_BUNDLE", None)
            started = time.monotonic()
            budget = HEIC_BUDGET if job in HEIC_JOBS else BUDGETS[job]
            try:
                result = subprocess.run(["bash", "-c", 'ulimit -u "$0" && exec "$@"', str(limit)] + commands[job],
                                        capture_output=True, env=env, cwd=folder, timeout=budget + 15,
                                        user=uid, group=uid, extra_groups=[])
            except subprocess.TimeoutExpired as expired:
                return None, "no end %d s past its %d s budget: %s" % (
                    15, budget, (expired.stderr or b"").decode(errors="replace")[-400:])
            seconds = time.monotonic() - started
        finally:
            uids.put(uid)
        told = " | ".join(result.stderr.decode(errors="replace").splitlines())[-400:]
        if job in HEIC_JOBS:
            kind, why = heic_outcome(result, seconds, len(heics[job]))
            return kind, "%s, status %d after %.1f s: %s" % (why, result.returncode, seconds, told)
        kind = thread_outcome(job, result, folder, bodies)
        if kind is not None and seconds > BUDGETS[job]:
            kind = None
        return kind, "status %d after %.1f s: %s" % (result.returncode, seconds, told)

    failures = 0
    limits = range(args.threads_low, args.threads_high + 1)
    jobs = JOBS + HEIC_JOBS
    print("%10s  %s" % ("threads", "  ".join("%-14s" % job for job in jobs)))
    print("%10s  %s" % ("", "  ".join("%-14s" % ("0/4/failed" if job in HEIC_JOBS else "0/1/failed") for job in jobs)))
    with concurrent.futures.ThreadPoolExecutor(max_workers=uids.qsize()) as pool:
        runs = {(limit, job, number): pool.submit(run, limit, job, number)
                for limit in limits for job in jobs for number in range(args.runs)
                if job not in HEIC_JOBS or limit in HEIC_LIMITS}
        for limit in limits:
            row = []
            for job in jobs:
                if (limit, job, 0) not in runs:
                    row.append("%-14s" % "-")
                    continue
                ends = ("0", "4") if job in HEIC_JOBS else ("0", "1")
                counts = {ends[0]: 0, ends[1]: 0, None: 0}
                for number in range(args.runs):
                    kind, what = runs[(limit, job, number)].result()
                    counts[kind] += 1
                    if kind is None:
                        failures += 1
                        print("  %s at ulimit -u %d, run %d: %s" % (job, limit, number, what))
                row.append("%-14s" % "/".join(str(counts[k]) for k in ends + (None,)))
            print("%10d  %s" % (limit, "  ".join(row)), flush=True)
    return failures


def main():
    parser = kvscript.parser(__doc__)
    parser.add_argument("--from", dest="low", type=kvscript.whole(1000), default=60000)
    parser.add_argument("--to", dest="high", type=kvscript.whole(1000), default=250000)
    parser.add_argument("--step", type=kvscript.whole(1), default=10000)
    parser.add_argument("--runs", type=kvscript.whole(1), default=2)
    parser.add_argument("--threads-from", dest="threads_low", type=kvscript.whole(1), default=1)
    parser.add_argument("--threads-to", dest="threads_high", type=kvscript.whole(1), default=64)
    parser.add_argument("--jobs", type=kvscript.whole(1), default=None)
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build-rel"))
    args = parser.parse_args()
    if args.high < args.low:
        kvscript.usage_error(parser.prog, "--to is below --from")
    if args.threads_high < args.threads_low:
        kvscript.usage_error(parser.prog, "--threads-to is below --threads-from")
    if args.jobs is None:
        args.jobs = kvscript.check(parser.prog, kvscript.whole(1), os.environ["JOBS"]) if os.environ.get("JOBS") else os.cpu_count() or 1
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
        failures += sweep_threads(args, commands, work, bodies)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
