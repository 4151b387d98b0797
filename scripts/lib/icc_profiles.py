"""ICC colour profiles written byte by byte, for the photos scripts/hostile-images.sh serves
(embedded with `cjpeg -icc`). All are version 4.3 display profiles of RGB data to XYZ.

  p3        Display P3 as a phone's camera embeds it: the P3 primaries (adapted to D50), the sRGB
            tone curve, D65 white: a profile every image road keeps and converts with.
  matrices  a D2B0 float pipeline ('mpet') of COUNT (default 32,000) element entries that all point
            at one 3x3 identity matrix ('matf'): about 256 KB that a reader walking the elements
            turns into COUNT stages, each evaluated at every point a transform samples.
  hidden    a D2B0 float pipeline of a curve set of three curves of SEGMENTS (default 10,000)
            segments each, then the sRGB primaries' matrix; a 4-byte private tag ('zzzz') is listed
            first in the tag table at D2B0's offset, so a count that takes a tag's bytes by their
            offset alone, or passes over tags too small to hold a table, never reaches D2B0.

    python3 scripts/lib/icc_profiles.py p3 PATH
    python3 scripts/lib/icc_profiles.py matrices PATH [COUNT]
    python3 scripts/lib/icc_profiles.py hidden PATH [SEGMENTS]

COUNT is 1 to 100,000, SEGMENTS 1 to 10,900 (what a profile of at most 1 MiB holds); PATH's folder
is made when missing.
"""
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


def main(argv):
    if len(argv) >= 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    name = "icc_profiles.py"
    # Each kind's maker and, for one that takes a number, its default and largest value.
    makers = {"p3": (p3, None), "matrices": (matrices, (32000, 100000)), "hidden": (hidden, (10000, 10900))}
    if len(argv) >= 3 and argv[1] in makers and len(argv) <= (3 if makers[argv[1]][1] is None else 4):
        make, number = makers[argv[1]]
        path = kvscript.check(name, kvscript.output_file, argv[2])
        numbers = []
        if number is not None:
            numbers = [kvscript.check(name, kvscript.whole(1, number[1]), argv[3]) if len(argv) == 4 else number[0]]
        kvscript.make_parent(path)
        with open(path, "wb") as out:
            out.write(make(*numbers))
        return 0
    sys.stderr.write("icc_profiles.py: usage: p3 PATH | matrices PATH [COUNT] | hidden PATH [SEGMENTS]; see --help\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
