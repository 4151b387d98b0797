#!/usr/bin/env python3
"""Generates the push-logging enumerations (C++ header) from push_logging_enums.manifest.

How it is run: notificationservice/pushlogging/CMakeLists.txt calls this script whenever the
manifest or the script changes:

    python3 push_logging_enums_gen.py --manifest push_logging_enums.manifest --output <header>

The output is <build>/generated/notificationservice/pushlogging/push_logging_enums.h, included as
"notificationservice/pushlogging/push_logging_enums.h" (the generated/ folder is on every
library's include path). Never edit the output; edit the manifest.

How it is checked: the script refuses (exit 1, "<manifest>:<line>: <reason>") a manifest with a
repeated enumeration, wire-text function, case name or wire value, a case name that is not a C++
identifier, an integer wire value outside signed 64 bits, more than 255 cases, a case list whose
length differs from the enumeration's stated count, or a line it cannot read. The golden tests in
tests/notificationservice/pushlogging/ compare the generated tables with the expected wire values
from the outside.

Manifest format ("#" starts a comment; blank lines are ignored):

    enum <Name> <velmar|plain> <text|integer> wire=<function> count=<n>
      <case lines>
    end

  velmar enumerations are declared in namespace KVStructuredLoggerTypes::Enum (they are the
  generated logging enumerations that payload records carry); plain ones at global scope.
  A text case line is "<wire text> [<case name>]" (the name defaults to the wire text in upper
  case); an integer case line is "<raw value> <case name>". Cases are numbered from 0 in the order
  listed.

What the header declares for every enumeration E:
  - enum class E : uint8_t with the cases in order (the case number is the underlying value);
  - <function>(E): the wire value of a case (std::string_view, or int64_t for integer
    enumerations) by table lookup; a value outside the cases gives "" (or 0), never a read past
    the table;
  - PushLoggingEnumTraits<E>: name, count, wire table, whether it is a velmar and an integer
    enumeration; pushLoggingEnumFromWire<E> and pushLoggingEnumFromCaseNumber<E> (in
    push_logging_enum_traits.h) use it.
"""

import argparse
import re
import sys

IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1


class ManifestError(Exception):
    pass


class Enum:
    def __init__(self, name, velmar, integer, wire_fn, count, line):
        self.name, self.velmar, self.integer = name, velmar, integer
        self.wire_fn, self.count, self.line = wire_fn, count, line
        self.cases = []  # (case name, wire value)


def parse(path):
    enums, current = [], None
    seen_enums, seen_fns = set(), set()
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for number, raw in enumerate(lines, 1):
        text = raw.split("#", 1)[0].strip()
        if not text:
            continue

        def fail(reason):
            raise ManifestError(f"{path}:{number}: {reason}")

        words = text.split()
        if current is None:
            if words[0] != "enum" or len(words) != 6:
                fail("expected 'enum <Name> <velmar|plain> <text|integer> wire=<fn> count=<n>'")
            _, name, kind, wire_kind, wire, count = words
            if not IDENT.match(name) or name in seen_enums:
                fail(f"bad or repeated enumeration name {name!r}")
            if kind not in ("velmar", "plain") or wire_kind not in ("text", "integer"):
                fail("kind must be velmar or plain, wire type text or integer")
            if not wire.startswith("wire=") or not IDENT.match(wire[5:]) or wire[5:] in seen_fns:
                fail(f"bad or repeated wire function {wire!r}")
            if not count.startswith("count=") or not count[6:].isdigit():
                fail(f"bad count {count!r}")
            seen_enums.add(name)
            seen_fns.add(wire[5:])
            current = Enum(name, kind == "velmar", wire_kind == "integer", wire[5:],
                           int(count[6:]), number)
            continue
        if words == ["end"]:
            if len(current.cases) != current.count:
                fail(f"{current.name} lists {len(current.cases)} cases, its count is {current.count}")
            if current.count > 255:
                fail(f"{current.name} has more than 255 cases")
            enums.append(current)
            current = None
            continue
        if current.integer:
            if len(words) != 2 or not re.match(r"^-?[0-9]+$", words[0]):
                fail("expected '<raw value> <case name>'")
            wire, case = int(words[0]), words[1]
            if not INT64_MIN <= wire <= INT64_MAX:
                fail(f"raw value {wire} does not fit 64 bits")
        else:
            if len(words) not in (1, 2):
                fail("expected '<wire text> [<case name>]'")
            wire = words[0]
            case = words[1] if len(words) == 2 else wire.upper()
        if not IDENT.match(case):
            fail(f"case name {case!r} is not an identifier")
        if any(c == case for c, _ in current.cases):
            fail(f"repeated case name {case}")
        if any(w == wire for _, w in current.cases):
            fail(f"repeated wire value {wire}")
        current.cases.append((case, wire))
    if current is not None:
        raise ManifestError(f"{path}:{current.line}: enumeration {current.name} has no 'end'")
    return enums


def cxx_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def generate(enums, manifest_name):
    out = []
    w = out.append
    w(f"// Generated by push_logging_enums_gen.py from {manifest_name}. Do not edit: change the")
    w("// manifest; the build regenerates this file.")
    w("#pragma once")
    w("")
    w("#include <array>")
    w("#include <cstddef>")
    w("#include <cstdint>")
    w("#include <string_view>")
    w("")
    w("template <class E>")
    w("struct PushLoggingEnumTraits;")
    for e in enums:
        qualified = ("KVStructuredLoggerTypes::Enum::" if e.velmar else "") + e.name
        wire_type = "int64_t" if e.integer else "std::string_view"
        w("")
        if e.velmar:
            w("namespace KVStructuredLoggerTypes::Enum {")
        w(f"enum class {e.name} : uint8_t {{")
        for i, (case, _) in enumerate(e.cases):
            w(f"  {case} = {i},")
        w("};")
        if e.velmar:
            w("}  // namespace KVStructuredLoggerTypes::Enum")
        w("")
        w("template <>")
        w(f"struct PushLoggingEnumTraits<{qualified}> {{")
        w(f"  static constexpr std::string_view kName = {cxx_string(e.name)};")
        w(f"  static constexpr bool kVelmar = {'true' if e.velmar else 'false'};")
        w(f"  static constexpr bool kIntegerWire = {'true' if e.integer else 'false'};")
        w(f"  static constexpr size_t kCount = {len(e.cases)};")
        w(f"  static constexpr std::array<{wire_type}, {len(e.cases)}> kWire = {{")
        for _, wire in e.cases:
            if e.integer:
                literal = "INT64_MIN" if wire == INT64_MIN else f"INT64_C({wire})"
                w(f"      {literal},")
            else:
                w(f"      {cxx_string(wire)},")
        w("  };")
        w("};")
        w("")
        w(f"/// The wire value of a case; {'0' if e.integer else 'empty'} for a value outside the cases.")
        w(f"[[nodiscard]] constexpr {wire_type} {e.wire_fn}({qualified} value) {{")
        w(f"  auto index = static_cast<size_t>(value);")
        w(f"  using Traits = PushLoggingEnumTraits<{qualified}>;")
        w(f"  return index < Traits::kCount ? Traits::kWire[index] : {wire_type}{{}};")
        w("}")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    try:
        enums = parse(args.manifest)
    except ManifestError as error:
        print(error, file=sys.stderr)
        return 1
    text = generate(enums, args.manifest.rsplit("/", 1)[-1])
    # Rewrite only on change, so dependants do not rebuild for an unchanged header.
    try:
        with open(args.output, encoding="utf-8") as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
