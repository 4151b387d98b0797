#!/usr/bin/env bash
# Installs what the build needs, builds Pushmend and runs it on the bundled sample push notification.
# The app-group container defaults to build/container (override with KV_CONTAINER_ROOT); JOBS sets
# the build's parallel jobs (default: three quarters of the cores, rounded up). Arguments are Pushmend's options
# (--budget, --grace, --identifier, --markers, --echo-events, --container-root), a value given as
# "--budget 5" or "--budget=5"; any other argument, or a value Pushmend would refuse, is refused
# before anything is installed or built.
#
#   scripts/run-pushmend.sh [PUSHMEND OPTION...]
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
source "$(dirname "$0")/lib/build.sh"
kv_script_help "$@"
kv_check_options "$kv_pushmend_options" "$@"
kv_read_jobs
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
kv_configure_build
kv_build build -j "$build_jobs" --target pushmend
export KV_CONTAINER_ROOT="${KV_CONTAINER_ROOT:-$PWD/build/container}"
exec build/programs/pushmend/pushmend "${kv_options[@]}" samples/push.json
