#!/usr/bin/env python3
"""Commands with HOME naming a missing folder, and an empty one, without KV_CONTAINER_ROOT: a
command that stores nothing answers as it does with a usable home (status 0) and makes nothing
under either home; one that stores stops with one line naming the container root (status 1); an
empty --container-root is a usage error (status 2) whatever the home.

    missing_home_test.py SAMPLES_DIR WEBP_FILE NAME=PROGRAM...
"""
import os
import subprocess
import sys
import tempfile


def main():
    samples = os.path.abspath(sys.argv[1])
    webp = os.path.abspath(sys.argv[2])
    programs = dict(pair.split("=", 1) for pair in sys.argv[3:])
    png = os.path.join(samples, "profile.png")
    activity = os.path.join(samples, "glancewell", sorted(os.listdir(os.path.join(samples, "glancewell")))[0])
    answering = [
        ("widgetkit", ["hsl", "1", "0", "0", "1"]),
        ("widgetkit", ["pixel", png, "1", "1"]),
        ("kvlocale", ["plural", "ru_RU", "1", "-2"]),
        ("glancewell", ["decode", activity]),
        ("glancewell", ["webp-info", webp]),
        ("kvanalytics", ["counters", "COUNTERS", "--counters", "4", "--version", "1", "bump", "1", "2", "3"]),
    ]
    storing = [("kvsession", ["mrk-set", "k", "1"]), ("crashreport", ["assert", "m"])]
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        empty_home = os.path.join(scratch, "home")
        os.mkdir(empty_home)
        for home in (os.path.join(scratch, "missing"), empty_home):
            env = {k: v for k, v in os.environ.items() if k != "KV_CONTAINER_ROOT"}
            env["HOME"] = home

            def run(name, args):
                return subprocess.run([programs[name]] + args, cwd=scratch, env=env, capture_output=True,
                                      text=True, timeout=120, stdin=subprocess.DEVNULL)

            for name, args in answering:
                args = [os.path.join(scratch, f"counters-{len(os.listdir(scratch))}") if a == "COUNTERS" else a
                        for a in args]
                result = run(name, args)
                if result.returncode != 0 or result.stderr:
                    failures.append(f"HOME={home} {name} {' '.join(args)}: exit {result.returncode} {result.stderr!r}")
            for name, args in storing:
                result = run(name, args)
                lines = result.stderr.strip().splitlines()
                missing = home != empty_home
                if missing and (result.returncode != 1 or len(lines) != 1 or "container root" not in lines[0]):
                    failures.append(f"HOME={home} {name} {' '.join(args)}: exit {result.returncode} {lines[:2]!r}")
            result = run("pushmend", ["--container-root", "", os.path.join(samples, "push.json")])
            if result.returncode != 2:
                failures.append(f"HOME={home} pushmend --container-root '': exit {result.returncode}")
            made = [k for k in ("missing",) if os.path.exists(os.path.join(scratch, k))]
            if made:
                failures.append(f"HOME={home}: {made} was made")
        # The answering commands and the refused one made nothing in the usable home; the storing
        # ones made their root there.
        left = set(os.listdir(empty_home)) - {".kv-container"}
        if left:
            failures.append(f"the home holds {sorted(left)}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
