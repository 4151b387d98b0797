"""ICC colour profiles written byte by byte, for the photos scripts/hostile-images.sh serves
(embedded with `cjpeg -icc`). All but display and press are version 4.3 display profiles of RGB
data to XYZ.

  p3        Display P3 as a phone's camera embeds it: the P3 primaries (adapted to D50), the sRGB
            tone curve, D65 white: a profile every image road keeps and converts with.
  srgb      sRGB (its primaries adapted to D50, its tone curve) with a private tag ('zpad') of
            BYTES (default 0: none) of pseudo-random bytes that no conversion reads and no deflating
            shrinks: a profile of any size whose conversion reads a few hundred bytes.
  matrices  a D2B0 float pipeline ('mpet') of COUNT (default 32,000) element entries that all point
            at one 3x3 identity matrix ('matf'): about 256 KB that a reader walking the elements
            turns into COUNT stages, each evaluated at every point a transform samples.
  hidden    a D2B0 float pipeline of a curve set of three curves of SEGMENTS (default 10,000)
            segments each, then the sRGB primaries' matrix; a 4-byte private tag ('zzzz') is listed
            first in the tag table at D2B0's offset, so a count that takes a tag's bytes by their
            offset alone, or passes over tags too small to hold a table, never reaches D2B0.
  relative  matrices' pipeline of COUNT (default 32,000) elements as D2B1, the header naming the
            relative colorimetric intent, with a light D2B0 of one matrix.
  display   a version 2 display profile of RGB data to Lab as calibration software writes it: A2B0
            and B2A0 of SIDE^3 (default 45, at most 65) points, 16-bit: 1.1 MB (3.3 MB of 65).
  press     a version 2 press profile of CMYK data to Lab of the common prepress shape: A2B0, A2B1,
            A2B2 of SIDE^4 (default 17) points, B2A0, B2A1, B2A2 of 33^3 and a gamut tag: 2.4 MB;
            of a SIDE over 17 (at most 33), A2B0 and B2A0 only (7.4 MB of 33).

    python3 scripts/lib/icc_profiles.py p3 PATH
    python3 scripts/lib/icc_profiles.py srgb PATH [BYTES]
    python3 scripts/lib/icc_profiles.py matrices PATH [COUNT]
    python3 scripts/lib/icc_profiles.py hidden PATH [SEGMENTS]
    python3 scripts/lib/icc_profiles.py relative|display|press PATH [NUMBER]

COUNT is 1 to 100,000, SEGMENTS 1 to 10,900, SIDE 2 to its most, BYTES 0 to 16,707,345 (the most a
JPEG's 255 markers hold); PATH's folder must exist.
"""
import random
import struct
import sys

import kvscript

D50 = (0.9642, 1.0, 0.8249)
# The sRGB primaries' matrix to XYZ (D50), rows X, Y, Z.
SRGB_TO_XYZ = (0.4360747, 0.3850649, 0.1430804, 0.2225045, 0.7168786, 0.0606169, 0.0139322, 0.0971045, 0.7141733)


def s15(value):
    """An s15Fixed16Number."""
    return struct.pack(">i", round(value * 65536))


def xyz_type(x, y, z):
    return b"XYZ \0\0\0\0" + s15(x) + s15(y) + s15(z)


def padded(data):
    return data + b"\0" * (-len(data) % 4)


def profile(entries):
    """A profile of `entries`: (signature, bytes) in tag-table order, or (signature, (index, size)):
    an entry at the offset of entry `index` with `size` bytes. The header: display class, RGB data,
    XYZ connection space, perceptual intent, D50 illuminant."""
    table_end = 132 + 12 * len(entries)
    places, body = [], b""
    for signature, data in entries:
        if isinstance(data, bytes):
            places.append((table_end + len(body), len(data)))
            body += padded(data)
        else:
            places.append(None)
    for i, (signature, data) in enumerate(entries):
        if places[i] is None:
            places[i] = (places[data[0]][0], data[1])
    size = table_end + len(body)
    header = struct.pack(">I4sI4s4s4s12s4s", size, b"\0" * 4, 0x04300000, b"mntr", b"RGB ", b"XYZ ", b"\0" * 12, b"acsp")
    header += b"\0" * (64 - len(header)) + struct.pack(">I", 0) + s15(D50[0]) + s15(D50[1]) + s15(D50[2])
    header += b"\0" * (128 - len(header))
    table = struct.pack(">I", len(entries))
    for (signature, _), (offset, length) in zip(entries, places):
        table += signature + struct.pack(">II", offset, length)
    return header + table + body


