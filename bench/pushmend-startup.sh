#!/usr/bin/env bash
# Pushmend's start-up: the median wall time, CPU time (user + system) and page faults (both from
# wait4) of N whole runs of Pushmend on one plain push, beside the same figures for /bin/true
# started the same way (the floor of process creation on this machine), and the shared libraries
# a run loads (LD_DEBUG=libs). Runs of the two alternate, so load from other work on the machine
# falls on both. One more run under strace (-ff, one trace per thread) gives the counts that do not
# depend on the machine: system calls, threads started, files opened, and how often each
# user-defaults suite file was read and written. Each figure is printed with its goal.
#
#   bench/pushmend-startup.sh [--runs N] [--build DIR] [--payload FILE] [--new-push-each-run]
#                             [--shared-container] [--peer PUSHMEND]
#
# Pinned to one core, as the goals are stated: taskset -c 0 bench/pushmend-startup.sh --runs 40
# Defaults: 50 runs, build-rel (scripts/build.sh --release), samples/push.json.
# A first, untimed run makes the container; every timed run starts from a copy of what it left
# (put back outside the timing), so the sample is a push already seen and each run meets the same
# files. --shared-container lets the runs share one container instead: while no upload host is
# configured each run leaves its events behind in a store of its own, so run k meets k stores.
# --new-push-each-run gives each run its own push identifier ("pi"), as a stream of new pushes
# would, so each run records it in the user defaults.
# --peer PUSHMEND runs another Pushmend binary (an earlier build, say) in the same loop, the order
# of the two swapped every round, each from a container its own first run made (with
# --shared-container the three share one); its CPU time and page faults are then goals too:
# at most 5 % over the peer's medians.
# Goals: wall time at most 4 x /bin/true; at most 450 system calls, 250 page faults, 4 threads
# started, 40 files opened; each suite file read at most once per run plus once per write of it.
# Exit status: 0 measured, every goal met; 1 a run of Pushmend failed; 2 bad arguments, no
# Pushmend binary or no strace; 3 measured, a goal missed.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
kv_script_help "$@"
cd "$(dirname "$0")/.."

