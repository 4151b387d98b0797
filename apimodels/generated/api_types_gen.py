#!/usr/bin/env python3
"""Generates the API value-object classes (C++) from one readable table.

How it is run: apimodels/generated/CMakeLists.txt calls it at build time whenever the table or
this script changes:

    python3 api_types_gen.py --table api_types.table --header <dir>/api_types.h --source <file>.cpp
    python3 api_types_gen.py --table api_types.table --user-header <dir>/qm_base_user.h \
                             --user-source <file>.cpp
    python3 api_types_gen.py --table api_types.table --manifest-lines FIRST_INDEX \
                             [--manifest-head <manifest>] --output <file>

The first form writes the classes, the second the base user (its accessors, key constants and
field table); the third writes a registry manifest: the head's lines, then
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
    user <Name> <SchemaClass>
        The accessor list of the base user class <Name>, whose schema is <SchemaClass>'s record.
        Its indented lines are "<json_key> <type> [<Class>] [private]", types bool string int
        long float value value-list string-list int-list storable-list (the last three name
        their class), "private" giving the accessors the prefix _private_. The list must be the
        schema's fields with the strong-id field "strong_id__" read as the identity field "id";
        any other difference is refused.
    expect user accessors <n> | expect user private <n> | expect user type <type> <n>
        Counts of the accessor list.

Each class also gets a nested Changes class with one typed setter per field ("set" + the getter
with its first character raised), used by copyWithChanges, copyObject and valueWithOptionalFields.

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
            "shouldUseFieldCache", "APIValueObjectSchema", "copyWithChanges", "copyObject",
            "valueWithOptionalFields", "encodeWithCoder", "classForCoder"}


class TableError(Exception):
    pass


def getter_name(key):
    if key in GETTER_EXCEPTIONS:
        return GETTER_EXCEPTIONS[key]
    pieces = key.split("_")
    return pieces[0] + "".join(p[:1].upper() + p[1:] for p in pieces[1:])


def setter_name(getter):
    """The typed setter of a copy's changes: "set" + the getter with its first character raised."""
    return "set" + getter[:1].upper() + getter[1:]


def strcmp_key(text):
    return text.encode("utf-8")


USER_TYPES = ["bool", "string", "int", "long", "float", "value", "value-list", "string-list", "int-list",
              "storable-list"]
USER_OBJECT_TYPES = {"value", "value-list", "storable-list"}
# The accessor type each schema kind is read and written as.
USER_TYPE_OF_KIND = {"Bool": "bool", "ID": "string", "String": "string", "Enum": "string", "Int": "int",
                     "Long": "long", "Double": "float", "ValueObject": "value", "ValueObjectList": "value-list",
                     "StringList": "string-list", "IntList": "int-list", "StorableObjectList": "storable-list"}
USER_PREFIX = "_private_"
# Names the storable base and the base user already use; an accessor of the same name would hide them.
USER_RESERVED = {"GraphQLName", "pk", "pkRef", "strongIdValue", "keyText", "nodeKey", "APIStore",
                 "APIStoreProviding", "setQMAPIStoreProvidingOnce", "className", "classForCoder", "fields",
                 "batchUpdates", "cacheCount", "activeUpdates", "setActiveUpdates", "updateCounter",
                 "setUpdateCounter", "matchesPkEvenIfStripped", "description", "hash", "copy", "isEqual", "self",
                 "APIValueObjectSchema", "encodeWithCoder", "parseStorableObjectsWithDictionary",
                 "updateStorableObjectWithDictionary", "subscribeToUpdates", "publishStaleUpdate"}


def user_getter_name(key, private):
    getter = "graphQLID" if key == "id" else getter_name(key)
    return USER_PREFIX + getter if private else getter


