#!/usr/bin/env python3
"""Every JPEG libjpeg shows is shown by the three programs that take pictures, Pushmend's attachment
(served from a loopback server), Glancewell's thumbnail and Sharewell's shared image, as `djpeg`
shows it; one whose rows run past its file is left out as cut short.

    jpeg_reading_test.py <pushmend> <glancewell> <sharewell>

From a JPEG `cjpeg` writes (baseline and progressive, of a blurred noise picture made with
Pillow): 1 or 10 zero bytes before each of its DQT, SOF0, DHT and SOS markers, and 0xFF fill bytes
before every marker of its header (libjpeg skips them, warning of "extraneous bytes"); its end
marker missing, junk in its place, junk after it. Each is attached, drawn and stored within 2 levels
of `djpeg`'s decode on average (3 for Glancewell's thumbnail, the centred square box-filtered);
the baseline file cut inside its scan is left out on one line saying it is cut short.
"""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from picture_programs import app_group_pictures, pillow_python, serving  # noqa: E402

PUSHMEND, GLANCEWELL, SHAREWELL = sys.argv[1:4]
del sys.argv[1:4]

# Made with Debian's Pillow (python3-pil, scripts/install-deps.sh): a 960 x 640 picture of what
# photographs have, a smooth gradient, shapes of sharp edges and grain, written as PPM for cjpeg.
MAKE = r"""
import random, sys
from PIL import Image, ImageChops, ImageDraw, ImageFilter
random.seed(11)
w, h = 960, 640
image = Image.new("RGB", (w, h))
image.putdata([(x * 255 // w, y * 255 // h, 128) for y in range(h) for x in range(w)])
draw = ImageDraw.Draw(image)
for _ in range(12):
    x, y, r = random.randrange(w), random.randrange(h), random.randrange(20, 120)
    draw.ellipse((x - r, y - r, x + r, y + r), fill=tuple(random.randrange(256) for _ in range(3)))
grain = Image.frombytes("RGB", (w, h), bytes(random.getrandbits(5) for _ in range(w * h * 3)))
ImageChops.add(image.filter(ImageFilter.GaussianBlur(1)), grain.filter(ImageFilter.GaussianBlur(1)), 1, -8).save(sys.argv[1])
"""

# The mean difference, in levels of 0 to 255 over R, G and B, between a program's picture (a PNG)
# and djpeg's (a PPM) brought to its size: whole, box-filtered, or its centred square box-filtered.
COMPARE = r"""
import sys
from PIL import Image, ImageChops, ImageStat
shown = Image.open(sys.argv[1]).convert("RGBA")
reference = Image.open(sys.argv[2]).convert("RGB")
if sys.argv[3] == "square":
    side = min(reference.size)
    left, top = (reference.width - side) // 2, (reference.height - side) // 2
    reference = reference.crop((left, top, left + side, top + side))
if reference.size != shown.size:
    reference = reference.resize(shown.size, Image.BOX)
assert shown.getextrema()[3][0] == 255, "not opaque"
print(sum(ImageStat.Stat(ImageChops.difference(shown.convert("RGB"), reference)).mean) / 3)
"""


def header_markers(jpeg):
    """(offset, marker) of each marker of `jpeg`'s header, after its start of image, to its first SOS."""
    out, at = [], 2
    while at + 4 <= len(jpeg) and jpeg[at] == 0xFF:
        out.append((at, jpeg[at + 1]))
        if jpeg[at + 1] == 0xDA:
            break
        at += 2 + int.from_bytes(jpeg[at + 2:at + 4], "big")
    return out


def with_before(jpeg, fillers):
    """`jpeg` with fillers[marker] put before each of its header's markers of that kind."""
    out = bytearray(jpeg)
    for at, marker in reversed(header_markers(jpeg)):
        out[at:at] = fillers.get(marker, b"")
    return bytes(out)


