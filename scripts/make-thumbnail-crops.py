#!/usr/bin/python3
"""Writes odd-sized pictures of every format, each beside what fills a thumbnail's square of it as
an independent decoder shows it, into FOLDER (which must exist): the references the thumbnail
tests compare Glancewell's square with.

  odd-333x221.png .jpg .tif .gif .bmp .webp
              a 333 x 221 picture of waves over gradients (the JPEG at quality 90, 4:2:0; the TIFF
              LZW in strips; the GIF its colours quantised; the WebP lossless)
  odd-1001x751.png .jpg .tif
              the same picture at 1001 x 751
  odd-221x333.png
              the same picture at 221 x 333, upright
  grid-1001x751.heic
              the 1001 x 751 picture as a HEIF grid of 256-pixel tiles (heif-enc's pictures at
              quality 90, in scripts/lib/heif_files.py's boxes)
  FILE.rgba   beside each FILE: Pillow's decode of it (heif-convert's of the HEIF), its centred square
              (its left or top edge at (longer - shorter) // 2) reduced to 120 x 120 by Pillow's box
              filter, as make-image-references.py writes a .rgba: its width and height (4 bytes
              each, little-endian), then straight R, G, B, A bytes, rows top to bottom

    make-thumbnail-crops.py FOLDER

Run with Debian's python3 and its Pillow (python3-pil), with heif-enc and heif-convert
(libheif-examples), as scripts/install-deps.sh installs them.
"""
import argparse
import math
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import kvscript  # noqa: E402

SIDE = 120
TILE = 256


def existing_folder(path):
    if not os.path.isdir(path):
        raise argparse.ArgumentTypeError("%s is not a folder" % path)
    return path


def waves(width, height):
    """Waves across and down over gradients: a square cut a pixel off, or scaled a percent off,
    is some levels off on average."""
    from PIL import Image

    image = Image.new("RGB", (width, height))
    image.putdata([(int(128 + 90 * math.sin(x / 13.0 + y / 29.0)), int(128 + 90 * math.cos(y / 11.0 - x / 37.0)),
                    40 + (x + y) * 170 // (width + height)) for y in range(height) for x in range(width)])
    return image


def centred_square(shown):
    """`shown`'s centred square reduced to SIDE x SIDE by the box filter."""
    from PIL import Image

    width, height = shown.size
    side = min(width, height)
    left, top = (width - side) // 2, (height - side) // 2
    return shown.convert("RGBA").crop((left, top, left + side, top + side)).resize((SIDE, SIDE), Image.BOX)


def write_rgba(path, image):
    with open(path, "wb") as out:
        out.write(struct.pack("<II", *image.size) + image.tobytes())


def heif_grid(path, picture, scratch):
    """`picture` as a grid of TILE-pixel tiles, each coded by heif-enc (heif_files.py's boxes)."""
    from PIL import Image

    import heif_files

    width, height = picture.size
    columns, rows = -(-width // TILE), -(-height // TILE)
    canvas = Image.new("RGB", (columns * TILE, rows * TILE))
    canvas.paste(picture, (0, 0))
    tiles, configuration = [], None
    for r in range(rows):
        for c in range(columns):
            coded = heif_files.code(canvas.crop((c * TILE, r * TILE, (c + 1) * TILE, (r + 1) * TILE)), scratch, 8, 90)
            configuration = configuration or coded
            tiles.append(coded["data"])
    heif_files.write(path, width, height, tiles, configuration, TILE, TILE, columns)


def main():
    parser = kvscript.parser(__doc__)
    parser.add_argument("folder", metavar="FOLDER", type=existing_folder, help="the folder to write into (it must exist)")
    folder = parser.parse_args().folder
    from PIL import Image

    written = []
    for (width, height), kinds in (((333, 221), ("png", "jpg", "tif", "gif", "bmp", "webp")),
                                   ((1001, 751), ("png", "jpg", "tif")), ((221, 333), ("png",))):
        picture = waves(width, height)
        for kind in kinds:
            path = os.path.join(folder, "odd-%dx%d.%s" % (width, height, kind))
            if kind == "jpg":
                picture.save(path, quality=90)
            elif kind == "tif":
                picture.save(path, compression="tiff_lzw")
            elif kind == "gif":
                picture.quantize(256).save(path)
            elif kind == "webp":
                picture.save(path, lossless=True)
            else:
                picture.save(path)
            with Image.open(path) as shown:
                written.append((path, centred_square(shown)))
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(folder, "grid-1001x751.heic")
        heif_grid(path, waves(1001, 751), scratch)
        decoded = os.path.join(scratch, "decoded.png")
        subprocess.run(["heif-convert", path, decoded], check=True, stdout=subprocess.DEVNULL)
        with Image.open(decoded) as shown:
            written.append((path, centred_square(shown)))
    for path, square in written:
        write_rgba(path + ".rgba", square)
    return 0


if __name__ == "__main__":
    sys.exit(main())
