#!/usr/bin/env bash
# The pictures the programs write, side by side with the lone decoders and thumbnailers, in one run
# (Release programs): Sharewell's stored entry (its PNG of 1440 pixels a side) of a 12 MP JPEG and
# of a 2000 x 2000 lossy WebP, Pushmend's attachment (its PNG of at most 1024 x 1024) of the same
# JPEG, Glancewell's thumbnail (the lock screen's) of a 4032 x 3024 HEIC grid of 512-pixel tiles
# with no thumbnail item; and Sharewell's entry and Pushmend's attachment of a photograph the
# project did not write (mate-backgrounds' nature/Wood.jpg: 2560 x 1920, baseline, as a camera
# writes it). The 12 MP JPEG and the grid are photo-like pictures made by
# bench/make-photos.py (1/f noise in colour, sharp-edged shapes, the lens's fall-off and the
# sensor's grain: a 1440-pixel PNG of a photograph's size, where the tests' flat fields give a
# quarter of it); the WebP (scripts/lib/still_images.py) and the share's screenshot are synthetic.
# Against `djpeg -scale 1/2` and `-scale 1/4`, `dwebp` (to PPM),
# `heif-convert` (to y4m) and `vipsthumbnail` making a PNG of the same size. Each round runs every
# program and its peers in turn, the order swapped every round; a ratio is the median of the
# rounds' own ratios of CPU time (CPU time from perf's task-clock; peaks from GNU time in a round
# before them: scripts/lib/process_figures.py). The sizes of the PNGs written are printed beside them, each
# PNG checked by Pillow, the programs' also by pngcheck.
#
#   bench/picture-writers.sh [--rounds N] [--cores LIST] [--build DIR] [--fixtures DIR] [--share-runs N]
#                            [--share-cores LIST]
#
# --rounds: rounds of the programs (default 9). --cores: the cores every run is pinned to
# (taskset's list; default 0-1). --build: the Release build folder (default build-rel:
# scripts/build.sh --release). --fixtures: a folder that exists, the pictures made in it once and
# used again (made by bench/make-photos.py, scripts/lib/still_images.py and
# scripts/lib/heif_files.py; the share's take some minutes). --share-runs N (default 0: not run):
# Sharewell's share of 100 photos (60 photo-like JPEGs of four seeds, 25 HEIC grids of four
# photo-like pictures, 15 screenshots, as bench/sharewell-mixed-photos.sh mixes them) on the
# --share-cores (default 0-3), against four vipsthumbnail processes making the same 100 PNGs of
# 1440 pixels, in turn N times: every photo stored each run, and the ratio of wall times.
# Run scripts/machine-speed.sh beside it before comparing figures across machines.
# Exit status: 0 measured; 1 a program failed or wrote a PNG a checker refused; 2 bad arguments or
# a program missing.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
kv_script_help "$@"
cd "$(dirname "$0")/.."

rounds=9
cores=0-1
build=build-rel
fixtures=""
share_runs=0
share_cores=0-3
kv_check_options "--rounds=count --cores=cores --build=text --fixtures=folder --share-runs= --share-cores=cores" "$@"
kv_option --rounds && rounds=$kv_value
kv_option --cores && cores=$kv_value
kv_option --build && build=$kv_value
kv_option --fixtures && fixtures=$kv_value
kv_option --share-runs && share_runs=$kv_value
kv_option --share-cores && share_cores=$kv_value
kv_require_count --rounds "$rounds"
case $share_runs in '' | *[!0-9]*) kv_usage_error "--share-runs takes a whole number (0: not run)" ;; esac
for program in programs/sharewell/Lumora.app/PlugIns/Sharewell.appex/sharewell programs/pushmend/pushmend \
  programs/glancewell/Lumora.app/PlugIns/Glancewell.appex/glancewell; do
  [ -x "$build/$program" ] || kv_usage_error "no program at $build/$program (build it first: scripts/build.sh --release, or --build DIR)"
