#!/usr/bin/env python3
"""Sharewell end to end: the real executable on real shares.

    python3 sharewell_e2e_test.py <sharewell>

Checks what the program prints, the composition file it leaves in the "app" group's container
(read as the host app would, with Python's JSON reader), and its exit statuses on bad input.
"""

import base64
import importlib.util
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SHAREWELL = sys.argv.pop(1)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "glancewell"))
import png_reader  # noqa: E402  (Glancewell's tests' PNG reader)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from lock_holder import LockHolder  # noqa: E402
from picture_programs import pillow_python  # noqa: E402
SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts")
FIXTURES = os.path.join(SCRIPTS, "make-share-fixtures.py")
COMPOSER = "lumora://create?is_share_extension=true"
COMPOSITION = "Shared/AppGroup/group.com.dravik.lumora/Library/Caches/SharewellComposition/saved_composition"
# The cap on reading a composition another run left (LMRSharewellCache::kMaxCompositionFileBytes).
FOREIGN_CAP = 4 << 20


def webp_fixtures():
    """scripts/make-webp-fixtures.py as a module: its encoder and animation writer."""
    spec = importlib.util.spec_from_file_location("make_webp_fixtures", os.path.join(SCRIPTS, "make-webp-fixtures.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# Run with Pillow's interpreter. "write PATH W H": an RGBA PNG of three fields side by side: clear
# over green (0, 255, 0, 0), orange at alpha 20, opaque blue. "compare SOURCE STORED": the middle of
# each field of the stored picture (at its own size) against Pillow's premultiplication of the
# source scaled to that size; prints the fields off by more than 3 levels and exits 1.
PILLOW_FIELDS = """
import sys
from PIL import Image
FIELDS = ((0, 255, 0, 0), (250, 140, 20, 20), (30, 60, 200, 255))
if sys.argv[1] == "write":
    width, height = int(sys.argv[3]), int(sys.argv[4])
    picture = Image.new("RGBA", (width, height))
    for i, colour in enumerate(FIELDS):
        picture.paste(colour, (i * width // 3, 0, (i + 1) * width // 3, height))
    picture.save(sys.argv[2])
    sys.exit(0)
source, stored = Image.open(sys.argv[2]).convert("RGBa"), Image.open(sys.argv[3]).convert("RGB")
expected = source.resize(stored.size, Image.BOX)
bad = []
for i in range(3):
    at = ((2 * i + 1) * stored.width // 6, stored.height // 2)
    want, got = expected.getpixel(at)[:3], stored.getpixel(at)
    if max(abs(a - b) for a, b in zip(want, got)) > 3:
        bad.append("field %d at %s: stored %s, premultiplied %s" % (i, at, got, want))
print("; ".join(bad))
sys.exit(1 if bad else 0)
"""


class Share(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, "container")
        self.file = os.path.join(self.root, COMPOSITION)

    def tearDown(self):
        self.tmp.cleanup()

    def run_share(self, args, stdin=None, root=None, timeout=60):
        started = time.monotonic()
        result = subprocess.run([SHAREWELL, "--container-root", root or self.root] + args,
                                input=stdin, capture_output=True, timeout=timeout)
        result.elapsed = time.monotonic() - started
        result.report = None
        if result.stdout:
            result.report = json.loads(result.stdout)
        return result

    def manifest(self, doc, name="share.json"):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f)
        return ["--manifest", path]

    def composition_bytes(self):
        with open(self.file, "rb") as f:
            return f.read()

    def test_link_and_text_write_a_compact_escaped_array_and_open_the_composer(self):
        r = self.run_share(["--item", "public.url=https://example.com/a/b?c=d",
                            "--item", "public.plain-text=one / two"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(COMPOSER.encode(), r.stdout)
        self.assertEqual(r.report, {"completed": True, "opened": [COMPOSER], "cancelled": None,
                                    "composition": self.file, "entries": 2})
        raw = self.composition_bytes()
        self.assertIn(b"\\/", raw)
        self.assertNotIn(b" ,", raw)
        self.assertNotIn(b"\n", raw)
        self.assertNotIn(b": ", raw)
        tool = subprocess.run([sys.executable, "-m", "json.tool", self.file], capture_output=True)
        self.assertEqual(tool.returncode, 0, tool.stderr)
        # The two loads complete on the system's queues concurrently: entries stand in the order
        # their appends happened, so either order is right.
        self.assertCountEqual(json.loads(raw), [{"url": "https://example.com/a/b?c=d"}, {"text": "one / two"}])

    def test_manifest_shares(self):
        cases = [
            ("a two-type provider gives two entries",
             [{"public.url": "https://example.com/", "public.plain-text": "t"}], 2),
            ("a file URL gives none", [{"public.url": "file:///etc/hosts"}], 0),
            ("a non-http link gives none", [{"public.url": "ftp://example.com/x"}], 0),
            ("a delayed load is waited for", [{"public.plain-text": {"data": base64.b64encode(b"x").decode(),
                                                                     "delayMs": 30}}], 0),
        ]
        for name, attachments, entries in cases:
            with self.subTest(name):
                r = self.run_share(self.manifest({"inputItems": [{"attachments": attachments}]}))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.report["entries"], entries)
                self.assertEqual(len(json.loads(self.composition_bytes())), entries)
                self.assertEqual(r.report["opened"], [COMPOSER])

    def test_empty_attachments_write_exactly_an_empty_list(self):
        r = self.run_share(["-"], stdin=b'{"inputItems":[{"attachments":[]}]}')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.composition_bytes(), b"[]")
        self.assertEqual(r.report["opened"], [COMPOSER])

    def test_without_attachments_the_request_completes_at_once_and_the_file_stays(self):
        self.assertEqual(self.run_share(["--item", "public.plain-text=previous"]).returncode, 0)
        before = self.composition_bytes()
        stamp = os.stat(self.file).st_mtime_ns
        for name, doc in [("no attachment list", {"inputItems": [{}]}),
                          ("no input item", {"inputItems": []}),
                          ("no input items at all", {}),
                          ("an input item of another kind", {"inputItems": ["text"]})]:
            with self.subTest(name):
                r = self.run_share(self.manifest(doc))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.report["completed"], True)
                self.assertEqual(r.report["opened"], [])
                self.assertEqual(self.composition_bytes(), before)
                self.assertEqual(os.stat(self.file).st_mtime_ns, stamp)

    def test_only_the_first_item_is_read(self):
        r = self.run_share(self.manifest({"inputItems": [
            {"attachments": [{"public.plain-text": "first"}]},
            {"attachments": [{"public.plain-text": "second"}]}]}))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(self.composition_bytes()), [{"text": "first"}])

    def test_a_container_root_that_cannot_be_used_is_named_on_one_line_and_nothing_is_saved(self):
        # The request is cancelled (the extension's own error in the report), and standard error
        # names the root and the reason, as every program tells such a root.
        blocker = os.path.join(self.tmp.name, "file")
        open(blocker, "w").close()
        under_file = os.path.join(blocker, "root")
        for name, root, reason in [("a file", blocker, "Not a directory"),
                                   ("under a file", under_file, "Not a directory")]:
            with self.subTest(name):
                r = self.run_share(["--item", "public.plain-text=x"], root=root)
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertEqual(r.report["opened"], [])
                self.assertEqual(r.report["completed"], False)
                self.assertEqual(r.report["cancelled"]["domain"], "com.lumora.sharewellCache.createWritePath")
                self.assertEqual(r.stderr.decode().splitlines(),
                                 [f"sharewell: the container root {root} cannot be used: {reason}"])

    def test_a_container_root_that_cannot_be_written_is_named_on_one_line_and_nothing_is_saved(self):
        # A root made by an earlier share, then left to a user who cannot write in it: this user
        # when it is not the superuser (who writes anywhere), else "nobody".
        self.assertEqual(self.run_share(["--item", "public.plain-text=previous"]).returncode, 0)
        before = self.composition_bytes()
        as_other = None
        mode = 0o555
        if os.geteuid() == 0:
            os.chmod(self.tmp.name, 0o755)
            mode = 0o755

            def as_other():
                os.setgid(65534)
                os.setuid(65534)

        def chmod_all(mode):
            for directory, folders, _ in os.walk(self.root):
                for name in folders + [""]:
                    os.chmod(os.path.join(directory, name), mode)

        chmod_all(mode)
        try:
            r = subprocess.run([SHAREWELL, "--container-root", self.root, "--item", "public.plain-text=new"],
                               capture_output=True, timeout=60, preexec_fn=as_other,
                               env=dict(os.environ, HOME=self.tmp.name))
        finally:
            chmod_all(0o755)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertEqual(json.loads(r.stdout)["opened"], [])
        self.assertEqual(r.stderr.decode().splitlines(),
                         [f"sharewell: the container root {self.root} cannot be used: Permission denied"])
        self.assertEqual(self.composition_bytes(), before)

    def test_the_budget_ends_a_run_that_does_not_finish(self):
        r = self.run_share(["--budget", "0.2"] + self.manifest(
            {"inputItems": [{"attachments": [{"public.plain-text": {"data": "eA==", "delayMs": 20000}}]}]}))
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertLess(r.elapsed, 10)
        self.assertEqual(r.report["completed"], False)

    def photo(self, name, *args):
        path = os.path.join(self.tmp.name, name)
        subprocess.run([sys.executable, FIXTURES, "jpeg", path, *args], check=True)
        return path

    def test_a_latin1_camera_model_and_odd_text_lose_nothing(self):
        photo = self.photo("latin.jpg", "--size", "400x300", "--model", "Caméra Ñ", "--model-encoding", "latin-1")
        # The text's bytes: a Latin-1 "é" beside a UTF-8 euro sign, as no encoding writes them.
        r = self.run_share(["--item", "public.image=" + photo, "--item", b"public.plain-text=caf\xe9 \xe2\x82\xac",
                            "--item", "public.url=https://example.com/p"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.report["entries"], 3)
        self.assertEqual(r.stderr, b"")
        entries = json.loads(self.composition_bytes().decode("utf-8"))
        models = [e.get("tiffModel") for e in entries if "imageData" in e]
        self.assertEqual(models, ["Caméra Ñ"])
        self.assertEqual(sorted(e["text"] for e in entries if "text" in e), ["caf\ufffd \u20ac"])
        self.assertEqual([e["url"] for e in entries if "url" in e], ["https://example.com/p"])

    def test_an_item_that_gives_nothing_is_named_and_the_others_are_saved(self):
        broken = os.path.join(self.tmp.name, "broken-photo.jpg")
        with open(broken, "wb") as f:
            f.write(b"\xff\xd8\xff\xe0 not really a JPEG")
        r = self.run_share(["--item", "public.image=" + broken, "--item", "public.plain-text=kept"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(self.composition_bytes()), [{"text": "kept"}])
        lines = r.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("sharewell: item 0 left out: public.image: "), lines)
        self.assertIn(broken, lines[0])

    def test_an_item_that_cannot_be_had_is_left_out_with_one_line_and_exit_0(self):
        # The rule --help states: an item that cannot be read or used is left out, named on one
        # line, and the others are saved; the exit status stays 0 (1 is for the manifest only).
        missing = os.path.join(self.tmp.name, "missing-photo.jpg")
        # A 34 MB BMP (sparse: its header and nothing else), over the 32 MB cap on image files.
        large = os.path.join(self.tmp.name, "large.bmp")
        with open(large, "wb") as f:
            f.write(b"BM")
            f.truncate(34 << 20)
        cases = [
            ("a missing image file", ["--item", "public.image=" + missing], "public.image: ", missing),
            ("an image file over the cap", ["--item", "public.image=" + large], "public.image: ",
             large + ": a file of 34.0 MB, over the share cap of 32.0 MB"),
            ("missing image bytes", ["--item", "public.image:data=" + missing], "public.image: ", missing),
            ("a device as image bytes", ["--item", "public.image:data=/dev/zero"], "public.image: ", "/dev/zero: a device"),
            ("a missing movie", ["--item", "public.movie=" + missing], "public.movie: ", missing),
            ("a text that is no URL", ["--item", "public.url=http://[::1"], "public.url: ", "http://[::1"),
            ("a manifest's missing image", self.manifest({"inputItems": [{"attachments": [
                {"public.image": {"file": missing}}]}]}), "public.image: ", missing),
        ]
        for name, args, kind, named in cases:
            with self.subTest(name):
                if args[0] == "--manifest":  # the text rides in the same manifest
                    with open(args[1], encoding="utf-8") as f:
                        doc = json.load(f)
                    doc["inputItems"][0]["attachments"].append({"public.plain-text": "kept"})
                    args = self.manifest(doc, "with-text.json")
                else:
                    args = args + ["--item", "public.plain-text=kept"]
                r = self.run_share(args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.report["entries"], 1)
                self.assertEqual(json.loads(self.composition_bytes()), [{"text": "kept"}])
                lines = r.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("sharewell: item 0 left out: " + kind), lines)
                self.assertIn(named, lines[0])
        usage = subprocess.run([SHAREWELL, "--help"], capture_output=True, text=True).stdout
        self.assertIn("left out", usage)
        self.assertIn("exit status stays 0", usage)

    def test_a_link_is_read_as_an_iri(self):
        r = self.run_share(["--item", "public.url=https://example.com/café?q=日本",
                            "--item", "public.url=https://example.com/a b",
                            "--item", "public.plain-text=with a link"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        entries = json.loads(self.composition_bytes())
        self.assertEqual(sorted(e["url"] for e in entries if "url" in e),
                         ["https://example.com/a%20b", "https://example.com/caf%C3%A9?q=%E6%97%A5%E6%9C%AC"])
        self.assertEqual([e["text"] for e in entries if "text" in e], ["with a link"])

    def test_an_animated_webp_gives_its_first_frame(self):
        # Frames: red 32x24, green 20x20, then blue over the whole 64x48 canvas.
        module = webp_fixtures()
        path = os.path.join(self.tmp.name, "animated.webp")
        with open(path, "wb") as f:
            f.write(module.animation((64, 48), [
                (module.encode(32, 24, module.solid(32, 24, 255, 0, 0)), 100),
                (module.encode(20, 20, module.solid(20, 20, 0, 255, 0)), 120),
                (module.encode(64, 48, module.solid(64, 48, 0, 0, 255)), 80)], 3))
        r = self.run_share(["--item", "public.image=" + path, "--item", "public.plain-text=moving"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.report["entries"], 2)
        entries = json.loads(self.composition_bytes())
        images = [base64.b64decode(e["imageData"]) for e in entries if "imageData" in e]
        self.assertEqual(len(images), 1)
        width, height, rows = png_reader.decode_png(images[0])
        self.assertEqual((width, height), (64, 48))
        red = rows[12][16]
        self.assertTrue(red[0] > 200 and red[1] < 60 and red[2] < 60, red)
        self.assertLess(rows[40][56][2], 128, "the last frame's blue is not drawn")

    def camera_photo(self, name, noise, seed):
        path = os.path.join(self.tmp.name, name)
        subprocess.run([sys.executable, FIXTURES, "jpeg", path, "--size", "4000x3000", "--noise", str(noise),
                        "--seed", str(seed), "--model", "Pixel 8", "--orientation", "6"], check=True)
        return path

    def test_camera_photos_over_the_foreign_cap_are_reported_whole_and_replaced_cleanly(self):
        photos = [self.camera_photo("p%d.jpg" % i, 64, i) for i in range(3)]
        r = self.run_share(sum((["--item", "public.image=" + p] for p in photos), []))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        self.assertGreater(os.path.getsize(self.file), FOREIGN_CAP)
        self.assertEqual(r.report["entries"], 3)
        entries = json.loads(self.composition_bytes())
        self.assertEqual([e.get("tiffModel") for e in entries], ["Pixel 8"] * 3)
        r = self.run_share(["--item", "public.plain-text=next"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(json.loads(self.composition_bytes()), [{"text": "next"}])

    def test_a_killed_share_never_leaves_a_composition_naming_a_missing_movie(self):
        photo = self.camera_photo("noisy.jpg", 255, 1)
        movie = os.path.join(self.tmp.name, "clip.mp4")
        subprocess.run([sys.executable, FIXTURES, "movie", movie, "--seconds", "12"], check=True)
        share = ["--item", "public.image=" + photo, "--item", "public.movie=" + movie]
        started = time.monotonic()
        r = self.run_share(share)
        whole = time.monotonic() - started
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertGreater(os.path.getsize(self.file), FOREIGN_CAP)
        rng = random.Random(7)
        for run in range(8):
            process = subprocess.Popen([SHAREWELL, "--container-root", self.root] + share,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, whole))
            process.send_signal(signal.SIGKILL)
            process.wait()
            entries = json.loads(self.composition_bytes())
            movies = [e["videoUrl"] for e in entries if "videoUrl" in e]
            self.assertEqual(len(movies), 1, run)
            self.assertTrue(movies[0].startswith("file:///"), movies)
            self.assertTrue(os.path.exists(movies[0][len("file://"):]), (run, movies[0]))

    def test_two_shares_at_once_each_leave_a_whole_composition(self):
        # Two shares into one container at once: whichever saves last is in place, whole, and the
        # movie copy it names is there; neither fails.
        photo = os.path.join(self.tmp.name, "photo.jpg")
        movie = os.path.join(self.tmp.name, "clip.mp4")
        subprocess.run([sys.executable, FIXTURES, "jpeg", photo, "--size", "640x480"], check=True)
        subprocess.run([sys.executable, FIXTURES, "movie", movie, "--seconds", "12"], check=True)
        shares = {"A": ["--item", "public.plain-text=A", "--item", "public.image=" + photo],
                  "B": ["--item", "public.plain-text=B", "--item", "public.movie=" + movie,
                        "--item", "public.image=" + photo]}
        for run in range(6):
            processes = {name: subprocess.Popen([SHAREWELL, "--container-root", self.root] + args,
                                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                         for name, args in shares.items()}
            for name, process in processes.items():
                out, err = process.communicate(timeout=60)
                self.assertEqual(process.returncode, 0, (run, name, err))
                self.assertEqual(err, b"", (run, name))
            entries = json.loads(self.composition_bytes())
            texts = [entry["text"] for entry in entries if "text" in entry]
            self.assertIn(texts, [["A"], ["B"]], run)
            self.assertEqual(len(entries), 2 if texts == ["A"] else 3, run)
            for entry in entries:
                if "videoUrl" in entry:
                    self.assertTrue(os.path.exists(entry["videoUrl"][len("file://"):]), (run, entry))

    def test_a_share_of_many_photos_saves_every_one_whole(self):
        # Each photo's entry is encoded out of memory before the next is read: all of them must
        # come back whole, as the host app reads them.
        photos = [self.photo("grain%d.jpg" % i, "--size", "1600x1200", "--noise", "64", "--seed", str(i))
                  for i in range(2)]
        # However loaded the machine, the budget is not what this is about.
        r = self.run_share(["--budget", "600"] + sum((["--item", "public.image=" + photos[i % 2]] for i in range(6)), []),
                           timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.report["entries"], 6)
        entries = json.loads(self.composition_bytes())
        self.assertEqual(len(entries), 6)
        for entry in entries:
            self.assertEqual(png_reader.png_whole(base64.b64decode(entry["imageData"])), (1440, 1080))

    def previous_composition(self):
        """A completed share of one text: the composition a run cut short must leave in place."""
        self.assertEqual(self.run_share(["--item", "public.plain-text=previous"]).returncode, 0)
        return self.composition_bytes()

    def assert_cut_short(self, r, previous):
        """The state a run whose budget ran out before anything finished leaves: exit 4 with the
        unfinished item named, nothing opened or completed, the previous composition whole and
        nothing else in its folder."""
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertEqual(r.report["completed"], False)
        self.assertEqual(r.report["opened"], [])
        self.assertEqual(r.report["entries"], 1)
        self.assertIn(b"did not end within", r.stderr)
        self.assertIn(b"item 0 left out: not finished when the share's time ran out", r.stderr)
        self.assertEqual(self.composition_bytes(), previous)
        folder = os.path.dirname(self.file)
        self.assertEqual(sorted(os.listdir(folder)), ["Videos", "saved_composition"])
        self.assertEqual(os.listdir(os.path.join(folder, "Videos")), [])

    def test_the_budget_ends_a_run_inside_its_image_work_and_keeps_what_finished(self):
        # Thirty camera photos take seconds; the budget ends the run in the middle of them. The
        # photos finished by then are saved (when none is, the previous composition stays) and
        # every other one is named on a line of its own, as out of time when it was being made and
        # as waiting when it was never started; nothing is opened or completed.
        previous = self.previous_composition()
        photo = self.camera_photo("slow.jpg", 64, 3)
        r = self.run_share(["--budget", "0.5"] + ["--item", "public.image=" + photo] * 30)
        self.assertLess(r.elapsed, 10)
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertEqual(r.report["completed"], False)
        self.assertEqual(r.report["opened"], [])
        lines = r.stderr.decode().splitlines()
        self.assertEqual(lines[-1], "sharewell: the request did not end within 0.5 s", lines)
        named = [int(re.match(r"sharewell: item (\d+) left out: (not finished when the share's time ran out|not started "
                              r"before the share's end: waiting for its turn behind the images before it)$",
                              line).group(1)) for line in lines[:-1]]
        self.assertEqual(len(set(named)), len(named), lines)
        saved = json.loads(self.composition_bytes())
        if self.composition_bytes() == previous:
            self.assertEqual(len(named), 30, lines)
        else:
            self.assertEqual(len(saved) + len(named), 30, lines)
            self.assertEqual(r.report["entries"], len(saved))
            self.assertTrue(all(set(entry) == {"imageData", "tiffModel"} for entry in saved))

    def test_a_lock_held_past_the_budget_fails_the_save_within_it(self):
        # The composition folder's lock held by another process past the budget: the save is
        # given up before the budget ends, the request cancelled with the folder named, and the
        # previous composition stays. Freed within the budget, the lock is waited for.
        previous = self.previous_composition()
        folder = os.path.dirname(self.file)
        with LockHolder(folder, seconds=60):
            r = self.run_share(["--budget", "4", "--item", "public.plain-text=new"])
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertLess(r.elapsed, 30)  # the holder keeps it for 60 s
        self.assertEqual(r.report["opened"], [])
        self.assertIn(folder, r.report["cancelled"]["description"])
        self.assertIn(b"another process held the lock past the wait's deadline", r.stderr)
        self.assertEqual(self.composition_bytes(), previous)
        with LockHolder(folder, seconds=0.5):
            r = self.run_share(["--budget", "20", "--item", "public.plain-text=new"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(self.composition_bytes()), [{"text": "new"}])

    def test_a_movie_copy_cut_off_by_the_budget_leaves_nothing(self):
        # A copy gets its name only when complete: a run ended in the middle of one leaves no file,
        # hidden or not. A machine fast enough to copy it within the budget saves it whole.
        previous = self.previous_composition()
        movie = os.path.join(self.tmp.name, "long.mp4")
        subprocess.run([sys.executable, FIXTURES, "movie", movie, "--seconds", "20"], check=True)
        os.truncate(movie, 600 << 20)
        r = self.run_share(["--budget", "0.3", "--item", "public.movie=" + movie])
        if r.returncode == 4:
            self.assert_cut_short(r, previous)
        else:
            self.assertEqual(r.returncode, 0, r.stderr)
            copies = [e["videoUrl"] for e in json.loads(self.composition_bytes())]
            self.assertEqual(len(copies), 1)
            self.assertEqual(os.path.getsize(copies[0][len("file://"):]), 600 << 20)

    def test_a_movie_over_the_size_cap_is_left_out_with_one_line(self):
        movie = os.path.join(self.tmp.name, "huge.mp4")
        subprocess.run([sys.executable, FIXTURES, "movie", movie, "--seconds", "20"], check=True)
        os.truncate(movie, (2 << 30) + 1)  # sparse: nothing of it is read
        r = self.run_share(["--item", "public.movie=" + movie, "--item", "public.plain-text=kept"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(self.composition_bytes()), [{"text": "kept"}])
        lines = r.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("sharewell: item 0 left out: public.movie: "), lines)
        self.assertIn("huge.mp4 is %d bytes, more than the 2048 MB Sharewell copies" % ((2 << 30) + 1), lines[0])
        self.assertEqual(os.listdir(os.path.join(os.path.dirname(self.file), "Videos")), [])

    def test_a_fifo_nobody_writes_ends_within_the_budget(self):
        fifo = os.path.join(self.tmp.name, "fifo")
        os.mkfifo(fifo)
        cases = [
            ("bytes of an item", ["--item", "public.plain-text:data=" + fifo], 4),
            ("a manifest", ["--manifest", fifo], 4),
            ("an image file beside a text", ["--item", "public.image=" + fifo, "--item", "public.plain-text=t"], 0),
            ("a movie file", ["--item", "public.movie=" + fifo], 0),
        ]
        for name, args, status in cases:
            with self.subTest(name):
                r = self.run_share(["--budget", "1"] + args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertLess(r.elapsed, 30)  # nobody writes: without the budget it never ends
                self.assertIn(b"fifo", r.stderr)

    def test_transparency_is_flattened_onto_black_at_every_size(self):
        # A clear field over green and a field of orange at alpha 20 beside an opaque blue one: at
        # its size (600 x 440) and scaled (1500 x 1100 to 1440 x 1056) the stored picture is Pillow's
        # premultiplication of the same picture, black under the clear field and the faint field
        # faint, within 3 levels (the JPEG step's loss on flat fields).
        python = pillow_python()
        for width, height in ((600, 440), (1500, 1100)):
            with self.subTest(size=(width, height)):
                path = os.path.join(self.tmp.name, "clear-%d.png" % width)
                subprocess.run([python, "-c", PILLOW_FIELDS, "write", path, str(width), str(height)], check=True)
                r = self.run_share(["--item", "public.image=" + path])
                self.assertEqual(r.returncode, 0, r.stderr)
                stored = os.path.join(self.tmp.name, "stored-%d.png" % width)
                with open(stored, "wb") as f:
                    f.write(base64.b64decode(json.loads(self.composition_bytes())[0]["imageData"]))
                check = subprocess.run([python, "-c", PILLOW_FIELDS, "compare", path, stored], capture_output=True,
                                       text=True)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_bad_input_gets_a_message_and_a_status(self):
        missing = os.path.join(self.tmp.name, "missing.json")
        cases = [
            (["--manifest", missing], 1, b"cannot open"),
            (["--manifest", "/dev/zero"], 1, b"/dev/zero: a device"),
            (["-"], 1, b"not a share manifest"),
            (self.manifest({"inputItems": [{"attachments": [{"public.plain-text": {"data": "x"}}]}]}, "a.json"), 1, b"Base64"),
            (self.manifest({"inputItems": [{"attachments": [{"public.plain-text": 5}]}]}, "b.json"), 1, b"a value is"),
            (self.manifest({"inputItems": [{"attachments": "x"}]}, "c.json"), 1, b"is a list"),
            # Of --manifest given twice the last is read (as of every option given twice); a
            # manifest and "-" are two inputs.
            (["--manifest", missing] + self.manifest({"inputItems": [{"attachments": "x"}]}, "d.json"), 1, b"is a list"),
            (["--manifest", missing, "-"], 2, b"one manifest at a time"),
            # An empty value is refused wherever it stands, quoted.
            (["--manifest", ""], 2, b"sharewell: --manifest needs a non-empty value, not ''; see 'sharewell --help'\n"),
            (self.manifest({"inputItems": []}, "e.json") + ["--manifest", ""], 2, b"not ''; see"),
            (["--manifest", ""] + self.manifest({"inputItems": []}, "f.json"), 2, b"not ''; see"),
            ([], 2, b"nothing to share"),
            (["--budget", "0"], 2, b"--budget"),
            (["--item", "=x"], 2, b"TYPE=VALUE"),
            (["--item", "public.plain-text=x", "-"], 2, b"not both"),
            (["--bogus"], 2, b"unknown option '--bogus'"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                r = self.run_share(args, stdin=b"[1]")
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stderr)
                if status == 2:
                    self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)
        self.assertEqual(subprocess.run([SHAREWELL, "--help"], capture_output=True).returncode, 0)


if __name__ == "__main__":
    unittest.main()
