#!/usr/bin/env bash
# unzst against the reference `zstd -dc` decompressing the same file to /dev/null: the wall time
# and CPU time (user + system, from wait4) of N whole runs of each, run alternately so that load
# from other work on the machine falls on both, and each program's peak resident memory (GNU
# time's high-water mark, the largest of three runs). Two files: a frame of 84 MB of generated
# text (`zstd -3`, some 29 MB), and a frame of some 200 MB (`zstd -3` of some 300 MB, text and
# random bytes in turns of 64 KiB), whose input is far larger than the memory either program
# should take: a decoder that holds its input shows it there. `zstd -dc --no-asyncio` runs in the
# same turns where zstd has the option: `zstd -dc` reads and writes on threads of its own, which
# sleep and wake for every block, and a scheduler sharing a loaded core gives such a process more
# of it than one thread that never sleeps, so under load its wall time tells the scheduler apart,
# not the decoders; its CPU time, and the single-threaded run's wall time, do not.
#
#   bench/unzst-vs-zstd.sh [--runs N] [--build DIR] [--cpu N] [--skip-large]
#
# Defaults: 7 runs, build-rel (scripts/build.sh --release unzst), no pinning; --cpu N runs every
# run on core N (taskset -c N). The files are written under DIR/bench/ first when absent (text:
# a ten-digit line number and 4-12 words drawn from 2,000 random lowercase words of 2-10 letters,
# Python random.seed(142)). Both outputs are checked to be the same bytes.
# Exit status: 0 measured; 1 a run failed or the outputs differ; 2 bad arguments or no programs.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
kv_script_help "$@"
cd "$(dirname "$0")/.."

runs=7
build=build-rel
cpu=""
large=1
kv_check_options "--runs=count --build=text --cpu=core --skip-large" "$@"
kv_option --runs && runs=$kv_value
kv_option --build && build=$kv_value
kv_option --cpu && cpu=$kv_value
kv_option --skip-large && large=0
unzst="$build/tools/unzst/unzst"
[ -x "$unzst" ] || kv_usage_error "no $unzst (build it first)"
command -v zstd >/dev/null || { echo "unzst-vs-zstd.sh: zstd is not installed" >&2; exit 2; }
command -v taskset >/dev/null || [ -z "$cpu" ] || { echo "unzst-vs-zstd.sh: taskset is not installed" >&2; exit 2; }
mkdir -p "$build/bench"
text="$build/bench/unzst_text.zst"
mixed="$build/bench/unzst_large.zst"

# The generated text, on standard output (84,000,000 bytes and the rest of the last line).
generate_text() {
  python3 - <<'PY'
import random, sys
random.seed(142)
words = ["".join(random.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(random.randint(2, 10)))
         for _ in range(2000)]
out, size, n = [], 0, 0
while size < 84_000_000:
    n += 1
    line = f"{n:010d} " + " ".join(random.choice(words) for _ in range(random.randint(4, 12))) + "\n"
    out.append(line)
    size += len(line)
    if len(out) == 10000:
        sys.stdout.write("".join(out))
        out = []
sys.stdout.write("".join(out))
PY
}

if [ ! -s "$text" ]; then
  generate_text >"$text.txt"
  zstd -3 -q -f "$text.txt" -o "$text.tmp"  # from a file, so the frame declares its size
  rm -f "$text.txt"
  mv "$text.tmp" "$text"
fi
if [ "$large" = 1 ] && [ ! -s "$mixed" ]; then
  # Slices of the text (decoded from the first file) at random places and random bytes, in turns.
  python3 - "$text" <<'PY' | zstd -3 -q -o "$mixed.tmp"
import random, subprocess, sys
text = subprocess.run(["zstd", "-dc", sys.argv[1]], check=True, capture_output=True).stdout
random.seed(143)
piece = 64 * 1024
for i in range(300_000_000 // piece):
    if i % 2:
        sys.stdout.buffer.write(random.randbytes(piece))
    else:
        at = random.randrange(len(text) - piece)
        sys.stdout.buffer.write(text[at:at + piece])
PY
  mv "$mixed.tmp" "$mixed"
fi
files=("$text")
[ "$large" = 1 ] && files+=("$mixed")

python3 - "$runs" "$unzst" "$cpu" "${files[@]}" <<'PY'
import hashlib, os, subprocess, sys

sys.path.insert(0, "scripts/lib")
from process_figures import measured_run
from statistics import median

runs, unzst, cpu, files = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
pin = ["taskset", "-c", cpu] if cpu else []

def digest(argv):
    """The SHA-256 of what argv writes to standard output, and its length."""
    h, n = hashlib.sha256(), 0
    with subprocess.Popen(argv, stdout=subprocess.PIPE) as p:
        for block in iter(lambda: p.stdout.read(1 << 20), b""):
            h.update(block)
            n += len(block)
    if p.returncode != 0:
        sys.exit(f"unzst-vs-zstd.sh: {argv[0]} exited with {p.returncode}")
    return h.hexdigest(), n

devnull = os.open(os.devnull, os.O_WRONLY)
single_threaded = subprocess.run(["zstd", "-dc", "--no-asyncio", files[0]], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL).returncode == 0

def run(argv, peak):
    figures = measured_run(pin + argv, devnull, peak=peak)
    if figures.exit_code != 0:
        sys.exit(f"unzst-vs-zstd.sh: {argv[0]} exited with {figures.exit_code}")
    return figures

def spread(values):
    return f"{median(values):7.1f} ({min(values):.1f}-{max(values):.1f})"

print(f"runs: {runs} each, alternating; {'pinned to core ' + cpu if cpu else 'not pinned'}")
for f in files:
    ours, theirs = [unzst, f], ["zstd", "-dc", f]
    made = digest(ours)  # also warms the page cache
    if made != digest(theirs):
        sys.exit(f"unzst-vs-zstd.sh: unzst and zstd -dc wrote different bytes for {f}")
    programs = {"unzst": ours, "zstd -dc": theirs}
    if single_threaded:
        programs["zstd -dc --no-asyncio"] = ["zstd", "-dc", "--no-asyncio", f]
    timed = {name: [] for name in programs}
    for _ in range(runs):
        for name, argv in programs.items():
            timed[name].append(run(argv, False))
    peaks = {name: max(run(argv, True).peak_kb for _ in range(3)) for name, argv in programs.items()}
    print(f"\n{f}: {os.path.getsize(f):,} bytes, {made[1]:,} bytes decoded")
    print(f"{'program':<22} {'wall ms median (min-max)':>28} {'cpu ms median (min-max)':>28} {'peak kB':>9}")
    for name, samples in timed.items():
        print(f"{name:<22} {spread([s.wall_ms for s in samples]):>28} "
              f"{spread([s.cpu_ms for s in samples]):>28} {peaks[name]:>9}")
    m = {name: (median(s.wall_ms for s in samples), median(s.cpu_ms for s in samples))
         for name, samples in timed.items()}
    for peer in list(programs)[1:]:
        print(f"ratio of medians, unzst / {peer}: wall {m['unzst'][0] / m[peer][0]:.2f}, "
              f"cpu {m['unzst'][1] / m[peer][1]:.2f}; peak {peaks['unzst'] / peaks[peer]:.2f}")
PY
