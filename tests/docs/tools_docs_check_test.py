#!/usr/bin/env python3
"""tools_docs_test.py on a page and a program of its own: the usage block must be the program's
--help whole, so one line changed, missing or added fails the check, and --write mends the page; a
synopsis written again is one of --help's.

    tools_docs_check_test.py TOOLS_DOCS_TEST
"""
import os
import subprocess
import sys
import tempfile

HELP = """usage: frob [--loud] COMMAND FILE

Frobs FILE.
  --loud   say so

Exit status: 0 done, 2 usage.
"""

PAGE = """# Tools

## `frob`

`build/tools/frob`

{block}

Frobs files.

# Scripts
"""


def block(text):
    return "\n".join("    " + line if line else "" for line in text.rstrip("\n").split("\n"))


def main():
    check = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as root:
        program = os.path.join(root, "frob.py")
        with open(program, "w") as f:
            f.write("import sys\nsys.stdout.write(%r)\n" % HELP)
        scripts = os.path.join(root, "scripts")
        os.mkdir(scripts)
        page = os.path.join(root, "tools.md")
        table = os.path.join(root, "usage_reading.tsv")  # the parser's reading of HELP: no commands
        with open(table, "w") as f:
            f.write("frob\t-\t--loud\tflag\tafter\n")

        def run(text, *extra):
            with open(page, "w") as f:
                f.write(text)
            return subprocess.run([sys.executable, check, *extra, "--reading", table, page, scripts, "frob=" + program],
                                  capture_output=True, text=True, timeout=60)

        ok = PAGE.format(block=block(HELP))
        cases = {
            "the same text": (PAGE.format(block=block(HELP)), 0),
            "one line changed": (ok.replace("say so", "say it"), 1),
            "one line missing": (ok.replace("    Frobs FILE.\n", ""), 1),
            "one line added": (ok.replace("    Exit status", "    --quiet  say nothing\n    Exit status"), 1),
            "blank line missing": (ok.replace("COMMAND FILE\n\n", "COMMAND FILE\n"), 1),
            "no usage block": (ok.replace(block(HELP), "Frob."), 1),
            # A synopsis written again beside the prose is one of --help's, word for word.
            "a synopsis again": (ok.replace("Frobs files.", "Frobs files.\n\n    frob [--loud]\n        COMMAND FILE\n\nFrobs."), 0),
            "a synopsis drifted": (ok.replace("Frobs files.", "Frobs files.\n\n    frob COMMAND FILE\n\nFrobs."), 1),
            "an example": (ok.replace("Frobs files.", "Frobs files.\n\n    build/tools/frob --loud x f\n\nFrobs."), 0),
        }
        for name, (text, status) in cases.items():
            result = run(text)
            if result.returncode != status:
                failures.append(f"{name}: exit {result.returncode}, want {status}: {result.stdout.strip()}")
        result = run(ok.replace("say so", "say it").replace("    Frobs FILE.\n", ""), "--write")
        with open(page) as f:
            written = f.read()
        if written != ok:
            failures.append(f"--write gave {written!r}")
        if run(written).returncode != 0:
            failures.append("the written page does not pass")
        run(ok.replace(block(HELP) + "\n\n", ""), "--write")
        with open(page) as f:
            if run(f.read()).returncode != 0:
                failures.append("--write did not give a section without a usage block one that passes")
    for failure in failures:
        print(failure)
    print(f"{len(cases) + 3 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
