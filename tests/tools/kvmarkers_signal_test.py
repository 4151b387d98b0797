#!/usr/bin/env python3
"""kvmarkers signal from the outside: the process ends by the signal it raised and leaves the
signal record (recording handler) or the in-progress marker (SIGABRT, and every signal with
--minidump-all)."""
import os
import signal
import stat
import struct
import subprocess
import sys
import tempfile

KVMARKERS = sys.argv[1]
FATAL = ["SEGV", "BUS", "FPE", "ILL", "QUIT", "SYS", "TRAP", "XCPU", "XFSZ", "ALRM", "HUP", "INT",
         "PROF", "TERM", "USR1", "USR2", "VTALRM"]
MARKER = "crash_report_generation_in_progress_marker"
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run(*args):
    return subprocess.run([KVMARKERS, "signal", *args], capture_output=True, text=True)


with tempfile.TemporaryDirectory() as root:
    for name in FATAL:
        directory = os.path.join(root, "record-" + name)
        os.mkdir(directory)
        result = run("--dir", directory, "--session-id", "s-" + name, name)
        number = getattr(signal, "SIG" + name)
        check(result.returncode == -number, f"{name}: ended with {result.returncode}, not by the signal")
        record = os.path.join(directory, "Signal", "s-" + name)
        if not os.path.exists(record):
            failures.append(f"{name}: no signal record")
            continue
        with open(record, "rb") as f:
            check(struct.unpack("=i", f.read(4))[0] == number, f"{name}: the record holds another number")
        check(stat.S_IMODE(os.stat(record).st_mode) == 0o600, f"{name}: the record is not mode 0600")
        check(not os.path.exists(os.path.join(directory, MARKER)), f"{name}: the marker was touched")

    for name, extra in [("ABRT", []), ("SEGV", ["--minidump-all"]), ("TERM", ["--minidump-all"])]:
        directory = os.path.join(root, "marker-" + name)
        os.mkdir(directory)
        result = run("--dir", directory, "--session-id", "m", *extra, "SIG" + name)
        check(result.returncode == -getattr(signal, "SIG" + name), f"{name} {extra}: ended with {result.returncode}")
        check(os.path.exists(os.path.join(directory, MARKER)), f"{name} {extra}: no in-progress marker")
        check(os.listdir(os.path.join(directory, "Signal")) == [], f"{name} {extra}: a signal record was written")

    for args, why in [(["--dir", root, "--session-id", "x", "KILL"], "an unknown signal"),
                      (["--session-id", "x", "SEGV"], "no directory"),
                      (["--dir", root, "SEGV"], "no session id"),
                      (["--dir", root, "--session-id", "x"], "no signal"),
                      (["--dir", root, "--session-id", "x", "--bogus", "SEGV"], "an unknown option")]:
        result = run(*args)
        check(result.returncode == 2 and "kvmarkers:" in result.stderr, f"{why}: exit {result.returncode}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("kvmarkers signal: all checks passed")
