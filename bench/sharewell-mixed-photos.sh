#!/usr/bin/env bash
# Sharewell on a phone's camera roll: 100 photos shared in one run, as a phone holds them (60 JPEGs
# and 25 HEICs of 4032 x 3024, the HEICs one HEVC picture each, as heif-enc, converters and editors
# write them, and 15 screenshots, mixed in that proportion), on the cores given (default: 4), a
# number of times. Each run is checked: exit 0 within the share's budget (30 s), all 100 stored,
# peak resident memory under 120 MB (scripts/lib/process_figures.py); its wall and CPU time are
# printed (run scripts/machine-speed.sh beside it before comparing them across machines).
#
#   bench/sharewell-mixed-photos.sh [--runs N] [--cores LIST] [--build DIR] [--fixtures DIR]
#                                   [--grids | --heif-enc] [--heics-alone N]
#
# --grids: the HEICs as a phone's camera writes them instead, grids of 512 x 512 tiles.
# --heif-enc: the HEICs written by heif-enc itself (libheif's x265 encoder, -q 85) from JPEGs of a
#   camera's grain, one picture each, 25 different pictures (a seed each), as converters write
#   them: their pictures take libde265 longer to decode than heif_files.py's.
# --heics-alone N: instead of the 100 photos, N of those HEICs (at most 40; N different pictures
#   with --heif-enc) shared alone, each run checked as above (exit 0, all N stored, under 120 MB).
# Each run prints the cores it used on average (its CPU time over its wall time).
# Defaults: 5 runs, cores 0-3 (taskset), build-rel (scripts/build.sh --release). The fixtures
# (four photo-like JPEGs with EXIF, bench/make-photos.py; four one-picture HEICs of photo-like
# pictures with an Exif item, scripts/lib/heif_files.py; a synthetic screenshot,
# scripts/lib/still_images.py) take some minutes to make: with --fixtures DIR (a folder that
# exists, relative to the checkout) they are made there once and used again.
# Exit status: 0 every run within its goals; 1 a run was not; 2 bad arguments or no program.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
kv_script_help "$@"
cd "$(dirname "$0")/.."

runs=5
cores=0-3
build=build-rel
fixtures=""
kind=single
alone=0
kv_check_options "--runs=count --cores=cores --build=text --fixtures=folder --grids --heif-enc --heics-alone=count" "$@"
kv_option --runs && runs=$kv_value
kv_option --cores && cores=$kv_value
kv_option --build && build=$kv_value
kv_option --fixtures && fixtures=$kv_value
kv_option --grids && kind=grid
if kv_option --heif-enc; then
  [ "$kind" = single ] || kv_usage_error "--grids and --heif-enc are two kinds of HEIC: give one"
  kind=heif-enc
fi
kv_option --heics-alone && alone=$kv_value
[ "$alone" -le 40 ] || kv_usage_error "--heics-alone: at most 40 HEICs, not $alone"
[ "$kind" = heif-enc ] || [ "$alone" -le 4 ] || kv_usage_error "--heics-alone: more than 4 different HEICs needs --heif-enc"
program="$build/programs/sharewell/Lumora.app/PlugIns/Sharewell.appex/sharewell"
[ -x "$program" ] || kv_usage_error "no sharewell in $build (build it first)"
for tool in heif-enc taskset; do
  command -v "$tool" >/dev/null || { echo "sharewell-mixed-photos: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$fixtures" ]; then
  fixtures="$work/fixtures"
  mkdir "$fixtures"
fi
for seed in 0 1 2 3; do
  [ -s "$fixtures/phone-$seed.jpg" ] || /usr/bin/python3 bench/make-photos.py jpeg "$fixtures/phone-$seed.jpg" \
    --size 4032x3024 --seed "$seed" --orientation 6 --model "Phone $seed" &
  # Four qualities: files of some 1.5 to 2.5 MB, as a phone's 12-megapixel HEICs are.
  [ "$kind" = heif-enc ] || [ -s "$fixtures/$kind-$seed.heic" ] || {
    /usr/bin/python3 bench/make-photos.py png "$fixtures/$kind-$seed.png" --size 4032x3024 --seed $((20 + seed)) &&
      /usr/bin/python3 scripts/lib/heif_files.py "$kind" "$fixtures/$kind-$seed.heic" 4032 3024 \
        --picture "$fixtures/$kind-$seed.png" --quality $((57 + 2 * seed)) --model "Phone H$seed" --orientation 1 >/dev/null; } &
