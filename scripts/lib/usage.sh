# Sourced by the shell scripts under scripts/ (not run on its own): the one way they answer
# --help and refuse bad arguments.
#
#   source "$(dirname "$0")/lib/usage.sh"
#   kv_script_help "$@"          --help or -h before "--" and before any other option word: prints
#                                the script's opening comment, exit 0 (after an option word,
#                                kv_parse_arguments answers it, reading the words in order: an
#                                unknown option first is a usage error, "--name --help" leaves
#                                --name without its value)
#   kv_usage_error "TEXT"        prints "<script>: TEXT; see '<script> --help'" on standard error,
#                                exit 2
#   kv_take_operands "$@"        sets the array `kv_operands` to the arguments, for scripts that
#                                take operands and no options: an option word among them is a
#                                usage error (so no option becomes a file name), the first "--"
#                                ends the options and is dropped, the words after it are operands
#                                as they stand; then: set -- "${kv_operands[@]}"
#   kv_require_count NAME VALUE  VALUE must be a whole number from 1 to 999999999
#   kv_is_number_word WORD       WORD is a number as the programs read one (isNumberWord in
#                                platform/cli/command_line.h): the whole word a double as C++'s
#                                from_chars reads it ("-1", "-0.5", "-1e3", "-inf"; no "+", no
#                                value out of the double's range)
#   kv_is_option_word WORD       WORD begins with "-" and is neither "-" alone nor a number: an
#                                option (or "--"), never an option's value, as in the programs
#   kv_read_jobs                 sets `jobs`, the work run side by side: JOBS from the
#                                environment, else the number of cores this process may use;
#                                `build_jobs`, the compiles of a build: JOBS, else three quarters
#                                of the cores, rounded up (on this kind of machine eight compiles
#                                at once take 5 to 15 % more CPU than six, and end no sooner); and
#                                `test_jobs`, the tests run side by side: half of `jobs`, at least
#                                two (never more than `jobs`), as most end-to-end tests start
#                                processes or threads of their own (a test a core: 57 % more CPU
#                                in the same wall time)
#   kv_require_program PATH      PATH must be a regular file this user may run (a folder passes
#                                `[ -x ]` but is no program)
#   kv_require_file PATH         PATH must be a regular file (a FIFO or a device is never opened)
#   kv_require_folder PATH       PATH must be a folder
#   kv_parse_arguments SPEC ARG...
#                                sets the arrays `kv_options` and `kv_operands`: every option word
#                                before the first "--" must be an option SPEC names: "--name" a
#                                switch, "--name=KIND" an option whose value follows it as the next
#                                argument (never an option word) or after "=" ("--name=value" is
#                                "--name value"; nothing after "=" is an empty value), and is of
#                                KIND: empty for any value, "text" not empty, "seconds" a positive
#                                number, "fraction" a number from 0 to 1, "count" a whole number of
#                                at least 1, "core" a core's number (0 up), "cores" a list of them
#                                as taskset -c takes it ("0-3,6"), "folder" a folder that exists
#                                (one that does not is refused, never made), or the values allowed,
#                                "a|b|c"; every value given is checked, wherever it stands (the last
#                                one is taken); a switch given "=" is a usage error ("option '--markers'
#                                takes no value", as "--help=1"), and so is any other option word.
#                                "--help" or "-h" where an option stands prints the help. `kv_options`
#                                holds the options in the split form "--name" "value" that every
#                                program takes ("--name=value" where the value is an option word),
#                                `kv_operands` the other words, the first "--" dropped; so a script
#                                refuses a bad argument before it installs or builds
#   kv_check_options SPEC ARG... kv_parse_arguments for a script that takes options alone: an
#                                operand is a usage error
#   kv_option NAME               after either: whether option NAME was given (status 0), and
#                                `kv_value`, its value (the last given wins; empty for a switch)
#   kv_pushmend_options          Pushmend's options, a SPEC for the scripts that hand theirs on
#   kv_python_direct             puts Debian's python3 (/usr/bin/python3, which install-deps.sh
#                                installs with the modules the scripts use) first on PATH where
#                                another python3 comes first; without it, where python3 on PATH is
#                                a script in front of the interpreter (pyenv's shim runs pyenv
#                                itself first: about a second of CPU before each start), the
#                                folder of the interpreter that picks; so this script and what it
#                                runs start that python3 itself; called after the arguments are
#                                checked
#   kv_sourced_only              at the top of each library under scripts/lib: run on its own, not
#                                sourced, it says so on one line and exits 2

