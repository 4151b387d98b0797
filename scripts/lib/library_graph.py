"""The one reader of the build's link graph, library_graph.tsv (written by
kv_write_library_graph() while configuring): one line per link between two of the project's
libraries, "<folder>\t<library>\t<dependency folder>\t<dependency>". Lines of another shape are
skipped. Read by scripts/gen-library-order.py and tests/layering/check_layering.py.
"""
from collections import namedtuple

Link = namedtuple("Link", "folder library dep_folder dep")


def read_links(path):
    """Every link of the graph at `path`, in file order."""
    links = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 4:
                links.append(Link(*parts))
    return links


if __name__ == "__main__":
    import kvscript
    kvscript.imported_only()