done
[ -s "$fixtures/screenshot.png" ] || python3 scripts/lib/still_images.py screenshot "$fixtures/screenshot.png" &
wait
# heif-enc's HEICs: each its own picture (a grain of its own seed, from a JPEG of it), four at once.
heicCount=4
if [ "$kind" = heif-enc ]; then
  heicCount=$((alone > 25 ? alone : 25))
  for seed in $(seq 0 $((heicCount - 1))); do
    if [ ! -s "$fixtures/heif-enc-$seed.heic" ]; then
      (/usr/bin/python3 bench/make-photos.py jpeg "$fixtures/heif-enc-$seed.jpg" --size 4032x3024 \
         --seed "$((100 + seed))" --orientation 1 --model "Phone E$seed" &&
        heif-enc -q 85 "$fixtures/heif-enc-$seed.jpg" -o "$fixtures/heif-enc-$seed.heic" >/dev/null &&
        rm -f "$fixtures/heif-enc-$seed.jpg") &
    fi
    [ $(((seed + 1) % 4)) -ne 0 ] || wait
  done
  wait
  for seed in $(seq 0 $((heicCount - 1))); do
    [ -s "$fixtures/heif-enc-$seed.heic" ] ||
      { echo "sharewell-mixed-photos: heif-enc wrote no $fixtures/heif-enc-$seed.heic" >&2; exit 2; }
  done
fi

# In every 20: 12 JPEGs, 5 HEICs, 3 screenshots, mixed as a camera roll mixes them.
# Each kind's four files in turn.
items=()
heics=0
jpegs=0
expected=100
[ "$alone" -eq 0 ] || expected=$alone
for i in $(seq 0 $((alone > 0 ? -1 : 99))); do
  case $((i % 20)) in
    2 | 6 | 10 | 14 | 18) items+=(--item "public.image=$fixtures/$kind-$((heics++ % heicCount)).heic") ;;
    4 | 12 | 19) items+=(--item "public.image=$fixtures/screenshot.png") ;;
    *) items+=(--item "public.image=$fixtures/phone-$((jpegs++ % 4)).jpg") ;;
  esac
done
for i in $(seq 0 $((alone - 1))); do items+=(--item "public.image=$fixtures/$kind-$((i % heicCount)).heic"); done

failures=0
for run in $(seq 1 "$runs"); do
  rm -rf "$work/container"
  set +e
  python3 scripts/lib/process_figures.py "$work/figures.txt" taskset -c "$cores" "$program" \
    --container-root "$work/container" "${items[@]}" >"$work/report.json" 2>"$work/stderr.txt"
  status=$?
  set -e
  kb=$(sed -n 's/.*peak_kb=\([0-9]*\).*/\1/p' "$work/figures.txt")
  ms=$(sed -n 's/.*wall_ms=\([0-9]*\).*/\1/p' "$work/figures.txt")
  cpu=$(sed -n 's/.*cpu_ms=\([0-9]*\).*/\1/p' "$work/figures.txt")
  entries=$(python3 -c 'import json,sys
try: print(json.load(open(sys.argv[1]))["entries"])
except Exception: print("none")' "$work/report.json")
  verdict=ok
  if [ "$status" -ne 0 ] || [ "$entries" != "$expected" ] || [ "$kb" -ge $((120 * 1024)) ]; then
    verdict="over its goals (exit 0, $expected entries, under 120 MB)"
    failures=$((failures + 1))
    head -3 "$work/stderr.txt" >&2
  fi
  printf 'run %d: exit %d, %s entries, peak %d MB, %d.%03d s wall, %d.%03d CPU-s, %d.%02d cores: %s\n' "$run" "$status" \
    "$entries" "$((kb / 1024))" "$((ms / 1000))" "$((ms % 1000))" "$((cpu / 1000))" "$((cpu % 1000))" \
    "$((cpu / (ms > 0 ? ms : 1)))" "$((cpu * 100 / (ms > 0 ? ms : 1) % 100))" "$verdict"
done
if [ "$failures" -ne 0 ]; then
  echo "sharewell-mixed-photos: $failures of $runs runs over their goals" >&2
  exit 1
fi
echo "sharewell-mixed-photos: $runs of $runs runs stored all $expected photos within the budget, under 120 MB"
