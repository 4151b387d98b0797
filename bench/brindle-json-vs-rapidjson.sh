#!/usr/bin/env bash
# brindle-json against a RapidJSON program doing the same work (bench/rapidjson_print_peer.cpp:
# read the file, parse into RapidJSON's DOM, print compact JSON): the median wall time and CPU
# time (user + system, from wait4) of N whole runs of each on one document, run alternately so
# that load from other work on the machine falls on both, and the ratio of the medians.
#
#   bench/brindle-json-vs-rapidjson.sh [--runs N] [--build DIR] [--document FILE]
#
# Defaults: 15 runs, build-rel (scripts/build.sh --release), the twitter-like
# document DIR/bench/twitter_like.json (written first with scripts/make-twitter-json.py, 7500
# statuses, when absent). Both outputs are checked to hold the same value.
# Exit status: 0 measured; 1 a run failed or the outputs differ; 2 bad arguments or no programs.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
kv_script_help "$@"
cd "$(dirname "$0")/.."

runs=15
build=build-rel
document=""
kv_check_options "--runs=count --build=text --document=text" "$@"
kv_option --runs && runs=$kv_value
kv_option --build && build=$kv_value
kv_option --document && document=$kv_value
brindle="$build/tools/brindle-json"
peer="$build/bench/rapidjson-print-peer"
for program in "$brindle" "$peer"; do
  [ -x "$program" ] || kv_usage_error "no $program (build it first)"
done
if [ -z "$document" ]; then
  document="$build/bench/twitter_like.json"
  [ -r "$document" ] || python3 scripts/make-twitter-json.py "$document" 7500
fi
[ -r "$document" ] || kv_usage_error "cannot read $document"

python3 - "$runs" "$brindle" "$peer" "$document" <<'PY'
import json, os, sys, tempfile

sys.path.insert(0, "scripts/lib")
from process_figures import measured_run
from statistics import median

runs, brindle, peer, document = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

def run(argv, out):
    """One whole run: wall time from spawn to reaped, CPU time of the child (ms)."""
    figures = measured_run(argv, out, peak=False)
    if figures.exit_code != 0:
        sys.exit(f"brindle-json-vs-rapidjson.sh: {argv[0]} exited with {figures.exit_code}")
    return figures.wall_ms, figures.cpu_ms

def med(samples, i):
    return median(s[i] for s in samples)

outputs = []
for program in (brindle, peer):  # warm the page cache; keep one output of each to compare
    with tempfile.TemporaryFile() as f:
        run([program, document], f.fileno())
        f.seek(0)
        outputs.append(json.load(f))
if outputs[0] != outputs[1]:
    sys.exit("brindle-json-vs-rapidjson.sh: the two programs printed different values")

devnull = os.open(os.devnull, os.O_WRONLY)
subject, peers = [], []
for _ in range(runs):
    subject.append(run([brindle, document], devnull))
    peers.append(run([peer, document], devnull))

print(f"document: {document} ({os.path.getsize(document)} bytes); runs: {runs} each, alternating")
print(f"{'program':<22} {'wall ms':>8} {'cpu ms':>8}")
print(f"{'brindle-json':<22} {med(subject, 0):>8.1f} {med(subject, 1):>8.1f}")
print(f"{'rapidjson-print-peer':<22} {med(peers, 0):>8.1f} {med(peers, 1):>8.1f}")
print(f"ratio of medians: wall {med(subject, 0) / med(peers, 0):.2f}, cpu {med(subject, 1) / med(peers, 1):.2f}")
PY
