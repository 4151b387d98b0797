"""HEIF, GIF, TIFF and BMP fixtures for the memory and fidelity checks of the image formats beside
PNG, JPEG and WebP (scripts/format-images-check.py, scripts/hostile-images.sh). Run with Debian's
python3 (python3-pil; heif-enc of libheif-examples for HEIF), as /usr/bin/python3.

  photo     the width x height gradients of scripts/lib/gradient_jpegs.py's photo as PNG, with a
            grain of 4 levels (a camera's denoised photo: its HEIC is of a phone's size), at zlib's
            fastest level
  heif      photo's picture as HEIF, through heif-enc at quality 85; one of more than 4 megapixels
            with x265's fastest preset (a 4032 x 3024 one: 4 CPU-s of heif-enc against 27 with its
            default), the same decoder's work to read
  gif       an animated GIF of FRAMES (default 8) frames of width x height, the picture's
            colours quantised, each frame's corner clear (its transparent index)
  tiff      photo's picture as an LZW TIFF embedding the ICC profile at PROFILE
  scan      photo's picture as an RGB TIFF as a scanner writes a page (A4 at 300 dpi is 2480 x 3508),
            its rows uncompressed in one strip, or LZW-compressed (lzw) in strips of 64 KB
  bmp       photo's picture as a 24-bit BMP
  hostile   the hostile files into the folder PATH: per format a decompression bomb (a few KB that
            declare far more pixels than any program may decode), a lying size (a small file whose
            header is made to say 30000 x 30000) and a truncated file (a photo cut after its first
            third); SOURCE is a small HEIF photo the HEIF ones are made from

    /usr/bin/python3 scripts/lib/format_images.py photo|heif|tiff|bmp PATH WIDTH HEIGHT [PROFILE]
    /usr/bin/python3 scripts/lib/format_images.py gif PATH WIDTH HEIGHT [FRAMES]
    /usr/bin/python3 scripts/lib/format_images.py scan PATH WIDTH HEIGHT none|lzw
    /usr/bin/python3 scripts/lib/format_images.py hostile PATH SOURCE
"""
import io
import os
import random
import struct
import subprocess
import sys
import tempfile

import kvscript

Image = None  # Pillow's, imported once the arguments are checked: Debian's python3 has it


