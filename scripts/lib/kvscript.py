"""The one way the Python scripts and tools parse their arguments: argparse, with a usage error
printed as one line ("<script>: <problem>; see '<script> --help'", as the programs and tools word
it) and exit status 2, so no option is ever taken for a file name. A tool that walks its own
arguments ends with `usage_error` instead.

The argument kinds, checked before any work (as argparse `type=`; each raises
argparse.ArgumentTypeError with the one-line reason):

    input_file      a file to read: a regular file (a FIFO, a folder or a device is refused
                    without being opened, so nothing waits on a FIFO nobody writes)
    program         a program to run: a regular file this user may run (a folder is no program)
    output_file     a file to write: missing or a regular file, in a folder that exists
    output_folder   a folder to write into, one that exists
                    (a mistyped path is refused, never made: no script makes a folder it was not
                    asked to)
    whole(LOW, HIGH), decimal(LOW, HIGH)   a number within LOW..HIGH (None: no bound)

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
    import kvscript
    parser = kvscript.parser(__doc__)
"""
import argparse
import math
import os
import re
import stat
import sys

# A number as the programs read one (isNumberWord in platform/cli/command_line.h: the whole word a
# double as C++'s from_chars reads it): digits with at most one point and an exponent, or inf,
# infinity, nan or nan(chars), a "-" before it allowed, a "+" not.
_NUMBER = re.compile(r"-?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf|infinity|nan(?:\([A-Za-z0-9_]*\))?)",
                     re.IGNORECASE)


def is_number_word(word):
    """Whether `word` is a number as a command line writes one ("-1", "-0.5", "-1e3", "-inf"); as
    from_chars, a value beyond the double's range (overflowing, or underflowing to zero from
    digits that are not all zeros) is none."""
    if not _NUMBER.fullmatch(word):
        return False
    if word.lstrip("-").lower().startswith(("inf", "nan")):
        return True
    value = float(word)
    mantissa = re.split("[eE]", word)[0]
    return math.isfinite(value) and (value != 0 or not re.search("[1-9]", mantissa))


def is_option_word(word):
    """Whether `word` is an option's name (or "--"): it begins with "-" and is neither "-" alone
    nor a number. Never an option's value or an operand."""
    return word.startswith("--") or (len(word) > 1 and word[0] == "-" and not is_number_word(word))


class _NumberWords:
    # argparse takes a word that begins with "-" for an option unless this says it is a number.
    @staticmethod
    def match(word):
        return is_number_word(word)


def usage_error(prog, message):
    """Prints the one-line usage error of `prog` on standard error, ending "see 'PROG --help'" as
    the programs' and tools' do, and exits with status 2."""
    sys.stderr.write("%s: %s; see '%s --help'\n" % (prog, message, prog))
    sys.exit(2)


class _Parser(argparse.ArgumentParser):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._negative_number_matcher = _NumberWords

    def error(self, message):
        usage_error(self.prog, message)

    def parse_known_args(self, args=None, namespace=None):
        # An option nobody takes is named before anything else is checked (argparse would first
        # complain of a missing argument, take an abbreviation for the option it begins, or an
        # option word for a value it cannot read), and so is a switch given a value
        # ("--name=value" is "--name value" for an option that takes one; a one-letter option is
        # never given "="). Behind a sub-command, that command's parser checks (argparse calls
        # this for it too).
        args = sys.argv[1:] if args is None else list(args)
        takes = {text: action.nargs != 0 for action in self._actions for text in action.option_strings}
        for at, arg in enumerate(args):
            if arg == "--" and self._subparsers is not None:
                # The word after it is the command, and the rest are still operands (argparse
                # would take "--" itself for the command).
                if at + 1 < len(args) and is_option_word(args[at + 1]):
                    self.error("unknown command '%s'" % args[at + 1])
                args = args[:at] + args[at + 1:at + 2] + ["--"] + args[at + 2:]
                break
            if arg == "--" or (self._subparsers is not None and not is_option_word(arg)):
                break
            if not is_option_word(arg):
                continue
            if arg in ("-h", "--help") and arg in takes:
                # The usage asked before any word refused: argparse prints it (of "--help" and an
                # unknown option, the first decides, as in GNU getopt_long's tools).
                break
            name = arg.split("=", 1)[0]
            if name not in takes or ("=" in arg and len(name) < 3):
                self.error("unknown option '%s'" % arg)
            if "=" in arg and not takes[name]:
                self.error("option '%s' takes no value" % name)
        return super().parse_known_args(args, namespace)

    def parse_args(self, args=None, namespace=None):
        # A word left over is named quoted, the first one alone (argparse lists them all unquoted).
        namespace, extras = self.parse_known_args(args, namespace)
        if extras:
            self.error("unexpected argument '%s'" % extras[0])
        return namespace


