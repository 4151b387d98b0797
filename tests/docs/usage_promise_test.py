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

    usage_promise_test.py --strangers NAME=PROGRAM...

checks instead that every command refuses (one line, status 2, nothing stored) the words it does
not take: "-v", "-x", a letters-only option word no usage names, and each option of another
command of the program where an operand stands, and those words and "--" where one of its
options' value stands.
"""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tools_docs_test import help_commands, words_after_name  # noqa: E402  (the commands each --help lists)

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


OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")
# An option followed by its value's placeholder ("--scale S", "--pk PK", "-o OUT.plist",
# "--as bool|int64", "--payload <json>", "--port=N").
VALUED = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)(?:=|\s+)(?:<|[A-Z0-9]{1,}[A-Z0-9_.]*\b|[a-z0-9-]+\|)")
# Words that no command takes: single-dash options no usage names, an option word made of
# letters only (only the check of an option word keeps it from being taken as an operand or a
# value), and "--" in a usage that does not name it.
STRANGERS = ["-v", "-x", "--xq"]


def is_number(word):
    try:
        float(word)
        return True
    except ValueError:
        return False


def command_blocks(name, usage, commands):
    """{command: the text of its lines}: each line whose first word (after "usage:" and the tool's
    name) is the command, with the lines indented deeper that follow it."""
    lines = usage.splitlines()
    blocks = {command: "" for command in commands}
    for i, line in enumerate(lines):
        stripped = re.sub(r"^\s*(?:[Uu]sage:\s*)?", "", line)
        stripped = re.sub(r"^" + re.escape(name) + r"\s+", "", stripped)
        words = [w for w in words_after_name(stripped)]
        if not words or words[0] not in blocks:
            continue
        indent = len(line) - len(line.lstrip())
        text = [line]
        for follower in lines[i + 1:]:
            if follower.strip() and len(follower) - len(follower.lstrip()) <= indent:
                break
            text.append(follower)
        blocks[words[0]] += "\n".join(text) + "\n"
    return blocks


def placements(name, usage):
    """[(args, what)]: every command of the usage with a word it does not take where its operand
    stands and where one of its options' value stands."""
    commands = sorted(help_commands(name, usage))
    first = usage.splitlines()[0] if usage else ""
    all_options = {w for w in OPTION.findall(usage) if not is_number(w)} - {"--help", "-h"}
    global_valued = set(VALUED.findall(first))
    global_flags = set(OPTION.findall(first)) - global_valued
    cases = []
    # "COMMAND [OPTIONS] ..." takes the options the usage's "Options:" list gives.
    listed = re.search(r"^Options:\n((?:[ \t]+.*\n|\n)*)", usage + "\n", re.M)
    for command, block in command_blocks(name, usage, commands).items():
        own = set(OPTION.findall(block))
        if "[OPTIONS]" in block and listed:
            own |= set(OPTION.findall(listed.group(1)))
        foreign = sorted(all_options - own - global_flags)
        valued = sorted(set(VALUED.findall(block)) - global_valued) or sorted(global_valued)
        # "--" where the command's operands stand ends its options, or is refused; as a value
        # it is never one.
        # A parser refuses an option word as a value whichever it is (isOptionWord), but may take
        # an option it knows from another command as its operand: every foreign option is tried
        # as an operand, a few words as a value. "--" where an operand stands ends the options
        # (or is refused); as a value it is never one.
        # (Each foreign option in one of the two places, in turn: every option in both would
        # double the runs and find no parser the other does not.)
        for word in STRANGERS:
            cases.append(([command, word], "operand"))
            cases.append(([command, "x", word], "operand"))
        for i, word in enumerate(foreign):
            cases.append(([command, word] if i % 2 else [command, "x", word], "operand"))
        for word in STRANGERS + ["--"]:
            for option in valued[:1]:
                if option != word:
                    cases.append(([command, option, word], "value"))
    return cases


def check_strangers(name, program, failures):
    """Every command refuses, with one line and status 2, -v, -x, a letters-only option word and
    each other command's options where an operand or a value stands, and stores nothing."""
    with tempfile.TemporaryDirectory() as root:
        usage = run(program, ["--help"], root, root).stdout
    cases = placements(os.path.basename(name), usage)

    def one(case):
        args, what = case
        with tempfile.TemporaryDirectory() as cwd, tempfile.TemporaryDirectory() as root:
            result = run(program, args, cwd, root)
            lines = result.stderr.strip().splitlines()
            if result.returncode != 2 or len(lines) != 1 or result.stdout \
                    or os.path.exists(os.path.join(root, "container")):
                return (f"{name} {' '.join(args)} ({what}): exit {result.returncode}, stdout "
                        f"{result.stdout[:80]!r}, stderr {lines[:2]!r}")
        return None

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        failures += [f for f in pool.map(one, cases) if f]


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
    if args[:1] == ["--strangers"]:
        failures = []
        for name, program in (pair.split("=", 1) for pair in args[1:]):
            check_strangers(name, program, failures)
        for failure in failures:
            print(failure)
        print(f"{len(failures)} refusals missing")
        return 1 if failures else 0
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
