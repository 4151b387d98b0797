#!/usr/bin/env python3
"""usage_reading.py on a table and a program of its own: a table that differs from the parser's
reading of the program's --help by one line (changed, missing, added) or is missing fails with a
diff and is left as it was, byte for byte; only --write makes it again, after which the check
passes.

    usage_reading_check_test.py USAGE_READING_PY READER
"""
import os
import subprocess
import sys
import tempfile

HELP = """usage: frob [--loud] [--out FILE] FILE

Frobs FILE.
  --loud   say so

Exit status: 0 done, 2 usage.
"""


def main():
    if sys.argv[1:2] in (["--help"], ["-h"]):
        print(__doc__.strip())
        return 0
    if len(sys.argv) != 3:
        print("usage_reading_check_test.py: USAGE_READING_PY and READER are needed; "
              "see 'usage_reading_check_test.py --help'", file=sys.stderr)
        return 2
    check, reader = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as root:
        program = os.path.join(root, "frob.py")
        with open(program, "w") as f:
            f.write("import sys\nsys.stdout.write(%r)\n" % HELP)
        table = os.path.join(root, "usage_reading.tsv")

        def run(*extra):
            return subprocess.run([sys.executable, check, *extra, table, reader, "frob=" + program],
                                  capture_output=True, text=True, timeout=60)

        written = run("--write")
        with open(table) as f:
            ok = f.read()
        if written.returncode != 0 or "frob\t-\t--loud\tflag\tafter\n" not in ok \
                or "frob\t-\t--out\tvalue\tafter\n" not in ok:
            failures.append(f"--write gave exit {written.returncode} and {ok!r}")
        cases = {
            "the same table": (ok, 0),
            "one line changed": (ok.replace("--loud\tflag", "--loud\tvalue"), 1),
            "one line missing": (ok.replace("frob\t-\t--out\tvalue\tafter\n", ""), 1),
            "one line added": (ok + "frob\t-\t--quiet\tflag\tafter\n", 1),
        }
        for name, (text, status) in cases.items():
            with open(table, "w") as f:
                f.write(text)
            result = run()
            with open(table) as f:
                after = f.read()
            if result.returncode != status:
                failures.append(f"{name}: exit {result.returncode}, want {status}: {result.stdout.strip()}")
            if status and "update_usage_reading" not in result.stdout:
                failures.append(f"{name}: no word of how to make the table again: {result.stdout.strip()}")
            if after != text:
                failures.append(f"{name}: the check rewrote the table")
        os.remove(table)
        result = run()
        if result.returncode != 1 or os.path.exists(table):
            failures.append(f"a missing table: exit {result.returncode}, made: {os.path.exists(table)}")
        with open(table, "w") as f:
            f.write(cases["one line changed"][0])
        run("--write")
        if run().returncode != 0:
            failures.append("the table --write made again does not pass")
    for failure in failures:
        print(failure)
    print(f"{len(cases) + 3 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
