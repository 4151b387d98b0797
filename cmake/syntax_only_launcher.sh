#!/usr/bin/env bash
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
#
# A check that passed is remembered, keyed as ccache keys an object: the compiler (its path, size
# and modification time), the arguments and the preprocessed text, with the checkout's own path
# taken out of both, so the same check is not made again, in this checkout or another of the same
# sources. The store is kv-syntax-only/ in ccache's folder (CCACHE_DIR, else ~/.cache/ccache), or
# KV_SYNTAX_CACHE_DIR; CCACHE_DISABLE turns it off as it does ccache (nothing read or written),
# CCACHE_RECACHE makes every check again and remembers it.
set -euo pipefail
mode=$1 output=$2
[ "$3" = "--" ] || { echo "syntax_only_launcher.sh: expected -- before the command" >&2; exit 2; }
shift 3
case "$mode" in
  compile)
    # A precompiled header is made as usual: the checked sources of the target read it.
    case "$output" in
      *.gch|*.pch) "$@"; exit ;;
    esac
    # The compiler runs without ccache, which keeps nothing of a check.
    case "${1##*/}" in ccache) shift ;; esac
    check=() preprocess=() skip=0 drop=0
    for arg in "$@"; do
      if [ "$skip" -gt 0 ]; then skip=$((skip - 1)); continue; fi
      if [ "$drop" -gt 0 ]; then drop=$((drop - 1)); check+=("$arg"); continue; fi
      case "$arg" in
        -o) skip=1 ;;
        -c) check+=(-fsyntax-only) preprocess+=(-E) ;;
        # clang reads a precompiled header (-Xclang -include-pch -Xclang FILE) only when compiling:
        # the preprocessed text has the header's own headers instead (its -include stays).
        -include-pch) check+=("$arg") preprocess=("${preprocess[@]:0:${#preprocess[@]}-1}") drop=2 ;;
        *) check+=("$arg") preprocess+=("$arg") ;;
      esac
    done
    if [ -n "${CCACHE_DISABLE:-}" ]; then
      "${check[@]}"
      mkdir -p "$(dirname "$output")"
      : > "$output"
      exit
    fi
    root=$(cd "$(dirname "$0")/.." && pwd)
    store=${KV_SYNTAX_CACHE_DIR:-${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}/kv-syntax-only}
    compiler=$(command -v "${check[0]}")
    # The dependency file the build tool reads is written by the preprocessing as by the check.
    key=$( {
      echo "$compiler $(stat -L -c '%s %Y' "$compiler")"
      printf '%s\n' "${check[@]}"
      "${preprocess[@]}" -o - 2>/dev/null | sed "s|$root|.|g" | sha256sum
    } | sed "s|$root|.|g" | sha256sum) || key=
    key=${key%% *}
    entry=$store/${key:0:2}/$key
    if [ -z "$key" ] || [ -n "${CCACHE_RECACHE:-}" ] || [ ! -e "$entry" ]; then
      "${check[@]}"
      if [ -n "$key" ]; then
        mkdir -p "${entry%/*}" && : > "$entry" || true
      fi
    fi
    ;;
  link) ;;
  *) echo "syntax_only_launcher.sh: unknown mode '$mode'" >&2; exit 2 ;;
esac
mkdir -p "$(dirname "$output")"
: > "$output"