def parse(path):
    classes = []
    expects = []
    current = None
    user = None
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
                if words[0] == "user":
                    if user is not None:
                        raise TableError(f"{where}: a second user accessor list")
                    if len(words) != 3:
                        raise TableError(f"{where}: a user list needs its class name and its schema's class")
                    user = {"name": words[1], "schema": words[2], "accessors": [], "where": where}
                    current = user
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
            if current is user:
                parse_accessor(where, words, user)
                continue
            key, kind, nested, required = parse_entry(where, words, KINDS, OBJECT_KINDS, "required", FIELD_WORDS)
            if any(f["key"] == key for f in current["fields"]):
                raise TableError(f"{where}: field {key} is doubled in {current['name']}")
            getter = getter_name(key)
            if getter in RESERVED:
                raise TableError(f"{where}: getter {getter} would hide a method of the base class")
            if any(f["getter"] == getter for f in current["fields"]):
                raise TableError(f"{where}: getter {getter} is doubled in {current['name']}")
            if any(setter_name(f["getter"]) == setter_name(getter) for f in current["fields"]):
                raise TableError(f"{where}: setter {setter_name(getter)} is doubled in {current['name']}")
            current["fields"].append({"key": key, "kind": kind, "class": nested, "nullable": not required,
                                      "getter": getter, "where": where})
    for cls in classes:
        cls["fields"].sort(key=lambda f: strcmp_key(f["key"]))
    if user is not None:
        user["accessors"].sort(key=lambda a: strcmp_key(a["key"]))
        check_user(classes, user)
    check_counts(path, classes, expects, user)
    return classes, user


# How errors name the parts of a field line and of an accessor line.
FIELD_WORDS = {"line": "field", "kind": "kind", "unknown": "kind", "class": "nested class"}
ACCESSOR_WORDS = {"line": "accessor", "kind": "type", "unknown": "accessor type", "class": "class"}


def parse_entry(where, words, kinds, object_kinds, flag, names):
    """An indented line "<key> <kind> [<Class>] [<flag>]": its key, kind, class (or None) and
    whether the flag is there; the class is given exactly for the object kinds."""
    key, kind, rest = words[0], words[1] if len(words) > 1 else "", words[2:]
    if kind not in kinds:
        raise TableError(f"{where}: unknown {names['unknown']} '{kind}'")
    nested = None
    flagged = False
    for word in rest:
        if word == flag and not flagged:
            flagged = True
        elif word.startswith("QMAPI") and nested is None:
            nested = word
        else:
            raise TableError(f"{where}: unknown {names['line']} entry '{word}'")
    if kind in object_kinds and nested is None:
        raise TableError(f"{where}: {names['line']} {key} of {names['kind']} {kind} needs a {names['class']}")
    if kind not in object_kinds and nested is not None:
        raise TableError(f"{where}: {names['line']} {key} of {names['kind']} {kind} takes no {names['class']}")
    return key, kind, nested, flagged


def parse_accessor(where, words, user):
    key, kind, nested, private = parse_entry(where, words, USER_TYPES, USER_OBJECT_TYPES, "private", ACCESSOR_WORDS)
    getter = user_getter_name(key, private)
    for name in (getter, setter_name(getter)):
        if name in USER_RESERVED:
            raise TableError(f"{where}: accessor {name} would hide a method of the storable base")
    for a in user["accessors"]:
        if a["key"] == key:
            raise TableError(f"{where}: accessor {key} is doubled")
        if a["getter"] == getter or setter_name(a["getter"]) == setter_name(getter):
            raise TableError(f"{where}: accessor name {getter} is doubled")
    user["accessors"].append({"key": key, "type": kind, "class": nested, "private": private, "getter": getter,
                              "where": where})


