"""The one way the Python scripts and tools parse their arguments: argparse, with a usage error
printed as one line ("<script>: <problem>; see --help") and exit status 2, so no option is ever
taken for a file name. A tool that walks its own arguments ends with `usage_error` instead.

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
    import kvscript
    parser = kvscript.parser(__doc__)
"""
import argparse
import os
import sys


def usage_error(prog, message):
    """Prints the one-line usage error of `prog` on standard error and exits with status 2."""
    sys.stderr.write("%s: %s; see --help\n" % (prog, message))
    sys.exit(2)


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        usage_error(self.prog, message)

    def parse_args(self, args=None, namespace=None):
        # An option nobody takes is named before anything else is checked (argparse would first
        # complain of a missing argument). Behind a sub-command, that command's parser checks.
        args = sys.argv[1:] if args is None else list(args)
        known = {text for action in self._actions for text in action.option_strings}
        for arg in args:
            if arg == "--" or (self._subparsers is not None and not arg.startswith("-")):
                break
            if arg.startswith("-") and arg != "-" and arg.split("=", 1)[0] not in known \
                    and not arg[1:].replace(".", "", 1).isdigit():
                self.error("unknown option '%s'" % arg)
        return super().parse_args(args, namespace)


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