def multiply(a, b):
    return tuple(sum(a[3 * r + k] * b[3 * k + c] for k in range(3)) for r in range(3) for c in range(3))


def inverse(m):
    a, b, c, d, e, f, g, h, i = m
    det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
    return tuple(v / det for v in (e * i - f * h, c * h - b * i, b * f - c * e, f * g - d * i, a * i - c * g,
                                   c * d - a * f, d * h - e * g, b * g - a * h, a * e - b * d))


def p3():
    """Display P3: its primaries' matrix to XYZ under D65, adapted to D50 by Bradford."""
    white_xy = (0.3127, 0.3290)
    primaries = ((0.680, 0.320), (0.265, 0.690), (0.150, 0.060))
    white = (white_xy[0] / white_xy[1], 1.0, (1 - white_xy[0] - white_xy[1]) / white_xy[1])
    columns = tuple((x / y, 1.0, (1 - x - y) / y) for x, y in primaries)
    unscaled = tuple(columns[c][r] for r in range(3) for c in range(3))
    scale = [sum(inverse(unscaled)[3 * r + k] * white[k] for k in range(3)) for r in range(3)]
    to_xyz = tuple(unscaled[3 * r + c] * scale[c] for r in range(3) for c in range(3))
    bradford = (0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296)

    def cone(xyz):
        return [sum(bradford[3 * r + k] * xyz[k] for k in range(3)) for r in range(3)]

    gain = [d / s for d, s in zip(cone(D50), cone(white))]
    adapt = multiply(inverse(bradford), multiply((gain[0], 0, 0, 0, gain[1], 0, 0, 0, gain[2]), bradford))
    colorants = multiply(adapt, to_xyz)
    text = "Display P3".encode("utf-16-be")
    description = b"mluc\0\0\0\0" + struct.pack(">II2s2sII", 1, 12, b"en", b"US", len(text), 28) + text
    curve = b"para\0\0\0\0" + struct.pack(">HH", 3, 0) + b"".join(
        s15(v) for v in (2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045))
    chad = b"sf32\0\0\0\0" + b"".join(s15(v) for v in adapt)
    entries = [(b"desc", description), (b"wtpt", xyz_type(*D50)), (b"chad", chad)]
    entries += [(name, xyz_type(*colorants[c::3])) for c, name in enumerate((b"rXYZ", b"gXYZ", b"bXYZ"))]
    entries += [(b"rTRC", curve), (b"gTRC", (len(entries), len(curve))), (b"bTRC", (len(entries), len(curve)))]
    return profile(entries)


def srgb(padding=0):
    """sRGB's matrix and tone curve, and a private tag of `padding` pseudo-random bytes."""
    curve = b"para\0\0\0\0" + struct.pack(">HH", 3, 0) + b"".join(
        s15(v) for v in (2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045))
    entries = [(b"wtpt", xyz_type(*D50))]
    entries += [(name, xyz_type(*SRGB_TO_XYZ[c::3])) for c, name in enumerate((b"rXYZ", b"gXYZ", b"bXYZ"))]
    entries += [(b"rTRC", curve), (b"gTRC", (len(entries), len(curve))), (b"bTRC", (len(entries), len(curve)))]
    if padding > 0:
        entries.append((b"zpad", b""))
        size = len(profile(entries))
        entries[-1] = (b"zpad", b"zpad\0\0\0\0" + random.Random(padding).randbytes(max(0, padding - size - 8)))
    return profile(entries)


def matf(matrix):
    return b"matf\0\0\0\0" + struct.pack(">HH9f3f", 3, 3, *matrix, 0, 0, 0)


