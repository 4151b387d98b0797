#!/usr/bin/env python3
"""Glancewell's render against the widget's budgets, each case's time and peak memory measured
by scripts/lib/process_figures.py:

  thumbnails  a 12-megapixel JPEG (4000 x 3000, about 4 MB), a 4096 x 4096 PNG, an animated WebP
              (30 frames of 480 x 480), a phone's screenshot (1170 x 2532 PNG), a 1080 x 1350 PNG,
              a 4000 x 3000 PNG (about 14 MB), a 2000 x 2000 lossy WebP, an animated GIF of 480 x
              600, an LZW TIFF of 1080 x 1350 embedding Display P3 and a 24-bit BMP of 1080 x 1350
              (scripts/lib/format_images.py, run by Debian's python3 with Pillow) in the app group:
              each drawn (the PNGs scaled as their rows are decoded, the others as theirs come),
              `render --presentation all` peaking under 30 MB and taking under 150 ms; an
              interlaced 1170 x 2532 PNG, whose passes are gathered whole, is over the pixel bound
              and shows the placeholder, told on one line, as does a 4032 x 3024 HEIC, whose
              picture is decoded whole (its file is not read); a 1080 x 1350 HEIC and a 1224 x 816
              one turned by 'irot' (scripts/lib/heif_files.py) are drawn, and a HEIC grid of
              10,000 tiles shows the placeholder, told on one line (its items are counted before
              any is read)
  hostile     a 4096 x 4096 progressive JPEG (its decoder would hold 48 MB of coefficients), a
              progressive one of a few hundred bytes whose header says 30000 x 30000 and a 1 MB
              progressive one whose first scan header is repeated 100,000 times: each shows the
              placeholder, told on one line, peaking under 30 MB and taking under 150 ms
  profiles    the photos of scripts/make-profile-photos.py (1080 x 1350 JPEGs whose sRGB profile
              carries a private tag to 4, 8, 12 and 16 MB; a CMYK one whose 3.3 MB press profile
              comes in 255 shuffled pieces; ones whose profile has a piece twice or missing): each
              thumbnail drawn (no "left out" line), peaking under 30 MB; the CMYK one of the 33^4
              press profile (7.4 MB, dropped for its table entries) under 28 MB
  long texts  a custom status text of 2,000 characters (words) and one of 20,000 without a space:
              `render --presentation all` takes under 100 ms; one of 1 MB (the most the host app
              sends) peaks under 30 MB

    glancewell-budget.py [--runs N] [--no-time-goals] GLANCEWELL

GLANCEWELL is a Release build's program (build-rel/programs/glancewell/Lumora.app/PlugIns/
Glancewell.appex/glancewell). Each case runs N times (default 3); the best time and the highest
peak are reported, one line per case. Exit status: 0 every goal met, 1 a goal missed or a render
failed, 2 bad arguments. The time goals hold on an idle core: pin the run to a core nothing else
uses (taskset -c N); on a busy machine the times may miss while the memory goals still hold.
--no-time-goals (what CI runs, on cores it shares) checks the memory goals and what each render
shows (the placeholder told on one line, the long texts truncated), and only reports the times.
"""
import argparse
import json
import os
import plistlib
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import kvscript  # noqa: E402
import gradient_jpegs  # noqa: E402
import still_images  # noqa: E402
from process_figures import measured_run  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PEAK_KB_GOAL = 30 * 1024
PRESS_33_KB_GOAL = 28 * 1024
PROFILE_PHOTOS = ["profile-4mb.jpg", "profile-8mb.jpg", "profile-12mb.jpg", "profile-16mb.jpg", "press-shuffled.jpg",
                  "piece-twice.jpg", "piece-missing.jpg", "press-33.jpg"]
THUMBNAIL_MS_GOAL = 150
TEXT_MS_GOAL = 100