done
for tool in djpeg cjpeg dwebp heif-convert heif-enc vipsthumbnail pngcheck perf taskset /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "picture-writers: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }
done
debian_photo=/usr/share/backgrounds/mate/nature/Wood.jpg
[ -s "$debian_photo" ] || { echo "picture-writers: $debian_photo is missing (mate-backgrounds: scripts/install-deps.sh installs it)" >&2; exit 2; }
/usr/bin/python3 -c "import numpy, PIL" 2>/dev/null ||
  { echo "picture-writers: Debian's python3-numpy or python3-pil is missing (scripts/install-deps.sh installs them)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -n "$fixtures" ] || fixtures="$work/fixtures"
mkdir -p "$fixtures"
[ -s "$fixtures/photo-12mp.jpg" ] || /usr/bin/python3 bench/make-photos.py jpeg "$fixtures/photo-12mp.jpg" \
  --size 4032x3024 --seed 7 --orientation 1 --model "Phone" &
[ -s "$fixtures/photo-2000.webp" ] || python3 scripts/lib/still_images.py webp "$fixtures/photo-2000.webp" 2000 2000 &
[ -s "$fixtures/grid-12mp.heic" ] || {
  /usr/bin/python3 bench/make-photos.py png "$fixtures/grid-12mp.png" --size 4032x3024 --seed 17 &&
    /usr/bin/python3 scripts/lib/heif_files.py grid "$fixtures/grid-12mp.heic" 4032 3024 --picture "$fixtures/grid-12mp.png" \
      --quality 60 --model "Phone H" --orientation 1 >/dev/null; } &
if [ "$share_runs" -gt 0 ]; then
  for seed in 0 1 2 3; do
    [ -s "$fixtures/phone-$seed.jpg" ] || /usr/bin/python3 bench/make-photos.py jpeg "$fixtures/phone-$seed.jpg" \
      --size 4032x3024 --seed "$seed" --orientation 6 --model "Phone $seed" &
    [ -s "$fixtures/grid-$seed.heic" ] || {
      /usr/bin/python3 bench/make-photos.py png "$fixtures/grid-$seed.png" --size 4032x3024 --seed $((20 + seed)) &&
        /usr/bin/python3 scripts/lib/heif_files.py grid "$fixtures/grid-$seed.heic" 4032 3024 --picture "$fixtures/grid-$seed.png" \
          --quality $((57 + 2 * seed)) --model "Phone H$seed" --orientation 1 >/dev/null; } &
  done
  [ -s "$fixtures/screenshot.png" ] || python3 scripts/lib/still_images.py screenshot "$fixtures/screenshot.png" &
fi
wait

python3 - "$build" "$fixtures" "$work" "$rounds" "$cores" "$share_runs" "$share_cores" "$debian_photo" <<'PY'
import base64, json, os, plistlib, shutil, statistics, subprocess, sys, time
sys.path.insert(0, "scripts/lib")
from process_figures import measured_run

build, fixtures, work, rounds, cores, share_runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], int(sys.argv[6])
share_cores, debian_photo = sys.argv[7], sys.argv[8]
sharewell = os.path.abspath(f"{build}/programs/sharewell/Lumora.app/PlugIns/Sharewell.appex/sharewell")
pushmend = os.path.abspath(f"{build}/programs/pushmend/pushmend")
glancewell = os.path.abspath(f"{build}/programs/glancewell/Lumora.app/PlugIns/Glancewell.appex/glancewell")
jpeg, webp, heic = (os.path.join(fixtures, n) for n in ("photo-12mp.jpg", "photo-2000.webp", "grid-12mp.heic"))
devnull = os.open(os.devnull, os.O_WRONLY)
failed = False


def fail(message):
    global failed
    failed = True
    print(f"picture-writers: {message}", file=sys.stderr)


timing = False  # rounds after the first: CPU time from perf's task-clock, no peak


