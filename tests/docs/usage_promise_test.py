#!/usr/bin/env python3
"""Every program and tool from the outside, as docs/tools.md promises: `--help` and `-h` print
the usage on standard output (nothing on standard error) and exit 0; an unknown option prints one
line on standard error that names it and points to --help, writes nothing on standard output and
exits 2.

    usage_promise_test.py NAME=PROGRAM...

A PROGRAM ending in .py runs under this Python. Each runs in an empty working folder with an empty
container root, so nothing it might write reaches the tree.
"""
import os
import subprocess
import sys
import tempfile


def run(program, args, cwd):
    command = [sys.executable, program] if program.endswith(".py") else [program]
    env = dict(os.environ, KV_CONTAINER_ROOT=os.path.join(cwd, "container"))
    try:
        return subprocess.run(command + args, cwd=cwd, capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL, env=env)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(args, -1, "", "still running after 60 s")


def main():
    failures = []
    pairs = [pair.split("=", 1) for pair in sys.argv[1:]]
    for name, program in pairs:
        with tempfile.TemporaryDirectory() as cwd:
            for flag in ("--help", "-h"):
                result = run(program, [flag], cwd)
                if result.returncode != 0 or not result.stdout.strip() or result.stderr:
                    failures.append(f"{name} {flag}: exit {result.returncode}, {len(result.stdout)} bytes out, "
                                    f"stderr {result.stderr[:200]!r}")
            for args in (["--no-such-option"], ["--no-such-option", "x"]):
                result = run(program, args, cwd)
                lines = result.stderr.splitlines()
                if result.returncode != 2 or len(lines) != 1 or "--no-such-option" not in lines[0] \
                        or "--help" not in lines[0] or result.stdout:
                    failures.append(f"{name} {' '.join(args)}: exit {result.returncode}, stdout "
                                    f"{result.stdout[:100]!r}, stderr {lines[:3]!r}")
    for failure in failures:
        print(failure)
    print(f"{len(pairs) - len({f.split(' ')[0] for f in failures})} passed, "
          f"{len({f.split(' ')[0] for f in failures})} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