def check_user(classes, user):
    """The accessor list is the schema's field list with "strong_id__" read as "id"; nothing else may
    differ (a missing or extra key, a type that does not fit the kind, another class)."""
    schema = next((c for c in classes if c["name"] == user["schema"]), None)
    if schema is None:
        raise TableError(f"{user['where']}: no class {user['schema']} for the user accessors")
    identity = schema["strong_id"]
    if identity is None:
        raise TableError(f"{user['where']}: the user schema {user['schema']} has no strong id")
    fields = {f["key"]: f for f in schema["fields"]}
    accessors = {a["key"]: a for a in user["accessors"]}
    if "strong_id__" not in fields:
        raise TableError(f"{user['where']}: the user schema has no strong_id__ field")
    if identity in fields:
        raise TableError(f"{fields[identity]['where']}: the user schema holds its identity field {identity} "
                         "itself; the accessors alone read it")
    if identity not in accessors:
        raise TableError(f"{user['where']}: no accessor for the identity field {identity}")
    if "strong_id__" in accessors:
        raise TableError(f"{accessors['strong_id__']['where']}: strong_id__ has no accessor (it is read as "
                         f"{identity})")
    for key, a in accessors.items():
        f = fields["strong_id__" if key == identity else key] if (key == identity or key in fields) else None
        if f is None:
            raise TableError(f"{a['where']}: accessor {key} is no field of {user['schema']}")
        wanted = USER_TYPE_OF_KIND.get(f["kind"])
        if wanted != a["type"]:
            raise TableError(f"{a['where']}: accessor {key} is {a['type']}, the schema's kind {f['kind']} "
                             f"reads as {wanted}")
        if a["class"] != f["class"]:
            raise TableError(f"{a['where']}: accessor {key} names {a['class']}, the schema {f['class']}")
    for key, f in fields.items():
        if key != "strong_id__" and key not in accessors:
            raise TableError(f"{f['where']}: field {key} of {user['schema']} has no accessor")


def check_counts(path, classes, expects, user):
    fields = [f for c in classes for f in c["fields"]]
    accessors = user["accessors"] if user else []
    for where, words in expects:
        try:
            if words[0] == "user" and len(words) == 4 and words[1] == "type":
                if words[2] not in USER_TYPES:
                    raise TableError(f"{where}: unknown accessor type '{words[2]}'")
                what = f"user accessors of type {words[2]}"
                actual, wanted = sum(a["type"] == words[2] for a in accessors), int(words[3])
            elif words[0] == "user" and len(words) == 3 and words[1] in ("accessors", "private"):
                what = f"user {words[1]} accessors" if words[1] == "private" else "user accessors"
                actual = len(accessors) if words[1] == "accessors" else sum(a["private"] for a in accessors)
                wanted = int(words[2])
            elif words[0] == "kind" and len(words) == 3:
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
    w("#pragma once\n\n#include <functional>\n#include <span>\n\n#include \"apimodels/runtime/value_semantics.h\"\n\n")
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
        w("  // The typed setters of a copy's changes; a null argument makes the field an explicit null.\n")
        w("  class Changes {\n   public:\n")
        w("    explicit Changes(QMAPIValueObjectChangesCopier& copier) : copier_(copier) {}\n")
        w("    // Set-by-name for key-value callers (\"setCaption:\").\n")
        w("    [[nodiscard]] QMAPIValueObjectChangesCopier& copier() { return copier_; }\n")
        for f in c["fields"]:
            w(f"    void {setter_name(f['getter'])}(const {cpp_type(f, known)}& value);\n")
        w("\n   private:\n    QMAPIValueObjectChangesCopier& copier_;\n  };\n")
        w("  using ChangesBlock = std::function<void(Changes&)>;\n")
        w(f"  [[nodiscard]] platform::Ref<{n}> copyWithChanges(const ChangesBlock& changes) const;\n")
        w(f"  [[nodiscard]] static platform::Ref<{n}> copyObject(const {n}* object, const ChangesBlock& changes);\n")
        w(f"  [[nodiscard]] static platform::Ref<{n}> valueWithOptionalFields(const ChangesBlock& changes);\n")
        w("};\n")


class FieldNames:
    """The names of every field row (JSON key, getter name, class name), each once, in the order
    the rows first use them: `offsets` maps a name to its byte offset in the NUL-separated text."""

    def __init__(self, classes):
        self.offsets = {}
        size = 0
        for c in classes:
            for f in c["fields"]:
                for name in (f["key"], f["getter"], f["class"]):
                    if name is not None and name not in self.offsets:
                        self.offsets[name] = size
                        size += len(name.encode("utf-8")) + 1


