#!/usr/bin/python3
"""Sharewell stores the photo formats beside PNG, JPEG and WebP within its memory and faithfully:
each file below is shared alone through a Release build, with a fresh container, its peak resident
memory taken by GNU time (scripts/lib/process_figures.py):

  a 4032 x 3024 HEIC and a 1080 x 1350 HEIC (heif-enc, quality 85), an animated GIF of 480 x 600,
  an LZW TIFF of 1080 x 1350 embedding Display P3, a 24-bit BMP of 1080 x 1350, and scanned pages
  as TIFF (read from the file as they decode, never whole): an A4 page at 300 dpi (2480 x 3508)
  uncompressed (26 MB) and LZW-compressed (20 MB), and one of 1700 x 2400 in LZW (9.3 MB)
  (scripts/lib/format_images.py)

  and HEIF as phones write it (scripts/lib/heif_files.py), at a phone's file sizes (a fine
  detail, or a lower quality): 1080 x 1350 of 10 bits (about 1.0 MB; the 8-bit one above is about
  0.7 MB) and with a Display P3 profile (about 1.3 MB); 1224 x 816 plain, with Display P3, turned
  by 'irot' 1 and mirrored by 'imir'; 4032 x 3024 grids of 512 x 512 tiles, 8-bit and 10-bit
  (about 3 MB each), with an Exif item naming the camera (stored as "tiffModel")

Each must exit 0 with one image entry, peak under 120 MB (the platform ends a share extension
above it), and its stored PNG be within 2 levels on average of the reference decode (libheif's
heif-convert for HEIF, Pillow for the others) scaled to the stored size (box filter) and put
through Sharewell's own JPEG step (quality 80, as Pillow writes it: the comparison measures the
decode, not that step's loss of a photo's fine detail), over the pixels the reference shows
opaque; the TIFF's entry carries its profile byte for byte. Then a HEIC grid of 10,000 tiles
is shared between two small photos: it is left out on one line, the photos stored, the share
within its budget.

With --phone-share, then a share of 100 phone photos (60 JPEGs of 4032 x 3024, 25 of the HEIC
grids above, 15 screenshots), interleaved, five times on 4 cores (taskset -c 0-3): each run
stores all 100 within Sharewell's 30 s budget and under 120 MB.

    /usr/bin/python3 scripts/format-images-check.py [--phone-share] SHAREWELL

SHAREWELL is a Release build's program (build-rel/programs/sharewell/Lumora.app/PlugIns/
Sharewell.appex/sharewell). Needs Debian's python3 with Pillow (python3-pil), heif-enc and
heif-convert (libheif-examples): scripts/install-deps.sh installs them. Exit status: 0 every file
within its goals; 1 one was not; 2 bad arguments or a missing tool.
"""
import base64
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
import heif_files  # noqa: E402
import kvscript  # noqa: E402
from process_figures import measured_run  # noqa: E402

# Pillow (Debian's python3-pil), and the fixtures made with it, are imported once the arguments are
# read: --help needs neither.
Image = None
format_images = None

PEAK_KB_GOAL = 120 * 1024
CAMERA = "Pixel 8"
MEAN_LEVELS_GOAL = 2.0


def stored_entries(root):
    """The image entries of the saved composition."""
    folder = os.path.join(root, "Shared", "AppGroup")
    for directory, _, files in os.walk(folder):
        if "saved_composition" in files:
            return [e for e in json.load(open(os.path.join(directory, "saved_composition"))) if "imageData" in e]
    return []


def stored_png(root):
    """The PNG bytes of the one image entry of the saved composition."""
    images = [base64.b64decode(e["imageData"]) for e in stored_entries(root)]
    return images[0] if len(images) == 1 else None


def iccp_of(png):
    """The profile of a PNG's iCCP chunk, or None."""
    at = 8
    while at + 8 <= len(png):
        length = int.from_bytes(png[at:at + 4], "big")
        kind = png[at + 4:at + 8]
        if kind == b"iCCP":
            data = png[at + 8:at + 8 + length]
            return zlib.decompress(data[data.index(b"\0") + 2:])
        at += 12 + length
    return None


def reference(path, work):
    """The reference decode of `path` as RGBA."""
    if path.endswith(".heic"):
        out = os.path.join(work, "reference.png")
        subprocess.run(["heif-convert", path, out], check=True, stdout=subprocess.DEVNULL)
        return Image.open(out).convert("RGBA")
    image = Image.open(path)
    image.seek(0)
    return image.convert("RGBA")


def mean_levels(stored, expected):
    """The mean difference of R, G and B over the pixels `expected` shows opaque."""
    expected = expected.resize(stored.size, Image.BOX)
    a = stored.convert("RGBA").tobytes()
    b = expected.tobytes()
    total = count = 0
    for i in range(0, len(b), 4):
        if b[i + 3] != 255:
            continue
        total += abs(a[i] - b[i]) + abs(a[i + 1] - b[i + 1]) + abs(a[i + 2] - b[i + 2])
        count += 3
    return total / count if count else float("inf")


