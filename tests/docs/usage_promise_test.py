#!/usr/bin/env python3
"""Every program, tool and script from the outside, as docs/tools.md promises: `--help` and `-h`
print the usage on standard output (nothing on standard error) and exit 0; an unknown option prints
one line on standard error that names it and points to --help, and exits 2.

    usage_promise_test.py [--scripts SCRIPTS_DIR] NAME=PROGRAM...

A program also writes nothing on standard output when it refuses an option, followed by an operand
or not. The same holds after each command its --help lists ("PROGRAM COMMAND --no-such-option"):
the option is refused before the command does any work, never taken as the command's operand or
an option's value, and the container root stays empty. Every script under SCRIPTS_DIR (.sh under bash, .py under this Python) is held to the
promise too, writes nothing into its working folder and leaves the scripts folder as it was (the
scripts that hand their options on to a program refuse one that program does not take). A PROGRAM
ending in .py runs under this Python. Each runs in an empty working folder with an empty container root, so
nothing it might write reaches the tree.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tools_docs_test import help_commands  # noqa: E402  (the commands each --help lists)

def run(program, args, cwd, root):
    if program.endswith(".py"):
        command = [sys.executable, program]
    elif program.endswith(".sh"):
        command = ["bash", program]
    else:
        command = [program]
    env = dict(os.environ, KV_CONTAINER_ROOT=os.path.join(root, "container"))
    try:
        return subprocess.run(command + args, cwd=cwd, capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL, env=env)
    except subprocess.TimeoutExpired:
        # A command that starts working instead of answering; the caller reports the status.
        return subprocess.CompletedProcess(args, -1, "", "still running after 60 s")


def tree_listing(root):
    return sorted(os.path.join(d, f) for d, _, files in os.walk(root) for f in files)


def check(name, program, script, failures):
    with tempfile.TemporaryDirectory() as cwd, tempfile.TemporaryDirectory() as root:
        for flag in ("--help", "-h"):
            result = run(program, [flag], cwd, root)
            if result.returncode != 0 or not result.stdout.strip() or result.stderr:
                failures.append(f"{name} {flag}: exit {result.returncode}, {len(result.stdout)} bytes out, "
                                f"stderr {result.stderr[:200]!r}")
        refusals = [["--no-such-option"]] if script else \
            [["--no-such-option"], ["--no-such-option", "x"]]
        if not script:
            usage = run(program, ["--help"], cwd, root).stdout
            for command in sorted(help_commands(os.path.basename(name), usage)):
                refusals += [[command, "--no-such-option"], [command, "x", "--no-such-option=1", "y"]]
        for args in refusals:
            result = run(program, args, cwd, root)
            lines = result.stderr.strip().splitlines()
            if result.returncode != 2 or len(lines) != 1 or "--no-such-option" not in lines[0] \
                    or "--help" not in lines[0] or (result.stdout and not script):
                failures.append(f"{name} {' '.join(args)}: exit {result.returncode}, stdout "
                                f"{result.stdout[:100]!r}, stderr {lines[:3]!r}")
        if not script and os.path.exists(os.path.join(root, "container")):
            failures.append(f"{name} left {tree_listing(root)[:3]} in the container root after a refused option")
        if script and os.listdir(cwd):
            failures.append(f"{name} wrote {os.listdir(cwd)} into the working folder")


# An option given where another option's value is due: the value is missing, one usage line names
# the option that lacks it, and nothing runs (Pushmend would otherwise make a root named
# "--budget" in its working folder).
OPTION_AS_VALUE = [
    ("pushmend", ["--container-root", "--budget", "5", "x.json"], "--container-root"),
    ("apimodel", ["user", "--pk", "--dict", "x"], "--pk"),
    ("rvz-store", ["get", "f", "--as", "--events", "1", "1"], "--as"),
    ("kvmarkers", ["run", "--policy", "--product", "x"], "--policy"),
    ("kvsession", ["keychain-item", "--service", "--user", "u", "load"], "--service"),
    ("gqlmodel", ["json", "--model", "--from", "x"], "--model"),
]


def check_option_as_value(programs, failures):
    for name, args, option in OPTION_AS_VALUE:
        with tempfile.TemporaryDirectory() as cwd, tempfile.TemporaryDirectory() as root:
            result = run(programs[name], args, cwd, root)
            lines = result.stderr.strip().splitlines()
            if result.returncode != 2 or len(lines) != 1 or not lines[0].startswith(f"{name}: {option} ") \
                    or result.stdout or os.listdir(cwd) or os.listdir(root):
                failures.append(f"{name} {' '.join(args)}: exit {result.returncode}, stderr {lines[:3]!r}, "
                                f"left {os.listdir(cwd) + os.listdir(root)}")


def main():
    args = sys.argv[1:]
    scripts_dir = None
    if args[:1] == ["--scripts"]:
        scripts_dir = os.path.abspath(args[1])
        args = args[2:]
    pairs = [pair.split("=", 1) for pair in args]
    failures = []
    for name, program in pairs:
        check(name, program, False, failures)
    check_option_as_value(dict(pairs), failures)
    scripts = []
    if scripts_dir:
        scripts = sorted(f for f in os.listdir(scripts_dir) if f.endswith((".sh", ".py")))
        before = tree_listing(scripts_dir)
        for name in scripts:
            check(name, os.path.join(scripts_dir, name), True, failures)
        if tree_listing(scripts_dir) != before:
            failures.append("the scripts folder changed")
    for failure in failures:
        print(failure)
    failed = {f.split(" ")[0] for f in failures}
    print(f"{len(pairs) + len(scripts) - len(failed)} passed, {len(failed)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
