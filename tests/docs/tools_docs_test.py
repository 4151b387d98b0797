#!/usr/bin/env python3
"""docs/tools.md against the programs, tools and scripts themselves: each one's usage block there
is its `--help`, line for line, the commands each section names are the commands its `--help`
lists, and a synopsis the section writes again beside its prose (an indented block that begins
with the name and a command) is one of its `--help`, word for word.

    tools_docs_test.py [--write] --reading TABLE DOCS SCRIPTS_DIR NAME=PROGRAM...

A program's section is "## `NAME`"; its usage block is the section's first indented block (lines
indented by four spaces, blank lines inside kept), and it must be the whole standard output of
`PROGRAM --help` (a PROGRAM ending in .py or .sh runs under its interpreter). Every script under
SCRIPTS_DIR has a section of its own, checked the same way, or a table row "| `NAME` |" (the fuzz
scripts), which has no usage block.

The commands of `PROGRAM --help` are those the command-line parser reads in it, as TABLE (its
reading of every usage, tests/tools/usage_reading.tsv) gives them: the first word of each; the
section names them on one line "Commands: `a`, `b`, ..." (none for a program without commands).

With --write, each usage block is replaced by the program's `--help` instead (a section without
one gets it under its heading), and DOCS is rewritten in place (the build's `update_tools_docs`
target does this).
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from usage_reading import read_table  # noqa: E402  (the parser's reading of each usage)

INDENT = "    "


def help_synopses(name, text):
    """Each synopsis of a --help, its words joined by single blanks: a line that begins (after
    "usage:") with the name, and the lines right after it that stand deeper and begin with "[",
    "(" or "-"."""
    entries, lines = [], text.splitlines()
    for i, line in enumerate(lines):
        match = re.match(r"^((?:[Uu]sage:)?\s*)" + re.escape(name) + r"\s", line)
        if not match:
            continue
        words = line[len(match.group(1)):].split()
        for more in lines[i + 1:]:
            if len(more) - len(more.lstrip()) <= len(match.group(1)) or more.lstrip()[:1] not in "[(-":
                break
            words += more.split()
        entries.append(" ".join(words))
    return entries


def docs_synopses(lines, name, start, end):
    """(line number, words joined by single blanks) of each indented block of a section after its
    usage block that begins with the name and a command: a synopsis written beside its prose (an
    example begins with the program's path)."""
    found, i = [], start
    while i < end:
        if lines[i].startswith(INDENT) and not lines[i - 1].strip():
            j = i
            while j < end and lines[j].startswith(INDENT):
                j += 1
            if lines[i].strip().startswith(name + " "):
                found.append((i + 1, " ".join(" ".join(lines[i:j]).split())))
            i = j
        else:
            i += 1
    return found


def docs_sections(lines):
    """{name: (first line index, end index)} of every "## `name`" section."""
    sections, name = {}, None
    for i, line in enumerate(lines):
        match = re.match(r"^## `([^`]+)`", line)
        if line.startswith("#") and name:
            sections[name] = (sections[name][0], i)
            name = None
        if match:
            name = match.group(1)
            sections[name] = (i + 1, len(lines))
    return sections


def usage_block(lines, start, end):
    """(first, last + 1) of the first indented block between start and end, or None. The block
    opens after a blank line and ends before the first line that is neither blank nor indented;
    blank lines at its end are not part of it."""
    for i in range(start, end):
        if lines[i].startswith(INDENT) and (i == start or not lines[i - 1].strip()):
            last = i
            j = i
            while j < end and (not lines[j].strip() or lines[j].startswith(INDENT)):
                if lines[j].strip():
                    last = j
                j += 1
            return i, last + 1
    return None


def indented(help_text):
    return [INDENT + line if line.strip() else "" for line in help_text.rstrip("\n").split("\n")]


def docs_commands(lines):
    commands = set()
    for line in lines:
        if line.startswith("Commands: "):
            commands.update(re.findall(r"`([^`]+)`", line))
    return commands


def run_help(program):
    command = [program]
    if program.endswith(".py"):
        command = [sys.executable, program]
    elif program.endswith(".sh"):
        command = ["bash", program]
    # argparse wraps to the terminal's width; a fixed one keeps the text the same everywhere.
    env = dict(os.environ, COLUMNS="80")
    return subprocess.run(command + ["--help"], capture_output=True, text=True, timeout=60, env=env)


def first_difference(want, got):
    for n, (a, b) in enumerate(zip(want, got)):
        if a != b:
            return f"line {n + 1}: --help has {a.strip()!r}, the docs {b.strip()!r}"
    if len(want) != len(got):
        return f"--help has {len(want)} lines, the docs {len(got)}"
    return None


def main(argv):
    write = "--write" in argv
    argv = [a for a in argv if a != "--write"]
    if argv[:1] != ["--reading"] or len(argv) < 4:
        print("tools_docs_test.py: --reading TABLE DOCS SCRIPTS_DIR are needed; see the top of tools_docs_test.py",
              file=sys.stderr)
        return 2
    table = read_table(argv[1])
    docs_path, scripts_dir, pairs = argv[2], argv[3], argv[4:]
    with open(docs_path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    scripts = sorted(s for s in os.listdir(scripts_dir) if s.endswith((".sh", ".py")))
    programs = [pair.split("=", 1) for pair in pairs]
    sections = docs_sections(lines)
    text = "\n".join(lines)
    programs += [[s, os.path.join(scripts_dir, s)] for s in scripts if s in sections]
    failures, checked, replacements = [], 0, []
    for name, program in programs:
        checked += 1
        result = run_help(program)
        if result.returncode != 0 or not result.stdout.strip():
            failures.append(f"{name}: --help exits {result.returncode} with {len(result.stdout)} bytes of usage")
            continue
        if name not in sections:
            failures.append(f"{name}: no section \"## `{name}`\" in {docs_path}")
            continue
        start, end = sections[name]
        block = usage_block(lines, start, end)
        want = indented(result.stdout)
        if block is None and write:
            # A new section: its usage block goes first, under the heading.
            block = (start + 1, start + 1)
            want = want + [""]
        if block is None:
            failures.append(f"{name}: its section has no usage block")
            continue
        if write:
            replacements.append((block, want))
        else:
            difference = first_difference(want, lines[block[0]:block[1]])
            if difference:
                failures.append(f"{name}: the usage block differs from --help, {difference}")
            synopses = help_synopses(name, result.stdout)
            for number, synopsis in docs_synopses(lines, name, block[1], end):
                if synopsis not in synopses:
                    failures.append(f"{name}: the synopsis on line {number} is none of its --help: {synopsis!r}")
        if not name.endswith((".sh", ".py")):
            if name not in table:
                failures.append(f"{name}: not in the usage reading table; make it again (usage_reading.py)")
                continue
            listed = {command[0] for command in table[name] if command}
            documented = docs_commands(lines[start:end])
            for command in sorted(listed - documented):
                failures.append(f"{name}: '{command}' is in its --help but not in the docs")
            for command in sorted(documented - listed):
                failures.append(f"{name}: '{command}' is in the docs but not in its --help")
    for script in scripts:
        if script not in sections:
            checked += 1
            if f"| `{script}` |" not in text:
                failures.append(f"{script}: no section in {docs_path}")
    if write:
        for (first, last), want in sorted(replacements, reverse=True):
            lines[first:last] = want
        with open(docs_path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
    for failure in failures:
        print(failure)
    failed = len({f.split(":")[0] for f in failures})
    print(f"{checked - failed} passed, {failed} failed" + (" (usage blocks rewritten)" if write else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
