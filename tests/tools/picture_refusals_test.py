#!/usr/bin/env python3
"""A picture refused is told in one shape by the three programs that take pictures: Pushmend's
attachment (served from a loopback server), Glancewell's thumbnail and Sharewell's shared image.

    picture_refusals_test.py <pushmend> <glancewell> <sharewell>

Each format's picture cut short (PNG, JPEG, WebP, HEIF, GIF, TIFF, BMP, made with Pillow and
heif-enc), four damaged inside (a PNG's CRC, a JPEG's scan, a bad Huffman code, a TIFF's strip)
and a HEIF over a bound of its layout (its items): each program
leaves it out on one line naming the file, then the picture as the driver words it (the format as
kImageFormats names it, what broke), the same words in the three; Sharewell opens a cut picture
once (no second decode with more memory). Glancewell's side cap and a FIFO in a picture's place
are told in the same shape. Sharewell opens each picture it stores once, from the first look at
its headers to its last row (a PNG, a JPEG, a TIFF, a one-picture HEIC and a HEIC grid), and
Pushmend opens each picture it downloads for reading once.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from picture_programs import app_group_pictures, pillow_python, serving  # noqa: E402

PUSHMEND, GLANCEWELL, SHAREWELL = sys.argv[1:4]
del sys.argv[1:4]
HEIF_FILES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "lib", "heif_files.py")

# Made with Debian's Pillow (python3-pil, scripts/install-deps.sh): a 300 x 200 picture of noise.
MAKE = r"""
import os, random, sys
from PIL import Image
out, fmt = sys.argv[1], sys.argv[2]
random.seed(7)
image = Image.frombytes("RGB", (300, 200), bytes(random.getrandbits(8) for _ in range(300 * 200 * 3)))
if fmt == "GIF":
    image = image.convert("P")