def jpeg_12_megapixels(path):
    """4000 x 3000 with gradients and grain (61 distinct rows, cycled), through cjpeg at quality 90."""
    width, height = 4000, 3000
    seed = 12345
    rows = []
    for r in range(61):
        row = bytearray(width * 3)
        for x in range(width):
            seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
            grain = (seed >> 16) % 48 - 24
            row[3 * x] = max(0, min(255, x * 255 // width + grain))
            row[3 * x + 1] = max(0, min(255, r * 4 + grain))
            row[3 * x + 2] = max(0, min(255, ((x // 7) ^ r) & 0xFF))
        rows.append(bytes(row))
    ppm = b"P6 %d %d 255\n" % (width, height) + b"".join(rows[y % 61] for y in range(height))
    with open(path, "wb") as out:
        subprocess.run(["cjpeg", "-quality", "90"], input=ppm, stdout=out, check=True)


def png_4096(path):
    """4096 x 4096 RGB, horizontal stripes (a small file of 16.8 megapixels, drawn from its rows)."""
    width = height = 4096
    raw = b"".join(b"\x00" + bytes([y % 256, 128, 255 - y % 256]) * width for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                  chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


def activity(text=None, thumbnail=None):
    state = {"status": {"uploading": {"progress": 0.42}}}
    if text is not None:
        state["customText"] = text
    if thumbnail is not None:
        state["thumbnailURL"] = "file://" + thumbnail
    return {"attributes": {"postType": 1, "postId": "p", "creationDate": 786000000, "gradientStyle": {"corvane": {}},
                           "backgroundStyle": 0, "backgroundOpacity": 1}, "contentState": state}


def measure(glancewell, root, document, out):
    """(elapsed ms, peak KB, report, standard error) of one render of every presentation."""
    with tempfile.TemporaryFile() as given, tempfile.TemporaryFile() as printed, \
            tempfile.TemporaryFile() as errors:
        given.write(json.dumps(document).encode())
        given.seek(0)
        figures = measured_run([glancewell, "render", "-", "--presentation", "all", "--out", out,
                                "--container-root", root], printed.fileno(), errors.fileno(), given.fileno(),
                               timeout_s=60)
        printed.seek(0)
        errors.seek(0)
        if figures.exit_code != 0:
            raise RuntimeError(f"render exited {figures.exit_code}: {errors.read().decode(errors='replace').strip()[:300]}")
        return figures.wall_ms, figures.peak_kb, json.load(printed), errors.read().decode(errors="replace")


def main():
    parser = kvscript.parser(__doc__)
    parser.add_argument("--runs", type=kvscript.whole(1), default=3, help="renders of each case (default 3)")
    parser.add_argument("--no-time-goals", action="store_true",
                        help="check the memory goals and the renders, only report the times")
    parser.add_argument("glancewell", metavar="GLANCEWELL", type=kvscript.program,
                        help="the glancewell program (a Release build)")
    args = parser.parse_args()
    runs, glancewell, time_goals = args.runs, args.glancewell, not args.no_time_goals
    info = os.path.join(os.path.dirname(glancewell), "Info.plist")
    try:
        with open(kvscript.input_file(info), "rb") as f:
            group = "group." + plistlib.load(f)["CFBundleIdentifier"].rsplit(".", 1)[0]
    except (argparse.ArgumentTypeError, plistlib.InvalidFileException, KeyError, AttributeError):
        parser.error(f"{glancewell} is not in a bundle whose Info.plist names it")

    with tempfile.TemporaryDirectory(prefix="glancewell-budget-") as work:
        return measure_cases(glancewell, group, runs, work, time_goals)


def measure_cases(glancewell, group, runs, work, time_goals):
    """Each case measured, with its files in `work`: 0 when every goal is met, else 1."""
    root = os.path.join(work, "root")
    shared = os.path.join(root, "Shared", "AppGroup", group)
    os.makedirs(shared)
    jpeg_12_megapixels(os.path.join(shared, "photo-12mp.jpg"))
    png_4096(os.path.join(shared, "side-4096.png"))
    os.mkdir(os.path.join(work, "webp"))
    subprocess.run([sys.executable, os.path.join(HERE, "make-webp-fixtures.py"), os.path.join(work, "webp")], check=True,
                   stdout=subprocess.DEVNULL)
    os.replace(os.path.join(work, "webp", "anim-30.webp"), os.path.join(shared, "anim-30.webp"))
    gradient_jpegs.gradient(os.path.join(shared, "progressive-4096.jpg"), 4096, "-progressive", "-quality", "60")
    gradient_jpegs.lying(os.path.join(shared, "lying-30000.jpg"))
    gradient_jpegs.scans(os.path.join(shared, "scans-100000.jpg"))
    # The CMYK photos are made with Debian's Pillow, which this interpreter may not see.
    try:
        import PIL  # noqa: F401
        pil_python = sys.executable
    except ImportError:
        pil_python = "/usr/bin/python3"
    subprocess.run([pil_python, os.path.join(HERE, "make-profile-photos.py"), shared], check=True)
    still_images.screenshot(os.path.join(shared, "screenshot.png"))
    still_images.png(os.path.join(shared, "portrait.png"), 1080, 1350)
    still_images.png(os.path.join(shared, "photo-12mp.png"), 4000, 3000)
    still_images.webp(os.path.join(shared, "square.webp"), 2000, 2000)
    still_images.interlaced(os.path.join(shared, "interlaced.png"), 1170, 2532)
    formats = os.path.join(HERE, "lib", "format_images.py")
    subprocess.run([sys.executable, os.path.join(HERE, "lib", "icc_profiles.py"), "p3", os.path.join(work, "p3.icc")],
                   check=True)
    for arguments in (["heif", "heic-1080x1350.heic", "1080", "1350"], ["gif", "animated-480x600.gif", "480", "600"],
                      ["tiff", "lzw-p3-1080x1350.tif", "1080", "1350", os.path.join(work, "p3.icc")],
                      ["bmp", "photo-1080x1350.bmp", "1080", "1350"], ["heif", "heic-4032x3024.heic", "4032", "3024"]):
        arguments[1] = os.path.join(shared, arguments[1])
        subprocess.run(["/usr/bin/python3", formats, *arguments], check=True, stdout=subprocess.DEVNULL)
    heif_files = os.path.join(HERE, "lib", "heif_files.py")
    for arguments in (["single", os.path.join(shared, "heic-1224-turned.heic"), "1224", "816", "--irot", "1"],
                      ["hostile", os.path.join(shared, "tiles-10000.heic")]):
        subprocess.run(["/usr/bin/python3", heif_files, *arguments], check=True, stdout=subprocess.DEVNULL)

    words = ("uploading " * 200)[:2000]
    letters = "".join(chr(ord("a") + i % 26) for i in range(20000))
    cases = [(f"thumbnail {name} ({os.path.getsize(os.path.join(shared, name)) // 1024} KB)",
              activity(thumbnail=os.path.join(shared, name)), THUMBNAIL_MS_GOAL, PEAK_KB_GOAL)
             for name in ["photo-12mp.jpg", "side-4096.png", "anim-30.webp", "screenshot.png", "portrait.png",
                          "photo-12mp.png", "square.webp", "animated-480x600.gif", "lzw-p3-1080x1350.tif",
                          "photo-1080x1350.bmp", "heic-1080x1350.heic", "heic-1224-turned.heic",
                          "heic-4032x3024.heic"]]
    cases += [(f"thumbnail {name} ({os.path.getsize(os.path.join(shared, name)) // 1024} KB)",
               activity(thumbnail=os.path.join(shared, name)), THUMBNAIL_MS_GOAL,
               PRESS_33_KB_GOAL if name == "press-33.jpg" else PEAK_KB_GOAL)
              for name in PROFILE_PHOTOS]
    # The hostile ones show the placeholder; each says so on one line.
    hostile = ["progressive-4096.jpg", "lying-30000.jpg", "scans-100000.jpg", "interlaced.png", "tiles-10000.heic"]
    cases += [(f"thumbnail {name} ({os.path.getsize(os.path.join(shared, name))} bytes)",
               activity(thumbnail=os.path.join(shared, name)), THUMBNAIL_MS_GOAL, PEAK_KB_GOAL)
              for name in hostile]
    megabyte = ("uploading " * 100000)[:1000000]  # within the 1 MB an activity may have
    cases += [("text of 2,000 characters", activity(text=words), TEXT_MS_GOAL, None),
              ("text of 20,000 characters without a space", activity(text=letters), TEXT_MS_GOAL, None),
              ("text of 1 MB", activity(text=megabyte), None, PEAK_KB_GOAL)]
    failed = False
    for name, document, ms_goal, kb_goal in cases:
        ms_goal = ms_goal if time_goals else None
        try:
            results = [measure(glancewell, root, document, os.path.join(work, "out")) for _ in range(runs)]
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            print(f"{name}: FAILED {e}")
            failed = True
            continue
        best = min(r[0] for r in results)
        peak = max(r[1] for r in results)
        truncated = [t["truncated"] for v in results[0][2]["views"] for t in v["texts"] if len(t["text"]) >= 2000]
        told = [line for line in results[0][3].splitlines() if "left out" in line]
        # The large HEIC's picture is over the decode's bound: refused like the hostile ones.
        refused = any(name.startswith("thumbnail " + h) for h in hostile + ["heic-4032x3024.heic"])
        met = ((ms_goal is None or best < ms_goal) and (kb_goal is None or peak < kb_goal) and all(truncated)
               and len(told) == (1 if refused else 0))
        failed = failed or not met
        print(f"{name}: {best:.0f} ms{f' (goal {ms_goal})' if ms_goal else ''}, peak {peak / 1024:.1f} MB"
              f"{f' (goal {kb_goal // 1024})' if kb_goal else ''}{', truncated' if truncated and all(truncated) else ''}"
              f"{f', told: {told[0].strip()}' if told else ''} {'ok' if met else 'MISSED'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
