#!/usr/bin/env bash
# Prints this machine's speed as the CPU time (user + system, in seconds) that g++ -O2 takes to
# compile one fixed reference C++ source, the median of five runs, so that a CPU figure measured
# on one machine can be set beside one measured on another: divide each by its machine's figure
# (a faster machine prints a smaller one). Run it on an idle machine, near the measurement it goes
# with; a loaded one prints more. The docs give every CPU figure with this one beside it.
#
#   scripts/machine-speed.sh           prints "machine speed: N.NN CPU-s per reference compile (g++ VERSION)"
#   scripts/machine-speed.sh --quiet   prints the number alone
#
# Needs g++ (scripts/install-deps.sh installs it). Takes five compiles, each about the CPU time it
# prints (about a minute of wall time on an idle machine that prints 13).
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
kv_script_help "$@"
kv_check_options "--quiet" "$@"
quiet=${#kv_options[@]}
command -v g++ >/dev/null || { echo "machine-speed.sh: g++ is not installed (scripts/install-deps.sh)" >&2; exit 1; }
source "$(dirname "$0")/lib/scratch.sh"

# The reference source: standard headers and template work of the kind the project compiles
# (maps, variants, regular expressions, streams, sorting, std::function), sixty functions of it.
# Its text must not change: the figures the docs quote were taken with it.
{
  printf '#include <%s>\n' algorithm functional map regex sstream string unordered_map variant vector
  echo 'template <int N> struct Node { std::map<std::string, std::vector<int>> m; std::variant<int, double, std::string> v;'
  echo '  int sum() const { int s = N; for (auto& [k, x] : m) s += int(k.size()) + int(x.size()); return s; } };'
  for i in $(seq 1 60); do
    echo "int f$i(const std::string& s) { std::regex r(\"a+b$i\"); std::unordered_map<std::string, Node<$i>> u; u[s].m[s].push_back($i);"
    echo "  std::ostringstream o; o << u[s].sum(); std::vector<std::string> w{s, o.str()}; std::sort(w.begin(), w.end());"
    echo "  std::function<int(int)> g = [&](int k) { return k + int(w.size()); }; return g(std::regex_match(s, r) ? 1 : 0); }"
  done
  echo 'int main(int argc, char** argv) { return f1(argc > 1 ? argv[1] : "") > 0 ? 0 : 1; }'
} >"$work/reference.cpp"

# The CPU time of one compile: user + system of the compiler and every process it starts.
compile_seconds() {
  local TIMEFORMAT='%U %S' times
  times=$( { time g++ -O2 -std=c++20 -c "$work/reference.cpp" -o "$work/reference.o"; } 2>&1 | tail -1)
  awk '{ printf "%.2f\n", $1 + $2 }' <<<"$times"
}
median=$(for _ in 1 2 3 4 5; do compile_seconds; done | sort -n | sed -n 3p)
if [ "$quiet" = 1 ]; then
  echo "$median"
else
  echo "machine speed: $median CPU-s per reference compile (g++ $(g++ -dumpfullversion))"
fi
