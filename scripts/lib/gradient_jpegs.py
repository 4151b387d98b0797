"""JPEG fixtures for the memory and time checks (scripts/hostile-images.sh,
scripts/sharewell-budget.sh, scripts/glancewell-budget.py). The one place they are made.

  gradient  a side x side picture of soft gradients: it compresses to a few hundred KB, so a small
            file makes a decoder hold a large picture (progressive: all its coefficients too). It
            is streamed into cjpeg a row at a time, so making it holds one row.
  lying     a 16 x 16 progressive JPEG whose frame header is made to say 30000 x 30000.
  photo     a width x height picture of the gradients with a camera's grain over them: it
            compresses as a photo does (about 1 MB for 1080 x 1350 at quality 90),
            for the ordinary photos that must still be attached.
  scans     a progressive grey JPEG of side x side (default 1000) whose first scan header is
            repeated count times (default 100,000: about 1 MB) with no entropy data: a few bytes a
            scan, each of which makes a decoder without a scan limit go over the whole picture.

From Python:

    sys.path.insert(0, "<repo>/scripts/lib")
    import gradient_jpegs
    gradient_jpegs.gradient(path, 8192, "-progressive")

From a shell script:

    python3 scripts/lib/gradient_jpegs.py gradient PATH SIDE [CJPEG_OPTION...]
    python3 scripts/lib/gradient_jpegs.py lying PATH
    python3 scripts/lib/gradient_jpegs.py photo PATH WIDTH HEIGHT [CJPEG_OPTION...]
    python3 scripts/lib/gradient_jpegs.py scans PATH [COUNT [SIDE]]

SIDE, WIDTH and HEIGHT are 1 to 65500 (what a JPEG holds), COUNT at least 1; PATH's folder must
exist.
"""
import random
import subprocess
import sys

import kvscript


def gradient(path, side, *cjpeg_options):
    """Writes the side x side gradient picture to `path` through cjpeg with `cjpeg_options`."""
    row = bytearray(side * 3)
    row[0::3] = bytes(x * 255 // side for x in range(side))
    row[2::3] = bytes([64]) * side
    with open(path, "wb") as out:
        encoder = subprocess.Popen(["cjpeg", *cjpeg_options], stdin=subprocess.PIPE, stdout=out)
        encoder.stdin.write(b"P6\n%d %d\n255\n" % (side, side))
        for y in range(side):
            row[1::3] = bytes([y * 255 // side]) * side
            encoder.stdin.write(row)
        encoder.stdin.close()
        if encoder.wait() != 0:
            raise RuntimeError(f"cjpeg failed on the {side} x {side} gradient")


def photo(path, width, height, *cjpeg_options):
    """Writes the width x height grainy picture to `path` through cjpeg with `cjpeg_options`."""
    grain = random.Random(width * 7919 + height)
    with open(path, "wb") as out:
        encoder = subprocess.Popen(["cjpeg", *cjpeg_options], stdin=subprocess.PIPE, stdout=out)
        encoder.stdin.write(b"P6\n%d %d\n255\n" % (width, height))
        # A sample is its base level plus its noise byte's low 7 bits, at most 255: for each base
        # level, a table from noise byte to sample, applied by bytes.translate to the run of
        # samples that share the level (the red ones rise across the row, the green ones are one
        # level a row, the blue ones all 90), so no row is summed byte by byte.
        def levels(base):
            return bytes(min(255, base + (n & 127)) for n in range(256))

        reds = []  # (first column, end, table): the columns of each red level
        for x in range(width):
            level = 40 + x * 160 // width
            if reds and reds[-1][2] == level:
                reds[-1][1] = x + 1
            else:
                reds.append([x, x + 1, level])
        reds = [(first, end, levels(level)) for first, end, level in reds]
        blues = levels(90)
        row = bytearray(width * 3)
        for y in range(height):
            noise = grain.randbytes(width * 3)
            red = noise[0::3]
            row[0::3] = b"".join(red[first:end].translate(table) for first, end, table in reds)
            row[1::3] = noise[1::3].translate(levels(60 + y * 120 // height))
            row[2::3] = noise[2::3].translate(blues)
            encoder.stdin.write(row)
        encoder.stdin.close()
        if encoder.wait() != 0:
            raise RuntimeError(f"cjpeg failed on the {width} x {height} photo")


def lying(path, claimed=30000):
    """Writes a 16 x 16 progressive JPEG to `path` whose frame header says claimed x claimed."""
    data = bytearray(subprocess.run(["cjpeg", "-progressive"], input=b"P6\n16 16\n255\n" + bytes(range(256)) * 3,
                                    stdout=subprocess.PIPE, check=True).stdout)
    at = 2  # the markers after SOI, each with its length, up to the frame header (SOF0 or SOF2)
    while at + 9 < len(data) and data[at + 1] not in (0xC0, 0xC2):
        at += 2 + int.from_bytes(data[at + 2:at + 4], "big")
    if at + 9 >= len(data):
        raise RuntimeError("cjpeg wrote no frame header")
    data[at + 5:at + 9] = claimed.to_bytes(2, "big") * 2  # after length and precision: height, width
    with open(path, "wb") as out:
        out.write(data)


def scans(path, count=100000, side=1000):
    """Writes a side x side progressive grey JPEG to `path` made of its headers and its first scan
    header repeated `count` times, then the end of the image."""
    pgm = b"P5\n%d %d\n255\n" % (side, side) + bytes(x * 255 // side for x in range(side)) * side
    data = subprocess.run(["cjpeg", "-progressive", "-grayscale"], input=pgm, stdout=subprocess.PIPE,
                          check=True).stdout
    at = 2  # the markers after SOI, each with its length, up to the first scan header (SOS)
    while at + 4 < len(data) and data[at + 1] != 0xDA:
        at += 2 + int.from_bytes(data[at + 2:at + 4], "big")
    if at + 4 >= len(data):
        raise RuntimeError("cjpeg wrote no scan header")
    header = data[at:at + 2 + int.from_bytes(data[at + 2:at + 4], "big")]
    with open(path, "wb") as out:
        out.write(data[:at] + header * count + b"\xff\xd9")


def main(argv):
    if len(argv) >= 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    name = "gradient_jpegs.py"
    if len(argv) >= 4 and argv[1] == "gradient":
        path = kvscript.check(name, kvscript.output_file, argv[2])
        side = kvscript.check(name, kvscript.whole(1, 65500), argv[3])
        gradient(path, side, *argv[4:])
        return 0
    if len(argv) >= 5 and argv[1] == "photo":
        path = kvscript.check(name, kvscript.output_file, argv[2])
        width = kvscript.check(name, kvscript.whole(1, 65500), argv[3])
        height = kvscript.check(name, kvscript.whole(1, 65500), argv[4])
        photo(path, width, height, *argv[5:])
        return 0
    if len(argv) == 3 and argv[1] == "lying":
        kvscript.check(name, kvscript.output_file, argv[2])
        lying(argv[2])
        return 0
    if 3 <= len(argv) <= 5 and argv[1] == "scans":
        path = kvscript.check(name, kvscript.output_file, argv[2])
        numbers = [kvscript.check(name, kvscript.whole(1, None if at == 3 else 65500), argv[at])
                   for at in range(3, len(argv))]
        scans(path, *numbers)
        return 0
    kvscript.walked_usage_error(name, argv, ("gradient", "photo", "lying", "scans"),
                                "usage: gradient PATH SIDE [CJPEG_OPTION...] | lying PATH"
                                " | photo PATH WIDTH HEIGHT [CJPEG_OPTION...] | scans PATH [COUNT [SIDE]]")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