kwargs = {"TIFF": {"compression": "tiff_lzw"}, "JPEG": {"quality": 90}, "WEBP": {"quality": 80}}.get(fmt, {})
image.save(out, fmt, **kwargs)
"""

FORMATS = {"png": "PNG", "jpg": "JPEG", "webp": "WebP", "heic": "HEIF", "gif": "GIF", "tif": "TIFF", "bmp": "BMP"}


class PictureRefusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="picture-refusals-")
        cls.root = os.path.join(cls.tmp, "root")
        cls.pictures = app_group_pictures(cls.root, GLANCEWELL)
        python = pillow_python()
        whole = os.path.join(cls.tmp, "whole")
        os.makedirs(whole)
        for ext, name in FORMATS.items():
            path = os.path.join(whole, "p." + ext)
            if ext == "heic":
                subprocess.run([python, "-c", MAKE, path + ".png", "PNG"], check=True)
                subprocess.run(["heif-enc", "-q", "80", "-o", path, path + ".png"], check=True, capture_output=True)
            else:
                subprocess.run([python, "-c", MAKE, path, {"jpg": "JPEG", "tif": "TIFF", "webp": "WEBP"}.get(ext, name)],
                               check=True)
        cls.cases = {}  # file name: (format, what the line says broke)
        for ext, name in FORMATS.items():
            data = cls.read(os.path.join(whole, "p." + ext))
            cls.write("cut." + ext, data[: len(data) // 2])
            cls.cases["cut." + ext] = (name, "cut short")
        png = bytearray(cls.read(os.path.join(whole, "p.png")))
        png[len(png) // 2] ^= 0x55  # inside the image data: its chunk's CRC no longer holds
        cls.write("crc.png", png)
        cls.cases["crc.png"] = ("PNG", "CRC error")
        jpeg = bytearray(cls.read(os.path.join(whole, "p.jpg")))
        jpeg[len(jpeg) // 2: len(jpeg) // 2 + 64] = b"\xff" * 64  # a marker where the scan's data should be
        cls.write("scan.jpg", jpeg)
        cls.cases["scan.jpg"] = ("JPEG", "libjpeg says")
        # Stuffed 0xFF bytes through the middle of the scan: a run of 1 bits no Huffman table codes,
        # libjpeg's first complaint (djpeg: "Corrupt JPEG data: bad Huffman code").
        jpeg = bytearray(cls.read(os.path.join(whole, "p.jpg")))
        middle = len(jpeg) // 2 & ~1
        jpeg[middle: middle + 64] = b"\xff\x00" * 32
        cls.write("huffman.jpg", jpeg)
        cls.cases["huffman.jpg"] = ("JPEG", 'libjpeg says "Corrupt JPEG data: bad Huffman code"')
        # An item list of 5,000 items: over a bound of the HEIF's layout, which more memory does not
        # move (Sharewell reads it once).
        heic = bytearray(cls.read(os.path.join(whole, "p.heic")))
        iinf = heic.index(b"iinf")
        heic[iinf + 4] = 0  # version 0: a count of 16 bits
        heic[iinf + 8: iinf + 10] = (5000).to_bytes(2, "big")
        cls.write("items.heic", heic)
        cls.cases["items.heic"] = ("HEIF", "file of 5,000 items, over the bound of 2,048")
        tiff = bytearray(cls.read(os.path.join(whole, "p.tif")))
        tiff[8:4096] = bytes((i * 37) & 0xFF for i in range(8, 4096))  # the LZW strips, after the header
        cls.write("strip.tif", tiff)
        cls.cases["strip.tif"] = ("TIFF", "libtiff says")
        cls.server = serving(cls.pictures)

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    @classmethod
    def write(cls, name, data):
        with open(os.path.join(cls.pictures, name), "wb") as f:
            f.write(data)

    def pushmend(self, name):
        url = "http://127.0.0.1:%d/%s" % (self.server.server_address[1], name)
        payload = os.path.join(self.tmp, "payload.json")
        with open(payload, "w") as f:
            json.dump({"aps": {"alert": {"title": "Ana", "body": "b"}, "mutable-content": 1}, "pi": "p1", "u": "42",
                       "i": url}, f)
        root = os.path.join(self.tmp, "pushmend-root")
        env = dict(os.environ, IS_TESTING="1", KV_TEST_ALLOW_LOOPBACK_HTTP="1", NO_PROXY="*", no_proxy="*",
                   KV_CONTAINER_ROOT=root)
        trace = os.path.join(self.tmp, "pushmend-opens.txt")
        r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat", "-o", trace, PUSHMEND, "--budget", "20", payload],
                           capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The downloaded body, in the extension's temporary folder, opened to be read: once, by its
        # decode (no caller reads its first bytes to choose a bound); the attachment's PNG aside.
        temporary = re.compile(r'openat\(AT_FDCWD, "%s/Data/Application/[^/"]+/tmp/[^/"]+(?<!\.png)", O_RDONLY'
                               % re.escape(root))
        with open(trace, errors="replace") as f:
            reads = sum(1 for line in f if temporary.search(line))
        self.assertEqual(reads, 1, "%s: the downloaded file opened to be read %d times" % (name, reads))
        return url, [line for line in r.stderr.splitlines() if " left out: " in line]

    def glancewell(self, name):
        path = os.path.join(self.pictures, name)
        activity = os.path.join(self.tmp, "activity.json")
        with open(activity, "w") as f:
            json.dump({"attributes": {"postType": 0, "postId": "p", "creationDate": 1, "gradientStyle": {"corvane": {}},
                                      "backgroundStyle": 0, "backgroundOpacity": 1},
                       "contentState": {"status": {"completed": {}}, "thumbnailURL": "file://" + path}}, f)
        r = subprocess.run([GLANCEWELL, "thumbnail", activity, "--style", "expanded", "--container-root", self.root,
                            "-o", os.path.join(self.tmp, "thumb.png")], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)  # the placeholder is drawn
        return path, r.stderr.splitlines()

    def sharewell(self, name):
        """The file shared, Sharewell's lines about it and how many times it opened the file
        (strace, which scripts/install-deps.sh installs)."""
        path = os.path.join(self.pictures, name)
        trace = os.path.join(self.tmp, "opens.txt")
        r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat", "-o", trace,
                            SHAREWELL, "--container-root", os.path.join(self.tmp, "sharewell-root"),
                            "--item", "public.image=" + path, "--item", "public.plain-text=kept"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(trace, errors="replace") as f:
            opens = sum(1 for line in f if '"%s"' % path in line)
        return path, [line for line in r.stderr.splitlines() if " left out: " in line], opens

    def words(self, program, file, lines):
        """The driver's words of the one line `program` told about `file`."""
        self.assertEqual(len(lines), 1, "%s: %r" % (program, lines))
        shapes = {"pushmend": r"^pushmend: image (\S+) left out: (.*)$",
                  "glancewell": r"^glancewell: thumbnail (\S+) left out: (.*)$",
                  "sharewell": r"^sharewell: item 0 left out: public\.image: (\S+): (.*)$"}
        match = re.match(shapes[program], lines[0])
        self.assertIsNotNone(match, lines[0])
        self.assertEqual(match.group(1), file, lines[0])
        return match.group(2)

    def test_a_damaged_picture_is_told_in_one_shape_by_the_three_programs(self):
        for name, (fmt, broke) in sorted(self.cases.items()):
            with self.subTest(name):
                told = [self.words("pushmend", *self.pushmend(name)), self.words("glancewell", *self.glancewell(name))]
                path, lines, opens = self.sharewell(name)
                told.append(self.words("sharewell", path, lines))
                for words in told:
                    self.assertRegex(words, r"^an? (\w+ )?%s\b" % fmt)
                    self.assertIn(broke, words)
                # A damaged picture is not made again with more memory: opened once, as the
                # whole picture that is stored.
                whole = os.path.join(self.pictures, "whole." + name.split(".")[1])
                shutil.copyfile(os.path.join(self.tmp, "whole", "p." + name.split(".")[1]), whole)
                _, stored, wholeOpens = self.sharewell(os.path.basename(whole))
                self.assertEqual(stored, [])
                self.assertEqual((opens, wholeOpens), (1, 1), "%s opened %d times, the whole picture %d" % (name, opens, wholeOpens))

    def test_each_picture_taken_is_opened_once(self):
        # One source a picture: the file Sharewell opens to reckon its need is the one its job
        # decodes; Pushmend's download is opened by its decode alone (pushmend() counts it).
        python = pillow_python()
        subprocess.run([python, HEIF_FILES, "grid", os.path.join(self.pictures, "grid.heic"), "1200", "900", "--tile",
                        "256"], check=True, capture_output=True)
        for ext in ("png", "jpg", "tif", "heic"):
            shutil.copyfile(os.path.join(self.tmp, "whole", "p." + ext), os.path.join(self.pictures, "once." + ext))
        for name in ("once.png", "once.jpg", "once.tif", "once.heic", "grid.heic"):
            with self.subTest(name):
                _, lines, opens = self.sharewell(name)
                self.assertEqual(lines, [])
                self.assertEqual(opens, 1, "%s opened %d times" % (name, opens))
                self.assertEqual(self.pushmend(name)[1], [])

    def test_the_side_cap_and_a_fifo_are_told_in_the_same_shape(self):
        big = os.path.join(self.pictures, "side.png")
        # A PNG header of 60000 x 60000 pixels: over Glancewell's side cap, told before it is decoded.
        png = bytearray(self.read(os.path.join(self.tmp, "whole", "p.png")))
        png[16:24] = (60000).to_bytes(4, "big") * 2
        png[29:33] = (zlib.crc32(bytes(png[12:29])) & 0xFFFFFFFF).to_bytes(4, "big")
        with open(big, "wb") as f:
            f.write(png)
        words = self.words("glancewell", *self.glancewell("side.png"))
        self.assertEqual(words, "a PNG of 60,000 x 60,000 pixels, over the side cap of 4,096 pixels")
        fifo = os.path.join(self.pictures, "pipe.png")
        os.mkfifo(fifo)
        self.assertEqual(self.words("glancewell", *self.glancewell("pipe.png")), "a FIFO, not a regular file, not read")
        path, lines, _ = self.sharewell("pipe.png")
        self.assertEqual(self.words("sharewell", path, lines), "a FIFO, not a regular file, not read")
        # A link in the container to /dev/zero: told, never read.
        os.symlink("/dev/zero", os.path.join(self.pictures, "zero.png"))
        self.assertEqual(self.words("glancewell", *self.glancewell("zero.png")), "a device, not a regular file, not read")


if __name__ == "__main__":
    unittest.main()