def mpet(elements):
    """A float pipeline of 3 channels in and out; `elements`: (offset, bytes) in order, each offset
    from the tag's start (None: after the elements before), so entries may share one element."""
    head = 16 + 8 * len(elements)
    positions, body = b"", b""
    for offset, data in elements:
        if offset is None:
            offset = head + len(body)
            body += padded(data)
        positions += struct.pack(">II", offset, len(data))
    return b"mpet\0\0\0\0" + struct.pack(">HHI", 3, 3, len(elements)) + positions + body


def matrices(count):
    identity = (1, 0, 0, 0, 1, 0, 0, 0, 1)
    element = matf(identity)
    head = 16 + 8 * count
    tag = mpet([(head, element)] * count) + padded(element)
    return profile([(b"D2B0", tag), (b"wtpt", xyz_type(*D50))])


def segmented_curve(segments):
    """y = x^2.2 in `segments` formula segments ('parf' of type 0: (a x + b)^g + c), 0 to 1 cut evenly."""
    breaks = b"".join(struct.pack(">f", i / segments) for i in range(1, segments))
    piece = b"parf\0\0\0\0" + struct.pack(">HH4f", 0, 0, 2.2, 1, 0, 0)
    return b"curf\0\0\0\0" + struct.pack(">HH", segments, 0) + breaks + piece * segments


def hidden(segments):
    curve = padded(segmented_curve(segments))
    head = 12 + 8 * 3
    curve_set = b"cvst\0\0\0\0" + struct.pack(">HH", 3, 3)
    curve_set += b"".join(struct.pack(">II", head + i * len(curve), len(curve)) for i in range(3)) + curve * 3
    tag = mpet([(None, curve_set), (None, matf(SRGB_TO_XYZ))])
    return profile([(b"zzzz", (1, 4)), (b"D2B0", tag), (b"wtpt", xyz_type(*D50))])


def relative(count):
    """`matrices`'s pipeline as D2B1, the relative colorimetric table, a header naming that intent,
    and a light D2B0 (one matrix) that a count following the perceptual intent would read instead."""
    identity = (1, 0, 0, 0, 1, 0, 0, 0, 1)
    element = matf(identity)
    head = 16 + 8 * count
    tag = mpet([(head, element)] * count) + padded(element)
    data = bytearray(profile([(b"D2B0", mpet([(None, element)])), (b"D2B1", tag), (b"wtpt", xyz_type(*D50))]))
    data[64:68] = struct.pack(">I", 1)
    return bytes(data)


def srgb_to_lab(r, g, b):
    """Encoded sRGB values (0 to 1) in CIE Lab (D50), as 16-bit ICC version 2 Lab encodes them."""
    def linear(v):
        return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4
    lr, lg, lb = linear(r), linear(g), linear(b)
    m = SRGB_TO_XYZ
    xyz = (m[0] * lr + m[1] * lg + m[2] * lb, m[3] * lr + m[4] * lg + m[5] * lb, m[6] * lr + m[7] * lg + m[8] * lb)
    f = [t ** (1 / 3) if t > 216 / 24389 else (24389 / 27 * t + 16) / 116 for t in (v / w for v, w in zip(xyz, D50))]
    lab = (116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2]))
    # Version 2 16-bit Lab: L 0 to 100 as 0 to 0xFF00, a and b -128 to 127.996 as 0 to 0xFFFF.
    return (min(0xFF00, max(0, round(lab[0] * 0xFF00 / 100))),
            min(0xFFFF, max(0, round((lab[1] + 128) * 256))), min(0xFFFF, max(0, round((lab[2] + 128) * 256))))


def mft2(inputs, outputs, side, values):
    """A 16-bit LUT ('mft2'): identity matrix and curves (two entries each), a grid of `side` points
    a side whose points' `outputs` values come from `values` (bytes, as the grid stores them)."""
    head = b"mft2\0\0\0\0" + struct.pack(">BBBB", inputs, outputs, side, 0)
    head += b"".join(s15(v) for v in (1, 0, 0, 0, 1, 0, 0, 0, 1)) + struct.pack(">HH", 2, 2)
    curves_in = struct.pack(">HH", 0, 0xFFFF) * inputs
    curves_out = struct.pack(">HH", 0, 0xFFFF) * outputs
    assert len(values) == 2 * outputs * side ** inputs
    return head + curves_in + values + curves_out


