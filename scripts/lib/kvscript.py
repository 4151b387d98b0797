"""The one way the Python scripts under scripts/ parse their arguments: argparse, with a usage
error printed as one line ("<script>: <problem>; see --help") and exit status 2, so no option is
ever taken for a file name.

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
    import kvscript
    parser = kvscript.parser(__doc__)
"""
import argparse
import sys


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, "%s: %s; see --help\n" % (self.prog, message))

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


def parser(doc):
    """A parser whose --help prints the script's docstring (its first paragraph as the
    description, the rest after the generated option list)."""
    head, _, rest = doc.strip().partition("\n\n")
    return _Parser(description=head, epilog=rest or None,
                   formatter_class=argparse.RawDescriptionHelpFormatter)
