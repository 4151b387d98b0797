#!/usr/bin/python3
"""Writes the small pictures the image tests decode, each with the pixels Pillow gives for it, into
FOLDER (tests/platform/images/references):

  NAME.EXT      the picture as its format stores it
  NAME.rgba     what Pillow shows of it: its width and height (4 bytes each, little-endian), then
                its pixels as straight R, G, B, A bytes, rows top to bottom

  exif2.jpg ... exif8.jpg
              a 40 x 24 photo of gradients naming EXIF orientation 2 to 8; shown as
              ImageOps.exif_transpose turns it
  covering.jpg
              a 72 x 48 photo of gradients (4:2:0); shown as Pillow decodes it whole and reduces
              it to 24 x 16 by its box filter (a decode covering 24 x 16 comes from libjpeg's 3/8,
              27 x 18, its rows box-filtered the rest of the way)
  orient3.tif, orient6.tif, orient8.tif
              the same picture as an RGB TIFF whose orientation tag says 3, 6 or 8; shown as its
              stored picture turned as exif_transpose turns the JPEG's (see below)
  trns.png, clear.gif, alpha.tif
              40 x 20 pictures of red (alpha 170 in the PNG's and the TIFF's, opaque in the GIF's)
              beside clear pixels, in stripes of 1 to 4 columns and rows: a palette PNG with a tRNS
              chunk, a GIF with a transparent index, an RGBA TIFF (unassociated alpha); shown
              reduced to 10 x 5 by Pillow's box filter, which averages premultiplied values
  rle8.bmp    29 x 13, 8 bits a pixel run-length coded (runs, absolute runs, one row ended
              early by its end-of-line, the last by the end of the picture)
  rle8-half.rgba
              rle8.bmp at 15 x 7, each pixel the mean Pillow gives of the box of whole source
              pixels it covers (columns x * 29 / 15 up to (x + 1) * 29 / 15, rounded down; rows
              likewise), the boxes of a decode scaled as its rows come
  rle4.bmp    23 x 11, 4 bits a pixel run-length coded (runs of two alternating colours,
              absolute runs, a row ended early)
  planar.tif  31 x 17 RGB of 8 bits, each sample in a plane of its own (PLANARCONFIG 2)
  assoc-alpha.tif
              40 x 20 gradients of alphas 0 to 255 as an RGBA TIFF of associated alpha (ExtraSamples
              1: its colours premultiplied), written by Pillow as RGBA and its ExtraSamples made 1;
              shown as Pillow reads it (its colours divided by their alpha)
  jpeg-tiles.tif, jpeg-strips.tif
              40 x 36 RGB as JPEG-compressed YCbCr (4:2:0) in tiles of 16 x 16, or strips of 16
              rows (written with libtiff's shared library through ctypes: Pillow writes neither)
  wide-frame.gif, wide-frame-interlaced.gif
              a 20 x 12 screen whose one frame is 26 x 17 at 0,0 (progressive, interlaced);
              shown cut to the screen
  interlaced.png
              40 x 24 gradients over alphas of 0 to 255 as an 8-bit RGBA PNG in Adam7's seven passes
              (written here: Pillow writes no interlaced PNG); shown as Pillow reads it

    make-image-references.py FOLDER

Run with Debian's python3 and its Pillow (python3-pil, which scripts/install-deps.sh installs).
The references are made once and checked in; the tests compare the layer's pixels with them.
"""
import ctypes
import io
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import kvscript  # noqa: E402

TURNS = {}