def as_stored(expected, size):
    """`expected` scaled to `size` (box filter) and put through what Sharewell does to every image
    before it stores it: a JPEG of quality 80 (kLMRSharewellJPEGQuality, libjpeg's defaults, as
    Pillow writes one), decoded again; its alpha as it was. The stored picture is compared with
    this, so the comparison measures the decode, not the JPEG step's loss of fine detail."""
    expected = expected.resize(size, Image.BOX)
    encoded = io.BytesIO()
    expected.convert("RGB").save(encoded, "JPEG", quality=80)
    encoded.seek(0)
    stored = Image.open(encoded).convert("RGBA")
    stored.putalpha(expected.getchannel("A"))
    return stored


def main():
    parser = kvscript.parser(__doc__)
    parser.add_argument("--phone-share", action="store_true", help="also share 100 phone photos, five times, on 4 cores")
    parser.add_argument("sharewell", metavar="SHAREWELL", type=kvscript.program, help="the sharewell program (a Release build)")
    args = parser.parse_args()
    global Image, format_images
    try:
        from PIL import Image
        import format_images
        format_images.Image = Image
    except ImportError:
        print("format-images-check: Pillow is missing (run under /usr/bin/python3; scripts/install-deps.sh installs it)",
              file=sys.stderr)
        return 2
    for tool in ("heif-enc", "heif-convert"):
        if shutil.which(tool) is None:
            print(f"format-images-check: {tool} is missing (scripts/install-deps.sh installs it)", file=sys.stderr)
            return 2
    with tempfile.TemporaryDirectory(prefix="format-images-") as work:
        profile = os.path.join(work, "p3.icc")
        subprocess.run([sys.executable, os.path.join(HERE, "lib", "icc_profiles.py"), "p3", profile], check=True)
        files = [
            ("heic-4032x3024.heic", lambda p: format_images.heif(p, 4032, 3024)),
            ("heic-1080x1350.heic", lambda p: format_images.heif(p, 1080, 1350)),
            ("animated-480x600.gif", lambda p: format_images.gif(p, 480, 600)),
            ("lzw-p3-1080x1350.tif", lambda p: format_images.tiff(p, 1080, 1350, profile)),
            ("photo-1080x1350.bmp", lambda p: format_images.bmp(p, 1080, 1350)),
            ("scan-a4.tif", lambda p: format_images.scan(p, 2480, 3508, "none")),
            ("scan-a4-lzw.tif", lambda p: format_images.scan(p, 2480, 3508, "lzw")),
            ("scan-1700x2400-lzw.tif", lambda p: format_images.scan(p, 1700, 2400, "lzw")),
            ("heic-10bit-1080x1350.heic", lambda p: heif_files.make("single", p, 1080, 1350, bits=10, grain=64)),
            ("heic-p3-1080x1350.heic",
             lambda p: heif_files.make("single", p, 1080, 1350, grain=128, profile=open(profile, "rb").read())),
            ("heic-1224x816.heic", lambda p: heif_files.make("single", p, 1224, 816)),
            ("heic-p3-1224x816.heic",
             lambda p: heif_files.make("single", p, 1224, 816, profile=open(profile, "rb").read())),
            ("heic-irot-1224x816.heic", lambda p: heif_files.make("single", p, 1224, 816, irot=1)),
            ("heic-imir-1224x816.heic", lambda p: heif_files.make("single", p, 1224, 816, imir=0)),
            ("heic-grid-4032x3024.heic", lambda p: heif_files.make("grid", p, 4032, 3024, quality=70, model=CAMERA)),
            ("heic-grid-10bit-4032x3024.heic",
             lambda p: heif_files.make("grid", p, 4032, 3024, bits=10, quality=72, model=CAMERA)),
        ]
        failed = False
        for name, make in files:
            path = os.path.join(work, name)
            make(path)
            root = os.path.join(work, "container-" + name)
            with tempfile.TemporaryFile() as printed, tempfile.TemporaryFile() as errors:
                figures = measured_run([args.sharewell, "--container-root", root, "--item", "public.image=" + path],
                                       printed.fileno(), errors.fileno(), timeout_s=120)
                errors.seek(0)
                told = errors.read().decode(errors="replace").strip()
            problems = []
            if figures.exit_code != 0:
                problems.append(f"exit {figures.exit_code}")
            if figures.peak_kb >= PEAK_KB_GOAL:
                problems.append(f"peak {figures.peak_kb / 1024:.1f} MB")
            png = stored_png(root)
            levels = None
            if png is None:
                problems.append("no image entry stored" + (f" ({told[:200]})" if told else ""))
            else:
                stored = Image.open(io.BytesIO(png))
                levels = mean_levels(stored, as_stored(reference(path, work), stored.size))
                if levels > MEAN_LEVELS_GOAL:
                    problems.append(f"{levels:.2f} levels from the reference")
                if name.startswith("lzw-p3") and iccp_of(png) != open(profile, "rb").read():
                    problems.append("the profile is not stored byte for byte")
                model = stored_entries(root)[0].get("tiffModel")
                if "grid" in name and model != CAMERA:
                    problems.append(f"camera model {model!r} stored")
            failed = failed or bool(problems)
            print(f"{name} ({os.path.getsize(path) // 1024} KB): peak {figures.peak_kb / 1024:.1f} MB (goal 120),"
                  f" {f'{levels:.2f} levels' if levels is not None else 'not stored'} (goal {MEAN_LEVELS_GOAL:g})"
                  f"{f', stored {stored.size[0]} x {stored.size[1]}' if png else ''} {'; '.join(problems) or 'ok'}")
        # The hostile grid between two photos: refused on one line, the photos stored, in time.
        tiles = os.path.join(work, "tiles-10000.heic")
        heif_files.hostile(tiles)
        photo = os.path.join(work, "photo.png")
        format_images.picture(640, 480).save(photo)
        root = os.path.join(work, "container-tiles")
        with tempfile.TemporaryFile() as printed, tempfile.TemporaryFile() as errors:
            figures = measured_run([args.sharewell, "--container-root", root, "--item", "public.image=" + photo,
                                    "--item", "public.image=" + tiles, "--item", "public.image=" + photo],
                                   printed.fileno(), errors.fileno(), timeout_s=120)
            errors.seek(0)
            told = [line for line in errors.read().decode(errors="replace").splitlines() if "tiles-10000" in line]
        stored = len(stored_entries(root))
        problems = []
        if figures.exit_code != 0:
            problems.append(f"exit {figures.exit_code}")
        if stored != 2:
            problems.append(f"{stored} images stored")
        if len(told) != 1:
            problems.append(f"told {told!r}")
        failed = failed or bool(problems)
        print(f"two photos and a grid of 10,000 tiles: {stored} stored, {figures.cpu_ms} ms CPU, peak"
              f" {figures.peak_kb / 1024:.1f} MB, {told[0].strip() if len(told) == 1 else ''} {'; '.join(problems) or 'ok'}")
        if args.phone_share:
            failed = phone_share(args.sharewell, work) or failed
    return 1 if failed else 0