def run(argv, stdin=None, env=None, stdout=None):
    """Figures of one run of argv pinned to the cores; its standard output into `stdout` (a path).
    A timing run takes its CPU time from perf's task-clock (nanoseconds of the process and its
    threads: wait4's are whole ticks of 10 ms on some kernels), and no peak."""
    clock = os.path.join(work, "task-clock.txt")
    prefix = ["perf", "stat", "-x,", "-e", "task-clock", "-o", clock, "--"] if timing else []
    saved = dict(os.environ)
    if env:
        os.environ.update(env)
    try:
        out = os.open(stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC) if stdout else devnull
        given = os.open(stdin, os.O_RDONLY) if stdin else None
        errors = os.open(os.path.join(work, "stderr.txt"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        figures = measured_run(prefix + ["taskset", "-c", cores] + argv, out, errors, given, timeout_s=120,
                               peak=not timing)
        if timing:
            for line in open(clock):
                if line.endswith(",task-clock\n") or ",task-clock," in line:
                    figures.cpu_ms = float(line.split(",")[0])
        for fd in (out if stdout else None, given, errors):
            if fd is not None:
                os.close(fd)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    if figures.exit_code != 0:
        fail(f"{' '.join(argv[:3])} exited {figures.exit_code}: " + open(os.path.join(work, "stderr.txt")).read()[:300])
    return figures


def checked_png(data, what, strict):
    """The size and Pillow's mode and sides of PNG bytes `data`, checked by Pillow and (`strict`:
    the programs' own; vipsthumbnail writes two eXIf chunks, which it refuses) pngcheck."""
    if not data:
        fail(f"{what}: no PNG written")
        return 0, ""
    path = os.path.join(work, "check.png")
    with open(path, "wb") as f:
        f.write(data)
    check = subprocess.run(["pngcheck", "-q", path] if strict else ["true"], capture_output=True, text=True)
    pillow = subprocess.run(["/usr/bin/python3", "-c", "import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                             "im.load(); print(im.mode, *im.size)", path], capture_output=True, text=True)
    if check.returncode != 0 or pillow.returncode != 0:
        fail(f"{what}: its PNG is refused: {check.stdout.strip()} {pillow.stderr.strip()[-200:]}")
    return len(data), pillow.stdout.strip()


# Sharewell: a share of one image file, its entry's PNG from the composition it saves.
def sharewell_entry(picture):
    def go():
        root = os.path.join(work, "sharewell")
        shutil.rmtree(root, ignore_errors=True)
        report = os.path.join(work, "sharewell.json")
        figures = run([sharewell, "--container-root", root, "--item", f"public.image={picture}"], stdout=report)
        png = b""
        try:
            composition = os.path.join(root, "Shared/AppGroup/group.com.dravik.lumora/Library/Caches/SharewellComposition/saved_composition")
            png = base64.b64decode(json.load(open(composition))[0]["imageData"])
        except (OSError, ValueError, KeyError, IndexError):
            pass
        return figures, png
    return go


# Pushmend: a push whose avatar is the picture, served on loopback; its attachment.
server_root = os.path.join(work, "served")
os.makedirs(server_root)
shutil.copy(jpeg, os.path.join(server_root, "photo.jpg"))
shutil.copy(debian_photo, os.path.join(server_root, "debian.jpg"))
server = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", server_root],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
port = server.stdout.readline().split(" port ")[1].split(" ")[0]
push_env = {"IS_TESTING": "1", "KV_TEST_ALLOW_LOOPBACK_HTTP": "1", "NO_PROXY": "*", "no_proxy": "*"}
push_first = os.path.join(work, "pushmend-first")


def push_payload(name):
    payload = os.path.join(work, f"push-{name}.json")
    with open(payload, "w") as f:
        json.dump({"aps": {"alert": {"title": "Ana", "body": "a picture"}, "mutable-content": 1}, "pi": "p1", "u": "42",
                   "i": f"http://127.0.0.1:{port}/{name}"}, f)
    return payload


# A first push leaves the container as every later push finds it.
run([pushmend, "--budget", "20", "--grace", "3", push_payload("photo.jpg")], env=dict(push_env, KV_CONTAINER_ROOT=push_first))


def pushmend_attachment(name):
    payload = push_payload(name)

    def go():
        root = os.path.join(work, "pushmend")
        shutil.rmtree(root, ignore_errors=True)
        shutil.copytree(push_first, root, symlinks=True)
        content = os.path.join(work, "push-out.json")
        figures = run([pushmend, "--budget", "20", "--grace", "3", payload], env=dict(push_env, KV_CONTAINER_ROOT=root),
                      stdout=content)
        png = b""
        try:
            png = open(json.load(open(content))["attachments"][0]["path"], "rb").read()
        except (OSError, ValueError, KeyError, IndexError):
            pass
        return figures, png
    return go


# Glancewell: the lock screen with the grid as its thumbnail (a file in the app group's folder).
info = plistlib.load(open(os.path.join(os.path.dirname(glancewell), "Info.plist"), "rb"))
group = "group." + info["CFBundleIdentifier"].rsplit(".", 1)[0]
glance_root = os.path.join(work, "glancewell")
shared = os.path.join(glance_root, "Shared", "AppGroup", group)
os.makedirs(shared)
shutil.copy(heic, os.path.join(shared, "grid.heic"))
document = os.path.join(work, "activity.json")
with open(document, "w") as f:
    json.dump({"attributes": {"postType": 1, "postId": "p", "creationDate": 786000000, "gradientStyle": {"corvane": {}},
                              "backgroundStyle": 0, "backgroundOpacity": 1},
               "contentState": {"status": {"uploading": {"progress": 0.42}},
                                "thumbnailURL": "file://" + os.path.join(shared, "grid.heic")}}, f)


def glancewell_thumbnail():
    out = os.path.join(work, "glance-out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    return run([glancewell, "render", "-", "--presentation", "lock-screen", "--out", out, "--container-root", glance_root],
               stdin=document), None  # its thumbnail is drawn, no PNG of it written


def peer(argv, output=None):
    def go():
        figures = run(argv)
        png = open(output, "rb").read() if output and os.path.exists(output) else b""
        if output:
            os.remove(output)
        return figures, png
    return go


thumbnail = os.path.join(work, "vips.png")
cases = [
    ("Sharewell, stored entry of a photo-like 12 MP JPEG (make-photos.py)", sharewell_entry(jpeg),
     [("djpeg -scale 1/2", peer(["djpeg", "-scale", "1/2", "-outfile", os.devnull, jpeg])),
      ("vipsthumbnail 1440", peer(["vipsthumbnail", jpeg, "--size", "1440", "-o", thumbnail], thumbnail))]),
    ("Sharewell, stored entry of a synthetic 2000 x 2000 WebP (still_images.py)", sharewell_entry(webp),
     [("dwebp", peer(["dwebp", "-quiet", webp, "-ppm", "-o", os.devnull])),
      ("vipsthumbnail 1440", peer(["vipsthumbnail", webp, "--size", "1440", "-o", thumbnail], thumbnail))]),
    ("Pushmend, attachment of a photo-like 12 MP JPEG (make-photos.py)", pushmend_attachment("photo.jpg"),
     [("djpeg -scale 1/4", peer(["djpeg", "-scale", "1/4", "-outfile", os.devnull, jpeg])),
      ("vipsthumbnail 1024", peer(["vipsthumbnail", jpeg, "--size", "1024", "-o", thumbnail], thumbnail))]),
    ("Sharewell, stored entry of a photograph (mate-backgrounds' Wood.jpg, 2560 x 1920)", sharewell_entry(debian_photo),
     [("djpeg -scale 1/2", peer(["djpeg", "-scale", "1/2", "-outfile", os.devnull, debian_photo])),
      ("vipsthumbnail 1440", peer(["vipsthumbnail", debian_photo, "--size", "1440", "-o", thumbnail], thumbnail))]),
    ("Pushmend, attachment of a photograph (mate-backgrounds' Wood.jpg, 2560 x 1920)", pushmend_attachment("debian.jpg"),
     [("djpeg -scale 1/4", peer(["djpeg", "-scale", "1/4", "-outfile", os.devnull, debian_photo])),
      ("vipsthumbnail 1024", peer(["vipsthumbnail", debian_photo, "--size", "1024", "-o", thumbnail], thumbnail))]),
    ("Glancewell, lock screen of a photo-like 4032 x 3024 HEIC grid (make-photos.py)", glancewell_thumbnail,
     [("heif-convert to y4m", peer(["heif-convert", "-q", "90", heic, os.path.join(work, "grid.y4m")])),
      ("vipsthumbnail 512 centre", peer(["vipsthumbnail", heic, "--size", "512x512", "--smartcrop", "centre", "-o", thumbnail],
                                        thumbnail))]),
]

print(f"{rounds} rounds, programs and peers in turn (order swapped each round), pinned to cores {cores}; "
      "CPU time from perf's task-clock, peaks and PNGs from a round before them")
for name, ours, peers in cases:
    runs = {"ours": []}
    runs.update({p: [] for p, _ in peers})
    sizes = {}
    peaks = {}
    # A first round for the peaks and the PNGs, then the timed rounds.
    for r in range(rounds + 1):
        timing = r > 0
        order = [("ours", ours)] + peers
        if r % 2:
            order.reverse()
        for label, go in order:
            figures, png = go()
            if r == 0:
                peaks[label] = figures.peak_kb
                # A program that writes no PNG (its picture left out) fails the run.
                if png or (png is not None and label == "ours"):
                    sizes[label] = checked_png(png, f"{name}: {label}", label == "ours")
            else:
                runs[label].append(figures)
    timing = False
    print(f"\n{name}")
    print(f"  {'':<26} {'CPU ms median (min-max)':>26} {'peak MB':>8}  {'ratio, median of rounds':>24}  PNG")
    ours_cpu = [f.cpu_ms for f in runs["ours"]]
    for label, figures in runs.items():
        cpu = [f.cpu_ms for f in figures]
        peak = peaks[label] / 1024
        ratio = "" if label == "ours" else f"{statistics.median(o / max(p, 1) for o, p in zip(ours_cpu, cpu)):.2f}"
        size = f"{sizes[label][0]:,} bytes ({sizes[label][1]})" if label in sizes else ""
        print(f"  {label:<26} {statistics.median(cpu):9.1f} ({min(cpu):.0f}-{max(cpu):.0f}){'':<6} {peak:8.1f}  {ratio:>24}  {size}")
server.terminate()
server.wait()

if share_runs:
    items, photos = [], []
    heics = jpegs = 0
    for i in range(100):
        k = i % 20
        if k in (2, 6, 10, 14, 18):
            photos.append(os.path.join(fixtures, f"grid-{heics % 4}.heic")); heics += 1
        elif k in (4, 12, 19):
            photos.append(os.path.join(fixtures, "screenshot.png"))
        else:
            photos.append(os.path.join(fixtures, f"phone-{jpegs % 4}.jpg")); jpegs += 1
    for p in photos:
        items += ["--item", f"public.image={p}"]
    print(f"\nSharewell's share of 100 photos (60 JPEGs, 25 HEIC grids, 15 screenshots) on cores {share_cores}, "
          f"against four vipsthumbnail processes making the same 100 (each a quarter), {share_runs} runs in turn")
    ratios = []
    for r in range(share_runs):
        root = os.path.join(work, "share")
        shutil.rmtree(root, ignore_errors=True)
        report = os.path.join(work, "share.json")
        start = time.perf_counter()
        ours = measured_run(["taskset", "-c", share_cores, sharewell, "--container-root", root] + items,
                            os.open(report, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), devnull, timeout_s=120)
        entries = None
        try:
            entries = json.load(open(report))["entries"]
        except (OSError, ValueError, KeyError):
            pass
        out = os.path.join(work, "vips")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        start = time.perf_counter()
        # Each process its quarter of the photos, each written under its index.
        workers = []
        for w in range(4):
            links = []
            for i in range(w, 100, 4):
                link = os.path.join(out, f"{i:03d}{os.path.splitext(photos[i])[1]}")
                os.symlink(photos[i], link)
                links.append(link)
            workers.append(subprocess.Popen(["taskset", "-c", share_cores, "vipsthumbnail", *links, "--size", "1440",
                                             "-o", "%s-tn.png"], stdout=devnull, stderr=devnull))
        codes = [p.wait() for p in workers]
        vips_ms = (time.perf_counter() - start) * 1000
        made = len([n for n in os.listdir(out) if n.endswith("-tn.png")])
        ratio = ours.wall_ms / vips_ms
        ratios.append(ratio)
        if ours.exit_code != 0 or entries != 100 or any(codes) or made != 100:
            fail(f"share run {r + 1}: exit {ours.exit_code}, {entries} entries; vipsthumbnail made {made}")
        print(f"  run {r + 1}: Sharewell {entries} entries, {ours.wall_ms:.0f} ms wall, {ours.cpu_ms:.0f} ms CPU, "
              f"peak {ours.peak_kb / 1024:.0f} MB; vipsthumbnail x 4: {made} PNGs, {vips_ms:.0f} ms wall; ratio {ratio:.2f}")
    print(f"  median ratio of wall times: {statistics.median(ratios):.2f}")
sys.exit(1 if failed else 0)
PY
