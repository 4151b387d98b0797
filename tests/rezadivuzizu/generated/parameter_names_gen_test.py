#!/usr/bin/env python3
"""The parameter-name generator: good rows give their C++ rows and the MD5 of the rows; each row
that breaks an invariant of the tables is refused with its line and reason."""

import hashlib
import os
import subprocess
import sys
import tempfile

GEN = sys.argv[1]

GOOD = [
    "a_config.flag\t0x2081000500061404\t0x6081000010060000\tsomeone",
    "a_config.count\t0x0082000500070001\t0x4082000010070000",
    "b_config.ratio\t0x0044000600000003\t0x4044000020000000",
]

# (what, rows, expected words in the message)
BAD = [
    ("duplicate name", GOOD + [GOOD[1].replace("0x0082000500070001", "0x0082000500070002")], "duplicate name"),
    ("upper-case name", ["A_config.flag\t0x0081000500000001\t0x4081000010000000"], "lower-case"),
    ("configuration alone", ["a_config\t0x0081000500000001\t0x4081000010000000"], "lower-case"),
    ("duplicate local", GOOD + ["a_config.other\t0x0082000500070001\t0x4082000010070000"], "duplicate local"),
    ("local with bit 62", ["a.b\t0x4081000500000001\t0x4081000010000000"], "bit 62"),
    ("stable without bit 62", ["a.b\t0x0081000500000001\t0x0081000010000000"], "bit 62"),
    ("stable low bits", ["a.b\t0x0081000500000001\t0x4081000010000001"], "low 16 bits"),
    ("value types differ", ["a.b\t0x0081000500000001\t0x4082000010000000"], "value type"),
    ("value type 0", ["a.b\t0x0080000500000001\t0x4080000010000000"], "value type 0"),
    ("unit type 0", ["a.b\t0x0001000500000001\t0x4001000010000000"], "unit type 0"),
    ("flag 60", ["a.b\t0x1081000500000001\t0x5081000010000000"], "flag 60"),
    ("flag 61 on int64", ["a.b\t0x2082000500000001\t0x6082000010000000"], "flag 61"),
    ("parameter indexes differ", ["a.b\t0x0081000500010001\t0x4081000010020000"], "parameter index"),
    ("configuration split", GOOD + ["a_config.late\t0x0081000900080001\t0x4081000010080000"], "configuration"),
    ("local index shared", GOOD + ["c_config.x\t0x0081000500000009\t0x4081000030000000"], "local configuration index"),
    ("not a number", ["a.b\tzz\t0x4081000010000000"], "not a number"),
    ("two columns", ["a.b\t0x0081000500000001"], "expected"),
]


def run(rows):
    with tempfile.TemporaryDirectory() as d:
        src, out = os.path.join(d, "rows.tsv"), os.path.join(d, "rows.inc")
        with open(src, "w") as f:
            f.write("# comment\n\n" + "\n".join(rows) + "\n")
        p = subprocess.run([sys.executable, GEN, "--rows", src, "--output", out], capture_output=True, text=True)
        text = open(out).read() if p.returncode == 0 else ""
        return p.returncode, p.stderr, text


failures = 0
code, err, text = run(GOOD)
canonical = "".join("{}\t0x{:016X}\t0x{:016X}\n".format(r.split("\t")[0], int(r.split("\t")[1], 16),
                                                       int(r.split("\t")[2], 16)) for r in GOOD)
if code != 0 or hashlib.md5(canonical.encode()).hexdigest() not in text or '"a_config.flag"' not in text:
    print(f"good rows: exit {code}: {err}{text}")
    failures += 1
for what, rows, words in BAD:
    code, err, _ = run(rows)
    if code != 1 or words not in err or "rows.tsv:" not in err:
        print(f"{what}: exit {code}, message {err.strip()!r} (wanted {words!r})")
        failures += 1
print(f"{len(BAD) + 1 - failures} passed, {failures} failed")
sys.exit(1 if failures else 0)
