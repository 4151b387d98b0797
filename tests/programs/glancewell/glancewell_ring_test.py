#!/usr/bin/env python3
"""Glancewell's ring command end to end: the PNG's size at each style and scale, what the ring
shows at a few progress values and gradients, and the exit statuses. The PNGs are read with zlib
and struct only.

    glancewell_ring_test.py <path of glancewell>
"""
import json
import os
import subprocess
import sys
import tempfile

from png_reader import read_png

GLANCEWELL = sys.argv[1]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def ring(out, *args):
    done = subprocess.run([GLANCEWELL, "ring", *args, "-o", out], capture_output=True, text=True, timeout=30)
    return done.returncode, done.stderr


def pixels(rows):
    return [p for row in rows for p in row]


def coloured(p):
    return p[3] > 128 and max(p[:3]) - min(p[:3]) > 80


def dark(p):
    return p[3] > 128 and max(p[:3]) < 60


RED = {"components": {"red": 1, "green": 0, "blue": 0, "alpha": 1,
                      "darkRed": 1, "darkGreen": 0, "darkBlue": 0, "darkAlpha": 1},
       "colorSpaceString": "kCGColorSpaceSRGB"}

with tempfile.TemporaryDirectory() as tmp:
    png = os.path.join(tmp, "ring.png")

    # Sizes: 40 points expanded and 24 compact, at scale 3 unless told otherwise; a transparent canvas.
    for style, scale, side in [(None, None, 120), ("compact", None, 72), ("expanded", "1", 40), ("compact", "2", 48)]:
        args = ["--gradient", "corvane", "--progress", "0.5"]
        args += ["--style", style] if style else []
        args += ["--scale", scale] if scale else []
        code, err = ring(png, *args)
        check(code == 0 and err == "", f"{args}: {code} {err!r}")
        w, h, rows = read_png(png)
        check((w, h) == (side, side), f"{args}: {w}x{h}, expected {side}")
        check(rows[0][0][3] == 0, f"{args}: the corner is not transparent")

    counts = {}
    for progress in ("0", "0.25", "0.75", "0.999", "1.0"):
        code, err = ring(png, "--gradient", "corvane", "--progress", progress)
        check(code == 0, f"progress {progress}: {code} {err!r}")
        counts[progress] = [sum(1 for p in pixels(read_png(png)[2]) if f(p)) for f in (coloured, dark)]
    check(counts["0"][0] == 0 and counts["0"][1] > 0, f"progress 0 draws a ring or no number: {counts['0']}")
    ratio = counts["0.75"][0] / max(1, counts["0.25"][0])
    check(2.6 <= ratio <= 3.4, f"0.75 against 0.25 coloured pixels: {ratio:.2f}")
    check(counts["0.999"][1] > 0 and counts["1.0"][1] == 0, f"the number at 0.999 and 1.0: {counts}")

    # mainColor pure red: every coloured pixel is red.
    code, err = ring(png, "--gradient", json.dumps(RED), "--progress", "1")
    check(code == 0, f"red: {code} {err!r}")
    ring_pixels = [p for p in pixels(read_png(png)[2]) if p[3] == 255]
    check(ring_pixels and all(p[:3] == (255, 0, 0) for p in ring_pixels), "mainColor red is not a red ring")

    # corvane's P3 colours, converted to sRGB: yellow (255, 212, 0) at its start, purple (231, 0, 203)
    # at its end (the gradient runs across the square, so the closed ring shows both).
    code, err = ring(png, "--gradient", "corvane", "--progress", "1")
    opaque = [p for p in pixels(read_png(png)[2]) if p[3] == 255]

    def near(target, tolerance=3):
        return any(all(abs(p[i] - target[i]) <= tolerance for i in range(3)) for p in opaque)
    check(near((255, 212, 0)), "no corvane yellow converted from Display P3")
    check(near((231, 0, 203)), "no corvane purple converted from Display P3")
    check(not near((211, 0, 197)), "corvane purple drawn with its P3 numbers as sRGB")

    # In dark appearance the number is drawn in white.
    code, _ = ring(png, "--gradient", "tamsin", "--progress", "0.5", "--appearance", "dark")
    check(code == 0 and any(p == (255, 255, 255, 255) for p in pixels(read_png(png)[2])), "dark: no white number")

    # Usage errors and bad colours: status 2 and a message naming the problem; nothing written.
    bad = os.path.join(tmp, "bad.png")
    for args, words in [
        (["--gradient", "purple", "--progress", "0.5"], "--gradient"),
        (["--gradient", json.dumps({"components": {"red": 1}, "colorSpaceString": "x"}), "--progress", "0.5"], "green"),
        (["--gradient", "corvane", "--progress", "1.5"], "--progress"),
        (["--gradient", "corvane", "--progress", "nan"], "--progress"),
        (["--gradient", "corvane", "--progress", "0.5", "--scale", "4"], "--scale"),
        (["--gradient", "corvane", "--progress", "0.5", "--style", "huge"], "--style"),
        (["--gradient", "corvane", "--progress", "0.5", "--appearance", "dim"], "--appearance"),
        (["--gradient", "corvane"], "--progress"),
        (["--progress", "0.5"], "--gradient"),
    ]:
        code, err = ring(bad, *args)
        check(code == 2 and words in err and not os.path.exists(bad), f"{args}: {code} {err!r}")
    done = subprocess.run([GLANCEWELL, "ring", "--gradient", "corvane", "--progress", "0.5"], capture_output=True,
                          text=True, timeout=30)
    check(done.returncode == 2 and "-o" in done.stderr, f"no output file: {done.returncode}")
    code, err = ring(os.path.join(tmp, "no", "such", "dir.png"), "--gradient", "corvane", "--progress", "0.5")
    # One line naming the target (not a temporary) and the system's reason.
    check(code == 1 and len(err.splitlines()) == 1 and "such/dir.png: No such file or directory" in err,
          f"unwritable output: {code} {err!r}")
    done = subprocess.run([GLANCEWELL, "ring", "--help"], capture_output=True, text=True, timeout=30)
    check(done.returncode == 0 and "--gradient" in done.stdout, "ring --help")

if failures:
    print(f"{len(failures)} failure(s)")
    sys.exit(1)
print("glancewell ring: all checks passed")