def write_source(classes, out):
    known = {c["name"] for c in classes}
    w = out.write
    w("// Generated by apimodels/generated/api_types_gen.py from api_types.table. Do not edit.\n")
    w("#include \"apimodels/generated/api_types.h\"\n\n")
    names = FieldNames(classes)
    w("// Every name the field rows below use, each ended by a NUL; a row holds offsets into it, so the\n")
    w("// rows hold no pointers.\n")
    w("const char kQMAPIGeneratedNames[] =\n")
    w("".join(f"    {c_string(name)} \"\\0\"  // {offset}\n" for name, offset in names.offsets.items()))
    w("    \"\";\n\n")
    w("namespace {\n\n")
    for c in classes:
        n = c["name"]
        w(f"constexpr QMAPIValueObjectField k{n}Fields[] = {{\n")
        for f in c["fields"]:
            cls = names.offsets[f["class"]] if f["class"] else "QMAPIValueObjectField::kNoName"
            w(f"    {{{names.offsets[f['key']]}, {len(f['key'].encode())}, {names.offsets[f['getter']]}, {cls}, "
              f"{KINDS.index(f['kind'])}, {'true' if f['nullable'] else 'false'}}},\n")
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
    w("// The run time's changes block over a class's typed setters.\n")
    w("template <class C>\nQMAPIValueObjectChanges typed(const typename C::ChangesBlock& changes) {\n")
    w("  return [&changes](QMAPIValueObjectChangesCopier& copier) {\n")
    w("    typename C::Changes typedChanges(copier);\n    if (changes) changes(typedChanges);\n  };\n}\n\n")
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
        for i, f in enumerate(c["fields"]):
            t = cpp_type(f, known)
            w(f"void {n}::Changes::{setter_name(f['getter'])}(const {t}& value) "
              f"{{ copier_.setValueForField(k{n}Fields[{i}], value); }}\n")
        w(f"platform::Ref<{n}> {n}::copyWithChanges(const ChangesBlock& changes) const {{\n")
        w(f"  return std::static_pointer_cast<{n}>(QMAPIValueObjectCopyWithChanges(*this, typed<{n}>(changes)));\n}}\n")
        w(f"platform::Ref<{n}> {n}::copyObject(const {n}* object, const ChangesBlock& changes) {{\n")
        w(f"  return std::static_pointer_cast<{n}>(QMAPIValueObjectCopyObject(k{n}Class, object, typed<{n}>(changes)));\n}}\n")
        w(f"platform::Ref<{n}> {n}::valueWithOptionalFields(const ChangesBlock& changes) {{\n")
        w(f"  return std::static_pointer_cast<{n}>(QMAPIValueObjectWithOptionalFields(k{n}Class, typed<{n}>(changes)));\n}}\n")


# Per accessor type: the declared C++ type (None: the value class), the storable base's read and
# write, and the field-table type.
USER_ACCESS = {
    "bool": ("platform::Ref<platform::Number>", "booleanForTesselKey", "updateBoolean", "Bool"),
    "string": ("platform::Ref<platform::String>", "stringForTesselKey", "updateString", "String"),
    "int": ("platform::Ref<platform::Number>", "intForTesselKey", "updateInt", "Int"),
    "long": ("platform::Ref<platform::Number>", "longForTesselKey", "updateLong", "Long"),
    "float": ("platform::Ref<platform::Number>", "floatForTesselKey", "updateFloat", "Float"),
    "value": (None, "valueForTesselKey", "updateValue", "Value"),
    "value-list": ("platform::Ref<platform::Array>", "valueListForTesselKey", "updateValueList", "ValueList"),
    "string-list": ("platform::Ref<platform::Array>", "stringListForTesselKey", "updateStringList", "StringList"),
    "int-list": ("platform::Ref<platform::Array>", "intListForTesselKey", "updateIntList", "IntList"),
    "storable-list": ("platform::Ref<platform::Array>", "storableListForTesselKey", "updateStorableList",
                      "StorableList"),
}


def user_cpp_type(accessor, known):
    declared = USER_ACCESS[accessor["type"]][0]
    if declared is not None:
        return declared
    return f"platform::Ref<{accessor['class']}>" if accessor["class"] in known else "platform::Ref<QMAPIValueObject>"


