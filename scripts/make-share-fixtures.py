#!/usr/bin/env python3
"""Writes share fixtures: JPEG photos with an EXIF block and movies with a chosen duration.

  scripts/make-share-fixtures.py jpeg OUT.jpg [--size 2000x1500] [--orientation 6] [--model TEXT]
                                 [--model-encoding latin-1] [--noise N] [--seed S]
  scripts/make-share-fixtures.py movie OUT.mp4 --seconds 299.99 [--timescale 1000] [--version 0|1]

The JPEG is encoded by libjpeg's cjpeg (package libjpeg-turbo-progs) from a picture whose left
tenth is red and the rest blue, so where the left edge ends up after turning is easy to check;
an APP1 "Exif" block (TIFF IFD0 with Orientation 0x0112 and Model 0x0110) is put right after
the start-of-image marker; the model's bytes are TEXT in --model-encoding (default utf-8; latin-1
writes the bytes cameras that ignore UTF-8 write). With --noise N every channel of every pixel is
instead a random value in a band N + 1 wide around mid-grey (255: pure noise; --seed S, default
0, picks the values), as the grain of a camera photo, which compresses far worse than flat
colours: ordinary photos make large PNG forms. The movie is an ISO base media file: "ftyp", "moov" with an "mvhd"
of the given version, timescale and duration, and a small "mdat".

Each side is 1 to 65500 pixels (what a JPEG holds); the duration in timescale units must fit the
header's version (32 bits for version 0, 64 for version 1). A missing folder of OUT is made.
"""
import argparse
import os
import random
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import kvscript  # noqa: E402


def picture(width, height):
    red = bytes((220, 30, 30))
    blue = bytes((30, 60, 200))
    edge = max(1, width // 10)
    row = red * edge + blue * (width - edge)
    return b"P6\n%d %d\n255\n" % (width, height) + row * height


def noisy_picture(width, height, noise, seed):
    low = 128 - (noise + 1) // 2
    band = bytes(low + value % (noise + 1) for value in range(256))
    return b"P6\n%d %d\n255\n" % (width, height) + random.Random(seed).randbytes(width * height * 3).translate(band)


def exif_block(orientation, model, encoding="utf-8"):
    entries = []
    extra = b""
    first_extra = 8 + 2 + 12 * 2 + 4  # header, count, two entries, next-IFD offset
    if orientation is not None:
        entries.append(struct.pack("<HHIHH", 0x0112, 3, 1, orientation, 0))
    if model is not None:
        text = model.encode(encoding) + b"\0"
        if len(text) <= 4:
            entries.append(struct.pack("<HHI", 0x0110, 2, len(text)) + text.ljust(4, b"\0"))
        else:
            entries.append(struct.pack("<HHII", 0x0110, 2, len(text), first_extra))
            extra = text
    entries.sort(key=lambda e: struct.unpack("<H", e[:2])[0])
    ifd = struct.pack("<H", len(entries)) + b"".join(entries) + struct.pack("<I", 0)
    tiff = b"II*\0" + struct.pack("<I", 8) + ifd
    tiff = tiff.ljust(first_extra, b"\0") + extra
    body = b"Exif\0\0" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body


# The largest side cjpeg writes (a JPEG's frame header holds 16 bits a side).
MAX_SIDE = 65500


def size(text):
    """WIDTHxHEIGHT, each side a whole number from 1 to MAX_SIDE."""
    width, x, height = text.lower().partition("x")
    side = kvscript.whole(1, MAX_SIDE)
    if not x:
        raise argparse.ArgumentTypeError("'%s' is not WIDTHxHEIGHT" % text)
    return side(width), side(height)


def make_jpeg(args):
    width, height = args.size
    pixels = noisy_picture(width, height, args.noise, args.seed) if args.noise else picture(width, height)
    encoded = subprocess.run(["cjpeg", "-quality", "90"], input=pixels,
                             stdout=subprocess.PIPE, check=True).stdout
    if encoded[:2] != b"\xff\xd8":
        sys.exit("cjpeg wrote no JPEG")
    with open(args.out, "wb") as f:
        f.write(encoded[:2] + exif_block(args.orientation, args.model, args.model_encoding) + encoded[2:])


def box(kind, body):
    return struct.pack(">I", 8 + len(body)) + kind + body


def make_movie(args):
    duration = round(args.seconds * args.timescale)
    if args.version == 1:
        header = struct.pack(">B3xQQIQ", 1, 0, 0, args.timescale, duration)
    else:
        header = struct.pack(">B3xIIII", 0, 0, 0, args.timescale, duration)
    header += struct.pack(">IH10x", 0x00010000, 0x0100) + b"\0" * 36 + b"\0" * 24 + struct.pack(">I", 2)
    data = box(b"ftyp", b"isom\0\0\2\0isomiso2mp41") + box(b"moov", box(b"mvhd", header))
    data += box(b"mdat", bytes(range(256)) * 16)
    with open(args.out, "wb") as f:
        f.write(data)


def main():
    parser = kvscript.parser(__doc__)
    sub = parser.add_subparsers(dest="kind", required=True)
    jpeg = sub.add_parser("jpeg", help="a JPEG photo with an EXIF block")
    jpeg.add_argument("out", type=kvscript.output_file)
    jpeg.add_argument("--size", type=size, default="2000x1500", help="WIDTHxHEIGHT (default 2000x1500)")
    jpeg.add_argument("--orientation", type=kvscript.whole(1, 8), default=None,
                      help="EXIF orientation, 1 to 8 as Exif defines them (none: no tag)")
    jpeg.add_argument("--model", default=None, help="camera model (none: no tag)")
    jpeg.add_argument("--model-encoding", default="utf-8", help="how the model is written (default utf-8)")
    jpeg.add_argument("--noise", type=kvscript.whole(0, 255), default=0, metavar="N",
                      help="random channel values in a band N + 1 wide, 0 to 255 (default 0: flat colours)")
    jpeg.add_argument("--seed", type=kvscript.whole(0), default=0, help="the noise's seed (default 0)")
    movie = sub.add_parser("movie", help="an ISO base media file with a movie header")
    movie.add_argument("out", type=kvscript.output_file)
    movie.add_argument("--seconds", type=kvscript.decimal(0), required=True)
    movie.add_argument("--timescale", type=kvscript.whole(1, 0xFFFFFFFF), default=1000)
    movie.add_argument("--version", type=int, choices=(0, 1), default=0)
    args = parser.parse_args()
    if args.kind == "jpeg" and args.model is not None:
        try:
            args.model.encode(args.model_encoding)
        except (LookupError, UnicodeEncodeError) as e:
            parser.error(f"--model in {args.model_encoding}: {e}")
    if args.kind == "movie" and round(args.seconds * args.timescale) >= 1 << (64 if args.version else 32):
        parser.error(f"--seconds {args.seconds:g} at --timescale {args.timescale} does not fit a version "
                     f"{args.version} movie header")
    make_jpeg(args) if args.kind == "jpeg" else make_movie(args)


if __name__ == "__main__":
    main()