def grid_values(inputs, side, point):
    """The grid of `side` points a side on `inputs` channels, each point's values `point(channels)`
    (channels 0 to 1, the first varying slowest), as 16-bit big-endian numbers."""
    steps = [i / (side - 1) for i in range(side)]
    out = bytearray()

    def walk(prefix):
        if len(prefix) == inputs:
            out.extend(struct.pack(">HHH", *point(prefix)))
            return
        for v in steps:
            walk(prefix + (v,))
    walk(())
    return bytes(out)


def table_profile(kind, space, tables):
    """A version 2 profile of `kind` ('mntr', 'prtr') for `space` data ('RGB ', 'CMYK') to Lab, of
    `tables`: (signature, bytes) entries, those of equal bytes stored once each all the same."""
    entries = [(b"wtpt", xyz_type(*D50))] + tables
    data = bytearray(profile(entries))
    data[8:12] = struct.pack(">I", 0x02100000)
    data[12:24] = kind + space + b"Lab "
    return bytes(data)


def display(side):
    """A display's measured profile as calibration software writes it: A2B0 and B2A0 of `side`^3
    points. Its red is the display's own (sRGB's red value raised to 1.25), so a drawing that
    leaves it out is off in red."""
    grid = grid_values(3, side, lambda c: srgb_to_lab(c[0] ** 1.25, c[1], c[2]))
    back = bytes(2 * 3 * side ** 3)  # never read from an image
    return table_profile(b"mntr", b"RGB ", [(b"A2B0", mft2(3, 3, side, grid)), (b"B2A0", mft2(3, 3, side, back))])


def press(side):
    """A press profile of the common prepress shape: A2B0, A2B1, A2B2 of `side`^4 points (the light
    the inks leave, ((1 - ink) x (1 - black))^1.6, as sRGB), B2A0, B2A1, B2A2 of 33^3 points back to
    inks, and a gamut tag of 33^3 points."""
    def light(c):
        k = 1 - c[3]
        return srgb_to_lab(((1 - c[0]) * k) ** 1.6, ((1 - c[1]) * k) ** 1.6, ((1 - c[2]) * k) ** 1.6)
    grid = grid_values(4, side, light)
    forward = mft2(4, 3, side, grid)
    back = mft2(3, 4, 33, bytes(2 * 4 * 33 ** 3))
    if side > 17:  # a fine table the one way only, as a 33^4 profile is shipped
        return table_profile(b"prtr", b"CMYK", [(b"A2B0", forward), (b"B2A0", back)])
    tables = [(b"A2B0", forward), (b"A2B1", forward), (b"A2B2", forward), (b"B2A0", back), (b"B2A1", back),
              (b"B2A2", back), (b"gamt", mft2(3, 1, 33, bytes(2 * 33 ** 3)))]
    return table_profile(b"prtr", b"CMYK", tables)


def main(argv):
    if len(argv) >= 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    name = "icc_profiles.py"
    # Each kind's maker and, for one that takes a number, its default and largest value.
    makers = {"p3": (p3, None), "srgb": (srgb, (0, 16707345)), "matrices": (matrices, (32000, 100000)), "hidden": (hidden, (10000, 10900)),
              "relative": (relative, (32000, 100000)), "display": (display, (45, 65)), "press": (press, (17, 33))}
    if len(argv) >= 3 and argv[1] in makers and len(argv) <= (3 if makers[argv[1]][1] is None else 4):
        make, number = makers[argv[1]]
        path = kvscript.check(name, kvscript.output_file, argv[2])
        numbers = []
        if number is not None:
            low = 2 if argv[1] in ("display", "press") else 0 if argv[1] == "srgb" else 1
            numbers = [kvscript.check(name, kvscript.whole(low, number[1]), argv[3]) if len(argv) == 4 else number[0]]
        with open(path, "wb") as out:
            out.write(make(*numbers))
        return 0
    kvscript.walked_usage_error(name, argv, makers,
                                "usage: p3 PATH | srgb PATH [BYTES] | matrices PATH [COUNT] | hidden PATH [SEGMENTS] | "
                                "relative PATH [COUNT] | display PATH [SIDE] | press PATH [SIDE]")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