def write_user_header(classes, user, out):
    known = {c["name"] for c in classes}
    n = user["name"]
    w = out.write
    w("// Generated by apimodels/generated/api_types_gen.py from api_types.table. Do not edit.\n")
    w("// The base user: one getter and setter per field of the user schema, over the storable base's\n")
    w("// typed reads and writes (a nil read is an absent or null field; a nil write makes the field\n")
    w("// an explicit null). Getters and setters take and give objects: numbers travel boxed.\n")
    w("#pragma once\n\n#include <span>\n\n#include \"apimodels/user/base_user_support.h\"\n\n")
    w(f"class {n} : public QMAPIStorableObject {{\n public:\n")
    w("  // A user for `pk`: no service, no snapshot, every field unset.\n")
    w(f"  explicit {n}(std::string pk);\n")
    w("  // A decoded user (`initWithCoder:`), its key as `decodePk` read it.\n")
    w(f"  {n}(std::string pk, const platform::Coder& coder);\n\n")
    w(f"  // The user schema: the very record of {user['schema']}.\n")
    w("  [[nodiscard]] const QMAPIValueObjectSchema* APIValueObjectSchema() const override;\n")
    w(f"  // Every field, in byte order of the keys: key, key view, class, type and accessors.\n")
    w(f"  [[nodiscard]] static std::span<const {n}Field> fields();\n\n")
    w("  // ---- Dictionary parse and update (base_user_internal.cpp) ----------------------------------\n")
    w("  // Phase one: prepares the six storable-bearing fields; writes no field. The error dictionary\n")
    w("  // (field key → error, or array of element errors) is stored through `errorDictionary` only\n")
    w("  // when it holds an entry.\n")
    w(f"  [[nodiscard]] virtual {n}_StorableObjects parseStorableObjectsWithDictionary(\n")
    w("      const platform::Dictionary& dictionary, platform::Ref<platform::Dictionary>* errorDictionary);\n")
    w("  // Phase two: writes every field the dictionary holds through the setters, converted by type,\n")
    w("  // the six prepared fields from `storableObjects`. Run it inside one batch of updates.\n")
    w("  virtual void updateStorableObjectWithDictionary(const platform::Dictionary& dictionary,\n")
    w(f"                                                  {n}_StorableObjects storableObjects,\n")
    w("                                                  platform::Ref<platform::Dictionary>* errorDictionary);\n")
    w("  // The user type's dictionary update: phase one, then phase two in one batch when the\n")
    w("  // dictionary's identifier names this user (QMUserUpdateFromResponseDictionary).\n")
    w("  void updateStorableObjectWithDictionary(const platform::Ref<platform::Dictionary>& dictionary) override;\n\n")
    w("  // ---- Accessors ---------------------------------------------------------------------------\n")
    for a in user["accessors"]:
        t = user_cpp_type(a, known)
        w(f"  [[nodiscard]] {t} {a['getter']}();\n")
        w(f"  void {setter_name(a['getter'])}(const {t}& value);\n")
    w("};\n")


class StringBlock:
    """The field table's texts, each once, nul-terminated, in one block; offsets in bytes."""

    def __init__(self):
        self.offsets, self.pieces, self.size = {}, [], 0

    def add(self, text):
        if text not in self.offsets:
            self.offsets[text] = self.size
            self.pieces.append(text)
            self.size += len(text.encode()) + 1
        return self.offsets[text]


