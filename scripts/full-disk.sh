#!/usr/bin/env bash
# Runs every program and the writing tools on a full disk and checks that none is killed by a
# signal (a store through a memory map into a page without blocks dies of SIGBUS there), that
# Pushmend still delivers and that a tool whose write did not reach its file exits non-zero.
# Needs root (it mounts a 2 MB tmpfs at DIR, default /tmp/full, and unmounts it at the end).
#
#   sudo scripts/full-disk.sh [--build FOLDER] [DIR]
#
# --build FOLDER runs the programs of that build folder as they are (build-rel, for one); without
# it, build/ is configured and built first (scripts/lib/build.sh; SKIP_BUILD=1 uses it as it is).
#
# The container root lives on the tmpfs: a first Pushmend run, a keychain item and a user default
# are written while there is room, then a file fills the rest and everything runs once more.
# Prints each run's exit status and standard error, and a summary; exits 1 when a check fails.
# JOBS sets the build's parallel jobs (default: three quarters of the cores, rounded up).
set -uo pipefail
source "$(dirname "$0")/lib/usage.sh"
source "$(dirname "$0")/lib/build.sh"
kv_script_help "$@"
kv_parse_arguments "--build=text" "$@"
set -- "${kv_operands[@]}"
b=""
if kv_option --build; then
  kv_require_folder "$kv_value"
  b="$(realpath -s -- "$kv_value")"
