#!/usr/bin/env python3
"""Generates the API value-object classes (C++) from one readable table.

How it is run: apimodels/generated/CMakeLists.txt calls it at build time whenever the table or
this script changes:

    python3 api_types_gen.py --table api_types.table --header <dir>/api_types.h --source <file>.cpp
    python3 api_types_gen.py --table api_types.table --manifest-lines FIRST_INDEX \
                             [--manifest-head <manifest>] --output <file>

The first form writes the classes; the second writes a registry manifest: the head's lines, then
the model-class table (one "function" line per class from FIRST_INDEX on, then the socket 30627313
with one record per class), for a tool or test whose manifest is put together at build time. Never edit the
output; edit the table.

Table format (one statement per line; "#" starts a comment):

    expect classes <n> | expect fields <n> | expect nonnull <n> | expect kind <Kind> <n>
        Counts the table must have; a mismatch is refused.
    class <ClassName> <TypeName> [strong_id=<name>] [requires_strong_id] [storable]
        A class, named QMAPI..., with the GraphQL type name "XDT..." and its schema flags:
        the strong-id designation, whether a strong id is required, and whether the type (or a
        value type nested in it) holds storable objects. Classes are listed in strcmp order.
    <json_key> <Kind> [<NestedClass>] [required]
        A field of the class above (indented). Kinds: StorableObject ValueObject Bool ID Int Long
        Double String Enum StorableObjectList ValueObjectList BoolList IDList IntList LongList
        DoubleList StringList EnumList. The four object kinds name their nested class, which may
        lie outside the table (such fields read as nothing). "required" marks a field that is not
        nullable. Fields may be listed in any order: the schema sorts them by the byte order of
        their JSON keys.

Getter names: the JSON key split at underscores, every piece after the first with its first
character raised ("image_versions2" gives imageVersions2); "id" and "strong_id__" give graphQLID,
"description" descriptionText, "buttons" buttonsValue and "iTunesItem" itunesItem.

A broken table (unsorted or doubled class, doubled field or getter, unknown statement, kind or
flag, a nested class missing or misplaced, a count that differs) fails with
"<file>:<line>: <reason>" and exit status 1.
"""

import argparse
import sys

KINDS = ["StorableObject", "ValueObject", "Bool", "ID", "Int", "Long", "Double", "String", "Enum",
         "StorableObjectList", "ValueObjectList", "BoolList", "IDList", "IntList", "LongList",
         "DoubleList", "StringList", "EnumList"]
OBJECT_KINDS = {"StorableObject", "ValueObject", "StorableObjectList", "ValueObjectList"}
GETTER_EXCEPTIONS = {"id": "graphQLID", "strong_id__": "graphQLID", "description": "descriptionText",
                     "buttons": "buttonsValue", "iTunesItem": "itunesItem"}
# Names the base class already uses; a getter of the same name would hide them.
RESERVED = {"schema", "valueClass", "tesselTree", "storableObjectMap", "storableFetcher", "className",
            "GraphQLName", "objectForField", "isFieldSet", "strongIdValue", "valueForKey", "description",
            "hash", "copy", "mutableCopy", "isEqual", "self", "modelClass", "fields", "valueWith",
            "shouldUseFieldCache", "APIValueObjectSchema"}


class TableError(Exception):
    pass


def getter_name(key):
    if key in GETTER_EXCEPTIONS:
        return GETTER_EXCEPTIONS[key]
    pieces = key.split("_")
    return pieces[0] + "".join(p[:1].upper() + p[1:] for p in pieces[1:])


def strcmp_key(text):
    return text.encode("utf-8")


