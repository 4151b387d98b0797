#!/usr/bin/env python3
"""The table generator from the outside: the real table passes, and broken tables are refused with
"<file>:<line>: <reason>" and exit status 1.

Usage: api_types_gen_test.py <api_types_gen.py> <api_types.table>
"""
import os
import subprocess
import sys
import tempfile

GEN, TABLE = sys.argv[1], sys.argv[2]

GOOD = """expect classes 2
expect fields 3
expect nonnull 1
expect kind ValueObject 1
class QMAPIAlpha XDTAlpha strong_id=id storable
  name String required
  beta ValueObject QMAPIBeta
class QMAPIBeta XDTBeta
  id ID
"""

# The same table with a user accessor list over QMAPIAlpha: "id" in place of "strong_id__".
USER = GOOD.replace("expect classes 2", "expect classes 2\nexpect user accessors 3\nexpect user private 1\n"
                    "expect user type value 1").replace(
    "  name String required\n", "  name String required\n  strong_id__ ID\n").replace(
    "expect fields 3", "expect fields 4") + """user QMBaseAlpha QMAPIAlpha
  beta value QMAPIBeta
  id string private
  name string
"""
# (table, line, reason fragment), the lines counted in USER.
USER_BROKEN = [
    (USER.replace("  id string private\n", ""), 14, "no accessor for the identity field id"),
    (USER.replace("  id string private\n", "  id string private\n  strong_id__ string\n"), 17,
     "strong_id__ has no accessor"),
    (USER.replace("  name string\n", "  name string\n  other bool\n"), 18, "other is no field of QMAPIAlpha"),
    (USER.replace("  name string\n", ""), 9, "field name of QMAPIAlpha has no accessor"),
    (USER.replace("  name string\n", "  name int\n"), 17, "name is int, the schema's kind String reads as string"),
    (USER.replace("  beta value QMAPIBeta", "  beta value QMAPIAlpha"), 15, "names QMAPIAlpha, the schema QMAPIBeta"),
    (USER.replace("  beta value QMAPIBeta", "  beta value"), 15, "needs a class"),
    (USER.replace("  name string\n", "  name text\n"), 17, "unknown accessor type 'text'"),
    (USER.replace("expect user private 1", "expect user private 2"), 3, "expected 2 user private accessors"),
    (USER.replace("expect user type value 1", "expect user type bool 1"), 4,
     "expected 1 user accessors of type bool, the table has 0"),
    (USER + "user QMBaseAlpha QMAPIAlpha\n", 18, "a second user accessor list"),
    (USER.replace("  name string\n", "  name string\n  pk string\n").replace("  name String required\n",
     "  name String required\n  pk String\n").replace("expect fields 4", "expect fields 5").replace(
     "expect user accessors 3", "expect user accessors 4"), 19, "accessor pk would hide a method"),
]

BROKEN = [
    # (table, line, reason fragment)
    (GOOD.replace("class QMAPIAlpha XDTAlpha strong_id=id storable\n  name String required\n  beta ValueObject QMAPIBeta\n", "")
     + "class QMAPIAlpha XDTAlpha\n  name String required\n  beta ValueObject QMAPIBeta\n", 7, "out of order"),
    (GOOD + "class QMAPIBeta XDTBeta\n  x Int\n", 10, "doubled"),
    (GOOD.replace("  id ID\n", "  id ID\n  id String\n"), 10, "field id is doubled"),
    (GOOD.replace("  id ID\n", "  id Identifier\n"), 9, "unknown kind 'Identifier'"),
    (GOOD.replace("storable", "cached"), 5, "unknown class flag 'cached'"),
    (GOOD.replace("expect classes 2", "expect classes 3"), 1, "expected 3 classes, the table has 2"),
    (GOOD.replace("expect nonnull 1", "expect nonnull 0"), 3, "expected 0 nonnull"),
    (GOOD.replace("  beta ValueObject QMAPIBeta", "  beta ValueObject"), 7, "needs a nested class"),
    (GOOD.replace("  name String required", "  name String QMAPIBeta"), 6, "takes no nested class"),
    (GOOD + "field x Int\n", 10, "unknown statement 'field'"),
    (GOOD.replace("  id ID\n", "  id ID\n  strong_id__ ID\n"), 10, "getter graphQLID is doubled"),
]


def run(table_text, *extra):
    with tempfile.TemporaryDirectory() as d:
        table = os.path.join(d, "t.table")
        with open(table, "w") as f:
            f.write(table_text)
        args = [sys.executable, GEN, "--table", table, *[a.replace("@", d) for a in extra]]
        r = subprocess.run(args, capture_output=True, text=True)
        header = os.path.join(d, "h.h")
        return r, table, (open(header).read() if os.path.exists(header) else "")


def main():
    failures = []
    r = subprocess.run([sys.executable, GEN, "--table", TABLE, "--manifest-lines", "49"], capture_output=True, text=True)
    if r.returncode != 0 or r.stdout.count("record ") != 74:
        failures.append(f"the real table: {r.returncode} {r.stderr}")

    r, _, header = run(GOOD, "--header", "@/h.h", "--source", "@/s.cpp")
    if r.returncode != 0:
        failures.append(f"good table refused: {r.stderr}")
    # Fields sorted by byte order; getter names by the rule.
    if header.find("platform::Id beta;") > header.find("platform::Id name;") or "graphQLID() const" not in header:
        failures.append("good table: fields not in byte order or id not renamed")

    r, _, header = run(USER, "--header", "@/h.h")
    if r.returncode != 0:
        failures.append(f"good user table refused: {r.stderr}")
    for text, line, reason in BROKEN + USER_BROKEN:
        r, table, _ = run(text, "--header", "@/h.h")
        want = f"{table}:{line}: "
        if r.returncode != 1 or not r.stderr.startswith(want) or reason not in r.stderr:
            failures.append(f"expected '{want}...{reason}', got {r.returncode} '{r.stderr.strip()}'")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
