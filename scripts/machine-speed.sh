#!/usr/bin/env bash
# Prints this machine's speed as two CPU times (user + system, in seconds), each the median of five
# runs, so that a CPU figure measured on one machine can be set beside one measured on another:
# divide each by its machine's figure (a faster machine prints smaller ones).
# - the reference compile: g++ -O2 compiling one fixed reference C++ source;
# - a thousand process starts: a small program (an empty main, built by g++ as the project's
#   programs are) started and waited for a thousand times by the shell.
# The two need not go together: on some machines of one kind a process start costs ten times what
# it costs on another while compiles cost the same, and most of CI's tests are process starts
# (tools and programs run by Python scripts). Run it on an idle machine, near the measurement it
# goes with; a loaded one prints more. The docs give every CPU figure with these beside it.
#
#   scripts/machine-speed.sh           prints "machine speed: N.NN CPU-s per reference compile,
#                                      M.MM CPU-s per 1,000 process starts (g++ VERSION)"
#   scripts/machine-speed.sh --quiet   prints the two numbers alone, "N.NN M.MM"
#
# Needs g++ (scripts/install-deps.sh installs it). Takes five compiles, each about the CPU time it
# prints (about a minute of wall time on an idle machine that prints 13), and five thousand starts,
# each thousand about the CPU time it prints.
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

# The small program, and the CPU time of starting it a thousand times: user + system of the shell's
# loop and of every process it starts (fork, exec, the loader, exit).
echo 'int main() { return 0; }' >"$work/small.cpp"
g++ -O2 -o "$work/small" "$work/small.cpp"
starts_seconds() {
  local TIMEFORMAT='%U %S' times
  times=$( { time for _ in {1..1000}; do "$work/small"; done; } 2>&1 | tail -1)
  awk '{ printf "%.2f\n", $1 + $2 }' <<<"$times"
}
starts=$(for _ in 1 2 3 4 5; do starts_seconds; done | sort -n | sed -n 3p)
if [ "$quiet" = 1 ]; then
  echo "$median $starts"
else
  echo "machine speed: $median CPU-s per reference compile, $starts CPU-s per 1,000 process starts (g++ $(g++ -dumpfullversion))"
fi