def picture(width, height, grain_levels=4):
    """The gradients of gradient_jpegs.photo with a grain of `grain_levels` levels, as a Pillow
    image."""
    import numpy  # Debian's python3-numpy, beside its Pillow: a row's sums at once, not byte by byte

    grain = random.Random(width * 7919 + height)
    base = numpy.empty(width * 3, dtype=numpy.uint16)
    base[0::3] = [40 + x * 160 // width for x in range(width)]
    base[2::3] = 90
    rows = []
    for y in range(height):
        base[1::3] = 60 + y * 120 // height
        noise = numpy.frombuffer(grain.randbytes(width * 3), dtype=numpy.uint8) & (grain_levels - 1)
        rows.append(numpy.minimum(base + noise, 255).astype(numpy.uint8).tobytes())
    return Image.frombytes("RGB", (width, height), b"".join(rows))


def heif(path, width, height):
    with tempfile.TemporaryDirectory() as scratch:
        source = os.path.join(scratch, "photo.png")
        picture(width, height).save(source, compress_level=1)  # read once, by heif-enc
        preset = ["-p", "preset=ultrafast"] if width * height > 4_000_000 else []
        subprocess.run(["heif-enc", "-q", "85", *preset, "-o", path, source], check=True, stdout=subprocess.DEVNULL)


def gif(path, width, height, frames=8):
    base = picture(width, height)
    images = []
    for i in range(frames):
        frame = base.rotate(i * 3, fillcolor=(0, 0, 0)).quantize(255)
        frame.paste(255, (0, 0, width // 8, height // 8))  # the clear corner
        images.append(frame)
    images[0].save(path, save_all=True, append_images=images[1:], duration=80, loop=0, transparency=255, disposal=2)


def tiff(path, width, height, profile):
    picture(width, height).save(path, compression="tiff_lzw", icc_profile=open(profile, "rb").read())


def scan(path, width, height, compression):
    picture(width, height).save(path, "TIFF", compression="tiff_lzw" if compression == "lzw" else None)


def bmp(path, width, height):
    picture(width, height).save(path)


def hostile(folder, source):
    small = picture(96, 64)
    def write(name, data):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
    # GIF: a 65535 x 65535 screen and frame whose LZW data is a few KB of one colour; a 16 x 16
    # file whose screen says 30000 x 30000; a photo cut short.
    bomb = io.BytesIO()
    Image.new("P", (16, 16)).save(bomb, "GIF")
    data = bytearray(bomb.getvalue())
    data[6:10] = struct.pack("<HH", 65535, 65535)
    at = data.index(b"\x2c")
    data[at + 5:at + 9] = struct.pack("<HH", 65535, 65535)
    write("bomb.gif", bytes(data))
    lying = io.BytesIO()
    small.quantize(64).save(lying, "GIF")
    data = bytearray(lying.getvalue())
    data[6:10] = struct.pack("<HH", 30000, 30000)
    write("lying.gif", bytes(data))
    photo = io.BytesIO()
    picture(640, 480).quantize(255).save(photo, "GIF")
    write("truncated.gif", photo.getvalue()[: len(photo.getvalue()) // 3])
    # TIFF: a 60000 x 60000 grey image in one LZW strip of a few KB that libtiff would expand; a
    # 96 x 64 one whose directory says 30000 x 30000; a photo cut short.
    def tiff_sized(image, width, height, **options):
        out = io.BytesIO()
        image.save(out, "TIFF", **options)
        data = bytearray(out.getvalue())
        order = "<" if data[:2] == b"II" else ">"
        ifd = struct.unpack(order + "I", data[4:8])[0]
        count = struct.unpack(order + "H", data[ifd:ifd + 2])[0]
        for i in range(count):
            entry = ifd + 2 + 12 * i
            tag, kind = struct.unpack(order + "HH", data[entry:entry + 4])
            if tag in (256, 257):
                value = width if tag == 256 else height
                data[entry + 8:entry + 12] = struct.pack(order + ("I" if kind == 4 else "HH"), *((value,) if kind == 4 else (value, 0)))
        return bytes(data)
    write("bomb.tif", tiff_sized(Image.new("L", (256, 256)), 60000, 60000, compression="tiff_lzw"))
    write("lying.tif", tiff_sized(small, 30000, 30000))
    photo = io.BytesIO()
    picture(640, 480).save(photo, "TIFF", compression="tiff_lzw")
    write("truncated.tif", photo.getvalue()[: len(photo.getvalue()) // 3])
    # BMP: a header saying 65535 x 65535 (uncompressed rows of 12 GB) over a few bytes; a 96 x 64
    # one saying 30000 x 30000; a photo cut short.
    out = io.BytesIO()
    small.save(out, "BMP")
    data = bytearray(out.getvalue())
    data[18:26] = struct.pack("<ii", 65535, 65535)
    write("bomb.bmp", bytes(data))
    data[18:26] = struct.pack("<ii", 30000, 30000)
    write("lying.bmp", bytes(data))
    photo = io.BytesIO()
    picture(640, 480).save(photo, "BMP")
    write("truncated.bmp", photo.getvalue()[: len(photo.getvalue()) // 3])
    # HEIF: a small photo whose image extents ('ispe') say 30000 x 30000 (a lying size and, with
    # its picture's few KB, the bomb: 3.6 GB of pixels declared); and cut short.
    data = bytearray(open(source, "rb").read())
    at = data.find(b"ispe")
    while at >= 0:
        data[at + 8:at + 16] = struct.pack(">II", 30000, 30000)
        at = data.find(b"ispe", at + 4)
    write("lying.heic", bytes(data))
    data[:] = open(source, "rb").read()
    write("truncated.heic", bytes(data[: len(data) // 3]))


def main(argv):
    global Image
    if len(argv) >= 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    name = "format_images.py"
    usage = ("usage: photo|heif|tiff|bmp PATH WIDTH HEIGHT [PROFILE] | gif PATH WIDTH HEIGHT [FRAMES] |"
             " scan PATH WIDTH HEIGHT none|lzw | hostile PATH SOURCE")
    kind = argv[1] if len(argv) >= 2 else ""
    if kind == "hostile" and len(argv) == 4:
        path = kvscript.check(name, kvscript.output_folder, argv[2])
        source = kvscript.check(name, kvscript.input_file, argv[3])
    elif kind in ("photo", "heif", "tiff", "bmp", "gif", "scan") and len(argv) in (5, 6):
        path = kvscript.check(name, kvscript.output_file, argv[2])
        width = kvscript.check(name, kvscript.whole(1, 16383), argv[3])
        height = kvscript.check(name, kvscript.whole(1, 16383), argv[4])
        extra = argv[5] if len(argv) == 6 else None
        if kind == "tiff" and extra is not None:
            extra = kvscript.check(name, kvscript.input_file, extra)
        elif kind == "gif" and extra is not None:
            extra = kvscript.check(name, kvscript.whole(1, 1024), extra)
        elif kind == "scan" and extra not in ("none", "lzw"):
            kvscript.usage_error(name, usage)
        elif kind not in ("gif", "scan") and (extra is not None or kind == "tiff"):
            kvscript.usage_error(name, usage)
    else:
        kvscript.walked_usage_error(name, argv, ("photo", "heif", "tiff", "bmp", "gif", "hostile"), usage)
    from PIL import Image as pillow
    Image = pillow
    if kind == "hostile":
        hostile(path, source)
        return 0
    if kind == "photo":
        # zlib's fastest level: a source for an encoder, whose pixels matter, not its size (a 12 MP
        # one: 1 CPU-s against 8.5 at the default level)
        picture(width, height).save(path, compress_level=1)
    elif kind == "heif":
        heif(path, width, height)
    elif kind == "gif":
        gif(path, width, height, extra if extra is not None else 8)
    elif kind == "tiff":
        tiff(path, width, height, extra)
    elif kind == "scan":
        scan(path, width, height, extra)
    else:
        bmp(path, width, height)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
