#!/usr/bin/env python3
"""Fails when a dependency points up the layering or folders use each other.

    check_layering.py --root <source root> --links <library_graph.tsv> --layer "<folders>"...

The layers come lowest first, each a space-separated list of top-level folders (KV_LAYERS in
cmake/Project.cmake). Two graphs are checked, over the same folders:
- includes: every "#include "<folder>/..."" of a source or header file under a layer folder;
- links: every link of one of the project's libraries to another (library_graph.tsv, written by
  kv_write_library_graph() while configuring).
A node is a library folder (e.g. platform/files, notificationservice/pushlogging); its layer is the
layer of its top-level folder. An arrow to a higher layer is an error, and so is any circle of
arrows between different nodes. Inside a top-level folder with rooms (ROOMS: platform's base,
objects, files, process, formats, cli, then app and every other room above them), an arrow from a
lower room to a higher one is an error too. Inside a folder whose files stand in an order of their
own (FILE_ORDER: platform/images, the picture's types below the format decoders, whose files are
named for the rows of the formats' table, the decoders' table above them, the driver on top), an include of a file of a higher step is an error, and so is
a file the order does not place. Every error is printed as one line; the exit status is 1 when
there is any.
"""

import argparse
import fnmatch
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "lib"))
import library_graph  # noqa: E402  (the one reader of library_graph.tsv)

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)
SOURCES = (".h", ".hpp", ".c", ".cc", ".cpp")

# The rooms of a top-level folder, lowest first; a room of that folder not named here stands above
# them all (platform/app and the rooms built on it).
ROOMS = {"platform": ("base", "objects", "files", "process", "formats", "cli")}


# The formats' table (kImageFormats), its rows one a line: "{ImageSignature::png, "PNG", ...".
FORMAT_TABLE = "platform/formats/image_signature.h"
FORMAT_ROW = re.compile(r'^[ \t]*\{ImageSignature::([a-z0-9]+),[ \t]*"', re.M)
# Stands for the patterns of the format decoders' files, made from the table under the root checked.
FORMAT_DECODERS = "<format>_*"


def format_decoder_patterns(root):
    """One pattern a row of the formats' table under `root`, "<format>_*" ("png_*"), in its order."""
    try:
        with open(os.path.join(root, FORMAT_TABLE), encoding="utf-8") as f:
            return tuple(f"{name}_*" for name in FORMAT_ROW.findall(f.read()))
    except OSError:
        return ()


# The steps of a folder's files, lowest first, each a list of file-name patterns; a file includes
# only files of its own step or of lower ones.
FILE_ORDER = {
    "platform/images": (
        # The picture's types and what every decoder uses: the decoded picture, the bounds and the
        # request (decoded_image.h), a refusal's record, the bound checks, scaling, orientation,
        # colour profiles and the codec libraries' loader.
        ("types", ("decoded_image.*", "picture_refusal.*", "decode_bounds.*", "decode_scale.*", "byte_counts.*", "byte_order.*",
                   "inks.*", "row_scaler.*", "source_reader.*", "orientation.*", "color_profile.*", "codec_libraries.*",
                   "jpeg_support.*", "huffman_deflate.*")),
        # The format decoders, one family of files each, named for its row of the formats' table
        # (<format>_*, format_decoder_patterns): a new row's files are placed without an edit here.
        ("formats", FORMAT_DECODERS),
        # The decoders' table and the headers' reader it serves.
        ("table", ("image_decoders.*", "image_metadata.*")),
        # The driver: the entry points, and image sources over them.
        ("driver", ("image.*", "image_source.*")),
    ),
}


def file_step(steps, name):
    """The index of the step of `steps` that places `name`; None when none does."""
    for index, (_, patterns) in enumerate(steps):
        if any(fnmatch.fnmatchcase(name, pattern) for pattern in patterns):
            return index
    return None


def file_order(root):
    """FILE_ORDER with the format decoders' patterns made from the formats' table under `root`."""
    decoders = format_decoder_patterns(root)
    return {folder: tuple((step, decoders if patterns == FORMAT_DECODERS else patterns) for step, patterns in steps)
            for folder, steps in FILE_ORDER.items()}


