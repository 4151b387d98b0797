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
# A check that passed is remembered as ccache's direct mode remembers an object, without
# preprocessing anything: under the compiler (its path, size and modification time) and the
# arguments, the files the check read (the dependency file it wrote: the source and every header,
# a precompiled header's own headers in place of its bytes) with the hash of each one's content;
# the checkout's own path is taken out of all of them, so the same check is not made again, in this
# checkout or another of the same sources. A remembered check whose files all still hash the same
# is not made again: its dependency file is written from the list. The store is kv-syntax-only/ in
# ccache's folder (CCACHE_DIR, else ~/.cache/ccache), or KV_SYNTAX_CACHE_DIR; CCACHE_DISABLE turns
# it off as it does ccache (nothing read or written), CCACHE_RECACHE makes every check again and
# remembers it.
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
    # The compiler runs without ccache: the check is remembered here (below) instead.
    case "${1##*/}" in ccache) shift ;; esac
    check=() skip=0 depfile="" target="" object="" next=""
    for arg in "$@"; do
      case "$next" in
        MF) depfile=$arg ;;
        MT) target=$arg ;;
        o) object=$arg ;;
      esac
      next=""
      if [ "$skip" -gt 0 ]; then skip=$((skip - 1)); continue; fi
      case "$arg" in
        -o) skip=1 next=o ;;
        -c) check+=(-fsyntax-only) ;;
        -MF) next=MF; check+=("$arg") ;;
        -MT) next=MT; check+=("$arg") ;;
        *) check+=("$arg") ;;
      esac
    done
    # The dependency file names the object, as the compile would, unless -MT names another target.
    target=${target:-$object}
    if [ -n "${CCACHE_DISABLE:-}" ] || [ -z "$depfile" ] || [ -z "$target" ]; then
      "${check[@]}"
      case "$output" in */*) [ -d "${output%/*}" ] || mkdir -p "${output%/*}" ;; esac
      : > "$output"
      exit
    fi
    # Few programs run on the way to a remembered check, and few after a new one: it is made for
    # every source of the tree, and under a parallel build each process started costs.
    here=$PWD
    case "$0" in */*) cd "${0%/*}/.." ;; *) cd .. ;; esac
    root=$PWD
    cd "$here"
    store=${KV_SYNTAX_CACHE_DIR:-${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}/kv-syntax-only}
    compiler=${check[0]}
    [[ "$compiler" = /* ]] || compiler=$(command -v "$compiler") || compiler=${check[0]}
    # The check's identity: one folder holds a file per remembered check of it, named by the key of
    # the files it read and listing them, one a line.
    identity=$({ printf '%s ' "${compiler//"$root"/@ROOT@}" && stat -L -c '%s %Y' -- "$compiler" &&
      printf '%s\n' "${check[@]//"$root"/@ROOT@}"; } | sha256sum) || identity=
    identity=${identity%% *}
    # files_key ENTRY...: the key of the files the entries name (@ROOT@ standing for the checkout):
    # their names as the entries give them and their contents, in `key`; fails when one cannot be
    # read. The checkout's files are hashed by their names within it, so no name holds its path.
    files_key() {
      [ $# -gt 0 ] || return 1
      key=$(cd "$root" && sha256sum -- "${@/#@ROOT@\//}" | sha256sum) || return
      key=${key%% *}
    }
    if [ -n "$identity" ]; then
      checks=$store/direct/${identity:0:2}/$identity
      if [ -z "${CCACHE_RECACHE:-}" ] && [ -d "$checks" ]; then
        for entry in "$checks"/*; do
          [ -f "$entry" ] || continue
          mapfile -t files < "$entry"
          if files_key "${files[@]}" 2>/dev/null && [ "$key" = "${entry##*/}" ]; then
            # The dependency file the build tool reads, as the check would write it.
            files=("${files[@]/#@ROOT@/$root}")
            { printf '%s:' "$target"; printf ' %s' "${files[@]// /\\ }"; echo; } > "$depfile"
            case "$output" in */*) [ -d "${output%/*}" ] || mkdir -p "${output%/*}" ;; esac
            : > "$output"
            exit 0
          fi
        done
      fi
    fi
    "${check[@]}"
    if [ -n "$identity" ]; then
      # The files the check read, as its dependency file lists them (after the target, each line
      # but the last ending in a backslash); a file whose name has a space is not found, and the
      # check is not remembered.
      mapfile -t lines < "$depfile"
      set -f
      # shellcheck disable=SC2206  # split into words on purpose, with globbing off
      files=(${lines[@]%\\})
      set +f
      files=("${files[@]:1}")
      files=("${files[@]/#"$root"/@ROOT@}")
      if files_key "${files[@]}" 2>/dev/null && { [ -d "$checks" ] || mkdir -p "$checks"; }; then
        list=$checks/.$key.$$
        { printf '%s\n' "${files[@]}" > "$list" && mv -f "$list" "$checks/$key"; } 2>/dev/null ||
          rm -f "$list"
      fi
    fi
    ;;
  link) ;;
  *) echo "syntax_only_launcher.sh: unknown mode '$mode'" >&2; exit 2 ;;
esac
case "$output" in */*) [ -d "${output%/*}" ] || mkdir -p "${output%/*}" ;; esac
: > "$output"