runs=50
build=build-rel
payload=samples/push.json
fresh=0
shared=0
peer=
kv_check_options "--runs=count --build=text --payload=text --new-push-each-run --shared-container --peer=text" "$@"
kv_option --runs && runs=$kv_value
kv_option --build && build=$kv_value
kv_option --payload && payload=$kv_value
kv_option --new-push-each-run && fresh=1
kv_option --shared-container && shared=1
kv_option --peer && peer=$kv_value
pushmend="$build/programs/pushmend/pushmend"
[ -x "$pushmend" ] || kv_usage_error "no $pushmend (build it first)"
[ -z "$peer" ] || kv_require_program "$peer"
[ -r "$payload" ] || kv_usage_error "cannot read $payload"
command -v strace >/dev/null || { echo "pushmend-startup.sh: strace is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }

container="$(mktemp -d)"
trap 'rm -rf "$container"' EXIT

# Each shared object the loader initialises (the loader itself and libc included), counted once.
count_libraries() {
  KV_CONTAINER_ROOT="$container/root" LD_DEBUG=libs "$@" 2>&1 >/dev/null |
    sed -n 's/^ *[0-9]*:[[:space:]]*calling init: //p' | sort -u | wc -l
}
libraries="$(count_libraries "$pushmend" "$payload") (/bin/true: $(count_libraries /bin/true))"

KV_CONTAINER_ROOT="$container/root" python3 - "$runs" "$pushmend" "$payload" "$libraries" "$fresh" "$container" "$shared" "$peer" <<'PY'
import glob, json, os, re, shutil, subprocess, sys

sys.path.insert(0, "scripts/lib")
from process_figures import measured_run
from statistics import median

runs, pushmend, payload, libraries = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
fresh, scratch, shared = sys.argv[5] == "1", sys.argv[6], sys.argv[7] == "1"
peer = sys.argv[8]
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
    """One whole run: wall time from spawn to reaped, CPU time of the child (ms), page faults."""
    figures = measured_run(argv, devnull, devnull, peak=False)
    if figures.exit_code != 0:
        sys.exit(f"pushmend-startup.sh: {argv[0]} exited with {figures.exit_code}")
    return figures.wall_ms, figures.cpu_ms, figures.faults

def med(samples, i):
    return median(s[i] for s in samples)


SYSCALL = re.compile(r"^(\w+)\((.*)\)\s+=\s+(-?\d+|\?|0x[0-9a-f]+)")
OPENS = ("open", "openat", "openat2", "creat")
RENAMES = ("rename", "renameat", "renameat2", "linkat", "link")


def traced(argv):
    """One run under strace -ff: (system calls, threads started, files opened, and per suite file
    {file: [reads, writes under its lock, files written]}). A read is an open of the suite file for
    reading; a write under the lock is an open of its lock file (a change that leaves the bytes as
    they are takes the lock and reads, and writes nothing)."""
    trace_dir = os.path.join(scratch, "trace")
    shutil.rmtree(trace_dir, ignore_errors=True)
    os.makedirs(trace_dir)
    code = subprocess.run(["strace", "-ff", "-qq", "-s", "4096", "-o", os.path.join(trace_dir, "t")] + argv,
                          stdout=devnull, stderr=devnull).returncode
    if code != 0:
        sys.exit(f"pushmend-startup.sh: {argv[0]} under strace exited with {code}")
    files = glob.glob(os.path.join(trace_dir, "t.*"))
    calls = opened = 0
    suites = {}
    for name in files:
        for line in open(name, errors="replace"):
            m = SYSCALL.match(line)
            if not m:
                continue
            calls += 1
            call, args, result = m.groups()
            paths = re.findall(r'"((?:[^"\\]|\\.)*)"', args)
            if call in OPENS and not result.startswith("-"):
                opened += 1
                path = paths[0] if paths else ""
                if "/Library/Preferences/" in path and path.endswith(".plist") and "O_RDONLY" in args:
                    suites.setdefault(path, [0, 0, 0])[0] += 1
                elif "/Library/Preferences/" in path and path.endswith(".plist.lock"):
                    suites.setdefault(path[:-len(".lock")], [0, 0, 0])[1] += 1
            elif call in RENAMES and result == "0" and paths and paths[-1].endswith(".plist") \
                    and "/Library/Preferences/" in paths[-1]:
                suites.setdefault(paths[-1], [0, 0, 0])[2] += 1
    return calls, len(files) - 1, opened, suites

def restore(from_seed):
    """Puts the container back as from_seed holds it (nothing when the runs share one)."""
    if not shared:
        shutil.rmtree(root, ignore_errors=True)
        shutil.copytree(from_seed, root, symlinks=True)

subject, floor, against = [], [], []
peer_seed = os.path.join(scratch, "peer-seed")
run([pushmend, payloads[runs]]); run(["/bin/true"])  # warm the page cache, make the container
if not shared:
    shutil.copytree(root, seed, symlinks=True)
if peer:  # the peer's own first run makes its container
    if not shared:
        shutil.rmtree(root)
    run([peer, payloads[runs]])
    if not shared:
        shutil.copytree(root, peer_seed, symlinks=True)
for i in range(runs):
    rounds = [(seed, pushmend, subject)] + ([(peer_seed, peer, against)] if peer else [])
    for from_seed, program, samples in (rounds if i % 2 == 0 else rounds[::-1]):
        restore(from_seed)
        samples.append(run([program, payloads[i]]))
    floor.append(run(["/bin/true"]))

restore(seed)
calls, threads, opened, suites = traced([pushmend, payloads[0]])
true_calls, _, true_opened, _ = traced(["/bin/true"])

print(f"runs: {runs} each, alternating; {'a new push identifier each run' if fresh else 'the same push each run'}; "
      f"{'one container for all runs' if shared else 'each run from the same container'}")
print(f"{'program':<12} {'wall ms':>8} {'cpu ms':>8} {'faults':>8}")
print(f"{'pushmend':<12} {med(subject, 0):>8.2f} {med(subject, 1):>8.2f} {med(subject, 2):>8.0f}")
if peer:
    print(f"{'peer':<12} {med(against, 0):>8.2f} {med(against, 1):>8.2f} {med(against, 2):>8.0f}   ({peer})")
print(f"{'/bin/true':<12} {med(floor, 0):>8.2f} {med(floor, 1):>8.2f} {med(floor, 2):>8.0f}")
print(f"shared libraries loaded by pushmend: {libraries}")

missed = []
def check(label, value, goal, text=None):
    ok = value <= goal
    if not ok:
        missed.append(label)
    print(f"{label:<34} {text or value:>10}   goal <= {goal:<6} {'ok' if ok else 'MISSED'}")

print()
check("wall ratio to /bin/true", round(med(subject, 0) / med(floor, 0), 2), 4)
check("page faults (median)", med(subject, 2), 250)
if peer:
    check("CPU time ratio to the peer", round(med(subject, 1) / med(against, 1), 3), 1.05)
    check("page faults ratio to the peer", round(med(subject, 2) / med(against, 2), 3), 1.05)
check("system calls (one run)", calls, 450, f"{calls} (/bin/true {true_calls})")
check("threads started", threads, 4)
check("files opened", opened, 40, f"{opened} (/bin/true {true_opened})")
for path, (reads, locked, written) in sorted(suites.items()):
    check(f"reads of {os.path.basename(path)}", reads, 1 + locked,
          f"{reads} ({locked} under lock, {written} written)")
if missed:
    print(f"goals missed: {', '.join(missed)}")
    sys.exit(3)
PY