def file_order_errors(root):
    """One error per upward include between the files of a folder of FILE_ORDER, and per file the
    order does not place."""
    errors = []
    for folder, steps in file_order(root).items():
        directory = os.path.join(root, folder)
        if not os.path.isdir(directory):
            continue
        for name in sorted(os.listdir(directory)):
            if not name.endswith(SOURCES):
                continue
            step = file_step(steps, name)
            where = f"{folder}/{name}"
            if step is None:
                errors.append(f"{where}: no step of {folder}'s order places it (FILE_ORDER, check_layering.py)")
                continue
            with open(os.path.join(directory, name), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for header in INCLUDE.findall(text):
                if os.path.dirname(header) != folder:
                    continue
                target = file_step(steps, os.path.basename(header))
                if target is not None and target > step:
                    errors.append(f"{where}: a {steps[step][0]} file includes {header}, of the higher step "
                                  f"{steps[target][0]}")
    return errors


def room_rank(node):
    """(top-level folder, rank of the node's room in it), or None for a node outside any rooms."""
    parts = node.split("/")
    if parts[0] not in ROOMS or len(parts) < 2:
        return None
    order = ROOMS[parts[0]]
    return parts[0], order.index(parts[1]) if parts[1] in order else len(order)


def rank_of(layers):
    ranks = {}
    for rank, layer in enumerate(layers):
        for folder in layer.split():
            ranks[folder] = rank
    return ranks


def include_arrows(root, ranks):
    """(from node, to node, where) for each include of another node's header."""
    arrows = []
    for top in ranks:
        for directory, _, files in os.walk(os.path.join(root, top)):
            node = os.path.relpath(directory, root)
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for header in INCLUDE.findall(text):
                    target = os.path.dirname(header)
                    if target and target != node and target.split("/")[0] in ranks:
                        arrows.append((node, target, os.path.relpath(path, root)))
    return arrows


def link_arrows(path, ranks):
    arrows = []
    for source, target, dep_folder, dep in library_graph.read_links(path):
        if source == dep_folder:
            continue
        if source.split("/")[0] in ranks and dep_folder.split("/")[0] in ranks:
            arrows.append((source, dep_folder, f"library {target} links {dep}"))
    return arrows


def upward(arrows, ranks):
    errors = []
    for source, target, where in arrows:
        if ranks[target.split("/")[0]] > ranks[source.split("/")[0]]:
            errors.append(f"{where}: {source} uses {target}, a higher layer")
            continue
        source_room, target_room = room_rank(source), room_rank(target)
        if source_room and target_room and source_room[0] == target_room[0] and target_room[1] > source_room[1]:
            errors.append(f"{where}: {source} uses {target}, a higher room")
    return errors


def circles(arrows):
    """One error per circle found: the nodes of each strongly connected component of size > 1."""
    graph = {}
    for source, target, _ in arrows:
        graph.setdefault(source, set()).add(target)
        graph.setdefault(target, set())
    index, low, stack, on_stack, components = {}, {}, [], set(), []

    def visit(node):  # Tarjan's algorithm
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph[node]):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                components.append(sorted(component))

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if node not in index:
            visit(node)
    errors = []
    for component in components:
        members = set(component)
        witnesses = sorted({where for s, t, where in arrows if s in members and t in members})
        errors.append(f"circle between {', '.join(component)} (e.g. {'; '.join(witnesses[:4])})")
    return errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--links", required=True)
    parser.add_argument("--layer", action="append", required=True)
    args = parser.parse_args()
    ranks = rank_of(args.layer)
    errors = []
    for kind, arrows in (("include", include_arrows(args.root, ranks)),
                         ("link", link_arrows(args.links, ranks))):
        errors += [f"{kind}: {e}" for e in upward(arrows, ranks) + circles(arrows)]
    errors += [f"include: {e}" for e in file_order_errors(args.root)]
    for error in errors:
        print(error)
    print(f"layering: {len(errors)} problem(s)")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
