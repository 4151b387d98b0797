#!/usr/bin/env python3
"""heif-encode from the outside: a samples file of another size than the picture's is one line
that gives the file's size and the picture's need in bytes (more, fewer, of 8 and 10 bits, with
alpha, from a file and from standard input), status 1, nothing written; one of the right size is
coded (status 0, a HEIF file written).

    heif_encode_test.py HEIF_ENCODE    prints "N passed, M failed"
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, finish  # noqa: E402

ENCODER = os.path.abspath(sys.argv[1])
work = tempfile.mkdtemp(prefix="heif-encode-")
samples = os.path.join(work, "samples")
output = os.path.join(work, "out.heic")
# (given bytes, options, width, height, the line's words after the file's name, or None: coded)
CASES = [
    (24, [], 3, 2, "holds more than the 18 bytes of 3 x 2 pixels of 3 samples of a byte"),
    (19, [], 3, 2, "holds more than the 18 bytes of 3 x 2 pixels of 3 samples of a byte"),
    (12, [], 3, 2, "holds 12 bytes, not the 18 bytes of 3 x 2 pixels of 3 samples of a byte"),
    (0, [], 3, 2, "holds 0 bytes, not the 18 bytes of 3 x 2 pixels of 3 samples of a byte"),
    (40, ["--bits", "10", "--alpha"], 3, 2, "holds 40 bytes, not the 48 bytes of 3 x 2 pixels of 4 samples of 2 bytes"),
    (18, [], 3, 2, None),
    (64 * 48 * 3, [], 64, 48, None),
]
for size, options, width, height, words in CASES:
    for from_input in (False, True):
        with open(samples, "wb") as f:
            f.write(bytes(i % 251 for i in range(size)))
        if os.path.exists(output):
            os.remove(output)
        name = "-" if from_input else samples
        with open(samples, "rb") as stdin:
            run = subprocess.run([ENCODER, *options, name, str(width), str(height), output], stdin=stdin,
                                 capture_output=True, text=True, timeout=120)
        what = f"{size} bytes for {width} x {height} {' '.join(options)}{' on standard input' if from_input else ''}"
        if words is None:
            check(what, run.returncode == 0 and os.path.getsize(output) > 0 and not run.stderr,
                  f"exit {run.returncode}, {run.stderr!r}")
        else:
            expected = f"heif-encode: {name} {words}\n"
            check(what, run.returncode == 1 and run.stderr == expected and not os.path.exists(output),
                  f"exit {run.returncode}, {run.stderr!r} against {expected!r}")
finish()
