#!/usr/bin/env python3
"""Every program, tool and script from the outside, as docs/tools.md promises: `--help` and `-h`
print the usage on standard output (nothing on standard error) and exit 0; an unknown option prints
one line on standard error that names it and points to --help (ending "see 'NAME --help'"), and
exits 2. Of the two together the first decides: "--help --no-such-option" prints the usage,
"--no-such-option --help" is refused, and so is "COMMAND --other-commands-option --help".

    usage_promise_test.py --reading TABLE [--scripts SCRIPTS_DIR] NAME=PROGRAM...

TABLE is the parser's reading of every usage (tests/tools/usage_reading.tsv, usage_reading.py): the
commands, their options, and which take a value, as the programs themselves read them.

A program also writes nothing on standard output when it refuses an option, followed by an operand
or not. The same holds after each command of its usage ("PROGRAM COMMAND --no-such-option"):
the option is refused before the command does any work, never taken as the command's operand or
an option's value, and the container root stays empty. A program with commands given "--" where
its command stands refuses the command word after it (an operand there) with one such line too.
Every script under SCRIPTS_DIR (.sh under bash, .py under this Python) is held to the
promise too, writes nothing into its working folder and leaves the scripts folder as it was (the
scripts that hand their options on to a program refuse one that program does not take). A PROGRAM
ending in .py runs under this Python. Each runs in an empty working folder with an empty container root, so
nothing it might write reaches the tree.

    usage_promise_test.py --reading TABLE --strangers NAME=PROGRAM...

checks instead that every command and sub-command of its usage (a program without commands is its
own one) refuses, with one line and status 2, storing nothing in the container root
(--container-root, KV_CONTAINER_ROOT and HOME name scratch folders) nor the working folder, the
words it does not take: "-v", "-x" and another command's option where an operand stands (first
and after one) and where each of its options' value stands ("--" too), and a flag given "="; and
that it takes "--name=-v" for each of its options with a value (the run may fail otherwise, as
for a missing file, but not by refusing that option). Other commands' options are sampled, one
per command and place, round the list of the program's options, so that the runs stay a few
hundred a program. And that "--container-root" inside the value of each option that takes one
("--label=--container-root=DIR", "--label=--container-root DIR") leaves the folder DIR unmade.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from usage_reading import read_table  # noqa: E402  (the parser's reading of each usage)

def run(program, args, cwd, root):
    if program.endswith(".py"):
        command = [sys.executable, program]
    elif program.endswith(".sh"):
        command = ["bash", program]
    else:
        command = [program]
    env = dict(os.environ, KV_CONTAINER_ROOT=os.path.join(root, "container"), HOME=os.path.join(root, "home"))
    try:
        return subprocess.run(command + args, cwd=cwd, capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL, env=env)
    except subprocess.TimeoutExpired:
        # A command that starts working instead of answering; the caller reports the status.
        return subprocess.CompletedProcess(args, -1, "", "still running after 60 s")


def tree_listing(root):
    return sorted(os.path.join(d, f) for d, _, files in os.walk(root) for f in files)


def check(name, program, script, failures, reading=None):
    with tempfile.TemporaryDirectory() as cwd, tempfile.TemporaryDirectory() as root:
        for flag in ("--help", "-h"):
            result = run(program, [flag], cwd, root)
            if result.returncode != 0 or not result.stdout.strip() or result.stderr:
                failures.append(f"{name} {flag}: exit {result.returncode}, {len(result.stdout)} bytes out, "
                                f"stderr {result.stderr[:200]!r}")
        # Of the usage asked and an unknown option, the first decides (as GNU getopt_long's tools
        # read them): asked first, the usage; refused first, the refusal below.
        result = run(program, ["--help", "--no-such-option"], cwd, root)
        if result.returncode != 0 or not result.stdout.strip() or result.stderr:
            failures.append(f"{name} --help --no-such-option: exit {result.returncode}, "
                            f"{len(result.stdout)} bytes out, stderr {result.stderr[:200]!r}")
        refusals = [["--no-such-option"], ["--no-such-option", "--help"]]
        if not script:
            refusals.append(["--no-such-option", "x"])
        commands = sorted(command for command in (reading or {}) if command)
        for command in commands:
            refusals += [[*command, "--no-such-option"], [*command, "x", "--no-such-option=1", "y"]]
        # Every one words it "...; see 'NAME --help'" (NAME, or NAME COMMAND).
        def points_to_help(line):
            return f"; see '{os.path.basename(name)}" in line and line.endswith(" --help'")

        # Another command's option before --help decides too: refused for this command, before any
        # work (the first command that has such an option, with a value where it takes one).
        for command in commands:
            options = reading[command]
            foreign = sorted({o for c in commands for o in reading[c]} - set(options) - {"--help", "-h"})
            if not foreign:
                continue
            words = [*command, foreign[0]] + (["v"] if reading_takes(reading, foreign[0]) else []) + ["--help"]
            result = run(program, words, cwd, root)
            lines = result.stderr.strip().splitlines()
            if result.returncode != 2 or len(lines) != 1 or f"'{foreign[0]}' for this command" not in lines[0] \
                    or not points_to_help(lines[0]) or result.stdout:
                failures.append(f"{name} {' '.join(words)}: exit {result.returncode}, stdout "
                                f"{result.stdout[:100]!r}, stderr {lines[:3]!r}")
            break

        for args in refusals:
            result = run(program, args, cwd, root)
            lines = result.stderr.strip().splitlines()
            if result.returncode != 2 or len(lines) != 1 or "--no-such-option" not in lines[0] \
                    or not points_to_help(lines[0]) or (result.stdout and not script):
                failures.append(f"{name} {' '.join(args)}: exit {result.returncode}, stdout "
                                f"{result.stdout[:100]!r}, stderr {lines[:3]!r}")
        # Where a command is due, "--" leaves none: every word after it is an operand.
        for args in [["--", word] for word in sorted({c[0] for c in commands})[:1]]:
            result = run(program, args, cwd, root)
            lines = result.stderr.strip().splitlines()
            if result.returncode != 2 or len(lines) != 1 or "--help" not in lines[0] or result.stdout:
                failures.append(f"{name} {' '.join(args)}: exit {result.returncode}, stdout "
                                f"{result.stdout[:100]!r}, stderr {lines[:3]!r}")
        if not script and os.path.exists(os.path.join(root, "container")):
            failures.append(f"{name} left {tree_listing(root)[:3]} in the container root after a refused option")
        if script and os.listdir(cwd):
            failures.append(f"{name} wrote {os.listdir(cwd)} into the working folder")


def reading_takes(reading, option):
    """Whether `option` takes a value in any command of the program's reading."""
    return any(options.get(option, ("flag",))[0] == "value" for options in reading.values())


