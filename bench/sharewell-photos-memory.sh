#!/usr/bin/env bash
# Sharewell's peak memory on a share of many photos: N copies of one 12-megapixel JPEG (4000 x 3000,
# EXIF orientation 6 and a camera model, written by scripts/make-share-fixtures.py) shared as
# image files in one run, measured by scripts/lib/process_figures.py (peak resident memory), beside the
# same run with one photo. Goal: under 150 MB for 40 photos, about what the photos made at once
# need (Sharewell's image workers: a few photos at a time, each decoded, scaled and turned into its
# PNG entry, which is then encoded out of memory).
#
#   bench/sharewell-photos-memory.sh [--photos N] [--build DIR]
#
# Defaults: 40 photos, build-rel (scripts/build.sh --release). The fixture's
# picture is two flat colours, so its PNG entries are small; a camera photo's PNG entry at 1440
# pixels is some megabytes, encoded out of memory as soon as it is made (scripts/sharewell-budget.sh
# measures noisy photos).
# Exit status: 0 measured and under the goal; 1 over the goal or a run failed; 2 bad arguments
# or no program.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
kv_script_help "$@"
cd "$(dirname "$0")/.."

photos=40
build=build-rel
kv_check_options "--photos=count --build=text" "$@"
kv_option --photos && photos=$kv_value
kv_option --build && build=$kv_value
program="$build/programs/sharewell/Lumora.app/PlugIns/Sharewell.appex/sharewell"
[ -x "$program" ] || kv_usage_error "no sharewell in $build (build it first)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 scripts/make-share-fixtures.py jpeg "$work/photo.jpg" --size 4000x3000 --orientation 6 --model "Lumix DC-S5"

# Peak resident kilobytes and wall seconds of one share of the first $1 photos.
measure() {
  local count=$1 args=() i
  for ((i = 0; i < count; i++)); do
    cp "$work/photo.jpg" "$work/photo-$i.jpg"
    args+=(--item "public.image=$work/photo-$i.jpg")
  done
  rm -rf "$work/container"
  if ! python3 scripts/lib/process_figures.py "$work/figures.txt" "$program" --container-root "$work/container" "${args[@]}" \
      > "$work/report.json" 2> "$work/stderr.txt"; then
    echo "sharewell-photos-memory: the share of $count photos failed:" >&2
    cat "$work/stderr.txt" >&2
    exit 1
  fi
  local kb ms entries
  kb=$(sed -n 's/.*peak_kb=\([0-9]*\).*/\1/p' "$work/figures.txt")
  ms=$(sed -n 's/.*wall_ms=\([0-9.]*\).*/\1/p' "$work/figures.txt")
  entries=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["entries"])' "$work/report.json")
  echo "$count photos: $entries entries, peak $((kb / 1024)) MB, $ms ms" >&2
  echo "$kb"
}

one=$(measure 1)
many=$(measure "$photos")
echo "sharewell-photos-memory: 1 photo peaks at $((one / 1024)) MB, $photos photos at $((many / 1024)) MB (goal: under 150 MB)"
[ "$many" -lt $((150 * 1024)) ]
