#!/usr/bin/env python3
"""Writes the opening section of docs/architecture.md: the layers, lowest first, and the libraries
of each folder in dependency order (every library after all it links), with what each one links.

The input is the link graph the build writes while configuring (build/library_graph.tsv: one line
"<folder> <library> <dependency folder> <dependency>" per link between the project's libraries)
and the layers of KV_LAYERS in cmake/Project.cmake. Test targets (under tests/) and the top
layer's executables are left out. Libraries of one layer that do not depend on each other are
ordered by name, so the text is the same for the same graph.

The section sits between the lines "<!-- library-order:begin -->" and "<!-- library-order:end -->".
The build refreshes it with `cmake --build build --target update_library_order`; the test
docs_library_order_is_current fails while the checked-in section differs from the graph.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import kvscript  # noqa: E402
import library_graph  # noqa: E402

BEGIN = "<!-- library-order:begin -->"
END = "<!-- library-order:end -->"


def read_graph(path, ranks):
    """library -> (folder, set of libraries it links), for libraries below the top layer."""
    libraries = {}
    for folder, library, dep_folder, dep in library_graph.read_links(path):
        for name, where in ((library, folder), (dep, dep_folder)):
            if ranks.get(where.split("/")[0], -1) >= 0:
                libraries.setdefault(name, (where, set()))
        if library in libraries and dep in libraries:
            libraries[library][1].add(dep)
    return libraries


def dependency_order(libraries):
    """Every library after all it links; ties by name."""
    order, placed = [], set()
    remaining = sorted(libraries)
    while remaining:
        ready = [name for name in remaining if libraries[name][1] <= placed]
        if not ready:
            raise SystemExit("gen-library-order: the links form a circle among " + ", ".join(remaining))
        order.extend(ready)
        placed.update(ready)
        remaining = [name for name in remaining if name not in placed]
    return order


def section(libraries, layers, ranks):
    order = dependency_order(libraries)
    out = [BEGIN, "", "## Layers and libraries", "",
           "Generated from the build's link graph by `scripts/gen-library-order.py`; do not edit by hand.",
           "Layers lowest first; each library comes after every library it links, so a library "
           "links only libraries listed before it. The test `layering_has_no_upward_arrow_and_no_circle` "
           "keeps includes and links pointing down.", ""]
    for rank, layer in enumerate(layers):
        out.append(f"### Layer {rank + 1}: {', '.join(f'`{folder}`' for folder in layer.split())}")
        out.append("")
        members = [name for name in order if ranks[libraries[name][0].split("/")[0]] == rank]
        if not members:
            out.append("The executables (programs, tools and benchmarks), on top of every library.")
            out.append("")
            continue
        out.append("| library | folder | links |")
        out.append("|---|---|---|")
        for name in members:
            folder, deps = libraries[name]
            links = ", ".join(d for d in order if d in deps) or "—"
            out.append(f"| `{name}` | `{folder}` | {links} |")
        out.append("")
    out.append(END)
    return "\n".join(out) + "\n"


def splice(document, generated):
    if BEGIN in document and END in document:
        head, _, rest = document.partition(BEGIN)
        _, _, tail = rest.partition(END)
        return head + generated.rstrip("\n") + tail
    title, _, body = document.partition("\n\n")
    return title + "\n\n" + generated + "\n" + body


def main():
    parser = kvscript.parser(__doc__)
    parser.add_argument("--links", required=True, metavar="TSV", type=kvscript.input_file,
                        help="the build's library_graph.tsv")
    parser.add_argument("--layer", action="append", required=True, metavar="FOLDERS",
                        help="one layer's top-level folders, space-separated; lowest first, repeated")
    action = parser.add_mutually_exclusive_group(required=True)
    action.add_argument("--output", metavar="FILE", type=kvscript.output_file,
                        help="write the section alone to FILE")
    action.add_argument("--write", metavar="DOC", type=kvscript.input_file, help="put the section into DOC in place")
    action.add_argument("--check", metavar="DOC", type=kvscript.input_file,
                        help="exit 1 when DOC's section differs")
    args = parser.parse_args()
    # The top layer holds executables only; its folders are named but not listed.
    ranks = {folder: rank for rank, layer in enumerate(args.layer) for folder in layer.split()}
    top = len(args.layer) - 1
    ranks.update({folder: -1 for folder in args.layer[top].split()})
    generated = section(read_graph(args.links, ranks), args.layer,
                        {**ranks, **{folder: top for folder in args.layer[top].split()}})
    if args.output:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(generated)
        return 0
    path = args.write or args.check
    with open(path, encoding="utf-8") as f:
        document = f.read()
    updated = splice(document, generated)
    if args.check:
        if updated != document:
            print(f"{path}: the library order is stale; run "
                  "`cmake --build build --target update_library_order`", file=sys.stderr)
            return 1
        return 0
    if updated != document:
        with open(path, "w", encoding="utf-8") as f:
            f.write(updated)
    return 0


if __name__ == "__main__":
    sys.exit(main())