class JPEGReading(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="jpeg-reading-")
        cls.root = os.path.join(cls.tmp, "root")
        cls.pictures = app_group_pictures(cls.root, GLANCEWELL)
        cls.python = pillow_python()
        source = os.path.join(cls.tmp, "source.ppm")
        subprocess.run([cls.python, "-c", MAKE, source], check=True)
        baseline = subprocess.run(["cjpeg", "-quality", "90", source], check=True, capture_output=True).stdout
        progressive = subprocess.run(["cjpeg", "-quality", "90", "-progressive", source], check=True,
                                     capture_output=True).stdout
        assert baseline.endswith(b"\xff\xd9") and progressive.endswith(b"\xff\xd9")
        fill = {marker: b"\xff" * 4 for marker in range(0xC0, 0xFF)}
        junk = b"a writer's trailing bytes, no marker among them\n" * 20
        cls.shown = {  # file name: the clean file djpeg's picture of it is that of
            "zeros-1.jpg": (with_before(baseline, {m: b"\0" for m in (0xDB, 0xC0, 0xC4, 0xDA)}), baseline),
            "zeros-10.jpg": (with_before(baseline, {m: b"\0" * 10 for m in (0xDB, 0xC0, 0xC4, 0xDA)}), baseline),
            "zeros-fill.jpg": (with_before(baseline, {**fill, **{m: b"\0" * 10 + b"\xff\xff" for m in
                                                                  (0xDB, 0xC0, 0xC4, 0xDA)}}), baseline),
            "fill.jpg": (with_before(baseline, fill), baseline),
            "unended.jpg": (baseline[:-2], baseline),
            "unended-progressive.jpg": (progressive[:-2], progressive),
            "junk-instead.jpg": (baseline[:-2] + junk, baseline),
            "junk-instead-progressive.jpg": (progressive[:-2] + junk, progressive),
            "junk-after.jpg": (baseline + junk, baseline),
        }
        cls.references = {}
        for name, clean in (("baseline", baseline), ("progressive", progressive)):
            path = os.path.join(cls.tmp, name + ".ppm")
            with open(path, "wb") as f:
                f.write(subprocess.run(["djpeg", "-ppm"], input=clean, check=True, capture_output=True).stdout)
            cls.references[clean] = path
        for name, (data, clean) in cls.shown.items():
            cls.write(name, data)
            # djpeg shows the file as the clean one (warning of what it skipped or missed).
            shown = subprocess.run(["djpeg", "-ppm"], input=data, capture_output=True).stdout
            with open(cls.references[clean], "rb") as f:
                assert shown == f.read(), name
        scan = header_markers(baseline)[-1][0]
        cls.cut = len(baseline) - (len(baseline) - scan) // 3
        cls.write("cut.jpg", baseline[:cls.cut])
        cls.server = serving(cls.pictures)

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def write(cls, name, data):
        with open(os.path.join(cls.pictures, name), "wb") as f:
            f.write(data)

    def fresh(self, name):
        path = os.path.join(self.tmp, name)
        shutil.rmtree(path, ignore_errors=True)
        return path

    def pushmend(self, name):
        """The attachment's PNG (None when there is none) and the lines left out."""
        url = "http://127.0.0.1:%d/%s" % (self.server.server_address[1], name)
        payload = os.path.join(self.tmp, "payload.json")
        with open(payload, "w") as f:
            json.dump({"aps": {"alert": {"title": "Ana", "body": "b"}, "mutable-content": 1}, "pi": "p1", "u": "42",
                       "i": url}, f)
        root = self.fresh("pushmend-root")
        env = dict(os.environ, IS_TESTING="1", KV_TEST_ALLOW_LOOPBACK_HTTP="1", NO_PROXY="*", no_proxy="*",
                   KV_CONTAINER_ROOT=root)
        r = subprocess.run([PUSHMEND, "--budget", "20", payload], capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        attached = [os.path.join(folder, file) for folder, _, files in os.walk(root) for file in files
                    if "Attachments" in folder]
        self.assertLessEqual(len(attached), 1, attached)
        return (attached[0] if attached else None), [line for line in r.stderr.splitlines() if " left out: " in line]

    def glancewell(self, name):
        """The thumbnail's PNG and Glancewell's lines."""
        activity = os.path.join(self.tmp, "activity.json")
        with open(activity, "w") as f:
            json.dump({"attributes": {"postType": 0, "postId": "p", "creationDate": 1, "gradientStyle": {"corvane": {}},
                                      "backgroundStyle": 0, "backgroundOpacity": 1},
                       "contentState": {"status": {"completed": {}},
                                        "thumbnailURL": "file://" + os.path.join(self.pictures, name)}}, f)
        out = os.path.join(self.tmp, "thumb.png")
        r = subprocess.run([GLANCEWELL, "thumbnail", activity, "--style", "expanded", "--container-root", self.root,
                            "-o", out], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)  # the placeholder is drawn when the picture is left out
        return out, r.stderr.splitlines()

    def sharewell(self, name):
        """The stored picture's PNG (None when there is none) and the lines left out."""
        root = self.fresh("sharewell-root")
        r = subprocess.run([SHAREWELL, "--container-root", root, "--item",
                            "public.image=" + os.path.join(self.pictures, name), "--item", "public.plain-text=kept"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(json.loads(r.stdout)["composition"], "rb") as f:
            entries = json.load(f)
        self.assertIn({"text": "kept"}, entries)
        images = [entry["imageData"] for entry in entries if "imageData" in entry]
        stored = None
        if images:
            stored = os.path.join(self.tmp, "stored.png")
            with open(stored, "wb") as f:
                f.write(base64.b64decode(images[0]))
        return stored, [line for line in r.stderr.splitlines() if " left out: " in line]

    def off(self, png, reference, how):
        r = subprocess.run([self.python, "-c", COMPARE, png, reference, how], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return float(r.stdout)

    def test_a_jpeg_libjpeg_shows_is_attached_drawn_and_stored_as_djpeg_shows_it(self):
        for name, (_, clean) in sorted(self.shown.items()):
            reference = self.references[clean]
            with self.subTest(name):
                attached, lines = self.pushmend(name)
                self.assertEqual(lines, [])
                self.assertIsNotNone(attached)
                self.assertLessEqual(self.off(attached, reference, "whole"), 2, "pushmend")
                thumbnail, lines = self.glancewell(name)
                self.assertEqual(lines, [])
                self.assertLessEqual(self.off(thumbnail, reference, "square"), 3, "glancewell")
                stored, lines = self.sharewell(name)
                self.assertEqual(lines, [])
                self.assertIsNotNone(stored)
                self.assertLessEqual(self.off(stored, reference, "whole"), 2, "sharewell")

    def test_a_jpeg_cut_inside_its_scan_is_left_out_as_cut_short(self):
        said = "a JPEG of 960 x 640 pixels cut short after %s bytes, before its picture ends" % format(self.cut, ",")
        attached, lines = self.pushmend("cut.jpg")
        self.assertIsNone(attached)
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^pushmend: image \S+/cut\.jpg left out: %s$" % re.escape(said))
        _, lines = self.glancewell("cut.jpg")
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^glancewell: thumbnail \S+/cut\.jpg left out: %s$" % re.escape(said))
        stored, lines = self.sharewell("cut.jpg")
        self.assertIsNone(stored)
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^sharewell: item 0 left out: public\.image: \S+/cut\.jpg: %s$" % re.escape(said))


if __name__ == "__main__":
    unittest.main()
