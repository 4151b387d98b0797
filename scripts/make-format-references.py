#!/usr/bin/python3
"""Writes the small BMP, TIFF and GIF variants the image tests decode, each with the pixels
Pillow decodes from it, so that the image layer is compared with an independent decoder. Run with
Debian's python3 (python3-pil; libtiff's shared library through ctypes for the TIFF variants
Pillow does not write).

    make-format-references.py OUTPUT_DIR

  rle8.bmp               29 x 13, 8 bits a pixel run-length coded (runs, absolute runs, one row
                         ended early by its end-of-line, the last by the end of the picture)
  rle4.bmp               23 x 11, 4 bits a pixel run-length coded (runs of two alternating
                         colours, absolute runs, rows ended early)
  planar.tif             31 x 17 RGB, 8 bits, each sample in a plane of its own (PLANARCONFIG 2)
  jpeg-tiles.tif         40 x 36 RGB as JPEG-compressed YCbCr tiles of 16 x 16 (4:2:0)
  jpeg-strips.tif        40 x 36 RGB as JPEG-compressed YCbCr strips of 16 rows (4:2:0)
  wide-frame.gif         a 20 x 12 screen whose one frame is 26 x 17 at 0,0
  wide-frame-interlaced.gif  the same frame, interlaced

Beside each, NAME.rgba: Pillow's decode of it as RGBA (a GIF's cut to its screen), after 8 bytes
of width and height (little-endian 32 bits each). And rle8-half.rgba: rle8.bmp at 15 x 7, each
pixel the mean Pillow gives of the box of source pixels it covers (columns x * 29 / 15 up to
(x + 1) * 29 / 15, rounded down; rows likewise), the geometry of a scaled decode.
"""
import ctypes
import io
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import kvscript  # noqa: E402

Image = None  # Pillow's, imported once the arguments are read: --help needs none


def palette(count):
    """`count` distinct opaque colours as (r, g, b)."""
    return [((i * 97 + 30) % 256, (i * 53 + 200) % 256, (i * 151 + 7) % 256) for i in range(count)]


def bmp_rle(width, height, bits, rows, colours):
    """A bottom-up BMP of `bits` (8 or 4) whose rows, bottom first, are given as their coded bytes
    (each ending with its end-of-line, the last with the end of the picture)."""
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in colours)
    data = b"".join(rows)
    pixels_at = 14 + 40 + len(table)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 1 if bits == 8 else 2, len(data), 2835, 2835,
                       len(colours), 0)
    header = b"BM" + struct.pack("<IHHI", pixels_at + len(data), 0, 0, pixels_at)
    return header + info + table + data


def rle8_rows(width, height):
    rows = []
    for y in range(height):  # y counts from the bottom, as the rows are stored
        row = bytearray()
        if y == 4:  # ended early: the rest of the row is colour 0
            row += bytes((5, 9))
        else:
            run = 3 + y % 5
            row += bytes((run, (y * 3 + 1) % 16))
            literal = [(y + i * 7) % 16 for i in range(5 + y % 2)]
            row += bytes((0, len(literal))) + bytes(literal) + (b"\0" if len(literal) % 2 else b"")
            rest = width - run - len(literal)
            row += bytes((rest - 2, (y * 5 + 2) % 16, 2, (y + 11) % 16))
        row += b"\0\0" if y < height - 1 else b"\0\1"
        rows.append(bytes(row))
    return rows


def rle4_rows(width, height):
    rows = []
    for y in range(height):
        row = bytearray()
        if y == 2:
            row += bytes((7, 0x3C))  # 3 C 3 C 3 C 3, then colour 0
        else:
            run = 4 + y % 3
            row += bytes((run, ((y % 16) << 4) | (y * 7 + 3) % 16))
            literal = [(y + i * 5) % 16 for i in range(6)]  # an even count
            row += bytes((0, len(literal))) + bytes((literal[i] << 4) | literal[i + 1] for i in range(0, 6, 2))
            row += b"\0"  # the absolute run's 3 bytes padded to 4
            rest = width - run - len(literal)
            row += bytes((rest, 0xA5))
        row += b"\0\0" if y < height - 1 else b"\0\1"
        rows.append(bytes(row))
    return rows


# libtiff, for the layouts Pillow does not write.
TIFFTAG = {"width": 256, "length": 257, "bits": 258, "compression": 259, "photometric": 262, "samples": 277,
           "rows": 278, "planar": 284, "tile_width": 322, "tile_length": 323, "jpeg_quality": 65537,
           "jpeg_colour_mode": 65538}


