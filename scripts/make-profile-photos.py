#!/usr/bin/env python3
"""Writes the photos of large and broken colour profiles that the budget scripts give each program
(scripts/hostile-images.sh, scripts/glancewell-budget.py, scripts/sharewell-budget.sh), all
1080 x 1350 baseline JPEGs of a camera's grain over gradients, into FOLDER:

  profile-4mb.jpg ... profile-16mb.jpg
              RGB, embedding sRGB with a private tag that no conversion reads, the profile 4, 8,
              12 and 16 MB (millions of bytes) in as many APP2 markers as it takes (65,519 bytes
              each, in order)
  press-shuffled.jpg
              CMYK (inks stored inverted under an Adobe marker, as Pillow writes them), embedding a
              version 2 press profile (scripts/lib/icc_profiles.py press 17) with a private tag
              to 3.3 MB, in 255 markers of equal size in a shuffled order
  press-33.jpg
              CMYK, embedding the 33^4 press profile (7.4 MB: more table entries than a conversion
              may read), in order
  piece-twice.jpg, piece-missing.jpg
              RGB, embedding Display P3 padded to 200 KB in 4 markers, one of them twice or left
              out

    make-profile-photos.py FOLDER

The CMYK photos are made with Debian's Pillow (python3-pil, which scripts/install-deps.sh
installs); run this with the python3 that has it (/usr/bin/python3). FOLDER is a folder that exists.
"""
import io
import os
import random
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import gradient_jpegs  # noqa: E402
import icc_profiles  # noqa: E402
import kvscript  # noqa: E402

WIDTH, HEIGHT = 1080, 1350
MARKER_BYTES = 65519  # a marker's 65,533 bytes less "ICC_PROFILE\0", its number and their count


def without_profile(jpeg):
    """`jpeg` with its ICC profile's APP2 markers taken out."""
    out, at = bytearray(jpeg[:2]), 2
    while at + 4 <= len(jpeg) and jpeg[at] == 0xFF and jpeg[at + 1] not in (0xDA, 0xD9):
        length = struct.unpack(">H", jpeg[at + 2:at + 4])[0]
        segment = jpeg[at:at + 2 + length]
        if not (jpeg[at + 1] == 0xE2 and segment[4:16] == b"ICC_PROFILE\0"):
            out += segment
        at += 2 + length
    return bytes(out + jpeg[at:])


def with_pieces(jpeg, pieces):
    """`jpeg` without its profile, then `pieces` ((number, count, bytes) each) as APP2 markers right
    after its start of image, in the order given."""
    body = without_profile(jpeg)
    markers = b"".join(b"\xff\xe2" + struct.pack(">H", 2 + 14 + len(data)) + b"ICC_PROFILE\0" + bytes([number, count])
                       + data for number, count, data in pieces)
    return body[:2] + markers + body[2:]


def split(profile, count):
    """`profile` cut into `count` pieces of equal size (the last one shorter), numbered from 1."""
    size = -(-len(profile) // count)
    assert size <= MARKER_BYTES
    return [(i + 1, count, profile[i * size:(i + 1) * size]) for i in range(count)]


def padded(profile, size):
    """`profile` with a private tag ('zpad') of pseudo-random bytes making it `size` bytes."""
    count = struct.unpack(">I", profile[128:132])[0]
    table_end = 132 + 12 * count
    body = bytearray(profile[:128]) + struct.pack(">I", count + 1)
    for i in range(count):
        signature, offset, length = struct.unpack(">4sII", profile[132 + 12 * i:144 + 12 * i])
        body += struct.pack(">4sII", signature, offset + 12, length)
    start = len(profile) + 12 + (-len(profile) % 4)
    tag_size = size - start
    body += struct.pack(">4sII", b"zpad", start, tag_size)
    body += profile[table_end:] + b"\0" * (-len(profile) % 4)
    body += b"zpad\0\0\0\0" + random.Random(size).randbytes(tag_size - 8)
    body[0:4] = struct.pack(">I", len(body))
    assert len(body) == size
    return bytes(body)


def rgb_photo(path, icc):
    """The photo through cjpeg at quality 90, embedding the profile file `icc` (in order)."""
    gradient_jpegs.photo(path, WIDTH, HEIGHT, "-quality", "90", "-icc", icc)


def cmyk_photo(rgb_jpeg, profile):
    """The RGB photo `rgb_jpeg` as a CMYK JPEG (Pillow) embedding `profile` in order."""
    from PIL import Image  # Debian's python3-pil
    out = io.BytesIO()
    with Image.open(rgb_jpeg) as image:
        image.convert("CMYK").save(out, "JPEG", quality=90, icc_profile=profile)
    return out.getvalue()


def main(argv):
    # Of "--help" and an option it does not take, the first decides.
    for word in argv[1:]:
        if word in ("-h", "--help"):
            print(__doc__.strip())
            return 0
        if kvscript.is_option_word(word):
            kvscript.usage_error("make-profile-photos.py", kvscript.option_refusal(word))
    if len(argv) != 2:
        kvscript.usage_error("make-profile-photos.py", "usage: make-profile-photos.py FOLDER")
    folder = kvscript.check("make-profile-photos.py", kvscript.output_folder, argv[1])
    icc = os.path.join(folder, "profile.icc")
    for megabytes in (4, 8, 12, 16):
        with open(icc, "wb") as out:
            out.write(icc_profiles.srgb(megabytes * 1000000))
        rgb_photo(os.path.join(folder, f"profile-{megabytes}mb.jpg"), icc)
    with open(icc, "wb") as out:
        out.write(icc_profiles.p3())
    plain = os.path.join(folder, "plain.jpg")
    rgb_photo(plain, icc)
    with open(plain, "rb") as f:
        photo = f.read()
    p3 = padded(icc_profiles.p3(), 200000)
    pieces = split(p3, 4)
    for name, chosen in (("piece-twice.jpg", pieces[:2] + pieces[1:]), ("piece-missing.jpg", pieces[:2] + pieces[3:])):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(with_pieces(photo, chosen))
    press = padded(icc_profiles.press(17), 3300000)
    shuffled = split(press, 255)
    random.Random(255).shuffle(shuffled)
    with open(os.path.join(folder, "press-shuffled.jpg"), "wb") as out:
        out.write(with_pieces(cmyk_photo(plain, None), shuffled))
    with open(os.path.join(folder, "press-33.jpg"), "wb") as out:
        out.write(cmyk_photo(plain, icc_profiles.press(33)))
    os.remove(icc)
    os.remove(plain)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
