#!/usr/bin/env python3
"""The command-line parser's reading of every program's and tool's usage, kept in the tree as a
table (tests/tools/usage_reading.tsv) that the usage sweeps read instead of reading the usages
themselves.

    usage_reading.py [--write] TABLE READER NAME=PROGRAM...

runs each PROGRAM's --help through READER (tests/tools/usage_reading.cpp: the parser's own
readSynopsis) and compares the lines with TABLE: any difference fails with a diff. With --write,
TABLE is rewritten from them (`cmake --build build --target update_usage_reading`). A PROGRAM
ending in .py runs under this Python.

`read_table(TABLE)` gives {NAME: {COMMAND: {OPTION: (TAKES, PLACE)}}}: COMMAND the tuple of the
command's words (empty for a program without commands), TAKES "value" or "flag", PLACE "before"
for an option the synopsis writes only before the command, else "after".
"""
import difflib
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

HEADER = """\
# The command-line parser's reading of every program's and tool's usage (readSynopsis in
# platform/cli/command_line.h, printed by tests/tools/usage_reading.cpp from each --help): one line
# a command and option. NAME, COMMAND ("-": none), OPTION ("-": none), value or flag, and before
# (written only before the command) or after. Checked by the test usage_reading_matches_the_parser;
# made again by `cmake --build build --target update_usage_reading`.
"""


def read_table(path):
    table = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            name, command, option, takes, place = line.rstrip("\n").split("\t")
            options = table.setdefault(name, {}).setdefault(tuple(command.split()) if command != "-" else (), {})
            if option != "-":
                options[option] = (takes, place)
    return table


def current_reading(reader, pairs):
    from tools_docs_test import run_help  # (each --help as the docs check reads it)
    text = HEADER
    for name, program in pairs:
        usage = run_help(program)
        if usage.returncode != 0:
            raise SystemExit(f"usage_reading.py: {name} --help: exit {usage.returncode}")
        reading = subprocess.run([reader, name], input=usage.stdout, capture_output=True, text=True, timeout=60)
        if reading.returncode != 0:
            raise SystemExit(f"usage_reading.py: {name}: {reading.stderr.strip()}")
        text += reading.stdout
    return text


def main():
    args = sys.argv[1:]
    if args[:1] in (["--help"], ["-h"]):
        print(__doc__.strip())
        return 0
    write = args[:1] == ["--write"]
    if write:
        args = args[1:]
    if len(args) < 3 or any(a.startswith("-") for a in args[:2]) or any("=" not in a for a in args[2:]):
        print("usage_reading.py: TABLE, READER and NAME=PROGRAM... are needed; see 'usage_reading.py --help'",
              file=sys.stderr)
        return 2
    table, reader = args[0], args[1]
    text = current_reading(reader, [a.split("=", 1) for a in args[2:]])
    if write:
        with open(table, "w", encoding="utf-8") as f:
            f.write(text)
        return 0
    try:
        with open(table, encoding="utf-8") as f:
            kept = f.read()
    except OSError as error:
        kept = ""
        print(f"usage_reading.py: {table}: {error.strerror}", file=sys.stderr)
    if kept == text:
        return 0
    sys.stdout.writelines(difflib.unified_diff(kept.splitlines(True), text.splitlines(True), table, "the parser now"))
    print("The parser reads the usages otherwise than the table says; if the change is meant, make the table "
          "again: cmake --build build --target update_usage_reading")
    return 1


if __name__ == "__main__":
    sys.exit(main())