def write_tiff(path, image, planar=False, jpeg=None):
    """`image` (Pillow RGB) as a TIFF at `path`: its samples in planes of their own when `planar`;
    JPEG-compressed YCbCr in "tiles" or "strips" of 16 when `jpeg` says which."""
    lib = ctypes.CDLL("libtiff.so.6")
    lib.TIFFOpen.restype = ctypes.c_void_p
    lib.TIFFOpen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    for name in ("TIFFWriteEncodedStrip", "TIFFWriteEncodedTile"):
        getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_ssize_t]
        getattr(lib, name).restype = ctypes.c_ssize_t
    lib.TIFFClose.argtypes = [ctypes.c_void_p]
    tif = lib.TIFFOpen(path.encode(), b"w")
    if not tif:
        sys.exit("make-format-references: libtiff cannot write %s" % path)
    width, height = image.size

    def set_field(tag, value):
        if lib.TIFFSetField(ctypes.c_void_p(tif), ctypes.c_uint32(TIFFTAG[tag]), ctypes.c_int(value)) != 1:
            sys.exit("make-format-references: libtiff refuses %s = %d" % (tag, value))

    set_field("width", width)
    set_field("length", height)
    set_field("bits", 8)
    set_field("samples", 3)
    set_field("planar", 2 if planar else 1)
    rgb = image.tobytes()
    if jpeg:
        set_field("compression", 7)
        set_field("photometric", 6)  # YCbCr, subsampled 2 x 2 by default
        set_field("jpeg_quality", 90)
        set_field("jpeg_colour_mode", 1)  # libtiff converts the RGB given
    else:
        set_field("compression", 8)
        set_field("photometric", 2)
    if jpeg == "tiles":
        set_field("tile_width", 16)
        set_field("tile_length", 16)
        index = 0
        for top in range(0, height, 16):
            for left in range(0, width, 16):
                tile = bytearray(16 * 16 * 3)
                for r in range(min(16, height - top)):
                    columns = min(16, width - left)
                    at = ((top + r) * width + left) * 3
                    tile[r * 48:r * 48 + columns * 3] = rgb[at:at + columns * 3]
                lib.TIFFWriteEncodedTile(ctypes.c_void_p(tif), index, bytes(tile), len(tile))
                index += 1
    elif planar:
        set_field("rows", height)
        for plane in range(3):
            lib.TIFFWriteEncodedStrip(ctypes.c_void_p(tif), plane, rgb[plane::3], width * height)
    else:
        set_field("rows", 16)
        for strip, top in enumerate(range(0, height, 16)):
            rows = rgb[top * width * 3:min(height, top + 16) * width * 3]
            lib.TIFFWriteEncodedStrip(ctypes.c_void_p(tif), strip, rows, len(rows))
    lib.TIFFClose(ctypes.c_void_p(tif))


def photo(width, height):
    """Gradients with a few hard edges, as Pillow RGB."""
    image = Image.new("RGB", (width, height))
    image.putdata([(x * 255 // (width - 1), y * 255 // (height - 1), 200 if (x // 8 + y // 8) % 2 else 40)
                   for y in range(height) for x in range(width)])
    return image


def gif_with_wide_frame(interlaced):
    """A 20 x 12 screen whose frame is 26 x 17 at 0,0: Pillow writes the frame, the screen's size
    is then made smaller."""
    frame = Image.new("P", (26, 17))
    frame.putpalette(bytes(c for colour in palette(16) for c in colour))
    frame.putdata([(x // 3 + y // 2 * 3) % 16 for y in range(17) for x in range(26)])
    out = io.BytesIO()
    frame.save(out, "GIF", interlace=interlaced)
    data = bytearray(out.getvalue())
    data[6:10] = struct.pack("<HH", 20, 12)
    return bytes(data)


def rgba_file(image):
    image = image.convert("RGBA")
    return struct.pack("<II", *image.size) + image.tobytes()


def box_reduced(image, width, height):
    """`image` at `width` x `height`, each pixel Pillow's mean of the whole source pixels of its box."""
    image = image.convert("RGBA")
    out = Image.new("RGBA", (width, height))
    sw, sh = image.size
    for y in range(height):
        y0 = y * sh // height
        y1 = max(y0 + 1, (y + 1) * sh // height)
        for x in range(width):
            x0 = x * sw // width
            x1 = max(x0 + 1, (x + 1) * sw // width)
            out.putpixel((x, y), image.crop((x0, y0, x1, y1)).resize((1, 1), Image.BOX).getpixel((0, 0)))
    return out


def main():
    global Image
    parser = kvscript.parser(__doc__)
    parser.add_argument("out", metavar="OUTPUT_DIR", type=kvscript.output_folder,
                        help="the folder to write into (made when missing)")
    out = parser.parse_args().out
    os.makedirs(out, exist_ok=True)
    from PIL import Image as pillow_image
    Image = pillow_image

    def write(name, data):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)

    write("rle8.bmp", bmp_rle(29, 13, 8, rle8_rows(29, 13), palette(16)))
    write("rle4.bmp", bmp_rle(23, 11, 4, rle4_rows(23, 11), palette(16)))
    write_tiff(os.path.join(out, "planar.tif"), photo(31, 17), planar=True)
    write_tiff(os.path.join(out, "jpeg-tiles.tif"), photo(40, 36), jpeg="tiles")
    write_tiff(os.path.join(out, "jpeg-strips.tif"), photo(40, 36), jpeg="strips")
    write("wide-frame.gif", gif_with_wide_frame(False))
    write("wide-frame-interlaced.gif", gif_with_wide_frame(True))
    for name in ("rle8.bmp", "rle4.bmp", "planar.tif", "jpeg-tiles.tif", "jpeg-strips.tif", "wide-frame.gif",
                 "wide-frame-interlaced.gif"):
        image = Image.open(os.path.join(out, name))
        if name.endswith(".gif"):
            image = image.convert("RGBA").crop((0, 0, 20, 12))
        write(os.path.splitext(name)[0] + ".rgba", rgba_file(image))
    write("rle8-half.rgba", rgba_file(box_reduced(Image.open(os.path.join(out, "rle8.bmp")), 15, 7)))


if __name__ == "__main__":
    main()
