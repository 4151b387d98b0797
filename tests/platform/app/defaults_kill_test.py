#!/usr/bin/env python3
"""User-defaults suites survive writers killed in the middle of a write.

    python3 defaults_kill_test.py <defaults_kill_writer> [--kills N]

Starts the writer (tests/platform/app/defaults_kill_writer.cpp) N times on one container, each
time waiting for a few of its acknowledgements and then sending SIGKILL at a random moment up to
30 ms later (a write takes some 15 ms, most of it inside the temporary file), so that most kills
land inside a write. Afterwards every suite file must open in python's plistlib, hold every key that was
acknowledged, and have at most one temporary file beside it (the one the last killed writer left:
each write removes those of writers that died before it).
"""

import argparse
import glob
import os
import plistlib
import random
import signal
import subprocess
import sys
import tempfile
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("writer")
    parser.add_argument("--kills", type=int, default=10)
    args = parser.parse_args()
    rng = random.Random(23)
    acknowledged = {}
    with tempfile.TemporaryDirectory() as root:
        for run in range(args.kills):
            writer = subprocess.Popen([args.writer, root, str(run)], stdout=subprocess.PIPE)
            wanted = rng.randint(1, 6)
            for _ in range(wanted):
                line = writer.stdout.readline().decode()
                if not line:
                    break
                _, suite, key = line.split()
                acknowledged.setdefault(suite, set()).add(key)
            time.sleep(rng.uniform(0, 0.03))  # places the kill; no result is waited for
            writer.send_signal(signal.SIGKILL)
            # Acknowledgements already printed before the kill count too.
            for line in writer.stdout.read().decode().splitlines():
                _, suite, key = line.split()
                acknowledged.setdefault(suite, set()).add(key)
            writer.wait()
            if writer.returncode != -signal.SIGKILL:
                print(f"run {run}: the writer ended by itself with status {writer.returncode}")
                return 1

        failures = []
        files = glob.glob(os.path.join(root, "Shared", "AppGroup", "*", "Library", "Preferences", "*.plist"))
        if len(files) != 2:
            failures.append(f"expected two suite files, found {files}")
        for path in files:
            suite = os.path.basename(path)[: -len(".plist")]
            try:
                with open(path, "rb") as f:
                    stored = plistlib.load(f)
            except Exception as error:  # noqa: BLE001 - any failure to read is the finding
                failures.append(f"{path}: unreadable: {error}")
                continue
            lost = sorted(acknowledged.get(suite, set()) - set(stored))
            if lost:
                failures.append(f"{suite}: {len(lost)} acknowledged keys lost, e.g. {lost[:3]}")
            if len(stored.get("ballast", b"")) != 300 * 1024:
                failures.append(f"{suite}: the large value is damaged")
            temporaries = glob.glob(os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".tmp-*"))
            if len(temporaries) > 1:
                failures.append(f"{suite}: {len(temporaries)} temporary files left")
        total = sum(len(keys) for keys in acknowledged.values())
        for failure in failures:
            print(failure)
        print(f"{args.kills} kills, {total} acknowledged keys: " + ("FAILED" if failures else "all kept"))
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
