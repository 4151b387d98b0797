#!/usr/bin/env python3
"""Writers killed inside an atomic write leave no temporary files behind the next write.

    python3 killed_writers_test.py RVZ RVZ_STORE PUSHMEND KVSESSION PUSH_JSON [--kills N]

Each writer is run N times under strace with its rename held back, so that it sits inside its
write with its temporary file made, and is then killed with SIGKILL; every run's write removes
what the killed ones before it left, so at most the last one's file is there. One more write must
leave none. Writers: the rate limiter (rvz in reader mode), the overrides table (rvz-store
apply), the lifecycle session id (pushmend) and the debug session's configuration (kvsession
tarnel). No file the programs made may be readable by others.
"""

import argparse
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "rezadivuzizu"))


def killed_inside_writes(command, temporaries, kills, stdin=b"", prepare=lambda: None):
    """Starts `command` `kills` times and kills each once a new temporary file is there; returns
    how many temporary files are left after the kills and after one more write."""
    for _ in range(kills):
        prepare()
        before = set(glob.glob(temporaries))
        p = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
                              "-e", "inject=rename,renameat,renameat2:delay_enter=5000000", *command],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        try:
            p.stdin.write(stdin)
            p.stdin.close()
        except BrokenPipeError:
            pass
        deadline = time.time() + 20
        while time.time() < deadline and not set(glob.glob(temporaries)) - before:
            time.sleep(0.01)
        made = bool(set(glob.glob(temporaries)) - before)
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        if not made:
            raise AssertionError(f"{command[0]} made no temporary file {temporaries}")
    time.sleep(0.5)  # the killed writers are gone, and their locks with them
    left = len(glob.glob(temporaries))
    prepare()
    r = subprocess.run(command, input=stdin, capture_output=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"{command} failed: {r.stderr.decode()}")
    return left, len(glob.glob(temporaries))


def main():
    parser = argparse.ArgumentParser()
    for name in ("rvz", "rvz_store", "pushmend", "kvsession", "push"):
        parser.add_argument(name)
    parser.add_argument("--kills", type=int, default=5)
    args = parser.parse_args()
    if shutil.which("strace") is None:
        print("strace is missing (scripts/install-deps.sh installs it)")
        return 1
    sys.argv = [sys.argv[0], args.rvz, args.rvz_store]
    import rvz_reader_e2e_test as reader  # noqa: E402 - takes the tools from sys.argv

    failures = []
    root = tempfile.mkdtemp(prefix="killed-writers-")
    try:
        c = reader.ReaderContainer(os.path.join(root, "rvz"))
        c.sessions([reader.USER])
        c.store("1234.data", reader.user_store())
        limiter = c.path("ssmc-1234.ratelimiter")

        def no_limiter_file():  # so that every run writes it
            if os.path.exists(limiter):
                os.unlink(limiter)

        os.environ.update(c.env)
        apply_dir = os.path.join(root, "apply")
        os.makedirs(os.path.join(apply_dir, "out"))
        with open(os.path.join(apply_dir, "map.txt"), "w") as f:
            f.write("v2,m,1\n*feed,0,C\nflag,1,4\ncount,1,8\n")
        with open(os.path.join(apply_dir, "in.json"), "w") as f:
            json.dump({"12:feed": ["1: flag: true", "2: count: 42"]}, f)
        pm = os.path.join(root, "pm")
        ks = os.path.join(root, "ks")
        tarnel = [args.kvsession, "--container-root", ks, "tarnel", "rt", "on"]
        subprocess.run(tarnel, capture_output=True, timeout=60)
        config = glob.glob(os.path.join(ks, "**", "tarnelConfig.plist"), recursive=True)
        writers = [
            ("rate limiter", [args.rvz, "--container-root", os.path.join(c.root, "c")],
             os.path.join(c.rvzdir, ".ssmc-1234.ratelimiter.tmp-*"), f"get-int64 {reader.INTERVAL} -1\n".encode(),
             no_limiter_file),
            ("overrides", [args.rvz_store, "apply", os.path.join(apply_dir, "map.txt"),
                           os.path.join(apply_dir, "in.json"), os.path.join(apply_dir, "out")],
             os.path.join(apply_dir, "out", ".mc_overrides.json.tmp-*"), b"", lambda: None),
            ("lifecycle session id", [args.pushmend, "--budget", "3", "--container-root", pm, args.push],
             os.path.join(pm, "Data", "Application", "*", "Library", "Application Support", "lifecycle",
                          ".last_lifecycle_session_id.tmp-*"), b"", lambda: None),
            ("debug session configuration", tarnel,
             os.path.join(os.path.dirname(config[0]) if config else ks, ".tarnelConfig.plist.tmp-*"), b"",
             lambda: None),
        ]
        for name, command, temporaries, stdin, prepare in writers:
            left, after = killed_inside_writes(command, temporaries, args.kills, stdin, prepare)
            print(f"{name}: {args.kills} writers killed inside their write, {left} temporary files left, "
                  f"{after} after one more write")
            if left > 1 or after != 0:
                failures.append(name)
        for container in (pm, ks):
            readable = subprocess.run(["find", container, "-perm", "/044"], capture_output=True, text=True).stdout
            if readable:
                failures.append(f"readable by others: {readable.split()}")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
