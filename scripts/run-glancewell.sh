#!/usr/bin/env bash
# Builds Glancewell and renders every sample activity in samples/glancewell into
# build/glancewell-out/<sample>/<presentation>.png, printing each report line; the app-group
# container defaults to build/container (override with KV_CONTAINER_ROOT). Extra arguments go
# to every render (e.g. --appearance dark, --device iphone-6.7): render's options --presentation,
# --appearance, --device, --scale, --progress and --container-root, a value given as "--scale 2"
# or "--scale=2"; any other argument, or a value render would refuse, is refused before anything
# is installed or built. Set SKIP_DEPS=1 to skip installing the build's packages; JOBS sets the
# build's parallel jobs (default: three quarters of the cores, rounded up).
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
source "$(dirname "$0")/lib/build.sh"
kv_script_help "$@"
kv_check_options "--presentation=lock-screen|island-expanded|island-compact-leading|island-compact-trailing|island-minimal|all
  --appearance=light|dark --device=iphone-6.1|iphone-6.7 --scale=1|2|3 --progress=fraction --container-root=text" "$@"
kv_read_jobs
cd "$(dirname "$0")/.."
if [[ "${SKIP_DEPS:-0}" != 1 ]]; then bash scripts/install-deps.sh; fi
kv_configure_build >/dev/null
kv_build build -j "$build_jobs" --target glancewell
glancewell=build/programs/glancewell/Lumora.app/PlugIns/Glancewell.appex/glancewell
export KV_CONTAINER_ROOT="${KV_CONTAINER_ROOT:-$PWD/build/container}"
out=build/glancewell-out
for sample in samples/glancewell/*.json; do
  name=$(basename "$sample" .json)
  printf '%s: ' "$name"
  "$glancewell" render "$sample" --out "$out/$name" "${kv_options[@]}"
done
echo "PNGs in $out/"
