#!/usr/bin/env bash
# Lists the functions of Pushmend that a push runs, in programs/pushmend/hot-functions.txt: the
# link lays them out together at the start of the program's code (kv_hot_functions_first() in
# cmake/Project.cmake), so a run maps a few 64 KB windows of code instead of most of the 10 MB.
# The functions are taken from callgrind runs of a Release Pushmend: a plain push
# (samples/push.json) four times in new containers and again in a container one left, then a push
# whose JPEG image a loopback server (127.0.0.1, an ephemeral port, stopped here) serves. The functions
# only the image road calls come last, after the line "# the image road", every other one first:
# a plain push touches the first part alone. A function's part is chosen by what calls it, never by
# how long a run lasted (scripts/lib/hot_functions.py): the image road's part holds what the image
# push reaches only through the road (from attachImageAndComplete, and the lambdas its functions
# hand to other threads and queues) and no plain push runs. What a run reaches only through a timer
# firing, a background task (an expiring activity's blocks) or the thread pool's growth by time (the
# real-time check it arms for a job waiting behind busy threads, wherever its block is named) is
# never listed, nor what a block handed to a queue to run after a delay runs (callgrind collects
# nothing of its run: it may run again what a push runs anyway, on other data), nor a dispatch
# queue's destruction (its last reference may go before the process ends or not, by the order its
# threads ran in): whether a timer fires before the process ends
# depends on the machine's load, so a list made on an idle machine and one made beside a build
# (or with eight busy loops) are the same, and a list made twice from one program differs only by
# a function one run really called and the other did not. That split is what the
# order is for (the functions of one part run together, so where each lies within its part matters
# little), and each part is sorted by name: a list made again shows what changed as the lines that
# changed, not a reshuffle of callgrind's order. Run it again when the start-up or the image road
# changes much; a stale list costs page faults, never correctness.
#
# The list holds base names: the suffixes a compiler gives the copies it makes of a function
# (".constprop.0", ".isra.0", ".part.0", ".cold", ".localalias", ".resolver", ".llvm.123", ...)
# are stripped, and the link places each name's copies with it. Its first lines name the compiler
# and version that built the program it was made from; only a build by that compiler checks it
# (another compiler inlines and names other functions; its layout just misses some names).
#
#   scripts/pushmend-hot-functions.sh <pushmend>
#       (a Release build: build-rel/programs/pushmend/pushmend)
#   scripts/pushmend-hot-functions.sh --check <pushmend>
#       says how many functions of the list it found in the program, or exits 1, naming them,
#       when functions of the list are not in it (a Release build by the list's compiler runs it
#       in its tests: a renamed or removed function means the list must be made again), or when
#       the list is out of its order (a part not sorted by name, a name twice); a program
#       another compiler built is not checked for its functions (exit 0, said so)
#
# The compiler and the build type are read from the CMake build tree that holds the program; a
# program of a build tree that is not Release is refused (exit 2): its functions are not those of
# the program as shipped.
# Needs valgrind, cjpeg, python3 and objdump (scripts/install-deps.sh installs them); --check needs nm.
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
kv_script_help "$@"
kv_parse_arguments "--check" "$@"
check=$((${#kv_options[@]} > 0))
set -- "${kv_operands[@]}"
[ $# -eq 1 ] || kv_usage_error "one argument: the Pushmend program"
kv_require_program "$1"
pushmend="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"

# The CMake build tree that holds the program (the nearest folder above it with a CMakeCache.txt),
# empty when there is none.
build_tree() {
  local dir
  dir="$(dirname "$pushmend")"
  while [ "$dir" != / ]; do
    if [ -f "$dir/CMakeCache.txt" ]; then echo "$dir"; return 0; fi
    dir="$(dirname "$dir")"
  done
}
tree="$(build_tree)"
if [ -n "$tree" ]; then
  build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$tree/CMakeCache.txt")"
  [ "$build_type" = Release ] ||
    kv_usage_error "$1 is a ${build_type:-default} build of $tree, not a Release build"
fi
cd "$(dirname "$0")/.."

# The compiler that built the program, as CMake names it ("GNU 12.2.0"): from its build tree
# (CMakeFiles/<cmake version>/CMakeCXXCompiler.cmake), empty when there is none.
program_compiler() {
  local found
  [ -n "$tree" ] || return 0
  found="$(ls "$tree"/CMakeFiles/*/CMakeCXXCompiler.cmake 2>/dev/null | head -1)"
  [ -n "$found" ] || return 0
  sed -nE 's/^set\(CMAKE_CXX_COMPILER_(ID|VERSION) "([^"]*)"\)$/\1 \2/p' "$found" |
    awk '$1 == "ID" { id = $2 } $1 == "VERSION" { version = $2 } END { if (id != "") print id " " version }'
}
# A symbol's base name: the compiler's suffixes for the copies it makes of a function stripped.
base_names() {
  sed -E 's/(\.(constprop|isra|part|cold|localalias|resolver|lto_priv|clone|llvm)(\.[0-9]+)?)+$//'
}

if [ "$check" = 1 ]; then
  command -v nm >/dev/null || { echo "pushmend-hot-functions: nm is missing" >&2; exit 2; }
  # The order: each part (comment lines end one) sorted by name, byte by byte; no name twice.
  unordered="$(LC_ALL=C awk '/^#/ { previous = ""; next }
    previous != "" && $0 <= previous { print NR ": " $0 " after " previous } { previous = $0 }' \
    programs/pushmend/hot-functions.txt)"
  twice="$(grep -v '^#' programs/pushmend/hot-functions.txt | LC_ALL=C sort | uniq -d)"
  if [ -n "$unordered$twice" ]; then
    echo "pushmend-hot-functions: programs/pushmend/hot-functions.txt is out of its order (each part sorted by name, a name once):" >&2
    [ -z "$unordered" ] || echo "$unordered" >&2
    [ -z "$twice" ] || echo "twice: $twice" >&2
    exit 1
  fi
  made_by="$(sed -n 's/^# compiler: //p' programs/pushmend/hot-functions.txt | head -1)"
  built_by="$(program_compiler)"
  if [ -n "$made_by" ] && [ -n "$built_by" ] && [ "$made_by" != "$built_by" ]; then
    echo "pushmend-hot-functions: the list was made from a build by $made_by, $1 by $built_by: not checked" >&2
    exit 0
  fi
  listed="$(grep -v '^#' programs/pushmend/hot-functions.txt | sort -u)"
  missing="$(comm -23 <(echo "$listed") \
    <(nm --defined-only "$pushmend" | awk 'NF == 3 { print $3 }' | base_names | sort -u))"
  if [ -n "$missing" ]; then
    echo "pushmend-hot-functions: $(wc -l <<<"$missing") functions of programs/pushmend/hot-functions.txt are not in $1 (make the list again with this script):" >&2
    echo "$missing" >&2
    exit 1
  fi
  echo "pushmend-hot-functions: all $(wc -l <<<"$listed") functions of programs/pushmend/hot-functions.txt are in $1"
  exit 0
fi
for tool in valgrind cjpeg python3 nm objdump; do
  command -v "$tool" >/dev/null || { echo "pushmend-hot-functions: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }
done
compiler="$(program_compiler)"
[ -n "$compiler" ] ||
  { echo "pushmend-hot-functions: no CMake build tree holds $1, so its compiler is unknown" >&2; exit 2; }

source scripts/lib/scratch.sh

# The blocks handed to a queue to run after a delay: their runs are not collected (see
# delayed_block_invokers in scripts/lib/hot_functions.py). --collect-atstart must follow the toggles.
objdump -d --no-show-raw-insn "$pushmend" >"$work/program.s"
nm --defined-only "$pushmend" | awk 'NF == 3 { print $3 }' >"$work/program.symbols"
mapfile -t delayed < <(python3 -c '
import sys
sys.path.insert(0, "scripts/lib")
from hot_functions import delayed_block_invokers
print("\n".join(delayed_block_invokers(open(sys.argv[1]), open(sys.argv[2]).read().split())))
' "$work/program.s" "$work/program.symbols" | sed '/^$/d')
toggles=()
for invoker in "${delayed[@]}"; do toggles+=("--toggle-collect=$invoker"); done
toggles+=(--collect-atstart=yes)

profile() {  # profile <name> <payload> [env...]: one callgrind run into $work/<name>.cg
  local name="$1" payload="$2"
  shift 2
  env KV_CONTAINER_ROOT="$work/root-$name" "$@" valgrind --tool=callgrind --demangle=no "${toggles[@]}" \
    --callgrind-out-file="$work/$name.cg" "$pushmend" --budget 120 --grace 30 "$payload" \
    >"$work/$name.out" 2>"$work/$name.err" ||
    { echo "pushmend-hot-functions: the $name push failed: $(tail -3 "$work/$name.err")" >&2; exit 1; }
}

# A plain push's functions are those any of four fresh runs calls: identifiers and temporary names
# are new each run, and a container's code orders them (a set's insert may or may not step back),
# so one run can miss a function another calls; in four, a list made twice from one program is the
# same but by odds of about one in a hundred.
for run in plain plain-2 plain-3 plain-4; do profile "$run" samples/push.json; done
cp -a "$work/root-plain" "$work/root-again"
profile again samples/push.json

python3 - "$work/image.ppm" <<'EOF'
import sys
side = 1600
with open(sys.argv[1], "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (side, side))
    for y in range(side):
        f.write(bytes((x * 255 // side, y * 255 // side, 128)[c] for x in range(side) for c in range(3)))
EOF
mkdir "$work/site"
cjpeg -quality 60 "$work/image.ppm" >"$work/site/image.jpg"
python3 -u -c '
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
handler.func.log_message = lambda *args: None
server = http.server.HTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()
' "$work/site" >"$work/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port="$(head -1 "$work/port")"
[ -n "$port" ] || { echo "pushmend-hot-functions: the loopback server did not start" >&2; exit 1; }
printf '{"aps":{"alert":{"title":"Ana","body":"image"},"mutable-content":1},"pi":"p1","u":"42","i":"http://127.0.0.1:%s/image.jpg"}\n' \
  "$port" >"$work/image.json"
# The server speaks plain http on loopback, which only a test run may ask for.
profile image "$work/image.json" IS_TESTING=1 KV_TEST_ALLOW_LOOPBACK_HTTP=1 NO_PROXY='*' no_proxy='*'
grep -q '"attachments" : \[$' "$work/image.out" ||
  { echo "pushmend-hot-functions: the image push delivered no attachment" >&2; exit 1; }

python3 - "$pushmend" programs/pushmend/hot-functions.txt "$compiler" "$work"/plain*.cg "$work/again.cg" "$work/image.cg" <<'EOF'
import re, subprocess, sys
program, out, compiler, profiles = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
# The compiler's suffixes for the copies it makes of a function; the link places a name's copies
# with it (cmake/Project.cmake), so the list names the function once, by its base name.
clone_suffix = re.compile(r"(\.(constprop|isra|part|cold|localalias|resolver|lto_priv|clone|llvm)(\.[0-9]+)?)+$")
# A function's section is named after one of the symbols at its address (a constructor's C2
# name where callgrind may report the C1 alias), so each function is listed under all of them.
address_of, names_at = {}, {}
for line in subprocess.run(["nm", "--defined-only", program], capture_output=True, text=True, check=True).stdout.splitlines():
    fields = line.split(" ", 2)
    if len(fields) == 3 and fields[1] in "tTWwi" and re.fullmatch(r"[A-Za-z0-9_.$]+", fields[2]):
        address_of[fields[2]] = fields[0]
        names_at.setdefault(fields[0], []).append(fields[2])

def base_names(symbols):
    """The base names of the program's functions among `symbols`, each under every name at its address."""
    names = set()
    for symbol in symbols:
        if symbol in address_of:
            for alias in [symbol] + names_at[address_of[symbol]]:
                names.add(clone_suffix.sub("", alias))
    return names


# The image road begins where Pushmend finds an image in the push.
sys.path.insert(0, "scripts/lib")
from hot_functions import read_profile, split
try:
    first, road = split([read_profile(p) for p in profiles[:-1]], read_profile(profiles[-1]),
                         r"^_Z\d+attachImageAndComplete")
except ValueError as error:
    sys.exit("pushmend-hot-functions: %s" % error)
plain = base_names(first)
image = base_names(road) - plain
with open(out, "w") as f:
    f.write("# The functions a push runs, laid out first in Pushmend's code (cmake/Project.cmake,\n"
            "# kv_hot_functions_first). Made by scripts/pushmend-hot-functions.sh; one base name a line,\n"
            "# the first part, then what only the image road calls; each part sorted by name.\n"
            f"# compiler: {compiler}\n")
    f.writelines(name + "\n" for name in sorted(plain))
    f.write("# the image road\n")
    f.writelines(name + "\n" for name in sorted(image))
print(f"pushmend-hot-functions: {len(plain) + len(image)} functions in {out}")
EOF
