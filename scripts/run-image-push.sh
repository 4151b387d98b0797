#!/usr/bin/env bash
# Runs Pushmend on samples/image_push.json with its image served from this checkout: python's
# http.server serves samples/ (profile.png among them) on 127.0.0.1, on a free port it picks
# itself, started and stopped here; the push's image URL is pointed at that port in a copy of the
# payload, and Pushmend runs with the test switches that allow plain http to loopback
# (IS_TESTING=1 KV_TEST_ALLOW_LOOPBACK_HTTP=1). Pushmend starts only once the server listens. It
# prints the delivered content as JSON, which lists a "profile_picture" attachment: the file
# stays in the container's store of delivered attachments. Extra arguments go to Pushmend (e.g.
# --budget 5, or --budget=5); they are checked as scripts/run-pushmend.sh checks them, before
# anything is built or started.
#
#   scripts/run-image-push.sh [PUSHMEND OPTION...]
#
# Environment: PUSHMEND (the program to run; default: build/programs/pushmend/pushmend, built
# first as scripts/run-pushmend.sh builds it), KV_CONTAINER_ROOT (default build/container), JOBS
# (build jobs, default: three quarters of the cores, rounded up). Exit status: Pushmend's; 1 also when the server does
# not start or the delivered content has no attachment.
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
source "$(dirname "$0")/lib/build.sh"
kv_script_help "$@"
kv_check_options "$kv_pushmend_options" "$@"
if [ -n "${PUSHMEND:-}" ]; then kv_require_program "$PUSHMEND"; fi
kv_read_jobs
pushmend="${PUSHMEND:+$(realpath -s "$PUSHMEND")}"
cd "$(dirname "$0")/.."

if [ -z "$pushmend" ]; then
  kv_configure_build >/dev/null
  kv_build build -j "$build_jobs" --target pushmend >/dev/null
  pushmend=build/programs/pushmend/pushmend
fi
export KV_CONTAINER_ROOT="${KV_CONTAINER_ROOT:-$PWD/build/container}"

source scripts/lib/scratch.sh

# The server prints its port once its socket listens; its request log goes to standard error.
exec {server_out}< <(exec python3 -u -m http.server 0 --bind 127.0.0.1 --directory samples)
server_pid=$!
line=""
read -r -t 120 -u "$server_out" line || true
[[ "$line" =~ port\ ([0-9]+) ]] ||
  { echo "run-image-push: the image server did not start: ${line:-no answer}" >&2; exit 1; }
port="${BASH_REMATCH[1]}"

python3 - samples/image_push.json "$port" >"$work/image_push.json" <<'EOF'
import json, sys, urllib.parse
payload = json.load(open(sys.argv[1], encoding="utf-8"))
url = urllib.parse.urlsplit(payload["i"])
payload["i"] = urllib.parse.urlunsplit(url._replace(netloc="127.0.0.1:" + sys.argv[2]))
json.dump(payload, sys.stdout, indent=2)
EOF

status=0
IS_TESTING=1 KV_TEST_ALLOW_LOOPBACK_HTTP=1 NO_PROXY='*' no_proxy='*' \
  "$pushmend" "${kv_options[@]}" "$work/image_push.json" >"$work/content.json" || status=$?
cat "$work/content.json"
if [ "$status" -eq 0 ] && ! grep -q '"profile_picture"' "$work/content.json"; then
  echo "run-image-push: the delivered content has no profile_picture attachment" >&2
  status=1
fi
exit "$status"
