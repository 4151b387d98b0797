#!/usr/bin/env bash
# Sharewell within its memory and time: each share below runs once through a Release build, with a
# fresh container, its peak resident memory and wall time taken by scripts/lib/process_figures.py,
# and is checked against its goal (the platform ends a share extension above 120 MB):
#
#   share                                                  goal
#   100 phone photos (4032 x 3024 baseline JPEGs with      under 120 MB and within 12 s; exit 0,
#   EXIF, some 3 MB each)                                  100 entries in the share's order, every
#                                                          PNG whole
#   the same 100 photos with --budget 5                    exit 4: at least one entry kept, each
#                                                          other photo named on one line (or exit
#                                                          0 with all 100 within 5 s of its clock)
#   40 noisy 2000 x 1500 photos                            under 120 MB; exit 0, 40 entries, every
#                                                          PNG whole (each chunk's CRC, all rows)
#   the largest text a manifest takes (plain ASCII, the     under 120 MB; exit 0, the text saved whole
#   manifest 64 MiB)
#   a phone's screenshot (1170 x 2532 PNG), a 1080 x 1350  under 120 MB; exit 0, 4 entries, every
#   PNG, a 4000 x 3000 PNG and a 2000 x 2000 lossy WebP    PNG whole
#   an animated WebP of three 64 x 64 frames on a          under 60 MB; exit 0
#   4800 x 4800 canvas (some hundred bytes)
#   an 8192 x 8192 progressive JPEG                        under 120 MB; exit 0
#   a 4032 x 3024 4:4:4 progressive photo (70 MB of        under 120 MB; exit 0, one entry
#   coefficients)
#   a small JPEG whose header says 30000 x 30000           ends within 1 s; exit 0, left out with
#                                                          one line
#   a 1 MB JPEG of 100,000 scan headers                    ends within 2 s; exit 0, left out with
#                                                          one line
#   the 4032 x 3024 photo three times with --budget 1      ends within 2 s: exit 4, or exit 0 within
#   (seconds of decoding)                                  the budget when nothing took that long
#   the photos of scripts/make-profile-photos.py          under 120 MB; exit 0, one entry, a
#   (colour profiles of 4 to 16 MB, in 255 shuffled       dropped profile's line at most
#   pieces, a piece twice or missing)
#   a 600 MB movie with --budget 0.3 (the budget ends      exit 4 with the previous composition in
#   during its copy)                                       place and no file in Videos (or the whole
#                                                          copy saved, when it ended just in time),
#                                                          or exit 0 with the whole copy
#
#   scripts/sharewell-budget.sh [<sharewell>]
#       (default: builds build-rel/programs/sharewell/Lumora.app/PlugIns/Sharewell.appex/sharewell)
#
# The time goals need idle cores (the 100 photos are decoded on several threads at once): on a
# machine busy with other work a share may miss its time, and its line then gives the load average
# and the cores beside the time (measure again on an idle machine before trusting it).
#
# Environment: JOBS (build jobs, default: three quarters of the cores, rounded up). Needs cjpeg and libwebp's mux library
# (scripts/install-deps.sh installs both). Exit status: 0 every share within its goal; 1 one was not;
# 2 bad arguments or a missing tool.
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
source "$(dirname "$0")/lib/build.sh"
kv_script_help "$@"
kv_take_operands "$@"
set -- "${kv_operands[@]}"
[ $# -le 1 ] || kv_usage_error "too many arguments (one sharewell at most)"
if [ $# -eq 1 ]; then kv_require_program "$1"; fi
kv_read_jobs
kv_python_direct
sharewell="${1:+$(realpath -s "$1")}"
cd "$(dirname "$0")/.."

if [ -z "$sharewell" ]; then
  kv_configure_release >/dev/null
  kv_build build-rel -j "$build_jobs" --target sharewell >/dev/null
  sharewell=build-rel/programs/sharewell/Lumora.app/PlugIns/Sharewell.appex/sharewell
fi
for tool in cjpeg python3; do
  command -v "$tool" >/dev/null || { echo "sharewell-budget: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The fixtures: four noisy photos (shared ten times each: the peak does not depend on which), four
# phone photos (4032 x 3024, turned by their EXIF, each with a camera model of its own: shared 25
# times each, in turn, so the order of the entries shows), the text's manifest, the lying canvas,
# the progressive JPEG, the lying header and the movie.
for seed in 0 1 2 3; do
  python3 scripts/make-share-fixtures.py jpeg "$work/photo-$seed.jpg" --size 2000x1500 --noise 64 --seed "$seed" &
  python3 scripts/make-share-fixtures.py jpeg "$work/phone-$seed.jpg" --size 4032x3024 --noise 24 --seed "$seed" \
    --orientation 6 --model "Phone $seed" &
done
wait
python3 - "$work" <<'EOF'
import importlib.util, json, os, sys
work = sys.argv[1]
# Plain ASCII, which no escape makes longer in the manifest: the longest text the 64 MiB manifest
# cap lets through, and so the most the extension holds.
wrapper = json.dumps({"inputItems": [{"attachments": [{"public.plain-text": ""}]}]})
size = 64 * 2**20 - len(wrapper)
line = "Lorem ipsum dolor sit amet, consectetur adipiscing elit. "
text = (line * (size // len(line) + 1))[:size]
with open(os.path.join(work, "text.json"), "w", encoding="ascii") as f:
    json.dump({"inputItems": [{"attachments": [{"public.plain-text": text}]}]}, f)
spec = importlib.util.spec_from_file_location("webp", os.path.join("scripts", "make-webp-fixtures.py"))
webp = importlib.util.module_from_spec(spec)
spec.loader.exec_module(webp)
frames = [(webp.encode(64, 64, webp.solid(64, 64, *colour)), 100) for colour in ((255, 0, 0), (0, 255, 0), (0, 0, 255))]
with open(os.path.join(work, "canvas.webp"), "wb") as f:
    f.write(webp.animation((4800, 4800), frames, 0))
EOF
# Soft gradients: an 8192 x 8192 progressive JPEG of a few hundred KB; a small progressive JPEG
# whose frame header is made to say 30000 x 30000.
python3 scripts/lib/gradient_jpegs.py gradient "$work/progressive.jpg" 8192 -progressive -quality 40
python3 scripts/lib/gradient_jpegs.py lying "$work/header.jpg"
python3 scripts/lib/gradient_jpegs.py photo "$work/photo-444.jpg" 4032 3024 -progressive -sample 1x1
python3 scripts/lib/gradient_jpegs.py scans "$work/scans.jpg"
python3 scripts/make-share-fixtures.py movie "$work/movie.mp4" --seconds 20
python3 scripts/lib/still_images.py screenshot "$work/screenshot.png"
python3 scripts/lib/still_images.py png "$work/portrait.png" 1080 1350
python3 scripts/lib/still_images.py png "$work/photo-12mp.png" 4000 3000
python3 scripts/lib/still_images.py webp "$work/square.webp" 2000 2000
truncate -s 600M "$work/movie.mp4"
# Photos of large and broken colour profiles; the CMYK ones are made with Debian's Pillow
# (python3-pil), which the python3 first on PATH may not see.
pil_python=python3
python3 -c 'import PIL' 2>/dev/null || pil_python=/usr/bin/python3
mkdir "$work/profile-photos"
"$pil_python" scripts/make-profile-photos.py "$work/profile-photos"
photos=()
for i in $(seq 0 39); do photos+=(--item "public.image=$work/photo-$((i % 4)).jpg"); done
phones=()
for i in $(seq 0 99); do phones+=(--item "public.image=$work/phone-$((i % 4)).jpg"); done

failures=0
late=0  # shares over a time goal
# run NAME GOAL_MB MAX_MS STATUSES -- ARGS...: one share, its figures and its checks (check_NAME in
# the Python below, given the report, standard error, the container and the figures).
run() {
  local name=$1 goal_mb=$2 max_ms=$3 statuses=$4 check=$5
  shift 6
  local root="$work/container"
  rm -rf "$root"
  if [ "$check" = cut ]; then
    "$sharewell" --container-root "$root" --item public.plain-text=previous >/dev/null
  fi
  set +e
  python3 scripts/lib/process_figures.py "$work/figures.txt" timeout 120 "$sharewell" --container-root "$root" "$@" \
    >"$work/out.json" 2>"$work/err.txt"
  local status=$?
  set -e
  local peak_kb wall_ms verdict
  peak_kb=$(sed -n 's/.*peak_kb=\([0-9]*\).*/\1/p' "$work/figures.txt")
  wall_ms=$(sed -n 's/.*wall_ms=\([0-9]*\).*/\1/p' "$work/figures.txt")
  verdict=$(python3 - "$check" "$status" "$statuses" "$peak_kb" "$goal_mb" "$wall_ms" "$max_ms" "$work" "$root" <<'EOF'
import base64, json, os, re, sys
sys.path.insert(0, os.path.join("tests", "programs", "glancewell"))
from png_reader import png_whole  # the tests' PNG reader: every chunk's CRC, all rows
check, status, statuses, peak_kb, goal_mb, wall_ms, max_ms, work, root = sys.argv[1:]
status, peak_kb, wall_ms = int(status), int(peak_kb or 0), int(wall_ms or 0)
problems = []
if str(status) not in statuses.split(","):
    problems.append("exit %d (wanted %s)" % (status, statuses))
if goal_mb != "-" and peak_kb >= int(goal_mb) * 1024:
    problems.append("peak %d MB (goal: under %s MB)" % (peak_kb // 1024, goal_mb))
if max_ms != "-" and wall_ms > int(max_ms):
    problems.append("%d ms (goal: within %s ms, on idle cores: the load average was %.1f on %d cores)"
                    % (wall_ms, max_ms, os.getloadavg()[0], len(os.sched_getaffinity(0))))
folder = os.path.join(root, "Shared/AppGroup/group.com.dravik.lumora/Library/Caches/SharewellComposition")
composition = os.path.join(folder, "saved_composition")
errors = open(os.path.join(work, "err.txt"), encoding="utf-8", errors="replace").read().splitlines()
try:
    report = json.load(open(os.path.join(work, "out.json")))
except ValueError:
    report = None
    problems.append("no report printed")
if report and check in ("photos", "stills", "text") and not os.path.exists(composition):
    report = None
    problems.append("no composition saved")

def check_photos(count):
    """The composition holds `count` image entries, every PNG whole; returns them."""
    entries = json.load(open(composition))
    if report["entries"] != count or len(entries) != count:
        problems.append("%s entries (wanted %d)" % (report["entries"], count))
    for i, entry in enumerate(entries):
        try:
            png_whole(base64.b64decode(entry["imageData"]))
        except (AssertionError, KeyError, ValueError) as e:
            problems.append("entry %d unreadable (%s)" % (i, e))
            break
    return entries

# A share that finished within its budget exits 0: its budget runs on the program's clock, while the
# wall time here also holds the process's start and exit (tens of milliseconds; more on a loaded
# machine), so a share that ends just inside its budget is not taken for one past it.
START_AND_EXIT_MS = 250

if report and check == "phones":
    models = [entry.get("tiffModel") for entry in check_photos(100)]
    if models != ["Phone %d" % (i % 4) for i in range(len(models))]:
        problems.append("the entries are not in the share's order")
elif report and check == "phones-cut":
    entries = json.load(open(composition)) if os.path.exists(composition) else []
    named = {int(line.split("item ")[1].split(" ")[0]) for line in errors if " left out: " in line}
    if status == 4 and (not entries or len(entries) + len(named) != 100):
        problems.append("%d entries kept and %d photos named (wanted at least 1 kept, the other %d named)"
                        % (len(entries), len(named), 100 - len(entries)))
    elif status == 0 and (len(entries) != 100 or wall_ms > 5000 + START_AND_EXIT_MS):
        problems.append("exit 0 with %d entries after %d ms" % (len(entries), wall_ms))
elif report and check == "photos":
    check_photos(40)
elif report and check == "stills":
    check_photos(4)
elif report and check == "text":
    entries = json.load(open(composition))
    shared = json.load(open(os.path.join(work, "text.json")))["inputItems"][0]["attachments"][0]["public.plain-text"]
    if len(entries) != 1 or entries[0].get("text") != shared:
        problems.append("the text was not saved whole")
elif report and check == "kept":
    if report["entries"] != 1 or errors:
        problems.append("%s entries, %d lines (wanted 1 entry, no line)" % (report["entries"], len(errors)))
elif report and check == "stored":
    # Stored; its colour profile kept, or dropped on one line.
    if report["entries"] != 1 or len(errors) > 1 or any("colour profile" not in line for line in errors):
        problems.append("%s entries, lines %r (wanted 1 entry, a dropped profile's line at most)" % (report["entries"], errors))
elif report and check == "one-line" and status == 0:
    if report["entries"] == 0 and len(errors) != 1:
        problems.append("%d lines for the image left out (wanted 1)" % len(errors))
    # In the image layer's one shape: the file, then the picture, its format named first.
    elif report["entries"] == 0 and not re.match(r"^sharewell: item 0 left out: public\.image: \S+: an? (\w+ )?(PNG|JPEG|WebP|HEIF|GIF|TIFF|BMP)\b", errors[0]):
        problems.append("not told in the picture's shape: %r" % errors[0])
elif report and check == "cut":
    videos = os.listdir(os.path.join(folder, "Videos"))
    saved = json.load(open(composition))
    if status == 4 and saved == [{"text": "previous"}]:
        if videos or sorted(os.listdir(folder)) != ["Videos", "saved_composition"]:
            problems.append("left behind: %s" % (videos or os.listdir(folder)))
    elif status == 4 and len(saved) != 1:
        problems.append("neither the previous composition nor the movie's")
    elif len(videos) != 1 or os.path.getsize(os.path.join(folder, "Videos", videos[0])) != 600 << 20:
        problems.append("the copy is not whole: %s" % videos)
elif report and check == "budget" and status == 0 and wall_ms > 1000 + START_AND_EXIT_MS:
    problems.append("exit 0 after the budget (%d ms)" % wall_ms)
print("; ".join(problems) if problems else "ok")
EOF
)
  printf '%-62s exit %d, peak %4d MB, %6d ms: %s\n' "$name" "$status" "$((peak_kb / 1024))" "$wall_ms" "$verdict"
  [ "$verdict" = ok ] || failures=$((failures + 1))
  [[ "$verdict" != *"on idle cores"* ]] || late=$((late + 1))
}

run "100 phone photos (4032x3024, EXIF)" 120 12000 0 phones -- "${phones[@]}"
run "100 phone photos, --budget 5" 120 - 0,4 phones-cut -- --budget 5 "${phones[@]}"
run "40 noisy 2000x1500 photos" 120 - 0 photos -- "${photos[@]}"
run "a screenshot, two PNGs and a WebP (no JPEG)" 120 - 0 stills -- --item "public.image=$work/screenshot.png" \
  --item "public.image=$work/portrait.png" --item "public.image=$work/photo-12mp.png" --item "public.image=$work/square.webp"
run "the largest text a manifest takes (64 MiB, plain ASCII)" 120 - 0 text -- --manifest "$work/text.json"
run "4800x4800-canvas animated WebP (three 64x64 frames)" 60 - 0 one-line -- --item "public.image=$work/canvas.webp"
run "8192x8192 progressive JPEG" 120 - 0 one-line -- --item "public.image=$work/progressive.jpg"
run "4032x3024 4:4:4 progressive photo" 120 - 0 kept -- --item "public.image=$work/photo-444.jpg"
run "30000x30000 header ($(stat -c %s "$work/header.jpg") bytes)" - 1000 0 one-line -- --item "public.image=$work/header.jpg"
run "1 MB JPEG of 100,000 scan headers" - 2000 0 one-line -- --item "public.image=$work/scans.jpg"
run "4032x3024 progressive photo three times, --budget 1" - 2000 0,4 budget -- --budget 1 \
  --item "public.image=$work/photo-444.jpg" --item "public.image=$work/photo-444.jpg" --item "public.image=$work/photo-444.jpg"
for photo in profile-4mb profile-8mb profile-12mb profile-16mb press-shuffled press-33 piece-twice piece-missing; do
  run "1080x1350 photo, $photo.jpg ($(($(stat -c %s "$work/profile-photos/$photo.jpg") / 1024)) KB)" 120 - 0 stored -- \
    --item "public.image=$work/profile-photos/$photo.jpg"
done
run "600 MB movie, --budget 0.3 (ends during the copy)" - - 0,4 cut -- --budget 0.3 --item "public.movie=$work/movie.mp4"

if [ "$failures" -ne 0 ]; then
  why=""
  if [ "$late" -ne 0 ]; then
    read -r load _ </proc/loadavg
    why=" ($late over a time goal, which needs idle cores: the load average is $load on $(nproc) cores)"
  fi
  echo "sharewell-budget: $failures share(s) over their goal$why" >&2
  exit 1
fi
echo "sharewell-budget: every share within its goal"
