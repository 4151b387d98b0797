#!/usr/bin/env python3
"""Generates a program's plug-in registry tables (C++) from its manifest.

How it is run: the build calls this script through the CMake function kv_xplugins_tables()
(registry/CMakeLists.txt) whenever the manifest or this script changes:

    python3 xplugins_gen.py --layouts socket_layouts.manifest --manifest <program>.manifest \
                            --output <file>.cpp
    python3 xplugins_gen.py --layouts socket_layouts.manifest --records-header <file>.h

The second form (run once while configuring) writes the shared record types: one C++ struct per
layout of socket_layouts.manifest, each with a static_assert on its size and alignment, and the
layout of every socket that code reads, which socketRecords<Record>(key) checks at compile time.

The output is one C++ file in the build directory that defines the program's socket table,
function table, record arrays and getters, the three exported entry points (XPluginsGetDataPair,
XPluginsGetFuncPtr, XPluginsGetListLookupDataPair), the function-information query and the
placeholder functions (declared in xplugins_tables.h and xplugins.h). Never edit the output; edit
the manifest.

How it is checked: this script refuses a manifest with a duplicate key, a function index that is
missing, doubled or out of range, a record whose values do not fit its layout, a record that names
an undefined function, or a sorted layout whose records are out of byte order; it exits non-zero
with "<manifest>:<line>: <reason>"; so it does for a socket whose layout is not the one the
shared layouts list for its key, and for a shared layout that the manifest repeats otherwise.
Sockets in a shared layout use its record type; a layout of the manifest alone gets a local one.
The program's table tests (tests/programs/<program>/) check the result against the expected
sockets, records and functions from the outside.

Manifest format (one statement per line; "#" starts a comment; values may be double-quoted):

    layout <name> <kind>:<field>... [sorted:<field>]
        A record layout. Kinds: fn (int32 function index, -1 for none), i32 (int32 value),
        str (pointer to a constant C string), u64 (64-bit value), pad4 (4 zero bytes).
        Fields are laid out in order with natural alignment; sorted:<field> requires the records
        of every socket with this layout to be in byte-wise order of that string field.

    function <index>[..<last>] <C++ name> <header>
        The function table entry (or entries) at that index: the function, and the header that
        declares it (included from the repository root). The name must not be overloaded.
    function <index> XPluginsFunctionInfo | XPluginsGetFuncPtr
        The two functions the generated file defines itself.
    function <index>[..<last>] placeholder <subsystem> "<what it will do>"
        A function whose subsystem a test's registry does not build. The entry points to a
        generated function that reports the index and subsystem and aborts if ever called. With
        --program (the programs' tables) a placeholder is refused: a program names a function
        that answers nil or does nothing instead.

    socket <KEY> <layout> [<value>...]
        A socket (KEY: eight hexadecimal digits) with one record given inline, or, without
        values, with the records given by the "record <value>..." lines that follow.
    empty <KEY>...
        Sockets present in the table without plug-ins; they share the empty getter.

Socket keys are constants that every component of every program agrees on; the manifest states
them, it does not derive them.
"""

import argparse
import os
import shlex
import sys

KINDS = {
    # kind: (C++ type, size and alignment)
    "fn": ("int32_t", 4),
    "i32": ("int32_t", 4),
    "str": ("const char*", 8),
    "u64": ("uint64_t", 8),
    "pad4": ("int32_t", 4),
}
GENERATED_FUNCTIONS = ("XPluginsFunctionInfo", "XPluginsGetFuncPtr")


class ManifestError(Exception):
    pass


class Layout:
    def __init__(self, name, fields, sorted_by, type_name=None, line=None):
        self.name = name
        self.fields = fields  # list of (kind, field name)
        self.sorted_by = sorted_by
        self.type_name = type_name  # the shared C++ record type (layouts of the catalogue only)
        self.line = line
        offset = 0
        align = 1
        for kind, _ in fields:
            size = KINDS[kind][1]
            offset = (offset + size - 1) // size * size + size
            align = max(align, size)
        self.size = (offset + align - 1) // align * align

    def value_fields(self):
        return [(k, n) for k, n in self.fields if k != "pad4"]

    def shape(self):
        """What must agree for two layouts to read the same bytes: the kinds in order, and which
        field (by position) the records are sorted by."""
        kinds = tuple(k for k, _ in self.fields)
        names = [n for _, n in self.fields]
        return kinds, (names.index(self.sorted_by) if self.sorted_by else None)

    def alignment(self):
        return max(KINDS[k][1] for k, _ in self.fields)

    def cpp_type(self):
        return self.type_name or f"Record_{self.name}"


