"""The one way the Python scripts under scripts/ parse their arguments: argparse, with a usage
error printed as one line ("<script>: <problem>; see --help") and exit status 2, so no option is
ever taken for a file name.

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
    import kvscript
    parser = kvscript.parser(__doc__)
"""
import argparse


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, "%s: %s; see --help\n" % (self.prog, message))


def parser(doc):
    """A parser whose --help prints the script's docstring (its first paragraph as the
    description, the rest after the generated option list)."""
    head, _, rest = doc.strip().partition("\n\n")
    return _Parser(description=head, epilog=rest or None,
                   formatter_class=argparse.RawDescriptionHelpFormatter)
