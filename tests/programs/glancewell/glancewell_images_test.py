#!/usr/bin/env python3
"""Glancewell's webp-info and thumbnail commands end to end: WebP files written with libwebpmux,
thumbnails inside and outside the containers, the placeholders, and the exit statuses.

    glancewell_images_test.py <path of glancewell> <scripts/make-webp-fixtures.py>
"""
import atexit
import json
import os
import plistlib
import shutil
import struct
import subprocess
import sys
import tempfile

from png_reader import read_png

GLANCEWELL, MAKE_FIXTURES = sys.argv[1], sys.argv[2]
# The app group is the containing app's: "group." and the extension's identifier less its last part.
with open(os.path.join(os.path.dirname(GLANCEWELL), "Info.plist"), "rb") as f:
    GROUP = "group." + plistlib.load(f)["CFBundleIdentifier"].rsplit(".", 1)[0]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def run(*args):
    done = subprocess.run([GLANCEWELL, *args], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


tmp = tempfile.mkdtemp(prefix="glancewell-images-")
atexit.register(shutil.rmtree, tmp, ignore_errors=True)  # however the run ends
fixtures = os.path.join(tmp, "webp")
os.mkdir(fixtures)
subprocess.run([sys.executable, MAKE_FIXTURES, fixtures], check=True)

# webp-info
code, out, err = run("webp-info", os.path.join(fixtures, "animated.webp"))
check(code == 0, f"animated: {code} {err!r}")
info = json.loads(out) if code == 0 else {}
check(info == {"animated": True, "loopCount": 3, "frameDuration": 0.08, "duration": 0.3, "size": [64, 48],
               "frames": [[32, 24], [20, 20], [64, 48]]}, f"animated: {out!r}")

frames_dir = os.path.join(tmp, "frames")
os.mkdir(frames_dir)
code, out, _ = run("webp-info", os.path.join(fixtures, "animated.webp"), "--scale", "2", "--frames-dir", frames_dir)
info = json.loads(out) if code == 0 else {}
check(info.get("size") == [32, 24] and info.get("frames") == [[16, 12], [10, 10], [32, 24]], f"scale 2: {out!r}")
for n, (size, colour) in enumerate([((32, 24), (255, 0, 0)), ((20, 20), (0, 255, 0)), ((64, 48), (0, 0, 255))], 1):
    path = os.path.join(frames_dir, f"frame-{n}.png")
    if not os.path.exists(path):
        check(False, f"frame {n} not written")
        continue
    w, h, rows = read_png(path)
    check((w, h) == size and rows[h // 2][w // 2] == colour + (255,), f"frame {n}: {w}x{h} {rows[h // 2][w // 2]}")

code, out, _ = run("webp-info", os.path.join(fixtures, "still.webp"))
check(code == 0 and json.loads(out)["animated"] is False and json.loads(out)["frames"] == [[40, 30]], f"still: {out!r}")

with open(os.path.join(fixtures, "animated.webp"), "rb") as f:
    animated = f.read()
bad = {"truncated.webp": animated[:len(animated) // 2], "random.bin": os.urandom(4096), "empty.webp": b"",
       "text.webp": b"RIFF\x10\x00\x00\x00WEBPnot really"}
for name, data in bad.items():
    with open(os.path.join(tmp, name), "wb") as f:
        f.write(data)
    code, out, err = run("webp-info", os.path.join(tmp, name))
    check(code == 1 and out == "" and err == f"glancewell: {os.path.join(tmp, name)}: not a WebP image\n",
          f"{name}: {code} {err!r}")

for args, what in [([], "no file"), ([os.path.join(fixtures, "still.webp"), "--scale", "0"], "scale 0"),
                   ([os.path.join(fixtures, "still.webp"), "--scale", "nan"], "scale nan"),
                   ([os.path.join(fixtures, "still.webp"), "--bogus"], "unknown option")]:
    code, _, err = run("webp-info", *args)
    check(code == 2 and err.startswith("glancewell: "), f"{what}: {code} {err!r}")
with open(os.path.join(tmp, "huge.webp"), "wb") as f:
    f.write(animated)
    f.truncate(32 * 1024 * 1024 + 1)
code, out, err = run("webp-info", os.path.join(tmp, "huge.webp"))
check(code == 1 and out == "" and "larger than the 32 MB" in err, f"huge file: {code} {err!r}")
code, _, err = run("webp-info", os.path.join(tmp, "missing.webp"))
missing = os.path.join(tmp, "missing.webp")
check(code == 1 and err == f"glancewell: cannot open {missing}: No such file or directory\n", f"missing file: {code} {err!r}")

# thumbnail
root = os.path.join(tmp, "root")
group = os.path.join(root, "Shared", "AppGroup", GROUP)
os.makedirs(group)
outside = os.path.join(tmp, "outside")
os.makedirs(outside)
colour_png = os.path.join(frames_dir, "frame-3.png")  # 64 x 48, all blue
for directory in (group, outside):
    with open(colour_png, "rb") as src, open(os.path.join(directory, "t.png"), "wb") as dst:
        dst.write(src.read())
with open(os.path.join(group, "t.txt"), "w") as f:
    f.write("hello\n")
os.symlink(os.path.join(outside, "t.png"), os.path.join(group, "link.png"))


def activity(url, post_type=0):
    path = os.path.join(tmp, "activity.json")
    state = {"status": {"completed": {}}}
    if url is not None:
        state["thumbnailURL"] = url
    with open(path, "w") as f:
        json.dump({"attributes": {"postType": post_type, "postId": "p", "creationDate": 1,
                                  "gradientStyle": {"corvane": {}}, "backgroundStyle": 0, "backgroundOpacity": 1},
                   "contentState": state}, f)
    return path


def thumbnail(url, post_type=0, style="expanded", *extra):
    out = os.path.join(tmp, "thumb.png")
    if os.path.exists(out):
        os.remove(out)
    code, _, err = run("thumbnail", activity(url, post_type), "--style", style, "--container-root", root,
                       "-o", out, *extra)
    return (code, err, read_png(out)) if code == 0 else (code, err, None)


def opaque_box(rows):
    """(left, top, right, bottom) of the pixels with alpha, in pixels; None when all are clear."""
    xs = [x for row in rows for x, p in enumerate(row) if p[3] > 0]
    ys = [y for y, row in enumerate(rows) if any(p[3] > 0 for p in row)]
    return (min(xs), min(ys), max(xs) + 1, max(ys) + 1) if xs else None


code, err, png = thumbnail("file://" + os.path.join(group, "t.png"))
check(code == 0, f"thumbnail in the group: {code} {err!r}")
if png:
    w, h, rows = png
    check((w, h) == (120, 120), f"thumbnail size {w}x{h}")
    check(all(p == (0, 0, 255, 255) for row in rows for p in row), "the PNG's blue fills the square")



def write_png(path, width, height, rgb, interlaced=False):
    """An 8-bit RGB PNG of one colour (interlaced: Adam7, its seven passes)."""
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    if interlaced:
        passes = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))
        raw = b"".join((b"\0" + bytes(rgb) * len(range(x0, width, dx))) * len(range(y0, height, dy))
                       for x0, y0, dx, dy in passes if x0 < width)
    else:
        raw = (b"\0" + bytes(rgb) * width) * height
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 1 if interlaced else 0)) +
                chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