class Catalogue:
    """The shared layouts and the layout of each socket that code reads
    (registry/socket_layouts.manifest)."""

    def __init__(self, path=None):
        self.path = path
        self.layouts = {}
        self.sockets = {}  # key -> (layout name, line)


class Socket:
    def __init__(self, key, layout, line):
        self.key = key
        self.layout = layout
        self.line = line
        self.records = []  # list of (values, line)


def parse_int(text, where):
    try:
        return int(text, 0)
    except ValueError:
        raise ManifestError(f"{where}: not a number: {text!r}")


def parse_key(text, where):
    text = text[2:] if text.lower().startswith("0x") else text
    if len(text) != 8:
        raise ManifestError(f"{where}: a socket key has eight hexadecimal digits: {text!r}")
    try:
        key = int(text, 16)
    except ValueError:
        raise ManifestError(f"{where}: not a hexadecimal key: {text!r}")
    if key == 0 or key >= 0x80000000:
        raise ManifestError(f"{where}: key {text} must be a positive signed 32-bit value")
    return key


def parse_index_range(text, where):
    if ".." in text:
        first, last = text.split("..", 1)
        first, last = parse_int(first, where), parse_int(last, where)
    else:
        first = last = parse_int(text, where)
    if first < 0 or last < first:
        raise ManifestError(f"{where}: bad function index range {text!r}")
    return range(first, last + 1)


def parse_layout(args, where, with_type):
    if not args:
        raise ManifestError(f"{where}: layout needs a name")
    name, args = args[0], args[1:]
    type_name = None
    if with_type:
        if not args or not args[0].isidentifier():
            raise ManifestError(f"{where}: layout {name} needs a C++ record type name")
        type_name, args = args[0], args[1:]
    fields, sorted_by = [], None
    for spec in args:
        kind, _, field = spec.partition(":")
        if kind == "sorted":
            sorted_by = field
        elif kind == "pad4":
            fields.append(("pad4", f"padding{len(fields)}"))
        elif kind in KINDS and field.isidentifier():
            fields.append((kind, field))
        else:
            raise ManifestError(f"{where}: bad field {spec!r}")
    if not fields:
        raise ManifestError(f"{where}: layout {name} has no fields")
    if sorted_by is not None and ("str", sorted_by) not in fields:
        raise ManifestError(f"{where}: sorted:{sorted_by} names no string field")
    return Layout(name, fields, sorted_by, type_name, where)


def statements(path):
    """(where, verb, arguments) for each statement of a manifest, in order."""
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            where = f"{path}:{number}"
            try:
                words = shlex.split(raw, comments=True)
            except ValueError as e:
                raise ManifestError(f"{where}: {e}")
            if words:
                yield where, words[0], words[1:]


def parse_catalogue(path):
    catalogue = Catalogue(path)
    types = set()
    for where, verb, args in statements(path):
        if verb == "layout":
            layout = parse_layout(args, where, with_type=True)
            if layout.name in catalogue.layouts or layout.type_name in types:
                raise ManifestError(f"{where}: layout {layout.name} or type "
                                    f"{layout.type_name} defined twice")
            catalogue.layouts[layout.name] = layout
            types.add(layout.type_name)
        elif verb == "socket":
            if len(args) != 2:
                raise ManifestError(f"{where}: socket needs a key and a layout")
            key = parse_key(args[0], where)
            if key in catalogue.sockets:
                raise ManifestError(f"{where}: socket {args[0]} declared twice")
            if args[1] not in catalogue.layouts:
                raise ManifestError(f"{where}: unknown layout {args[1]!r}")
            catalogue.sockets[key] = (args[1], where)
        else:
            raise ManifestError(f"{where}: unknown statement {verb!r}")
    return catalogue


