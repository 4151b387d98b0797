#!/usr/bin/env python3
"""Runs image pushes under address-space limits and tabulates how each run ends.

    python3 scripts/memory-limit-sweep.py [--from KB] [--to KB] [--step KB] [--runs N] [PUSHMEND]

For each limit (ulimit -v, in KB) from --from to --to (default 100000 to 130000, steps of 5000),
runs Pushmend --runs times (default 6) on samples/image_push.json, its image (samples/profile.png)
served on 127.0.0.1, each run with a fresh container. A run ends well when it exits 0 with the
push's body delivered (the image may be left out) or exits 1 with exactly one line and nothing on
standard output; anything else (a signal, "terminate called", another status, a status 1 with more
lines) is a failure and is printed. One row per limit: delivered with the image, delivered without
it, ended with status 1, failed; and the deliveries whose standard error says more than the line
for what was left out (a store it could not write, a library's own words), printed too. Exit status 0 when no run
failed, 1 otherwise, 2 on bad arguments. PUSHMEND defaults to build-rel/programs/pushmend/pushmend
(build it with `scripts/build.sh --release pushmend`).
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(HERE, "lib"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import kvscript  # noqa: E402
from loopback_server import LoopbackServer  # noqa: E402


def outcome(result, body):
    """'image', 'no image', 'status 1' or None (a failure)."""
    err = result.stderr.decode(errors="replace")
    lines = err.splitlines()
    if "terminate called" in err or result.returncode not in (0, 1):
        return None
    if result.returncode == 1:
        return "status 1" if len(lines) == 1 and not result.stdout else None
    try:
        content = json.loads(result.stdout)
    except ValueError:
        return None
    if not isinstance(content, dict) or content.get("body") != body:
        return None
    return "image" if "profile_picture" in result.stdout.decode(errors="replace") else "no image"


def extra_lines(result):
    """The lines of a delivery's standard error beside the one that tells what it left out (an
    image, or the extension's work)."""
    lines = result.stderr.decode(errors="replace").splitlines()
    return [line for line in lines if " left out" not in line]


def main():
    parser = kvscript.parser(__doc__)
    parser.add_argument("--from", dest="low", type=kvscript.whole(1000), default=100000)
    parser.add_argument("--to", dest="high", type=kvscript.whole(1000), default=130000)
    parser.add_argument("--step", type=kvscript.whole(1), default=5000)
    parser.add_argument("--runs", type=kvscript.whole(1), default=6)
    parser.add_argument("pushmend", nargs="?", type=kvscript.program,
                        default=os.path.join(ROOT, "build-rel", "programs", "pushmend", "pushmend"))
    args = parser.parse_args()
    if args.high < args.low:
        kvscript.usage_error(parser.prog, "--to is below --from")
    if not os.path.isfile(args.pushmend):
        kvscript.usage_error(parser.prog, "%s is not built" % args.pushmend)

    with open(os.path.join(ROOT, "samples", "image_push.json"), encoding="utf-8") as f:
        payload = json.load(f)
    body = payload["aps"]["alert"]["body"]
    with open(os.path.join(ROOT, "samples", "profile.png"), "rb") as f:
        png = f.read()
    failures = 0
    print("%10s %6s %9s %9s %7s %12s" % ("limit KB", "image", "no image", "status 1", "failed", "extra lines"))
    with LoopbackServer(default=(200, png), content_type="image/png") as server, \
            tempfile.TemporaryDirectory() as work:
        payload["i"] = "http://%s/profile.png" % server.address
        path = os.path.join(work, "image_push.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(payload, f)
        for limit in range(args.low, args.high + 1, args.step):
            counts = {"image": 0, "no image": 0, "status 1": 0, None: 0}
            extra = 0
            for run in range(args.runs):
                env = dict(os.environ, KV_CONTAINER_ROOT=os.path.join(work, "c%d-%d" % (limit, run)),
                           IS_TESTING="1", KV_TEST_ALLOW_LOOPBACK_HTTP="1", NO_PROXY="*", no_proxy="*")
                env.pop("KV_MAIN_BUNDLE", None)
                result = subprocess.run(["/bin/sh", "-c", 'ulimit -v "$0" && exec "$@"', str(limit),
                                         args.pushmend, "--budget", "20", path],
                                        capture_output=True, env=env, timeout=120)
                kind = outcome(result, body)
                counts[kind] += 1
                if kind is None:
                    failures += 1
                    print("  %d KB run %d: status %d: %s" % (limit, run, result.returncode,
                          result.stderr.decode(errors="replace").strip()[-300:]))
                elif kind != "status 1" and extra_lines(result):
                    extra += 1
                    print("  %d KB run %d: also: %s" % (limit, run, " | ".join(extra_lines(result))[-300:]))
            print("%10d %6d %9d %9d %7d %12d" % (limit, counts["image"], counts["no image"], counts["status 1"],
                                                 counts[None], extra), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
