#!/usr/bin/env python3
"""Every script under scripts/ answers --help and -h with its usage on standard output (exit 0,
nothing written anywhere),
and the scripts that take no options refuse an unknown one with one line that names it and
points to --help (exit 2), instead of taking it for a file name or a count.

    script_help_test.py SCRIPTS_DIR
"""
import os
import subprocess
import sys
import tempfile

# These hand their options on to a program (a render, a push), so an unknown option is not theirs
# to refuse.
PASS_THROUGH = {"run-glancewell.sh", "run-image-push.sh", "run-pushmend.sh"}


def run(script, args, cwd):
    interpreter = "bash" if script.endswith(".sh") else sys.executable
    try:
        return subprocess.run([interpreter, script] + args, cwd=cwd, capture_output=True, text=True,
                              timeout=30)
    except subprocess.TimeoutExpired:
        # A script that starts working instead of answering; the caller reports the status.
        return subprocess.CompletedProcess(args, -1, "", "still running after 30 s")


def tree_listing(root):
    return sorted(os.path.join(d, f) for d, _, files in os.walk(root) for f in files)


def main():
    scripts_dir = os.path.abspath(sys.argv[1])
    scripts = sorted(f for f in os.listdir(scripts_dir) if f.endswith((".sh", ".py")))
    failures = []
    before = tree_listing(scripts_dir)
    for name in scripts:
        path = os.path.join(scripts_dir, name)
        with tempfile.TemporaryDirectory() as cwd:
            for flag in ("--help", "-h"):
                result = run(path, [flag], cwd)
                if result.returncode != 0 or not result.stdout.strip() or result.stderr:
                    failures.append(f"{name} {flag}: exit {result.returncode}, {len(result.stdout)} bytes of usage, "
                                    f"stderr {result.stderr[:200]!r}")
            if os.listdir(cwd):
                failures.append(f"{name} --help wrote {os.listdir(cwd)} into the working folder")
            if name in PASS_THROUGH:
                continue
            result = run(path, ["--no-such-option"], cwd)
            lines = result.stderr.strip().splitlines()
            if result.returncode != 2 or len(lines) != 1 or "--no-such-option" not in lines[0] \
                    or "--help" not in lines[0]:
                failures.append(f"{name} --no-such-option: exit {result.returncode}, stderr {lines!r}")
            if os.listdir(cwd):
                failures.append(f"{name} --no-such-option wrote {os.listdir(cwd)} into the working folder")
    if tree_listing(scripts_dir) != before:
        failures.append("the scripts folder changed")
    for failure in failures:
        print(failure)
    print(f"{len(scripts) * 3 - len(PASS_THROUGH) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