def parse(path, catalogue):
    layouts = dict(catalogue.layouts)
    defined_here = set()
    functions = {}  # index -> dict
    sockets = {}
    current = None
    for where, verb, args in statements(path):
        if verb != "record":
            current = None
        if verb == "layout":
            layout = parse_layout(args, where, with_type=False)
            if layout.name in layouts:
                known = layouts[layout.name]
                if layout.name in defined_here:
                    raise ManifestError(f"{where}: layout {layout.name} defined twice")
                if known.shape() != layout.shape():
                    raise ManifestError(f"{where}: layout {layout.name} differs from "
                                        f"{known.line}")
            else:
                layouts[layout.name] = layout
            defined_here.add(layout.name)
        elif verb == "function":
            if len(args) < 2:
                raise ManifestError(f"{where}: function needs an index and a name")
            indexes = parse_index_range(args[0], where)
            if args[1] == "placeholder":
                if len(args) != 4 or not args[2].isidentifier():
                    raise ManifestError(
                        f"{where}: placeholder needs a subsystem and a quoted description")
                entry = {"placeholder": True, "subsystem": args[2], "description": args[3]}
            elif args[1] in GENERATED_FUNCTIONS:
                if len(args) != 2 or len(indexes) != 1:
                    raise ManifestError(f"{where}: {args[1]} takes one index and no header")
                entry = {"placeholder": False, "name": args[1], "header": None}
            else:
                if len(args) != 3:
                    raise ManifestError(f"{where}: function needs a name and a header")
                entry = {"placeholder": False, "name": args[1], "header": args[2]}
            for index in indexes:
                if index in functions:
                    raise ManifestError(f"{where}: function {index} defined twice")
                functions[index] = dict(entry, line=where)
        elif verb == "socket":
            if len(args) < 2:
                raise ManifestError(f"{where}: socket needs a key and a layout")
            key = parse_key(args[0], where)
            if key in sockets:
                raise ManifestError(f"{where}: socket {args[0]} declared twice")
            if args[1] not in layouts:
                raise ManifestError(f"{where}: unknown layout {args[1]!r}")
            socket = Socket(key, layouts[args[1]], where)
            sockets[key] = socket
            if len(args) > 2:
                socket.records.append((args[2:], where))
            else:
                current = socket
        elif verb == "record":
            if current is None:
                raise ManifestError(f"{where}: record outside a socket")
            current.records.append((args, where))
        elif verb == "empty":
            for text in args:
                key = parse_key(text, where)
                if key in sockets:
                    raise ManifestError(f"{where}: socket {text} declared twice")
                sockets[key] = Socket(key, None, where)
        else:
            raise ManifestError(f"{where}: unknown statement {verb!r}")
    return layouts, functions, sockets


def check(path, functions, sockets, catalogue):
    count = max(functions) + 1 if functions else 0
    missing = [i for i in range(count) if i not in functions]
    if missing:
        raise ManifestError(f"{path}: function indexes without an entry: {missing}")
    for name in GENERATED_FUNCTIONS:
        if not any(f.get("name") == name for f in functions.values()):
            raise ManifestError(f"{path}: the function table must contain {name}")
    for key, socket in sockets.items():
        if socket.layout is None:
            continue
        if key in catalogue.sockets:
            name, line = catalogue.sockets[key]
            if catalogue.layouts[name].shape() != socket.layout.shape():
                raise ManifestError(f"{socket.line}: socket {key:08X} has layout {name} "
                                    f"({line}), not {socket.layout.name}")
            # The shared record type of that socket (same bytes, the readers' field names).
            socket.layout = catalogue.layouts[name]
        if not socket.records:
            raise ManifestError(f"{socket.line}: socket without records (list it as empty)")
        fields = socket.layout.value_fields()
        for values, where in socket.records:
            if len(values) != len(fields):
                raise ManifestError(
                    f"{where}: layout {socket.layout.name} takes {len(fields)} values, "
                    f"got {len(values)}")
            for (kind, name), value in zip(fields, values):
                if kind == "str":
                    continue
                number = parse_int(value, where)
                if kind == "fn" and number != -1 and not 0 <= number < count:
                    raise ManifestError(f"{where}: {name} names undefined function {number}")
                if kind in ("fn", "i32") and not -2**31 <= number < 2**31:
                    raise ManifestError(f"{where}: {name} does not fit 32 bits")
                if kind == "u64" and not 0 <= number < 2**64:
                    raise ManifestError(f"{where}: {name} does not fit 64 bits")
        if socket.layout.sorted_by:
            position = [n for _, n in fields].index(socket.layout.sorted_by)
            names = [values[position].encode("utf-8") for values, _ in socket.records]
            for (before, after), (_, where) in zip(zip(names, names[1:]), socket.records[1:]):
                if not before < after:
                    raise ManifestError(f"{where}: records not in byte order of "
                                        f"{socket.layout.sorted_by}")
    return count


def c_string(text):
    out = []
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= byte < 0x7F:
            out.append(ch)
        else:
            out.append(f"\\{byte:03o}")
    return '"' + "".join(out) + '"'


def refuse_placeholders(functions):
    """A program's table holds no function that aborts when called: an index whose subsystem the
    program does not carry names a function that answers nil or does nothing."""
    for index in sorted(functions):
        entry = functions[index]
        if entry["placeholder"]:
            raise ManifestError(f"{entry['line']}: function {index} is a placeholder, which a "
                                f"program's table may not hold; name a function that answers "
                                f"nil or does nothing")


