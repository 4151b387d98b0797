"""PNG and WebP fixtures for the memory checks (scripts/hostile-images.sh,
scripts/sharewell-budget.sh, scripts/glancewell-budget.py): the pictures people share most that
are no JPEG. The one place they are made.

  screenshot  a phone's screenshot, 1170 x 2532 RGB: flat bars and lines of "text" on white, a
              few tens of KB, as a screenshot compresses.
  png         a width x height photo (soft gradients with a camera's grain, 61 distinct rows cycled)
              as 8-bit RGB, at zlib's default level: about 14 MB for 4000 x 3000.
  webp        the same photo as a lossy WebP (quality 80), through libwebp (make-webp-fixtures.py).
  interlaced  the same photo as an interlaced (Adam7) PNG, whose passes a decoder gathers whole.

From a shell script:

    python3 scripts/lib/still_images.py screenshot PATH
    python3 scripts/lib/still_images.py png|webp|interlaced PATH WIDTH HEIGHT

WIDTH and HEIGHT are 1 to 16383 (what a WebP holds); PATH's folder must exist.
"""
import importlib.util
import os
import random
import struct
import sys
import zlib

import kvscript

ROWS = 61


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def _png(width, height, raw, interlace=0):
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, interlace)) +
            _chunk(b"IDAT", zlib.compress(raw, 6)) + _chunk(b"IEND", b""))


def _photo_rows(width, height):
    """The photo's distinct rows (RGB), each of gradients and grain."""
    grain = random.Random(width * 7919 + height)
    rows = []
    for r in range(ROWS):
        noise = grain.randbytes(width * 3)
        row = bytearray(width * 3)
        for x in range(width):
            row[3 * x] = 40 + x * 160 // width + (noise[3 * x] & 3)
            row[3 * x + 1] = 60 + r * 2
            row[3 * x + 2] = 90 + ((x // 9 + r) & 31)
        rows.append(bytes(row))
    return rows


def screenshot(path, width=1170, height=2532):
    white = b"\xff" * (width * 3)
    bar = b"\x1c\x1e\x21" * width
    text = bytearray(white)
    for x in range(60, width - 60):
        if (x // 14) % 5 != 4:
            text[3 * x:3 * x + 3] = b"\x30\x33\x38"
    raw = bytearray()
    for y in range(height):
        if y < 140:
            row = bar
        elif (y - 140) % 96 in range(30, 52) and y < height - 200:
            row = bytes(text)
        elif y >= height - 200:
            row = b"\xf2\xf2\xf7" * width
        else:
            row = white
        raw += b"\x00" + row
    with open(path, "wb") as out:
        out.write(_png(width, height, bytes(raw)))


def png(path, width, height):
    rows = _photo_rows(width, height)
    raw = b"".join(b"\x00" + rows[y % ROWS] for y in range(height))
    with open(path, "wb") as out:
        out.write(_png(width, height, raw))


def adam7(width, height, pixel_bytes, row):
    """The image data of a picture interlaced by Adam7, before it is compressed: each pass's rows,
    filter type 0; `row(y)` gives row y's pixels, `pixel_bytes` bytes each."""
    passes = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))
    raw = bytearray()
    n = pixel_bytes
    for x0, y0, dx, dy in passes:
        if x0 >= width:
            continue
        for y in range(y0, height, dy):
            pixels = row(y)
            raw += b"\x00" + b"".join(pixels[n * x:n * x + n] for x in range(x0, width, dx))
    return bytes(raw)


def interlaced(path, width, height):
    rows = _photo_rows(width, height)
    with open(path, "wb") as out:
        out.write(_png(width, height, adam7(width, height, 3, lambda y: rows[y % ROWS]), interlace=1))


def webp(path, width, height):
    here = os.path.dirname(os.path.abspath(__file__))
    spec = importlib.util.spec_from_file_location("webp_fixtures", os.path.join(here, "..", "make-webp-fixtures.py"))
    fixtures = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fixtures)
    rows = _photo_rows(width, height)
    rgba = [bytearray(width * 4) for _ in range(ROWS)]
    for r, row in enumerate(rows):
        rgba[r][0::4], rgba[r][1::4], rgba[r][2::4] = row[0::3], row[1::3], row[2::3]
        rgba[r][3::4] = b"\xff" * width
    data = fixtures.encode(width, height, b"".join(rgba[y % ROWS] for y in range(height)), 80)
    with open(path, "wb") as out:
        out.write(data)


def main(argv):
    if len(argv) >= 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    name = "still_images.py"
    if len(argv) == 3 and argv[1] == "screenshot":
        kvscript.check(name, kvscript.output_file, argv[2])
        screenshot(argv[2])
        return 0
    if len(argv) == 5 and argv[1] in ("png", "webp", "interlaced"):
        path = kvscript.check(name, kvscript.output_file, argv[2])
        width = kvscript.check(name, kvscript.whole(1, 16383), argv[3])
        height = kvscript.check(name, kvscript.whole(1, 16383), argv[4])
        {"png": png, "webp": webp, "interlaced": interlaced}[argv[1]](path, width, height)
        return 0
    kvscript.walked_usage_error(name, argv, ("screenshot", "png", "webp", "interlaced"),
                                "usage: screenshot PATH | png|webp|interlaced PATH WIDTH HEIGHT")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