kv_sourced_only() {
  if [ "${BASH_SOURCE[1]}" = "$0" ]; then
    echo "$(basename "$0"): sourced by the scripts, not run" >&2
    exit 2
  fi
}
kv_sourced_only

kv_print_help() {
  awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"
  exit 0
}

kv_script_help() {
  local arg
  for arg in "$@"; do
    [ "$arg" = "--" ] && break  # the words after it are operands, "--help" among them
    if [ "$arg" = "--help" ] || [ "$arg" = "-h" ]; then kv_print_help; fi
    # After any other option word, kv_parse_arguments, which knows the options, reads the words in
    # order: an option it does not take before "--help" is a usage error (the first decides, as in
    # GNU getopt_long's tools), and "--help" where an option's value is due leaves it without one.
    if kv_is_option_word "$arg"; then return 0; fi
  done
}

kv_usage_error() {
  echo "$(basename "$0"): $*; see '$(basename "$0") --help'" >&2
  exit 2
}

kv_require_count() {
  # Nine digits at most, no zero before them (the shell reads "010" as eight).
  [[ "$2" =~ ^[1-9][0-9]{0,8}$ ]] || kv_usage_error "$1 must be a whole number from 1 to 999999999, not '$2'"
}

kv_is_number_word() {
  local word="${1,,}" digits='^-?([0-9]+[.]?[0-9]*|[.][0-9]+)([e][+-]?[0-9]+)?$'
  [[ "$word" =~ ^-?(inf|infinity|nan|nan\([a-z0-9_]*\))$ ]] && return 0
  [[ "$word" =~ $digits ]] || return 1
  # Only an exponent or a very long number can leave the double's range: from_chars refuses a
  # value that overflows, or that underflows to zero from digits that are not all zeros.
  [[ "$word" == *e* || ${#word} -gt 300 ]] || return 0
  awk -v w="$word" 'BEGIN { x = w + 0; m = w; sub(/e.*/, "", m)
    exit !(x <= 1.7976931348623157e308 && x >= -1.7976931348623157e308 && (x != 0 || m !~ /[1-9]/)) }'
}

kv_is_option_word() {
  case "$1" in
    --*) return 0 ;;
    -?*) ! kv_is_number_word "$1" ;;
    *) return 1 ;;
  esac
}

kv_read_jobs() {
  jobs="${JOBS:-$(nproc)}"
  kv_require_count JOBS "$jobs"
  build_jobs="${JOBS:-$((jobs - jobs / 4))}"
  test_jobs=$((jobs / 2 > 2 ? jobs / 2 : (jobs < 2 ? jobs : 2)))
}

kv_require_program() {
  [ -f "$1" ] && [ -x "$1" ] || kv_usage_error "$1 is not an executable file"
}

kv_require_file() {
  [ -f "$1" ] || kv_usage_error "$1 is not a regular file"
}

kv_require_folder() {
  [ -d "$1" ] || kv_usage_error "$1 is not a folder"
}

# kv_check_value NAME KIND VALUE: VALUE is of KIND (see kv_check_options), else a usage error
# worded as the program that takes the option words it.
kv_check_value() {
  local name="$1" kind="$2" value="$3" number='^[+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][+-]?[0-9]+)?$'
  case "$kind" in
    "") return 0 ;;
    text) [ -n "$value" ] || kv_usage_error "$name needs a non-empty value" ;;
    seconds)
      [[ "$value" =~ $number ]] && awk -v v="$value" 'BEGIN { x = v + 0; exit !(x > 0 && x <= 1.7976931348623157e308) }' ||
        kv_usage_error "$name takes a positive number of seconds, not '$value'" ;;
    fraction)
      [[ "$value" =~ $number ]] && awk -v v="$value" 'BEGIN { x = v + 0; exit !(x >= 0 && x <= 1) }' ||
        kv_usage_error "$name takes a fraction from 0 to 1, not '$value'" ;;
    count) kv_require_count "$name" "$value" ;;
    core)
      [[ "$value" =~ ^[0-9]{1,5}$ ]] || kv_usage_error "$name takes a core's number (0 up), not '$value'" ;;
    cores)
      # taskset -c's list: cores and ranges of them (each range low to high), commas between.
      local range low high
      [[ "$value" =~ ^[0-9]{1,5}(-[0-9]{1,5})?(,[0-9]{1,5}(-[0-9]{1,5})?)*$ ]] ||
        kv_usage_error "$name takes a list of cores as taskset -c does (0-3,6), not '$value'"
      for range in ${value//,/ }; do
        low=$((10#${range%-*})) high=$((10#${range#*-}))
        [ "$low" -le "$high" ] || kv_usage_error "$name: the range '$range' runs backwards"
      done ;;
    folder) [ -d "$value" ] || kv_usage_error "$name takes a folder that exists, not '$value'" ;;
    *)
      [[ "|$kind|" == *"|$value|"* ]] && [ -n "$value" ] && return 0
      local choices="${kind//|/, }"
      kv_usage_error "$name is ${choices%, *} or ${choices##*, }, not '$value'" ;;
  esac
}