def sample(words, count, start):
    """`count` of `words` from `start` on, round the list: deterministic, and over the commands of
    a usage every word comes round."""
    if not words:
        return []
    return [words[(start + i) % len(words)] for i in range(min(count, len(words)))]


def placements(reading):
    """[(args, what)]: every command and sub-command of the parser's reading with a word it does not
    take where its operand stands and where each of its options' value stands ("operand", "value":
    to be refused), each of its flags given "=" (refused) and each option with a value given as
    "--name=-v" ("accept": not refused as a usage error about that option). A program without
    commands is its own one command."""
    all_options = sorted({o for options in reading.values() for o in options} - {"--help", "-h"})
    cases = []
    for turn, (command, options) in enumerate(sorted(reading.items())):
        command = list(command)
        foreign = [o for o in all_options if o not in options]
        valued = sorted(o for o, (takes, _) in options.items() if takes == "value")
        flags = sorted(o for o, (takes, _) in options.items() if takes == "flag" and o.startswith("--") and o != "--help")
        # Where an operand stands: first, and after one. -v and -x in each place, and other
        # commands' options in turn (a parser may take an option it knows from another command as
        # this one's operand or value; every command and place sees a few, chosen round the list).
        # (-v and -x take the same path through the parser: after one operand, one of them, and
        # another command's option there.)
        strangers = ["-v", "-x"]
        cases += [(command + [word], "operand") for word in strangers]
        cases += [(command + ["x", word], "operand") for word in [strangers[turn % 2]] + sample(foreign, 1, turn * 3)]
        # Where each option's value stands: those words and "--", never a value. An option that
        # every command takes (written before the command) is tried with one of them a command.
        for index, option in enumerate(valued):
            words = [strangers[(turn + index) % 2], "--"] + sample(foreign, 1, turn * 3 + 2 + index)
            if options[option][1] == "before":
                words = [words[(turn + index) % len(words)]]
            cases += [(command + [option, word], "value") for word in words if word != option]
            if option.startswith("--"):
                cases.append((command + [option + "=-v"], "accept"))
        for flag in flags:
            cases.append((command + [flag + "=x"], "operand"))
    return cases


