"""JPEG fixtures for the memory and time checks (scripts/hostile-images.sh,
scripts/sharewell-budget.sh, scripts/glancewell-budget.py). The one place they are made.

  gradient  a side x side picture of soft gradients: it compresses to a few hundred KB, so a small
            file makes a decoder hold a large picture (progressive: all its coefficients too). It
            is streamed into cjpeg a row at a time, so making it holds one row.
  lying     a 16 x 16 progressive JPEG whose frame header is made to say 30000 x 30000.

From Python:

    sys.path.insert(0, "<repo>/scripts/lib")
    import gradient_jpegs
    gradient_jpegs.gradient(path, 8192, "-progressive")

From a shell script:

    python3 scripts/lib/gradient_jpegs.py gradient PATH SIDE [CJPEG_OPTION...]
    python3 scripts/lib/gradient_jpegs.py lying PATH

SIDE is 1 to 65500 (what a JPEG holds); PATH's folder is made when missing.
"""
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


def main(argv):
    if len(argv) >= 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    name = "gradient_jpegs.py"
    if len(argv) >= 4 and argv[1] == "gradient":
        path = kvscript.check(name, kvscript.output_file, argv[2])
        side = kvscript.check(name, kvscript.whole(1, 65500), argv[3])
        kvscript.make_parent(path)
        gradient(path, side, *argv[4:])
        return 0
    if len(argv) == 3 and argv[1] == "lying":
        kvscript.make_parent(kvscript.check(name, kvscript.output_file, argv[2]))
        lying(argv[2])
        return 0
    sys.stderr.write("gradient_jpegs.py: usage: gradient PATH SIDE [CJPEG_OPTION...] | lying PATH; see --help\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