kv_parse_arguments() {
  local arg name value entry kind entries
  read -rd "" -a entries <<< "$1" || true  # every word, over several lines, none globbed
  shift
  kv_options=()
  kv_operands=()
  while [ $# -gt 0 ]; do
    arg="$1"
    shift
    if [ "$arg" = "--" ]; then
      kv_operands+=("$@")
      return 0
    fi
    if ! kv_is_option_word "$arg"; then
      kv_operands+=("$arg")
      continue
    fi
    name="${arg%%=*}"
    if [ "$name" = "--help" ] || [ "$name" = "-h" ]; then
      [ "$arg" = "$name" ] || [ "$name" = "-h" ] || kv_usage_error "option '$name' takes no value"
      [ "$arg" = "$name" ] || kv_usage_error "unknown option '$arg'"
      kv_print_help
    fi
    entry=""
    if [[ "$name" == --?* ]]; then
      for entry in "${entries[@]}" ""; do
        [ "$entry" = "$name" ] || [ "${entry%%=*}=" = "$name=" ] && break
      done
    fi
    [ -n "$entry" ] || kv_usage_error "unknown option '$arg'"
    if [ "$entry" = "$name" ]; then  # a switch
      [ "$arg" = "$name" ] || kv_usage_error "option '$name' takes no value"
      kv_options+=("$name")
      continue
    fi
    kind="${entry#*=}"
    if [ "$arg" != "$name" ]; then
      value="${arg#*=}"
    else
      [ $# -ge 1 ] && ! kv_is_option_word "$1" || kv_usage_error "$arg needs a value"
      value="$1"
      shift
    fi
    kv_check_value "$name" "$kind" "$value"
    # A value that is an option word can only be written after "=".
    if kv_is_option_word "$value"; then kv_options+=("$name=$value"); else kv_options+=("$name" "$value"); fi
  done
}

kv_check_options() {
  kv_parse_arguments "$@"
  [ ${#kv_operands[@]} -eq 0 ] || kv_usage_error "'${kv_operands[0]}' is not an option"
}

kv_option() {
  local at entry given=1
  kv_value=""
  for ((at = 0; at < ${#kv_options[@]}; at++)); do
    entry="${kv_options[at]}"
    if [[ "$entry" == "$1="* ]]; then
      given=0
      kv_value="${entry#*=}"
    elif [ "$entry" = "$1" ]; then
      given=0
      kv_value=""
      # A value follows its option unless it is an option word (then written after "=").
      if ((at + 1 < ${#kv_options[@]})) && ! kv_is_option_word "${kv_options[at + 1]}"; then
        kv_value="${kv_options[at + 1]}"
        ((at += 1))
      fi
    fi
  done
  return "$given"
}

kv_take_operands() {
  kv_parse_arguments "" "$@"
}

kv_pushmend_options="--budget=seconds --grace=seconds --identifier=text --markers --echo-events --container-root=text"

kv_python_direct() {
  local found real
  found=$(command -v python3) || found=""
  if [ -x /usr/bin/python3 ]; then
    # Another interpreter may lack Debian's modules, and cost more to start: one whose
    # site-packages run code at each start took 75 ms of CPU for `python3 -c pass`, this one 25.
    real=/usr/bin/python3
  else
    [ -n "$found" ] && [ "$(head -c 2 "$found" 2>/dev/null)" = "#!" ] || return 0
    real=$(python3 -c 'import sys; print(sys.executable)') || return 0
  fi
  if [ -x "$real" ] && [ "$found" != "$real" ]; then
    export PATH="${real%/*}:$PATH"
  fi
}