def placeholder_name(index, entry):
    return f"XPluginsPlaceholder_{entry['subsystem']}_{index}"


def record_struct(layout):
    lines = [f"struct {layout.cpp_type()} {{"]
    if layout.type_name:
        lines.append(f"  static constexpr xplugins::SocketLayout kLayout = "
                     f"xplugins::SocketLayout::{layout.name};")
    for kind, field in layout.fields:
        lines.append(f"  {KINDS[kind][0]} {field};")
    lines.append("};")
    name = layout.cpp_type()
    lines.append(f"static_assert(sizeof({name}) == {layout.size} && "
                 f"alignof({name}) == {layout.alignment()});")
    return "\n".join(lines)


def generate_records_header(catalogue_path, catalogue):
    out = []
    w = out.append
    w(f"// Generated by registry/xplugins_gen.py from {catalogue_path}.")
    w("// Do not edit: change that file; the build regenerates this one. Read sockets through")
    w("// socketRecords<Record>(key) of registry/socket_records.h, which checks the layout.")
    w("#pragma once")
    w("")
    w("#include <cstddef>")
    w("#include <cstdint>")
    w("")
    w("namespace xplugins {")
    w("")
    w("/// The record layouts; `unknown` for a key that no reader has described.")
    w("enum class SocketLayout : uint8_t {")
    w("  unknown,")
    for name in catalogue.layouts:
        w(f"  {name},")
    w("};")
    w("")
    w("}  // namespace xplugins")
    w("")
    for layout in catalogue.layouts.values():
        w(record_struct(layout))
        w("")
    w("namespace xplugins {")
    w("")
    w("struct SocketLayoutEntry {")
    w("  uint32_t key;")
    w("  SocketLayout layout;")
    w("};")
    w("")
    w("/// Every socket that code reads, with its layout, by key.")
    w("inline constexpr SocketLayoutEntry kSocketLayouts[] = {")
    for key in sorted(catalogue.sockets):
        w(f"    {{0x{key:08X}u, SocketLayout::{catalogue.sockets[key][0]}}},")
    w("};")
    w("")
    w("/// The layout of socket `key`.")
    w("constexpr SocketLayout socketLayout(uint32_t key) {")
    w("  for (const SocketLayoutEntry& entry : kSocketLayouts) {")
    w("    if (entry.key == key) return entry.layout;")
    w("  }")
    w("  return SocketLayout::unknown;")
    w("}")
    w("")
    w("}  // namespace xplugins")
    return "\n".join(out) + "\n"


