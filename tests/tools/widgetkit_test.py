"""widgetkit from the outside: HSL against colorsys, the HSL formula, distance, pixels of a PNG
written here (edge pixels outside), the opaque share, a tint, keyed archives plistlib reads, and
exit statuses."""
import colorsys
import json
import os
import plistlib
import struct
import subprocess
import sys
import tempfile
import zlib

TOOL = sys.argv[1]
failures = 0


def run(*args):
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True)


def check(ok, what):
    global failures
    if not ok:
        failures += 1
        print("FAIL:", what)


def write_png(path, width, height, pixels):
    """pixels: rows of (r, g, b, a) bytes, straight alpha (PNG's own)."""
    raw = b"".join(b"\x00" + b"".join(bytes(p) for p in row) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


# HSL agrees with colorsys on non-grey colours (hue × 360).
steps = [0.0, 0.13, 0.25, 0.5, 0.71, 0.9, 1.0]
for r in steps:
    for g in steps:
        for b in steps:
            if r == g == b:
                continue
            out = json.loads(run("hsl", r, g, b, 1).stdout)
            h, l, s = colorsys.rgb_to_hls(r, g, b)
            check(abs(out["hue"] - h * 360) < 1e-9 or abs(out["hue"] - h * 360 - 360) < 1e-9 and h == 0,
                  f"hue of {r} {g} {b}: {out['hue']} vs {h * 360}")
            check(abs(out["saturation"] - s) < 1e-9, f"saturation of {r} {g} {b}")
            check(abs(out["luminosity"] - l) < 1e-9, f"luminosity of {r} {g} {b}")
check(json.loads(run("hsl", 0, 0, 0, 0).stdout) == {"hue": 360, "saturation": 0, "luminosity": 0, "alpha": 1},
      "black")
check(json.loads(run("hsl", 1, 1, 1, 1).stdout)["hue"] == 0, "white")

# from-hsl: the formula with its 0.666.
def channel(p, q, t):
    while t < 0:
        t += 1
    while t > 1:
        t -= 1
    if 6 * t < 1:
        return p + (q - p) * 6 * t
    if 2 * t < 1:
        return q
    if 3 * t < 2:
        return p + (q - p) * (0.666 - t) * 6
    return p

for hue, s, l in [(0, 1, 0.5), (200, 0.4, 0.3), (300, 0.8, 0.7), (90, 0.5, 0.5), (17, 0, 0.4)]:
    out = json.loads(run("from-hsl", hue, s, l, 0.5).stdout)
    if s == 0:
        want = (l, l, l)
    else:
        q = l * (1 + s) if l < 0.5 else l + s - l * s
        p = 2 * l - q
        k = hue / 360
        want = (channel(p, q, k + 1 / 3), channel(p, q, k), channel(p, q, k - 1 / 3))
    got = (out["red"], out["green"], out["blue"])
    check(all(abs(a - b) < 1e-12 for a, b in zip(got, want)) and out["alpha"] == 0.5, f"from-hsl {hue} {s} {l}")

check(float(run("distance", 0, 0, 0, 1, 1, 1, 1, 1).stdout) == 100, "distance of black and white")
check(float(run("distance", 0.2, 0.3, 0.4, 1, 0.2, 0.3, 0.4, 1).stdout) == 0, "distance to itself")

with tempfile.TemporaryDirectory() as d:
    png = os.path.join(d, "p.png")
    rows = [[(255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 128)],
            [(10, 20, 30, 255), (255, 255, 255, 0), (200, 100, 50, 255)]]
    write_png(png, 3, 2, rows)
    for x, y, px in [(0, 0, (0, 0)), (1, 0, (1, 0)), (2, 1, (2, 1)), (-5, -5, (0, 0)), (50, 50, (2, 1)),
                     (2.9, 0.5, (2, 0))]:
        out = json.loads(run("pixel", png, x, y).stdout)
        r, g, b, a = rows[px[1]][px[0]]
        want = (r / 255, g / 255, b / 255, a / 255)
        if a == 0:
            want = (0, 0, 0, 0)  # premultiplied storage keeps no colour under zero alpha
        tolerance = 1 / a + 1e-9 if a else 1e-9  # premultiplied rounding
        got = (out["red"], out["green"], out["blue"], out["alpha"])
        check(all(abs(p - q) <= tolerance for p, q in zip(got, want)), f"pixel {x} {y}: {got} vs {want}")
    out = json.loads(run("pixel", png, 0.6, 0.2, "--scale", 2).stdout)
    check(out["red"] == 0 and out["green"] == 1, "--scale multiplies the point")
    check(run("opaque-percent", png, 200).stdout.strip() == "66", "opaque percent")
    check(run("opaque-percent", png, 0).stdout.strip() == "83", "opaque percent, threshold 0")

    tinted = os.path.join(d, "t.png")
    gradient = '{"colors":[[1,0,0,1],[0,0,1,1]],"locations":[0,1],"start":[0,0],"end":[1,0]}'
    result = run("tint", png, "--gradient", gradient, "-o", tinted)
    check(result.returncode == 0 and os.path.getsize(tinted) > 0, "tint writes a PNG")
    clear = json.loads(run("pixel", tinted, 1, 1).stdout)
    check(clear["alpha"] == 0, "tint keeps the transparent pixel transparent")
    left = json.loads(run("pixel", tinted, 0, 0).stdout)
    check(left["red"] > left["blue"] and left["alpha"] == 1, "tint starts red on the left")

    archive = os.path.join(d, "g.plist")
    result = run("gradient-config", gradient, "--archive", archive)
    check(result.returncode == 0 and result.stdout.startswith("<QMGradientLayerConfig: 0x"), "description")
    with open(archive, "rb") as f:
        plist = plistlib.load(f)
    root = plist["$objects"][plist["$top"]["root"].data]
    check({"gradientColors", "gradientLocations", "startPoint", "endPoint"} <= set(root), "four archive keys")

    # Exit statuses: 1 bad input, 2 usage.
    for args, status in [(("hsl", "x", 0, 0, 1), 1), (("hsl", 2, 0, 0, 1), 1), (("hsl", 0.5, 0, -0.1, 1), 1),
                         (("hsl", 1, 2), 2), (("nope",), 2), ((), 2),
                         (("pixel", os.path.join(d, "missing.png"), 0, 0), 1), (("pixel", png, "nan", 0), 1),
                         (("gradient-config", "[1]"), 1), (("gradient-config", '{"colors":[[1,0,0]]}'), 1),
                         (("tint", png, "-o", tinted), 2), (("opaque-percent", png, "1.5"), 1)]:
        got = run(*args).returncode
        check(got == status, f"{args} exits {got}, want {status}")
    check(run("--help").returncode == 0, "--help")

print(f"{0 if failures else 1} passed, {failures} failed")
sys.exit(1 if failures else 0)