def parse(path):
    classes = []
    expects = []
    current = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            where = f"{path}:{number}"
            line = raw.split("#", 1)[0].rstrip()
            if not line.strip():
                continue
            words = line.split()
            if not raw[0].isspace():
                if words[0] == "expect":
                    expects.append((where, words[1:]))
                    continue
                if words[0] != "class":
                    raise TableError(f"{where}: unknown statement '{words[0]}'")
                if len(words) < 3:
                    raise TableError(f"{where}: a class needs a name and a type name")
                name, type_name = words[1], words[2]
                if not name.startswith("QMAPI") or not type_name.startswith("XDT"):
                    raise TableError(f"{where}: class names start with QMAPI, type names with XDT")
                cls = {"name": name, "type": type_name, "strong_id": None, "requires": False,
                       "storable": False, "fields": [], "where": where}
                for flag in words[3:]:
                    if flag.startswith("strong_id="):
                        cls["strong_id"] = flag.split("=", 1)[1]
                    elif flag == "requires_strong_id":
                        cls["requires"] = True
                    elif flag == "storable":
                        cls["storable"] = True
                    else:
                        raise TableError(f"{where}: unknown class flag '{flag}'")
                if cls["requires"] and not cls["strong_id"]:
                    raise TableError(f"{where}: requires_strong_id without strong_id")
                if classes:
                    previous = classes[-1]["name"]
                    if strcmp_key(previous) == strcmp_key(name):
                        raise TableError(f"{where}: class {name} is doubled")
                    if strcmp_key(previous) > strcmp_key(name):
                        raise TableError(f"{where}: class {name} is out of order (after {previous})")
                classes.append(cls)
                current = cls
                continue
            if current is None:
                raise TableError(f"{where}: a field before any class")
            key, kind, rest = words[0], words[1] if len(words) > 1 else "", words[2:]
            if kind not in KINDS:
                raise TableError(f"{where}: unknown kind '{kind}'")
            nested = None
            required = False
            for word in rest:
                if word == "required":
                    required = True
                elif word.startswith("QMAPI") and nested is None:
                    nested = word
                else:
                    raise TableError(f"{where}: unknown field entry '{word}'")
            if kind in OBJECT_KINDS and nested is None:
                raise TableError(f"{where}: field {key} of kind {kind} needs a nested class")
            if kind not in OBJECT_KINDS and nested is not None:
                raise TableError(f"{where}: field {key} of kind {kind} takes no nested class")
            if any(f["key"] == key for f in current["fields"]):
                raise TableError(f"{where}: field {key} is doubled in {current['name']}")
            getter = getter_name(key)
            if getter in RESERVED:
                raise TableError(f"{where}: getter {getter} would hide a method of the base class")
            if any(f["getter"] == getter for f in current["fields"]):
                raise TableError(f"{where}: getter {getter} is doubled in {current['name']}")
            current["fields"].append({"key": key, "kind": kind, "class": nested, "nullable": not required,
                                      "getter": getter, "where": where})
    for cls in classes:
        cls["fields"].sort(key=lambda f: strcmp_key(f["key"]))
    check_counts(path, classes, expects)
    return classes


def check_counts(path, classes, expects):
    fields = [f for c in classes for f in c["fields"]]
    for where, words in expects:
        try:
            if words[0] == "kind" and len(words) == 3:
                if words[1] not in KINDS:
                    raise TableError(f"{where}: unknown kind '{words[1]}'")
                what, actual, wanted = f"kind {words[1]}", sum(f["kind"] == words[1] for f in fields), int(words[2])
            elif len(words) == 2 and words[0] in ("classes", "fields", "nonnull"):
                actual = {"classes": len(classes), "fields": len(fields),
                          "nonnull": sum(not f["nullable"] for f in fields)}[words[0]]
                what, wanted = words[0], int(words[1])
            else:
                raise TableError(f"{where}: unknown expectation '{' '.join(words)}'")
        except ValueError:
            raise TableError(f"{where}: a count must be a number")
        if actual != wanted:
            raise TableError(f"{where}: expected {wanted} {what}, the table has {actual}")


def cpp_type(field, known):
    kind = field["kind"]
    if kind in ("Bool", "Int", "Long", "Double"):
        return "platform::Ref<platform::Number>"
    if kind in ("ID", "String", "Enum"):
        return "platform::Ref<platform::String>"
    if kind == "ValueObject":
        return f"platform::Ref<{field['class']}>" if field["class"] in known else "platform::Ref<QMAPIValueObject>"
    if kind == "StorableObject":
        return "platform::Id"
    return "platform::Ref<platform::Array>"


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_header(classes, out):
    known = {c["name"] for c in classes}
    w = out.write
    w("// Generated by apimodels/generated/api_types_gen.py from api_types.table. Do not edit.\n")
    w("#pragma once\n\n#include <span>\n\n#include \"apimodels/runtime/value_object.h\"\n\n")
    for c in classes:
        w(f"class {c['name']};\n")
    w("\n// The model classes, as the registry's model-class table names them.\n")
    for c in classes:
        w(f"[[nodiscard]] const QMAPIValueObjectClass* {c['name']}ModelClass();\n")
    w("// Every generated class, in strcmp order of the names.\n")
    w("[[nodiscard]] std::span<const QMAPIValueObjectClass* const> QMAPIGeneratedModelClasses();\n")
    for c in classes:
        n = c["name"]
        w(f"\nclass {n} final : public QMAPITypedValueObject<{n}> {{\n public:\n")
        w("  using QMAPITypedValueObject::QMAPITypedValueObject;\n")
        w("  // One member per field, in schema order; a null member is an explicit null.\n")
        w("  struct Fields {\n")
        for f in c["fields"]:
            w(f"    platform::Id {f['getter']};\n")
        w("  };\n")
        w("  [[nodiscard]] static const QMAPIValueObjectSchema* APIValueObjectSchema();\n")
        w("  [[nodiscard]] static const QMAPIValueObjectClass& modelClass();\n")
        w("  // The positional constructor; null when the values do not validate.\n")
        w(f"  [[nodiscard]] static platform::Ref<{n}> valueWith(const Fields& fields);\n")
        for f in c["fields"]:
            w(f"  [[nodiscard]] {cpp_type(f, known)} {f['getter']}() const;\n")
        w("};\n")


