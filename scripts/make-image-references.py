#!/usr/bin/python3
"""Writes the small pictures the image tests decode, each with the pixels Pillow gives for it, into
FOLDER (tests/platform/images/references):

  NAME.EXT      the picture as its format stores it
  NAME.rgba     what Pillow shows of it: its width and height (4 bytes each, little-endian), then
                its pixels as straight R, G, B, A bytes, rows top to bottom

  exif3.jpg, exif6.jpg, exif8.jpg
              a 40 x 24 photo of gradients naming EXIF orientation 3, 6 or 8; shown as
              ImageOps.exif_transpose turns it
  orient3.tif, orient6.tif, orient8.tif
              the same picture as an RGB TIFF whose orientation tag says 3, 6 or 8; shown as its
              stored picture turned as exif_transpose turns the JPEG's (see below)
  trns.png, clear.gif, alpha.tif
              40 x 20 pictures of red (alpha 170 in the PNG's and the TIFF's, opaque in the GIF's)
              beside clear pixels, in stripes of 1 to 4 columns and rows: a palette PNG with a tRNS
              chunk, a GIF with a transparent index, an RGBA TIFF (unassociated alpha); shown
              reduced to 10 x 5 by Pillow's box filter, which averages premultiplied values

    make-image-references.py FOLDER

Run with Debian's python3 and its Pillow (python3-pil, which scripts/install-deps.sh installs).
The references are made once and checked in; the tests compare the layer's pixels with them.
"""
import io
import os
import struct
import sys

TURNS = {}
USAGE = "usage: make-image-references.py FOLDER (see --help)"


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


def rgba_of(image):
    image = image.convert("RGBA")
    return struct.pack("<II", *image.size) + image.tobytes()


def write(folder, name, encoded, shown):
    with open(os.path.join(folder, name), "wb") as out:
        out.write(encoded)
    with open(os.path.join(folder, os.path.splitext(name)[0] + ".rgba"), "wb") as out:
        out.write(rgba_of(shown))


def main(argv):
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(argv) != 2:
        print(USAGE, file=sys.stderr)
        return 2
    try:
        from PIL import Image, ImageOps
    except ImportError:
        print("make-image-references: Pillow is missing (run under /usr/bin/python3)", file=sys.stderr)
        return 1
    global TURNS
    TURNS = turns()
    folder = argv[1]
    os.makedirs(folder, exist_ok=True)
    photo = gradients(40, 24)
    for orientation in (3, 6, 8):
        out = io.BytesIO()
        photo.save(out, "JPEG", quality=95, subsampling=0, exif=exif_with(orientation))
        encoded = out.getvalue()
        write(folder, "exif%d.jpg" % orientation, encoded, ImageOps.exif_transpose(Image.open(io.BytesIO(encoded))))
        # Debian's Pillow 9.4 turns a TIFF's pixels as it loads them yet keeps its tag (and turns a
        # quarter turn's pixels wrongly): the TIFF's reference is its stored picture turned as
        # exif_transpose turns a JPEG's.
        out = io.BytesIO()
        photo.save(out, "TIFF", tiffinfo={0x0112: orientation})
        write(folder, "orient%d.tif" % orientation, out.getvalue(), photo.transpose(TURNS[orientation]))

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
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