# A PNG is scaled as its rows are decoded, whatever its pixels; an interlaced one is gathered whole,
# so it may have at most 1,310,720 pixels (what the widget's memory can spare for its bitmap): one
# pixel row more shows the placeholder, told on one line.
for height, interlaced, shown in [(1024, False, True), (1025, False, True), (1024, True, True), (1025, True, False)]:
    name = os.path.join(group, f"bound-{height}{'-interlaced' if interlaced else ''}.png")
    write_png(name, 1280, height, (0, 0, 255), interlaced)
    code, err, png = thumbnail("file://" + name)
    check(code == 0 and png is not None, f"1280 x {height}: {code} {err!r}")
    if not png:
        continue
    blue = all(p == (0, 0, 255, 255) for row in png[2] for p in row)
    check(blue == shown, f"1280 x {height} PNG {'shown' if shown else 'left out'}")
    told = (f"glancewell: thumbnail {name} left out: an interlaced PNG of 1,280 x {height:,} pixels, "
            "over the bound of 1,310,720 pixels\n")
    check(err == ("" if shown else told), f"1280 x {height}: {err!r}")

# A scanner's TIFF of 25 MB whose directory lies at its end: drawn, its rows read from the file as
# they decode (its bytes are not the decode's to hold). (Written here, removed once used.)
scan = os.path.join(group, "scan.tif")
side = 2960
entries = [(256, 3, side), (257, 3, side), (258, 3, 8), (259, 3, 1), (262, 3, 2), (273, 4, 8), (277, 3, 3),
           (278, 3, side), (279, 4, side * side * 3)]