def write_source(classes, out):
    known = {c["name"] for c in classes}
    w = out.write
    w("// Generated by apimodels/generated/api_types_gen.py from api_types.table. Do not edit.\n")
    w("#include \"apimodels/generated/api_types.h\"\n\n")
    w("namespace {\n\n")
    for c in classes:
        n = c["name"]
        w(f"constexpr QMAPIValueObjectField k{n}Fields[] = {{\n")
        for f in c["fields"]:
            cls = c_string(f["class"]) if f["class"] else "nullptr"
            w(f"    {{{c_string(f['key'])}, {len(f['key'].encode())}, {c_string(f['getter'])}, "
              f"{KINDS.index(f['kind'])}, {'true' if f['nullable'] else 'false'}, {cls}}},\n")
        w("};\n")
        sid = c_string(c["strong_id"]) if c["strong_id"] else "nullptr"
        w(f"constexpr QMAPIValueObjectSchema k{n}Schema = {{{c_string(c['type'])}, {sid}, "
          f"{'true' if c['requires'] else 'false'}, {len(c['fields'])}, k{n}Fields, "
          f"{'true' if c['storable'] else 'false'}}};\n")
        w(f"std::shared_ptr<QMAPIValueObject> make{n}(std::shared_ptr<XQTesselTree> tree, "
          "platform::Ref<platform::Dictionary> map, std::shared_ptr<QMStorableMapFetching> fetcher, bool cache) {\n")
        w(f"  return std::make_shared<{n}>({n}::modelClass(), std::move(tree), std::move(map), std::move(fetcher), cache);\n")
        w("}\n")
        w(f"constexpr QMAPIValueObjectClass k{n}Class = {{{c_string(n)}, &k{n}Schema, &make{n}}};\n\n")
    w("// The null singleton for every nil argument, so nil means an explicit null.\n")
    w("platform::Id orNull(const platform::Id& value) { return value ? value : platform::null(); }\n\n")
    w("}  // namespace\n\n")
    w("std::span<const QMAPIValueObjectClass* const> QMAPIGeneratedModelClasses() {\n")
    w("  static const QMAPIValueObjectClass* const classes[] = {\n")
    for c in classes:
        w(f"      &k{c['name']}Class,\n")
    w("  };\n  return classes;\n}\n")
    for c in classes:
        n = c["name"]
        w(f"\nconst QMAPIValueObjectClass* {n}ModelClass() {{ return &k{n}Class; }}\n")
        w(f"const QMAPIValueObjectSchema* {n}::APIValueObjectSchema() {{ return &k{n}Schema; }}\n")
        w(f"const QMAPIValueObjectClass& {n}::modelClass() {{ return k{n}Class; }}\n")
        w(f"platform::Ref<{n}> {n}::valueWith(const Fields& fields) {{\n")
        w("  std::vector<platform::Id> values{\n")
        for f in c["fields"]:
            w(f"      orNull(fields.{f['getter']}),\n")
        w("  };\n")
        w("  return valueWithProperties(platform::Array(std::move(values)), nullptr);\n}\n")
        for i, f in enumerate(c["fields"]):
            t = cpp_type(f, known)
            read = f"QMAPIValueObjectCachedFieldValue(this, k{n}Fields[{i}])"
            if t == "platform::Id":
                body = read
            else:
                body = f"platform::cast<{t[len('platform::Ref<'):-1]}>({read})"
            w(f"{t} {n}::{f['getter']}() const {{ return {body}; }}\n")


def write_manifest_lines(classes, first, out):
    for i, c in enumerate(classes):
        out.write(f"function {first + i} {c['name']}ModelClass apimodels/generated/api_types.h\n")
    out.write("socket 30627313 model_class\n")
    for i, c in enumerate(classes):
        out.write(f"  record \"{c['name']}\" {first + i}\n")


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--table", required=True)
    parser.add_argument("--header")
    parser.add_argument("--source")
    parser.add_argument("--manifest-lines", type=int, metavar="FIRST_INDEX")
    parser.add_argument("--manifest-head")
    parser.add_argument("--output")
    args = parser.parse_args()
    try:
        classes = parse(args.table)
    except (TableError, OSError) as e:
        print(e, file=sys.stderr)
        return 1
    import io
    if args.header:
        buf = io.StringIO()
        write_header(classes, buf)
        write_if_changed(args.header, buf.getvalue())
    if args.source:
        buf = io.StringIO()
        write_source(classes, buf)
        write_if_changed(args.source, buf.getvalue())
    if args.manifest_lines is not None:
        buf = io.StringIO()
        if args.manifest_head:
            with open(args.manifest_head, encoding="utf-8") as head:
                buf.write(head.read())
        write_manifest_lines(classes, args.manifest_lines, buf)
        if args.output:
            write_if_changed(args.output, buf.getvalue())
        else:
            sys.stdout.write(buf.getvalue())
    return 0


if __name__ == "__main__":
    sys.exit(main())
