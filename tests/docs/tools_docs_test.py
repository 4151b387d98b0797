#!/usr/bin/env python3
"""docs/tools.md and the programs' and tools' own usage name the same commands, and every script
under scripts/ has its section there.

    tools_docs_test.py DOCS SCRIPTS_DIR NAME=PROGRAM...

For each NAME, the commands of `PROGRAM --help` are read from its usage lines ("NAME [options]
COMMAND ...": the first word after the name and its bracketed options) and, when the usage has a
COMMAND placeholder, from the two-space-indented lines of its "Commands:" list. The section
"## `NAME`" of DOCS names its commands on one line "Commands: `a`, `b`, ..." (none for a program
without commands). Each side's commands missing from the other are printed as failures.
"""
import os
import re
import subprocess
import sys

WORD = re.compile(r"[a-z][a-z0-9-]*")


def words_after_name(rest):
    """The words of a usage line after the program's name, bracketed and parenthesised groups
    left out."""
    tokens, depth, current = [], 0, ""
    for ch in rest + " ":
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif depth == 0 and not ch.isspace():
            current += ch
        elif current:
            tokens.append(current)
            current = ""
    return tokens


def help_commands(name, text):
    commands, placeholder, in_list = set(), False, False
    for line in text.splitlines():
        match = re.match(r"^(?:[Uu]sage:)?\s*" + re.escape(name) + r"(?=\s|$)(.*)$", line)
        if not match:
            continue
        placeholder = placeholder or "COMMAND" in match.group(1)
        for token in words_after_name(match.group(1)):
            if token.startswith("-"):
                continue
            if WORD.fullmatch(token):
                commands.add(token)
            break
    if placeholder:
        # A list starts under a heading that names commands ("Commands:", "View geometry commands
        # (...):", possibly over several lines up to its colon) and ends at the next other heading.
        heading_open = False
        for line in text.splitlines():
            if line and not line[0].isspace():
                if "ommands" in line:
                    in_list = True
                elif not heading_open:
                    in_list = False
                heading_open = in_list and not line.rstrip().endswith(":")
            elif in_list:
                match = re.match(r"^  ([a-z][a-z0-9-]*)(?:\s|$)", line)
                if match:
                    commands.add(match.group(1))
    return commands


def docs_sections(text):
    sections, name = {}, None
    for line in text.splitlines():
        match = re.match(r"^## `([^`]+)`", line)
        if match:
            name = match.group(1)
            sections[name] = []
        elif line.startswith("#"):
            name = None
        elif name:
            sections[name].append(line)
    return sections


def docs_commands(lines):
    commands = set()
    for line in lines:
        if line.startswith("Commands: "):
            commands.update(re.findall(r"`([^`]+)`", line))
    return commands


def main():
    docs_path, scripts_dir, pairs = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(docs_path, encoding="utf-8") as f:
        sections = docs_sections(f.read())
    failures, checked = [], 0
    for pair in pairs:
        name, program = pair.split("=", 1)
        checked += 1
        usage = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=60).stdout
        if name not in sections:
            failures.append(f"{name}: no section \"## `{name}`\" in {docs_path}")
            continue
        listed, documented = help_commands(name, usage), docs_commands(sections[name])
        for command in sorted(listed - documented):
            failures.append(f"{name}: '{command}' is in its --help but not in the docs")
        for command in sorted(documented - listed):
            failures.append(f"{name}: '{command}' is in the docs but not in its --help")
    for script in sorted(os.listdir(scripts_dir)):
        if script.endswith((".sh", ".py")):
            checked += 1
            if script not in sections and f"| `{script}` |" not in open(docs_path, encoding="utf-8").read():
                failures.append(f"{script}: no section in {docs_path}")
    for failure in failures:
        print(failure)
    print(f"{checked - len({f.split(':')[0] for f in failures})} passed, "
          f"{len({f.split(':')[0] for f in failures})} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
