#!/bin/sh
# The compile and link launcher of the targets that a KV_SYNTAX_ONLY build only checks
# (kv_check_syntax_only(), cmake/Project.cmake); CMake puts it before each command of such a target.
#
#   syntax_only_launcher.sh compile OBJECT -- COMMAND...   runs the compile command with
#       -fsyntax-only in place of "-c" and without "-o FILE": every diagnostic (warnings made errors
#       included) as a real compile gives it, no code generated; on success OBJECT is left empty.
#       A precompiled header (OBJECT ending in .gch or .pch) is made by the command as it stands.
#   syntax_only_launcher.sh link OUTPUT -- COMMAND...      leaves OUTPUT empty and runs nothing.
#
# The empty files only tell the build tool that the step is done; nothing reads them.
set -eu
mode=$1 output=$2
[ "$3" = "--" ] || { echo "syntax_only_launcher.sh: expected -- before the command" >&2; exit 2; }
shift 3
case "$mode" in
  compile)
    # A precompiled header is made as usual: the checked sources of the target read it.
    case "$output" in
      *.gch|*.pch) "$@"; exit ;;
    esac
    first=1 skip=
    for arg in "$@"; do
      if [ "$first" = 1 ]; then set --; first=0; fi
      if [ -n "$skip" ]; then skip=; continue; fi
      case "$arg" in
        -o) skip=1 ;;
        -c) set -- "$@" -fsyntax-only ;;
        *) set -- "$@" "$arg" ;;
      esac
    done
    "$@"
    ;;
  link) ;;
  *) echo "syntax_only_launcher.sh: unknown mode '$mode'" >&2; exit 2 ;;
esac
mkdir -p "$(dirname "$output")"
: > "$output"
