#!/usr/bin/env bash
# The launcher of every test entry of the project (add_test(), cmake/Project.cmake):
#
#   test_cpu_launcher.sh NAME -- COMMAND...
#
# runs the test's command as it stands. When KV_TEST_CPU_LOG names a file, it appends one line
# "<CPU seconds><tab>NAME" to it once the command has ended: the user plus system time of the
# command and of every process it waited for (scripts/test.sh prints them). Otherwise the command
# replaces the launcher, and the test runs exactly as without it.
#
# The command is the launcher's child only while it is measured; it is then started under
# setpriv --pdeathsig KILL, so a test that ctest kills at its time limit (it kills the process it
# started, the launcher) does not live on past it, holding its output open.
set -euo pipefail
name=$1
[ "${2-}" = "--" ] || { echo "test_cpu_launcher.sh: expected -- after the test's name" >&2; exit 2; }
shift 2
[ -n "${KV_TEST_CPU_LOG:-}" ] || exec "$@"
status=0
setpriv --pdeathsig KILL -- "$@" || status=$?
# This shell's finished children's user and system time (the 14th and 15th fields after the
# command's name), in clock ticks.
read -r stat < "/proc/$$/stat"
stat=${stat##*) }
read -r -a stat <<< "$stat"
ticks=$((stat[13] + stat[14]))
hz=$(getconf CLK_TCK)
printf '%d.%02d\t%s\n' $((ticks / hz)) $((ticks % hz * 100 / hz)) "$name" >> "$KV_TEST_CPU_LOG"
exit "$status"
