#!/usr/bin/env python3
"""Draws Glancewell's asset catalogue: seven template icons (alpha masks, black with coverage as
alpha) at 1x, 2x and 3x, written as "<name>.png", "<name>@2x.png" and "<name>@3x.png".

    make-widget-assets.py OUTPUT_DIR

Each icon is a 24-point square of simple shapes, anti-aliased by 4 x 4 supersampling. Only the
Python standard library is used (zlib for the PNG data).
"""
import math
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import kvscript  # noqa: E402

POINTS = 24
SUPERSAMPLE = 4


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def in_polygon(px, py, pts):
    inside = False
    j = len(pts) - 1
    for i in range(len(pts)):
        xi, yi = pts[i]
        xj, yj = pts[j]
        if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def polyline(px, py, pts, width, closed=False):
    n = len(pts) if closed else len(pts) - 1
    return any(seg_dist(px, py, *pts[i], *pts[(i + 1) % len(pts)]) <= width / 2 for i in range(n))


def rounded_rect(px, py, x0, y0, x1, y1, r):
    cx = min(max(px, x0 + r), x1 - r)
    cy = min(max(py, y0 + r), y1 - r)
    return math.hypot(px - cx, py - cy) <= r


def disc(px, py, cx, cy, r):
    return math.hypot(px - cx, py - cy) <= r


def ring(px, py, cx, cy, r, w):
    return abs(math.hypot(px - cx, py - cy) - r) <= w / 2


# Each shape takes a point in points (0..24, y down) and tells whether it is covered.
CHECK = [(7, 12.5), (10.5, 16), (17, 8.5)]
EXCLAMATION_BAR = [(12, 6.5), (12, 13.5)]


def circle_check_filled(x, y):
    return disc(x, y, 12, 12, 10) and not polyline(x, y, CHECK, 2.2)


def circle_x_outline(x, y):
    return ring(x, y, 12, 12, 9.5, 1.8) or polyline(x, y, [(8.5, 8.5), (15.5, 15.5)], 1.8) or \
        polyline(x, y, [(15.5, 8.5), (8.5, 15.5)], 1.8)


def error_outline(x, y):  # a warning triangle with an exclamation mark
    triangle = [(12, 3), (22, 20.5), (2, 20.5)]
    return polyline(x, y, triangle, 1.8, closed=True) or polyline(x, y, [(12, 9), (12, 14.5)], 1.8) or \
        disc(x, y, 12, 17.3, 1.1)


def direct_outline(x, y):  # a paper plane
    plane = [(2.5, 10.5), (21.5, 3), (14, 21.5), (11, 13.5)]
    return polyline(x, y, plane, 1.8, closed=True) or polyline(x, y, [(11, 13.5), (21.5, 3)], 1.6)


def media_outline(x, y):  # a picture frame with a hill and a sun
    frame = rounded_rect(x, y, 2.5, 4, 21.5, 20, 3) and not rounded_rect(x, y, 4.3, 5.8, 19.7, 18.2, 1.5)
    hill = in_polygon(x, y, [(5, 18), (10, 11.5), (14, 16), (16, 14), (19.5, 18)])
    return frame or hill or disc(x, y, 15.5, 9, 1.8)


def product_logo(x, y):  # a rounded square with an arch cut out
    square = rounded_rect(x, y, 1, 1, 23, 23, 6)
    arch = (y <= 12 and ring(x, y, 12, 12, 5, 2.4)) or polyline(x, y, [(7, 12), (7, 18)], 2.4) or \
        polyline(x, y, [(17, 12), (17, 18)], 2.4)
    return square and not arch


def error_badge(x, y):  # a filled disc with an exclamation mark cut out
    return disc(x, y, 12, 12, 11) and not (polyline(x, y, EXCLAMATION_BAR, 2.4) or disc(x, y, 12, 17, 1.4))


ICONS = {
    "qm_icon_circle_check_pano_filled_24": circle_check_filled,
    "nolvo_logo": product_logo,
    "qm_icon_circle_x_pano_outline_24": circle_x_outline,
    "qm_icon_direct_outline_24": direct_outline,
    "qm_icon_media_pano_outline_24": media_outline,
    "qm_icon_error_pano_filled": error_badge,
    "error_pano_outline_24": error_outline,
}


def rasterise(shape, scale):
    side = POINTS * scale
    rows = []
    step = 1.0 / (scale * SUPERSAMPLE)
    for py in range(side):
        row = bytearray()
        for px in range(side):
            hits = 0
            for sy in range(SUPERSAMPLE):
                y = (py * SUPERSAMPLE + sy + 0.5) * step
                for sx in range(SUPERSAMPLE):
                    if shape((px * SUPERSAMPLE + sx + 0.5) * step, y):
                        hits += 1
            row += bytes((0, 0, 0, round(255 * hits / (SUPERSAMPLE * SUPERSAMPLE))))
        rows.append(bytes(row))
    return side, rows


def png(side, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    parser = kvscript.parser(__doc__)
    parser.add_argument("out", metavar="OUTPUT_DIR", type=kvscript.output_folder,
                        help="the folder to write into (one that exists)")
    out = parser.parse_args().out
    for name, shape in ICONS.items():
        for scale in (1, 2, 3):
            side, rows = rasterise(shape, scale)
            suffix = "" if scale == 1 else "@%dx" % scale
            path = os.path.join(out, name + suffix + ".png")
            with open(path + ".tmp", "wb") as f:
                f.write(png(side, rows))
            os.replace(path + ".tmp", path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