def phone_share(sharewell, work):
    """The 100-photo share, five times: True when a run missed its goals."""
    import still_images
    folder = os.path.join(work, "phone")
    os.makedirs(folder)
    jpeg = os.path.join(folder, "photo.jpg")
    format_images.picture(4032, 3024).save(jpeg, quality=90)
    screenshot = os.path.join(folder, "screenshot.png")
    still_images.screenshot(screenshot)
    grids = [os.path.join(work, "heic-grid-4032x3024.heic"), os.path.join(work, "heic-grid-10bit-4032x3024.heic")]
    sources = [jpeg] * 60 + [grids[i % 2] for i in range(25)] + [screenshot] * 15
    paths = []
    for i in range(100):
        source = sources[i * 37 % 100]  # interleaved
        path = os.path.join(folder, f"{i:03d}{os.path.splitext(source)[1]}")
        shutil.copyfile(source, path)
        paths.append(path)
    missed = False
    for run in range(5):
        root = os.path.join(work, f"container-phone-{run}")
        argv = ["taskset", "-c", "0-3", sharewell, "--container-root", root]
        for path in paths:
            argv += ["--item", "public.image=" + path]
        with tempfile.TemporaryFile() as printed, tempfile.TemporaryFile() as errors:
            figures = measured_run(argv, printed.fileno(), errors.fileno(), timeout_s=120)
        stored = len(stored_entries(root))
        problems = []
        if figures.exit_code != 0:
            problems.append(f"exit {figures.exit_code}")
        if stored != 100:
            problems.append(f"{stored} stored")
        if figures.wall_ms >= 30000:
            problems.append("over the 30 s budget")
        if figures.peak_kb >= PEAK_KB_GOAL:
            problems.append("over 120 MB")
        missed = missed or bool(problems)
        print(f"100 phone photos, run {run + 1}: {stored} stored in {figures.wall_ms / 1000:.1f} s on 4 cores,"
              f" {figures.cpu_ms / 1000:.1f} CPU-s, peak {figures.peak_kb / 1024:.1f} MB {'; '.join(problems) or 'ok'}")
    return missed


if __name__ == "__main__":
    sys.exit(main())