# How the parser refuses an option given as written (its first line names it).
def refused_option(line, option):
    return any(text in line for text in (f"unknown option '{option}", f"option '{option}' takes no value",
                                         f"{option} needs a value", f"option '{option}' does not go with"))


def check_strangers(name, program, reading, failures):
    """Every command refuses, with one line and status 2, -v, -x and other commands' options where
    an operand or a value stands and a flag given "=", and stores nothing (in the container root,
    the home folder or the working folder); it takes "--name=-v" of each option with a value."""
    cases = placements(reading)

    def one(case):
        args, what = case
        with tempfile.TemporaryDirectory() as cwd, tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "home"))
            result = run(program, args, cwd, root)
            lines = result.stderr.strip().splitlines()
            if what == "accept":
                option = args[-1].split("=", 1)[0]
                if result.returncode == -1 or (result.returncode == 2 and lines and refused_option(lines[0], option)):
                    return (f"{name} {' '.join(args)} (the documented --name=value): exit {result.returncode}, "
                            f"stderr {lines[:2]!r}")
                return None
            stored = tree_listing(root) + os.listdir(cwd) + \
                ([os.path.join(root, "container")] if os.path.exists(os.path.join(root, "container")) else [])
            if result.returncode != 2 or len(lines) != 1 or result.stdout or stored:
                return (f"{name} {' '.join(args)} ({what}): exit {result.returncode}, stdout "
                        f"{result.stdout[:80]!r}, stderr {lines[:2]!r}, stored {stored[:2]}")
        return None

    failures += [f for f in map(one, cases) if f]
    return len(cases)


def check_root_in_values(name, program, reading, failures):
    """"--container-root" inside the value of each option that takes one, joined to the folder's
    name or followed by it as the next word, names no container root: the folder stays unmade,
    whatever else the run does with the value."""
    cases = []
    for command, options in sorted(reading.items()):
        for option, (takes, _) in sorted(options.items()):
            if takes == "value" and option.startswith("--") and option != "--container-root":
                cases += [(list(command) + [f"{option}=--container-root={{named}}"]),
                          (list(command) + [f"{option}=--container-root", "{named}"])]

    def one(args):
        with tempfile.TemporaryDirectory() as cwd, tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "home"))
            named = os.path.join(root, "named")
            result = run(program, [a.replace("{named}", named) for a in args], cwd, root)
            if os.path.exists(named) or result.returncode == -1:
                return f"{name} {' '.join(args)}: exit {result.returncode}, the named folder made: {os.path.exists(named)}"
        return None

    failures += [f for f in map(one, cases) if f]
    return len(cases)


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
    if args[:1] != ["--reading"] or len(args) < 2:
        print("usage_promise_test.py: --reading TABLE comes first; see the top of usage_promise_test.py",
              file=sys.stderr)
        return 2
    args_table = args[1]
    table = read_table(args_table)
    args = args[2:]
    if args[:1] == ["--strangers"]:
        failures, runs = [], 0
        for name, program in (pair.split("=", 1) for pair in args[1:]):
            reading = table.get(os.path.basename(name))
            if reading is None:
                failures.append(f"{name}: not in {args_table}; make it again (usage_reading.py)")
                continue
            runs += check_strangers(name, program, reading, failures)
            runs += check_root_in_values(name, program, reading, failures)
        for failure in failures:
            print(failure)
        print(f"{runs} runs, {len(failures)} failed")
        return 1 if failures else 0
    scripts_dir = None
    if args[:1] == ["--scripts"]:
        scripts_dir = os.path.abspath(args[1])
        args = args[2:]
    pairs = [pair.split("=", 1) for pair in args]
    failures = []
    for name, program in pairs:
        if os.path.basename(name) not in table:
            failures.append(f"{name}: not in {args_table}; make it again (usage_reading.py)")
        check(name, program, False, failures, table.get(os.path.basename(name)))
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