def generate(manifest, layouts, functions, sockets, count):
    out = []
    w = out.append
    w(f"// Generated by registry/xplugins_gen.py from {manifest}.")
    w("// Do not edit: change the manifest; the build regenerates this file.")
    w("#include <cstddef>")
    w("#include <cstdint>")
    w("#include <span>")
    w("")
    w('#include "registry/socket_layouts.h"')
    w('#include "registry/xplugins_tables.h"')
    headers = sorted({f["header"] for f in functions.values() if f.get("header")})
    for header in headers:
        w(f'#include "{header}"')
    w("")
    w("namespace {")
    w("")
    for index in sorted(functions):
        entry = functions[index]
        if entry["placeholder"]:
            w(f"[[noreturn]] void {placeholder_name(index, entry)}() {{")
            w(f"  xplugins::placeholderCalled({index}, {c_string(entry['subsystem'])});")
            w("}")
    w("")
    # Layouts of the catalogue use the shared record types of registry/socket_layouts.h; a
    # layout of this manifest alone (a test's) gets a local type.
    local = {s.layout.name: s.layout for s in sockets.values()
             if s.layout and not s.layout.type_name}
    for name in sorted(local):
        w(record_struct(local[name]))
        w("")
    for key in sorted(sockets):
        socket = sockets[key]
        if socket.layout is None:
            continue
        w(f"const {socket.layout.cpp_type()} kRecords{key:08X}[] = {{")
        for values, _ in socket.records:
            value_fields = iter(values)
            items = []
            for kind, _ in socket.layout.fields:
                if kind == "pad4":
                    items.append("0")
                elif kind == "str":
                    items.append(c_string(next(value_fields)))
                elif kind == "u64":
                    items.append(f"UINT64_C({parse_int(next(value_fields), '')})")
                else:
                    items.append(str(parse_int(next(value_fields), "")))
            w("    {" + ", ".join(items) + "},")
        w("};")
        w(f"XPluginsDataPair XPluginsSocketGetter{key:08X}() {{")
        w(f"  return {{kRecords{key:08X}, {len(socket.records)}}};")
        w("}")
        w("")
    placeholders = [(i, functions[i]) for i in sorted(functions) if functions[i]["placeholder"]]
    w("const xplugins::PlaceholderFunction kPlaceholders[] = {")
    for index, entry in placeholders:
        w(f"    {{{index}, {c_string(entry['subsystem'])}, {c_string(entry['description'])}}},")
    if not placeholders:
        w("    {0, nullptr, nullptr},  // none left; the span below is empty")
    w("};")
    w("")
    w("}  // namespace")
    w("")
    w("XPluginsDataPair XPluginsEmptySocketGetter() { return {nullptr, 0}; }")
    w("")
    w(f"const size_t XPluginsFunctionTableCount = {count};")
    w("const XPluginsFunctionPtr XPluginsFunctionTable[] = {")
    for index in range(count):
        entry = functions[index]
        target = placeholder_name(index, entry) if entry["placeholder"] else entry["name"]
        w(f"    reinterpret_cast<XPluginsFunctionPtr>(&{target}),  // {index}")
    w("};")
    w("")
    w(f"const size_t XPluginsSocketTableCount = {len(sockets)};")
    w("const XPluginsSocketRow XPluginsSocketTable[] = {")
    for key in sorted(sockets):
        getter = (f"&XPluginsSocketGetter{key:08X}" if sockets[key].layout
                  else "&XPluginsEmptySocketGetter")
        w(f"    {{0x{key:08X}, 0, {getter}}},")
    w("};")
    w("")
    w("std::span<const xplugins::PlaceholderFunction> xplugins::placeholderFunctions() {")
    w(f"  return {{kPlaceholders, {len(placeholders)}}};")
    w("}")
    w("")
    w(f'''extern "C" XPluginsSocketGetter XPluginsGetDataPair(int32_t key) {{
  if (key == 0) return nullptr;
  // Lower-bound binary search over the sorted keys (signed order).
  const XPluginsSocketRow* base = XPluginsSocketTable;
  size_t remaining = XPluginsSocketTableCount;
  while (remaining > 0) {{
    size_t half = remaining / 2;
    if (base[half].key < key) {{
      base += half + 1;
      remaining -= half + 1;
    }} else {{
      remaining = half;
    }}
  }}
  if (base == XPluginsSocketTable + XPluginsSocketTableCount || base->key != key) return nullptr;
  return base->getter;
}}

extern "C" XPluginsFunctionPtr XPluginsGetFuncPtr(uint32_t index) {{
  if (index >= XPluginsFunctionTableCount) return nullptr;
  return XPluginsFunctionTable[index];
}}

extern "C" const void* XPluginsGetListLookupDataPair(int32_t /*key*/) {{ return nullptr; }}

extern "C" bool XPluginsFunctionInfo(uint32_t index, int32_t* number, uint8_t* flag,
                                     const char** moduleName) {{
  if (index >= XPluginsFunctionTableCount) return false;
  if (number != nullptr) *number = 0;
  if (flag != nullptr) *flag = 0;
  if (moduleName != nullptr) *moduleName = "__MAIN";
  return true;
}}''')
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layouts", help="the shared layouts (registry/socket_layouts.manifest)")
    parser.add_argument("--manifest", help="a program's manifest: write its tables to --output")
    parser.add_argument("--output", help="the tables' C++ file")
    parser.add_argument("--records-header",
                        help="write the record types of --layouts to this header instead")
    parser.add_argument("--program", action="store_true",
                        help="the manifest is a program's: refuse placeholder functions")
    args = parser.parse_args()
    if args.records_header:
        if not args.layouts or args.manifest:
            parser.error("--records-header takes --layouts and no --manifest")
    elif not (args.manifest and args.output):
        parser.error("--manifest and --output are required")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        catalogue = parse_catalogue(args.layouts) if args.layouts else Catalogue()
        if args.records_header:
            text = generate_records_header(
                os.path.relpath(os.path.abspath(args.layouts), root), catalogue)
            output = args.records_header
        else:
            layouts, functions, sockets = parse(args.manifest, catalogue)
            count = check(args.manifest, functions, sockets, catalogue)
            if args.program:
                refuse_placeholders(functions)
            text = generate(os.path.relpath(os.path.abspath(args.manifest), root), layouts,
                            functions, sockets, count)
            output = args.output
    except (ManifestError, OSError) as e:
        print(f"xplugins_gen: {e}", file=sys.stderr)
        return 1
    # An unchanged output keeps its time stamp, so nothing that includes it is rebuilt.
    try:
        with open(output, encoding="utf-8") as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