def imported_only():
    """For a module under scripts/lib run on its own: says it is imported, not run (one line),
    exit status 2."""
    sys.stderr.write("%s: imported by the scripts, not run\n" % os.path.basename(sys.argv[0]))
    sys.exit(2)


def _report_os_error(kind, error, trace, fallback=sys.excepthook):
    # A file that cannot be read or written ends the script with one line naming it and the
    # system's reason (exit status 1), not with a traceback.
    if issubclass(kind, OSError) and error.strerror:
        name = os.path.basename(sys.argv[0])
        where = "%s: " % error.filename if error.filename is not None else ""
        sys.stderr.write("%s: %s%s (errno %d)\n" % (name, where, error.strerror, error.errno))
    else:
        fallback(kind, error, trace)


def parser(doc):
    """A parser whose --help prints the script's docstring (its first paragraph as the
    description, the rest after the generated option list). A file error the script leaves
    uncaught ends it with one line naming the file, the reason and its code, status 1."""
    sys.excepthook = _report_os_error
    head, _, rest = doc.strip().partition("\n\n")
    return _Parser(description=head, epilog=rest or None,
                   formatter_class=argparse.RawDescriptionHelpFormatter)


def _stat(path):
    try:
        return os.stat(path)
    except OSError as error:
        raise argparse.ArgumentTypeError("%s: %s" % (path, error.strerror))


def input_file(path):
    if not stat.S_ISREG(_stat(path).st_mode):
        raise argparse.ArgumentTypeError("%s is not a regular file" % path)
    return path


def program(path):
    if not stat.S_ISREG(_stat(path).st_mode) or not os.access(path, os.X_OK):
        raise argparse.ArgumentTypeError("%s is not an executable file" % path)
    return path


def output_file(path):
    if os.path.lexists(path):
        if not stat.S_ISREG(_stat(path).st_mode):
            raise argparse.ArgumentTypeError("%s is not a regular file" % path)
        return path
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        what = "is no folder" if os.path.lexists(parent) else "does not exist"
        raise argparse.ArgumentTypeError("%s: its folder %s" % (path, what))
    return path


def output_folder(path):
    if not os.path.lexists(path):
        raise argparse.ArgumentTypeError("%s: no such folder" % path)
    if not stat.S_ISDIR(_stat(path).st_mode):
        raise argparse.ArgumentTypeError("%s is not a folder" % path)
    return path


def _number(convert, kind, low, high):
    def check(text):
        try:
            value = convert(text)
        except ValueError:
            value = None
        if value is None or (isinstance(value, float) and not math.isfinite(value)) \
                or (low is not None and value < low) or (high is not None and value > high):
            bounds = "from %s to %s" % (low, high) if high is not None else "of at least %s" % low
            raise argparse.ArgumentTypeError("'%s' is not a %s %s" % (text, kind, bounds))
        return value
    return check


def whole(low, high=None):
    """A whole number from `low` to `high` (no upper bound when None)."""
    return _number(int, "whole number", low, high)


def decimal(low, high=None):
    """A finite number from `low` to `high` (no upper bound when None)."""
    return _number(float, "number", low, high)


def option_refusal(word):
    """Why the option word `word` is refused by a tool that takes no option but --help (and -h):
    "--help=1" is "option '--help' takes no value", as the programs and argparse scripts say; any
    other is "unknown option 'WORD'"."""
    if word.startswith("--help="):
        return "option '--help' takes no value"
    return "unknown option '%s'" % word


def walked_usage_error(prog, argv, commands, usage):
    """The usage error of a script that walks its own arguments, once none of its forms matched
    `argv` (argv[0] the script): an option word first is refused as option_refusal says, a first
    word that is not one of `commands` (None: the script has no commands) is named, and only
    otherwise (the command is known, its operands are not) is the `usage` line told. Exits 2."""
    word = argv[1] if len(argv) > 1 else None
    if word is not None and is_option_word(word):
        usage_error(prog, option_refusal(word))
    if word is not None and commands is not None and word not in commands:
        usage_error(prog, "unknown command '%s'" % word)
    usage_error(prog, usage)


def check(prog, kind, value):
    """`kind`(value) for a script that walks its own arguments: a refusal is its usage error, and
    so is an option word, which is never an operand (a file named "-x" is "./-x")."""
    if is_option_word(value):
        usage_error(prog, option_refusal(value))
    try:
        return kind(value)
    except argparse.ArgumentTypeError as error:
        usage_error(prog, str(error))


if __name__ == "__main__":
    imported_only()