def write_user_source(classes, user, out):
    known = {c["name"] for c in classes}
    n = user["name"]
    w = out.write
    w("// Generated by apimodels/generated/api_types_gen.py from api_types.table. Do not edit.\n")
    w(f"#include \"apimodels/user/{user_file_stem(user)}.h\"\n\n")
    block = StringBlock()
    for a in user["accessors"]:
        block.add(a["key"])
    for a in user["accessors"]:
        if a["type"] in ("value", "value-list"):
            block.add(a["class"])
        block.add(a["getter"])
    w("// Every text of the field table, nul-terminated: the keys first, then class and getter names.\n")
    w(f"constexpr char {n}FieldStrings[] =\n")
    w("".join(f"    {c_string(t)[:-1]}\\0\"\n" for t in block.pieces))
    w("    ;\n\n")
    w("namespace {\n\n")
    w("// Per field: the key (its view, over the same characters without the terminator, is made where\n")
    w("// it is used: a named view object would be relocated at every start).\n")
    for a in user["accessors"]:
        k = a["key"]
        w(f"constexpr const char* k_{k} = {n}FieldStrings + {block.add(k)};\n")
        if a["type"] in ("value", "value-list"):
            w(f"constexpr const char* k_{k}_class = {n}FieldStrings + {block.add(a['class'])};\n")
    w("\n}  // namespace\n\n")
    type_name = c_string(next(c["type"] for c in classes if c["name"] == user["schema"]))
    w(f"{n}::{n}(std::string pk) : QMAPIStorableObject({type_name}, std::move(pk)) {{}}\n")
    w(f"{n}::{n}(std::string pk, const platform::Coder& coder)\n")
    w(f"    : QMAPIStorableObject({type_name}, std::move(pk), coder) {{}}\n\n")
    w(f"const QMAPIValueObjectSchema* {n}::APIValueObjectSchema() const {{ return {user['schema']}::APIValueObjectSchema(); }}\n\n")
    rows, gets, sets = [], [], []
    for i, a in enumerate(user["accessors"]):
        k, g = a["key"], a["getter"]
        t = user_cpp_type(a, known)
        pointee = t[len("platform::Ref<"):-1]
        _, read, write, row_type = USER_ACCESS[a["type"]]
        view = f"std::string_view(k_{k}, {len(k.encode())})"
        args = f"k_{k}, {view}"
        has_class = a["type"] in ("value", "value-list")
        body = f"{read}({args}, k_{k}_class)" if has_class else f"{read}({args})"
        if a["type"] == "value":
            body = f"platform::cast<{pointee}>({body})"
        w(f"{t} {n}::{g}() {{ return {body}; }}\n")
        # The key constants have static storage: the written fields view them.
        w(f"void {n}::{setter_name(g)}(const {t}& value) {{ "
          f"{write}(value, k_{k}, QMStorableFieldKey::constant({view})); }}\n")
        class_offset = str(block.add(a["class"])) if has_class else "QMBaseUserText::kNone"
        rows.append(f"      {{{{{block.add(k)}}}, {{{block.add(k)}, {len(k.encode())}}}, {{{class_offset}}}, "
                    f"{n}FieldType::{row_type}, {'true' if a['private'] else 'false'}, {{{block.add(g)}}}, {{{i}}}, {{{i}}}}},\n")
        gets.append(f"    case {i}: return user.{g}();\n")
        sets.append(f"    case {i}: return user.{setter_name(g)}(QMBaseUserFieldValueAs<{pointee}>(value));\n")
    w(f"\nstd::span<const {n}Field> {n}::fields() {{\n")
    w(f"  static constexpr {n}Field table[] = {{\n")
    w("".join(rows))
    w("  };\n  return table;\n}\n")
    w(f"\nplatform::Id {n}FieldGetter::operator()({n}& user) const {{\n  switch (row) {{\n")
    w("".join(gets))
    w("    default: return nullptr;\n  }\n}\n")
    w(f"\nvoid {n}FieldSetter::operator()({n}& user, const platform::Id& value) const {{\n  switch (row) {{\n")
    w("".join(sets))
    w("    default: return;\n  }\n}\n")


def user_file_stem(user):
    """qm_base_user for QMBaseUser."""
    name = user["name"]
    out = ""
    for i, ch in enumerate(name):
        if ch.isupper() and i > 0 and not (name[i - 1].isupper() and (i + 1 == len(name) or name[i + 1].isupper())):
            out += "_"
        out += ch.lower()
    return out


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
    parser.add_argument("--user-header")
    parser.add_argument("--user-source")
    parser.add_argument("--manifest-lines", type=int, metavar="FIRST_INDEX")
    parser.add_argument("--manifest-head")
    parser.add_argument("--output")
    args = parser.parse_args()
    try:
        classes, user = parse(args.table)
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
    for path, writer in ((args.user_header, write_user_header), (args.user_source, write_user_source)):
        if path:
            if user is None:
                print(f"{args.table}: the table has no user accessor list", file=sys.stderr)
                return 1
            buf = io.StringIO()
            writer(classes, user, buf)
            write_if_changed(path, buf.getvalue())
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