def gradients(width, height):
    from PIL import Image

    image = Image.new("RGB", (width, height))
    image.putdata([(x * 255 // (width - 1), y * 255 // (height - 1), 96 + (x + y) % 5 * 8)
                   for y in range(height) for x in range(width)])
    return image


def turns():
    """How ImageOps.exif_transpose turns a picture for each EXIF orientation."""
    from PIL import Image

    return {2: Image.Transpose.FLIP_LEFT_RIGHT, 3: Image.Transpose.ROTATE_180, 4: Image.Transpose.FLIP_TOP_BOTTOM,
            5: Image.Transpose.TRANSPOSE, 6: Image.Transpose.ROTATE_270, 7: Image.Transpose.TRANSVERSE,
            8: Image.Transpose.ROTATE_90}


def exif_with(orientation):
    from PIL import Image

    exif = Image.Exif()
    exif[0x0112] = orientation
    return exif.tobytes()


def stripes(width, height):
    """Red beside clear: each 4 x 4 cell has 1 to 4 red columns, growing along the row, and the
    lower half's cells a clear first row too, so every box of a 4:1 reduction mixes the two."""
    cells = []
    for y in range(height):
        for x in range(width):
            red = x % 4 < 1 + (x // 4) % 4 and not (y >= height // 2 and y % 4 == 0)
            cells.append(1 if red else 0)
    return cells


def distinct_colours(count):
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
        sys.exit("make-image-references: libtiff cannot write %s" % path)
    width, height = image.size

    def set_field(tag, value):
        if lib.TIFFSetField(ctypes.c_void_p(tif), ctypes.c_uint32(TIFFTAG[tag]), ctypes.c_int(value)) != 1:
            sys.exit("make-image-references: libtiff refuses %s = %d" % (tag, value))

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


def edged_gradients(width, height):
    """Gradients with a few hard edges, as Pillow RGB."""
    from PIL import Image

    image = Image.new("RGB", (width, height))
    image.putdata([(x * 255 // (width - 1), y * 255 // (height - 1), 200 if (x // 8 + y // 8) % 2 else 40)
                   for y in range(height) for x in range(width)])
    return image


def gif_with_wide_frame(interlaced):
    """A 20 x 12 screen whose frame is 26 x 17 at 0,0: Pillow writes the frame, the screen's size
    is then made smaller."""
    from PIL import Image

    frame = Image.new("P", (26, 17))
    frame.putpalette(bytes(c for colour in distinct_colours(16) for c in colour))
    frame.putdata([(x // 3 + y // 2 * 3) % 16 for y in range(17) for x in range(26)])
    out = io.BytesIO()
    frame.save(out, "GIF", interlace=interlaced)
    data = bytearray(out.getvalue())
    data[6:10] = struct.pack("<HH", 20, 12)
    return bytes(data)


def assoc_alpha_tiff(width, height):
    """Gradients over alphas of 0 to 255 as an RGBA TIFF whose colours are premultiplied and whose
    ExtraSamples says so (1, associated alpha): Pillow writes no such file, so its RGBA TIFF of the
    premultiplied values gets the tag changed."""
    from PIL import Image

    image = Image.new("RGBA", (width, height))
    image.putdata([(x * 255 // (width - 1), y * 255 // (height - 1), 60 + (x + y) % 7 * 30, (x * 13 + y * 29) % 256)
                   for y in range(height) for x in range(width)])
    out = io.BytesIO()
    Image.frombytes("RGBA", image.size, image.convert("RGBa").tobytes()).save(out, "TIFF")
    data = bytearray(out.getvalue())
    directory = struct.unpack("<I", data[4:8])[0]
    for i in range(struct.unpack("<H", data[directory:directory + 2])[0]):
        entry = directory + 2 + 12 * i
        if struct.unpack("<H", data[entry:entry + 2])[0] == 338:  # ExtraSamples: one SHORT, in place
            data[entry + 8:entry + 10] = struct.pack("<H", 1)
            return bytes(data)
    sys.exit("make-image-references: Pillow's RGBA TIFF has no ExtraSamples")


def interlaced_png(image):
    """`image` (Pillow RGBA) as an 8-bit RGBA PNG interlaced by Adam7: each pass's rows, filter
    type 0, in one IDAT."""
    import zlib

    import still_images

    width, height = image.size
    pixels = image.tobytes()
    raw = still_images.adam7(width, height, 4, lambda y: pixels[y * width * 4:(y + 1) * width * 4])

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 1)) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def box_reduced(image, width, height):
    """`image` at `width` x `height`, each pixel Pillow's mean of the whole source pixels of its box."""
    from PIL import Image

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


def rgba_of(image):
    image = image.convert("RGBA")
    return struct.pack("<II", *image.size) + image.tobytes()


def write(folder, name, encoded, shown):
    with open(os.path.join(folder, name), "wb") as out:
        out.write(encoded)
    with open(os.path.join(folder, os.path.splitext(name)[0] + ".rgba"), "wb") as out:
        out.write(rgba_of(shown))


def main():
    parser = kvscript.parser(__doc__)
    parser.add_argument("folder", metavar="FOLDER", type=kvscript.output_folder,
                        help="the folder to write into (one that exists)")
    folder = parser.parse_args().folder
    try:
        from PIL import Image, ImageOps
    except ImportError:
        print("make-image-references.py: Pillow is missing (run under /usr/bin/python3)", file=sys.stderr)
        return 1
    global TURNS
    TURNS = turns()
    photo = gradients(40, 24)
    for orientation in range(2, 9):
        out = io.BytesIO()
        photo.save(out, "JPEG", quality=95, subsampling=0, exif=exif_with(orientation))
        encoded = out.getvalue()
        write(folder, "exif%d.jpg" % orientation, encoded, ImageOps.exif_transpose(Image.open(io.BytesIO(encoded))))
        if orientation not in (3, 6, 8):
            continue
        # Debian's Pillow 9.4 turns a TIFF's pixels as it loads them yet keeps its tag (and turns a
        # quarter turn's pixels wrongly): the TIFF's reference is its stored picture turned as
        # exif_transpose turns a JPEG's.
        out = io.BytesIO()
        photo.save(out, "TIFF", tiffinfo={0x0112: orientation})
        write(folder, "orient%d.tif" % orientation, out.getvalue(), photo.transpose(TURNS[orientation]))

    out = io.BytesIO()
    gradients(72, 48).save(out, "JPEG", quality=95)
    write(folder, "covering.jpg", out.getvalue(), Image.open(io.BytesIO(out.getvalue())).resize((24, 16), Image.BOX))

    cells = stripes(40, 20)
    palette = Image.new("P", (40, 20))
    palette.putpalette([0, 0, 0, 255, 0, 0] + [0] * (254 * 3))
    palette.putdata(cells)
    out = io.BytesIO()
    palette.save(out, "PNG", transparency=bytes([0, 170]))
    write(folder, "trns.png", out.getvalue(), Image.open(io.BytesIO(out.getvalue())).convert("RGBA").resize((10, 5), Image.BOX))
    out = io.BytesIO()
    palette.save(out, "GIF", transparency=0)
    write(folder, "clear.gif", out.getvalue(), Image.open(io.BytesIO(out.getvalue())).convert("RGBA").resize((10, 5), Image.BOX))
    rgba = Image.new("RGBA", (40, 20))
    rgba.putdata([(255, 0, 0, 170) if cell else (0, 0, 0, 0) for cell in cells])
    out = io.BytesIO()
    rgba.save(out, "TIFF")
    write(folder, "alpha.tif", out.getvalue(), Image.open(io.BytesIO(out.getvalue())).resize((10, 5), Image.BOX))

    rle8 = bmp_rle(29, 13, 8, rle8_rows(29, 13), distinct_colours(16))
    write(folder, "rle8.bmp", rle8, Image.open(io.BytesIO(rle8)))
    with open(os.path.join(folder, "rle8-half.rgba"), "wb") as half:
        half.write(rgba_of(box_reduced(Image.open(io.BytesIO(rle8)), 15, 7)))
    rle4 = bmp_rle(23, 11, 4, rle4_rows(23, 11), distinct_colours(16))
    write(folder, "rle4.bmp", rle4, Image.open(io.BytesIO(rle4)))
    for name, picture, options in (("planar.tif", edged_gradients(31, 17), {"planar": True}),
                                   ("jpeg-tiles.tif", edged_gradients(40, 36), {"jpeg": "tiles"}),
                                   ("jpeg-strips.tif", edged_gradients(40, 36), {"jpeg": "strips"})):
        write_tiff(os.path.join(folder, name), picture, **options)
        with open(os.path.join(folder, name), "rb") as written:
            encoded = written.read()
        write(folder, name, encoded, Image.open(io.BytesIO(encoded)))
    encoded = assoc_alpha_tiff(40, 20)
    write(folder, "assoc-alpha.tif", encoded, Image.open(io.BytesIO(encoded)))
    for name, interlaced in (("wide-frame.gif", False), ("wide-frame-interlaced.gif", True)):
        encoded = gif_with_wide_frame(interlaced)
        write(folder, name, encoded, Image.open(io.BytesIO(encoded)).convert("RGBA").crop((0, 0, 20, 12)))
    clear = Image.new("RGBA", (40, 24))
    clear.putdata([(x * 255 // 39, y * 255 // 23, 60 + (x + y) % 7 * 30, (x * 13 + y * 29) % 256)
                   for y in range(24) for x in range(40)])
    encoded = interlaced_png(clear)
    write(folder, "interlaced.png", encoded, Image.open(io.BytesIO(encoded)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
