#!/usr/bin/env python3
"""Turns the parameter-name rows (parameter_names.tsv) into the C++ rows of the name tables.

How it is run: the build runs it whenever the rows or this script change (rezadivuzizu/generated/
CMakeLists.txt):

    python3 parameter_names_gen.py --rows parameter_names.tsv --output <file>.inc

Input: one row per line, tab-separated: name, local specifier, stable specifier (0x-hex or
decimal), comment (who reads the parameter). Lines that are empty or start with "#" are skipped.

Output: the rows as constant data (`kParameterNameRows`) and `kParameterNamesSchemaHash`, the
lower-case hexadecimal MD5 of the rows in file order, each written as
"<name>\\t0x<LOCAL>\\t0x<STABLE>\\n" (16 upper-case hex digits each; comments do not count). That
hash is what the program reports as the expected schema hash of the user and device units.

Checks (a row breaking one is refused with "<file>:<line>: <reason>" and exit status 1):
  1. three or four columns; names are "<config>.<parameter>", lower-case snake case, at most 91
     bytes, unique;
  2. the local specifier has bits 62 and 63 clear and is unique; the stable one has bit 62 set,
     bit 63 clear and its low 16 bits zero;
  3. both have the same value type (1-4), unit type (1-7) and flags 60 and 61; no row has flag 60;
     flag 61 only on bool rows;
  4. the local and the stable parameter index are equal (and below 4096);
  5. all rows of one configuration share one local configuration index and one stable
     configuration id, and no two configurations share either.
Specifier layout: rezadivuzizu/core/specifier.h.
"""

import argparse
import hashlib
import re
import sys

NAME = re.compile(r"^[a-z0-9_]+\.[a-z0-9_]+$")


class RowError(Exception):
    pass


def number(text):
    try:
        return int(text, 16) if text.lower().startswith("0x") else int(text, 10)
    except ValueError:
        raise RowError(f"not a number: {text!r}")


def check(rows):
    names, locals_, configs, local_index_owner, config_id_owner = set(), set(), {}, {}, {}
    for line, name, local, stable in rows:
        def fail(reason):
            raise RowError(f"{line}: {reason}")
        if not NAME.match(name) or len(name) > 91:
            fail(f"name {name!r} is not \"<config>.<parameter>\" in lower-case snake case of at most 91 bytes")
        if name in names:
            fail(f"duplicate name {name!r}")
        names.add(name)
        if not (0 <= local < 1 << 64) or not (0 <= stable < 1 << 64):
            fail("specifier out of 64 bits")
        if local >> 62:
            fail("local specifier has bit 62 or 63 set")
        if local in locals_:
            fail(f"duplicate local specifier 0x{local:016X}")
        locals_.add(local)
        if not (stable >> 62) & 1 or stable >> 63:
            fail("stable specifier needs bit 62 set and bit 63 clear")
        if stable & 0xFFFF:
            fail("stable specifier has low 16 bits set")
        value_type, unit_type = (local >> 48) & 0x3F, (local >> 54) & 0x3F
        if ((stable >> 48) & 0x3F) != value_type or ((stable >> 54) & 0x3F) != unit_type:
            fail("local and stable specifiers differ in value type or unit type")
        if not 1 <= value_type <= 4:
            fail(f"value type {value_type} is not 1-4")
        if not 1 <= unit_type <= 7:
            fail(f"unit type {unit_type} is not 1-7")
        if ((local >> 60) & 3) != ((stable >> 60) & 3):
            fail("local and stable specifiers differ in flags 60 and 61")
        if (local >> 60) & 1:
            fail("flag 60 is set")
        if (local >> 61) & 1 and value_type != 1:
            fail("flag 61 on a row that is not bool")
        local_param, stable_param = (local >> 16) & 0xFFFF, (stable >> 16) & 0xFFF
        if local_param != stable_param:
            fail(f"local parameter index {local_param} differs from stable {stable_param}")
        config = name.split(".", 1)[0]
        local_index, config_id = (local >> 32) & 0xFFFF, (stable >> 28) & 0xFFFFF
        if config in configs and configs[config] != (local_index, config_id):
            fail(f"configuration {config!r} has another local index or stable id in an earlier row")
        if local_index_owner.setdefault(local_index, config) != config:
            fail(f"local configuration index {local_index} also belongs to {local_index_owner[local_index]!r}")
        if config_id_owner.setdefault(config_id, config) != config:
            fail(f"stable configuration id {config_id} also belongs to {config_id_owner[config_id]!r}")
        configs[config] = (local_index, config_id)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()

    rows = []
    try:
        with open(args.rows, encoding="utf-8") as f:
            for number_, text in enumerate(f, 1):
                text = text.rstrip("\n")
                if not text.strip() or text.startswith("#"):
                    continue
                columns = text.split("\t")
                if len(columns) not in (3, 4):
                    raise RowError(f"{number_}: expected name, local, stable and an optional comment")
                try:
                    rows.append((number_, columns[0], number(columns[1]), number(columns[2])))
                except RowError as e:
                    raise RowError(f"{number_}: {e}")
        check(rows)
    except (RowError, OSError) as e:
        print(f"{args.rows}:{e}", file=sys.stderr)
        return 1

    canonical = "".join(f"{name}\t0x{local:016X}\t0x{stable:016X}\n" for _, name, local, stable in rows)
    digest = hashlib.md5(canonical.encode("utf-8")).hexdigest()
    out = ["// Generated by rezadivuzizu/generated/parameter_names_gen.py from parameter_names.tsv;",
           "// edit the rows, not this file.",
           "static constexpr KVRezadiVuzizuParameterNameRow kParameterNameRows[] = {"]
    for _, name, local, stable in rows:
        out.append(f"    {{\"{name}\", 0x{local:016X}ULL, 0x{stable:016X}ULL}},")
    out.append("};")
    out.append(f"static constexpr const char kParameterNamesSchemaHash[] = \"{digest}\";")
    text = "\n".join(out) + "\n"
    try:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(text)
    except OSError as e:
        print(f"{args.output}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