with open(scan, "wb") as f:
    f.write(b"II*\0" + struct.pack("<I", 8 + side * side * 3))
    row = bytes(range(256)) * (side * 3 // 256) + bytes(side * 3 % 256)
    for _ in range(side):
        f.write(row)
    f.write(struct.pack("<H", len(entries)) + b"".join(
        struct.pack("<HHIHH", tag, kind, 1, value, 0) if kind == 3 else struct.pack("<HHII", tag, kind, 1, value)
        for tag, kind, value in entries) + struct.pack("<I", 0))
code, err, png = thumbnail("file://" + scan)
os.remove(scan)
check(code == 0 and png is not None and err == "", f"a 25 MB TIFF, its directory at its end: {code} {err!r}")

placeholder_cases = [
    ("file://" + os.path.join(outside, "t.png"), "outside the container"),
    ("file://" + os.path.join(group, "link.png"), "a link out of the container"),
    ("file://" + os.path.join(group, "missing.png"), "a missing file"),
    ("file://" + os.path.join(group, "t.txt"), "a text file"),
    ("http://127.0.0.1/t.png", "an http URL"),
    (None, "no thumbnail URL"),
]
for url, what in placeholder_cases:
    for post_type, side, grey in [(0, 24, True), (3, 40, False)]:
        code, err, png = thumbnail(url, post_type)
        check(code == 0, f"{what}: {code} {err!r}")
        if not png:
            continue
        w, h, rows = png
        box = opaque_box(rows)
        inset = (120 - side * 3) // 2
        check(box is not None and box[0] >= inset and box[1] >= inset and box[2] <= 120 - inset and
              box[3] <= 120 - inset and box[2] - box[0] > side * 3 * 0.7,
              f"{what}, post type {post_type}: drawn within the centred {side}-point square: {box}")
        strong = [p for row in rows for p in row if p[3] == 255]
        want = (115, 115, 115) if grey else (0, 0, 0)
        check(strong and all(p[:3] == want for p in strong), f"{what}, post type {post_type}: colour {set(strong)}")

code, err, png = thumbnail("file://" + os.path.join(group, "missing.png"), 0, "compact", "--scale", "1")
check(code == 0 and png and png[0] == 24 and opaque_box(png[2]) is not None and
      opaque_box(png[2])[2] - opaque_box(png[2])[0] <= 14, f"compact placeholder: {code} {err!r}")

for extra, what in [(["--style", "wide"], "bad style"), (["--scale", "4"], "bad scale")]:
    code, _, err = run("thumbnail", activity(None), "-o", os.path.join(tmp, "x.png"), "--style", "compact", *extra)
    check(code == 2, f"{what}: {code} {err!r}")
code, _, err = run("thumbnail", activity(None), "-o", os.path.join(tmp, "x.png"))
check(code == 2 and "--style" in err, f"no style: {code} {err!r}")
code, _, err = run("thumbnail", activity(None), "--style", "compact")
check(code == 2 and "-o" in err, f"no output: {code} {err!r}")
with open(os.path.join(tmp, "rejected.json"), "w") as f:
    json.dump({"attributes": {}, "contentState": {}}, f)
code, _, err = run("thumbnail", os.path.join(tmp, "rejected.json"), "--style", "compact", "-o", os.path.join(tmp, "x.png"))
check(code == 1 and err.startswith("glancewell: keyNotFound"), f"rejected payload: {code} {err!r}")

if failures:
    print(f"glancewell images: {len(failures)} failure(s)")
    sys.exit(1)
print("glancewell images: all checks passed")
