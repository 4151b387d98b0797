#!/usr/bin/env bash
# Pushmend's start-up: the median wall time and CPU time (user + system, from wait4) of N whole
# runs of Pushmend on one plain push, beside the same figures for /bin/true started the same way
# (the floor of process creation on this machine), and the shared libraries a run loads
# (LD_DEBUG=libs). Runs of the two alternate, so load from other work on the machine falls on both.
#
#   bench/pushmend-startup.sh [--runs N] [--build DIR] [--payload FILE] [--new-push-each-run]
#                             [--shared-container]
#
# Defaults: 50 runs, build-rel (configure it with -DCMAKE_BUILD_TYPE=Release), samples/push.json.
# A first, untimed run makes the container; every timed run starts from a copy of what it left
# (put back outside the timing), so the sample is a push already seen and each run meets the same
# files. --shared-container lets the runs share one container instead: while no upload host is
# configured each run leaves its events behind in a store of its own, so run k meets k stores.
# --new-push-each-run gives each run its own push identifier ("pi"), as a stream of new pushes
# would, so each run records it in the user defaults.
# Exit status: 0 measured; 1 a run of Pushmend failed; 2 bad arguments or no Pushmend binary.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=50
build=build-rel
payload=samples/push.json
fresh=0
shared=0
usage() { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="${2:-}"; shift 2 || { usage >&2; exit 2; } ;;
    --build) build="${2:-}"; shift 2 || { usage >&2; exit 2; } ;;
    --payload) payload="${2:-}"; shift 2 || { usage >&2; exit 2; } ;;
    --new-push-each-run) fresh=1; shift ;;
    --shared-container) shared=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "pushmend-startup.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
case "$runs" in ''|*[!0-9]*|0) echo "pushmend-startup.sh: --runs needs a positive number" >&2; exit 2 ;; esac
pushmend="$build/programs/pushmend/pushmend"
[ -x "$pushmend" ] || { echo "pushmend-startup.sh: no $pushmend (build it first)" >&2; exit 2; }
[ -r "$payload" ] || { echo "pushmend-startup.sh: cannot read $payload" >&2; exit 2; }

container="$(mktemp -d)"
trap 'rm -rf "$container"' EXIT

# Each shared object the loader initialises (the loader itself and libc included), counted once.
count_libraries() {
  KV_CONTAINER_ROOT="$container/root" LD_DEBUG=libs "$@" 2>&1 >/dev/null |
    sed -n 's/^ *[0-9]*:[[:space:]]*calling init: //p' | sort -u | wc -l
}
libraries="$(count_libraries "$pushmend" "$payload") (/bin/true: $(count_libraries /bin/true))"

KV_CONTAINER_ROOT="$container/root" python3 - "$runs" "$pushmend" "$payload" "$libraries" "$fresh" "$container" "$shared" <<'PY'
import json, os, shutil, sys

sys.path.insert(0, "bench")
from process_timing import median as med, timed_run

runs, pushmend, payload, libraries = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
fresh, scratch, shared = sys.argv[5] == "1", sys.argv[6], sys.argv[7] == "1"
root, seed = os.environ["KV_CONTAINER_ROOT"], os.path.join(scratch, "seed")
devnull = os.open(os.devnull, os.O_WRONLY)

# One payload per run: the sample itself, or the sample under a push identifier of its own.
payloads = [payload] * (runs + 1)
if fresh:
    sample = json.load(open(payload))
    for i in range(runs + 1):
        sample["pi"] = f"{i:016x}"
        payloads[i] = os.path.join(scratch, f"push-{i}.json")
        with open(payloads[i], "w") as out:
            json.dump(sample, out)

def run(argv):
    """One whole run: wall time from spawn to reaped, CPU time of the child (ms)."""
    wall, cpu, code = timed_run(argv, devnull, devnull)
    if code != 0:
        sys.exit(f"pushmend-startup.sh: {argv[0]} exited with {code}")
    return wall, cpu

subject, floor = [], []
run([pushmend, payloads[runs]]); run(["/bin/true"])  # warm the page cache, make the container
if not shared:
    shutil.copytree(root, seed, symlinks=True)
for i in range(runs):
    if not shared:
        shutil.rmtree(root)
        shutil.copytree(seed, root, symlinks=True)
    subject.append(run([pushmend, payloads[i]]))
    floor.append(run(["/bin/true"]))

print(f"runs: {runs} each, alternating; {'a new push identifier each run' if fresh else 'the same push each run'}; "
      f"{'one container for all runs' if shared else 'each run from the same container'}")
print(f"{'program':<12} {'wall ms':>8} {'cpu ms':>8}")
print(f"{'pushmend':<12} {med(subject, 0):>8.2f} {med(subject, 1):>8.2f}")
print(f"{'/bin/true':<12} {med(floor, 0):>8.2f} {med(floor, 1):>8.2f}")
print(f"wall ratio to /bin/true: {med(subject, 0) / med(floor, 0):.2f}")
print(f"shared libraries loaded by pushmend: {libraries}")
PY
