"""A PNG reader for the tests of Glancewell's drawings: zlib and struct only."""
import struct
import zlib


def read_png(path):
    """(width, height, rows of (r, g, b, a)) of an 8-bit RGBA or RGB PNG file (alpha 255 for RGB)."""
    with open(path, "rb") as f:
        return decode_png(f.read())


def read_chunks(data):
    """(IHDR fields, the joined IDAT bytes) of a PNG whose every chunk is whole (its CRC right)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header, kind = 8, b"", None, None
    while pos < len(data):
        assert pos + 8 <= len(data), "cut inside a chunk's header"
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc = data[pos + 8 + length:pos + 12 + length]
        assert len(body) == length and len(crc) == 4 and struct.unpack(">I", crc)[0] == zlib.crc32(kind + body), \
            f"the {kind!r} chunk at {pos} is cut or damaged"
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    assert header, "no IHDR chunk"
    assert kind == b"IEND", "no IEND chunk at the end"
    return header, idat


def png_whole(data):
    """(width, height) of an 8-bit RGB(A) PNG whose chunks are whole and whose image data inflates
    to exactly its rows (without unfiltering them: quick on photos); AssertionError otherwise."""
    (width, height, depth, colour_type, *_), idat = read_chunks(data)
    assert depth == 8 and colour_type in (2, 6), f"not 8-bit RGB(A): depth {depth}, colour type {colour_type}"
    assert len(zlib.decompress(idat)) == height * (width * (4 if colour_type == 6 else 3) + 1), "rows are missing"
    return width, height


def decode_png(data):
    """read_png of a PNG's bytes."""
    (width, height, depth, colour_type, *_), idat = read_chunks(data)
    assert depth == 8 and colour_type in (2, 6), f"not 8-bit RGB(A): depth {depth}, colour type {colour_type}"
    channels = 4 if colour_type == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * channels:x * channels + channels]) + ((255,) if channels == 3 else ())
                     for x in range(width)])
        previous = line
    return width, height, rows