fi
[ $# -le 1 ] || kv_usage_error "too many arguments (DIR at most)"
kv_read_jobs
# Absolute before the cd below, and so never read as an option by mountpoint, mkdir or mount.
dir="$(realpath -ms -- "${1:-/tmp/full}")"
[ ! -e "$dir" ] || kv_require_folder "$dir"
# A DIR that is missing is made (and removed at the end), in a folder that exists: no other.
[ -d "${dir%/*}/" ] || kv_usage_error "the folder of $dir does not exist"
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || kv_usage_error "needs root, to mount a tmpfs"
if mountpoint -q "$dir"; then
  echo "full-disk.sh: $dir is a mount point already; unmount it or name another DIR" >&2
  exit 2
fi

if [ -z "$b" ]; then
  b="$PWD/build"
  if [ "${SKIP_BUILD:-0}" != 1 ]; then
    kv_configure_build >/dev/null || exit 1
    kv_build build -j "$build_jobs" --target pushmend sharewell glancewell crashreport kvanalytics kvmarkers \
      kvsession kvkeychain rvz tessel_cli || exit 1
  fi
fi
pushmend=$b/programs/pushmend/pushmend
sharewell=$b/programs/sharewell/Lumora.app/PlugIns/Sharewell.appex/sharewell
glancewell=$b/programs/glancewell/Lumora.app/PlugIns/Glancewell.appex/glancewell
for program in "$pushmend" "$sharewell" "$glancewell"; do kv_require_program "$program"; done
for tool in crashreport kvanalytics kvmarkers kvsession kvkeychain rvz tessel; do kv_require_program "$b/tools/$tool/$tool"; done
# kvsession's app group is that of Pushmend's bundle.
kvsession() { KV_MAIN_BUNDLE="$b/programs/pushmend" "$b/tools/kvsession/kvsession" "$@"; }

# A mount point this run makes is removed again at the end; one that was there stays.
made_dir=""
[ -d "$dir" ] || made_dir="$dir"
[ -d "$dir" ] || mkdir "$dir"
work=""
full_disk_cleanup() {
  mountpoint -q "$dir" && umount "$dir"
  if [ -n "$made_dir" ]; then rmdir "$made_dir"; fi
  if [ -n "$work" ]; then rm -rf "$work"; fi
}
trap full_disk_cleanup EXIT
mount -t tmpfs -o size=2m tmpfs "$dir" || exit 1
root="$dir/root"
work=$(mktemp -d)

failed=0
check() {  # check NAME CONDITION-TEXT RESULT
  if [ "$3" = 1 ]; then echo "ok: $1: $2"; else echo "FAILED: $1: $2"; failed=1; fi
}
# run NAME [STDIN-FILE] -- COMMAND...: runs it, keeps status and standard error, checks no signal.
run() {
  local name=$1 input=/dev/null
  shift
  if [ "$1" != -- ]; then input=$1; shift; fi
  shift
  "$@" <"$input" >"$work/$name.out" 2>"$work/$name.err"
  local status=$?
  echo "$status" >"$work/$name.status"
  echo "== $name: exit $status, $(wc -l <"$work/$name.err") lines on standard error"
  sed 's/^/   /' "$work/$name.err"
  check "$name" "no signal" "$([ "$status" -lt 128 ] && echo 1)"
}
status_of() { cat "$work/$1.status"; }

# While there is room: the container, a keychain item and a default that must still read back.
"$pushmend" --container-root "$root" samples/push.json >/dev/null || { echo "full-disk.sh: pushmend failed with room"; exit 1; }
echo before | "$b/tools/kvkeychain/kvkeychain" --container-root "$root" add --service full-disk --account before >/dev/null
kvsession --container-root "$root" defaults set - before '"kept"' >/dev/null
echo "a note to share" >"$work/note.txt"
printf '%s\n' 'start 0x089835C4 1' 'annotate 0x089835C4 1 localCallId "abc"' 'end 0x089835C4 1 2' >"$work/markers.txt"
printf '%s\n' '{"op":"publish","store":{"01":{"a":["i",1]}},"kind":0,"source":"like","mutation":true}' \
  "{\"op\":\"persist\",\"path\":\"$root/persisted.bin\"}" >"$work/tessel.txt"

dd if=/dev/zero of="$dir/fill" bs=4k 2>/dev/null
df -k "$dir" | tail -1

run pushmend -- "$pushmend" --container-root "$root" samples/push.json
check pushmend "delivers (exit 0)" "$([ "$(status_of pushmend)" = 0 ] && echo 1)"
check pushmend "prints the delivered content" "$(python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$work/pushmend.out" 2>/dev/null && echo 1)"
check pushmend "at most a few lines (5)" "$([ "$(wc -l <"$work/pushmend.err")" -le 5 ] && echo 1)"
run crashreport -- "$b/tools/crashreport/crashreport" --container-root "$root" assert hello k=v
run sharewell -- "$sharewell" --container-root "$root" --item public.plain-text=hello --item "public.url=https://example.com/"
run glancewell -- "$glancewell" --container-root "$root" render samples/glancewell/uploading.json --out "$work/glancewell"
run kvanalytics-reliability -- "$b/tools/kvanalytics/kvanalytics" --container-root "$root" reliability key=value
check kvanalytics-reliability "the page file cannot be made: exit 1" "$([ "$(status_of kvanalytics-reliability)" = 1 ] && echo 1)"
run kvanalytics-counters -- "$b/tools/kvanalytics/kvanalytics" --container-root "$root" counters "$root/counters.bin" --counters 3 --version 1 bump 1 2 3
check kvanalytics-counters "the counter file cannot be made: exit 1" "$([ "$(status_of kvanalytics-counters)" = 1 ] && echo 1)"
run kvanalytics-store -- "$b/tools/kvanalytics/kvanalytics" --container-root "$root" store insert full_disk_event
check kvanalytics-store "the event was not stored: exit 1" "$([ "$(status_of kvanalytics-store)" = 1 ] && echo 1)"
run kvanalytics-log -- "$b/tools/kvanalytics/kvanalytics" --container-root "$root" log --count 3
check kvanalytics-log "nothing committed: exit 1" "$([ "$(status_of kvanalytics-log)" = 1 ] && echo 1)"
run kvanalytics-identity -- "$b/tools/kvanalytics/kvanalytics" --container-root "$root" identity --renew-session
run kvmarkers -- "$b/tools/kvmarkers/kvmarkers" --container-root "$root" run --product --resilient "$work/markers.txt"
run kvmarkers-report -- "$b/tools/kvmarkers/kvmarkers" --container-root "$root" resilient-report
run kvsession-set -- kvsession --container-root "$root" defaults set - after '"x"'
check kvsession-set "the default was not written: non-zero exit" "$([ "$(status_of kvsession-set)" != 0 ] && echo 1)"
run kvsession-get -- kvsession --container-root "$root" defaults get - before
check kvsession-get "what was set before reads back" "$(grep -qx '"kept"' "$work/kvsession-get.out" && echo 1)"
run kvkeychain-add "$work/note.txt" -- "$b/tools/kvkeychain/kvkeychain" --container-root "$root" add --service full-disk --account after
check kvkeychain-add "names the lack of space" "$([ "$(status_of kvkeychain-add)" != 0 ] && grep -q 'No space left on device' "$work/kvkeychain-add.err" && echo 1)"
echo before >"$work/before.txt"
run kvkeychain-verify "$work/before.txt" -- "$b/tools/kvkeychain/kvkeychain" --container-root "$root" verify --service full-disk --account before
check kvkeychain-verify "the item added before reads back" "$([ "$(status_of kvkeychain-verify)" = 0 ] && echo 1)"
run rvz-override -- "$b/tools/rvz/rvz" --container-root "$root" set-override some_param 1
check rvz-override "the override was not written: exit 1" "$([ "$(status_of rvz-override)" = 1 ] && echo 1)"
run tessel-persist -- "$b/tools/tessel/tessel" script "$work/tessel.txt" --retention
check tessel-persist "the file was not written: exit 1" "$([ "$(status_of tessel-persist)" = 1 ] && echo 1)"
echo
if [ "$failed" = 0 ]; then echo "full-disk.sh: every check passed"; else echo "full-disk.sh: some checks failed"; fi
exit "$failed"
