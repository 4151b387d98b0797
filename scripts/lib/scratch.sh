# Sourced by the scripts that need a scratch folder, such as those that run Pushmend against a
# server of their own (not run on its own): a scratch folder in $work, and $server_pid for a server
# once started; at exit the server is stopped and the folder removed.
source "$(dirname "${BASH_SOURCE[0]}")/usage.sh"
kv_sourced_only
work="$(mktemp -d)"
server_pid=""
kv_scratch_cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap kv_scratch_cleanup EXIT
