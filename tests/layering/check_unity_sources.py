#!/usr/bin/env python3
"""Checks that the sources of one target can share a translation unit (a unity source).

  check_unity_sources.py --root DIR --targets FILE

FILE is <build>/unity_sources.tsv (kv_unity_sources(), cmake/Project.cmake): one line per target
(libraries, programs, tools, test executables and benchmarks alike), "<target> <type> <source>..."
tab-separated, sources relative to DIR. Fails (status 1, one line per finding) when
  - two sources of one target declare the same name in an unnamed namespace, whatever the
    parameters of each: in the unity source the later one sees both (as overloads, or the earlier
    one in place of its own);
  - a library source has `using namespace` outside any function or class: it holds for every
    source of the library compiled after it.
Status 2 on bad usage or an unreadable file.
"""
import argparse
import re
import sys

TOKEN = re.compile(r"""
    (?P<raw>R"(?P<delim>[^(\s]*)\((?:.|\n)*?\)(?P=delim)")
  | (?P<comment>//[^\n]*|/\*(?:.|\n)*?\*/)
  | (?P<string>"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<number>\d[\w.']*)
  | (?P<punct>::|->|<<=|>>=|<=|>=|==|!=|&&|\|\||<<|[^\s\w])
  | (?P<space>\s+)
""", re.VERBOSE)

CLASS_KEYS = {"class", "struct", "union", "enum"}
SKIPPED_DECLS = {"static_assert", "using", "namespace", "template", "friend", "extern",
                 "typedef", "operator"}
NOT_NAMES = {"const", "constexpr", "constinit", "static", "inline", "volatile", "void", "int",
             "char", "bool", "long", "short", "unsigned", "signed", "float", "double", "auto",
             "mutable", "thread_local", "noexcept", "override", "final", "decltype", "alignas"}


def tokens(text):
    """The tokens of a C++ source: no comments, strings, character literals or preprocessor lines."""
    text = re.sub(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", "", text, flags=re.MULTILINE)
    out = []
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind in ("space", "comment", "delim"):
            continue
        if kind == "raw":
            out.append('""')
        else:
            out.append(m.group(0))
    return out


def matching(toks, i, open_, close):
    """The index of the token closing the bracket opened at toks[i]."""
    depth = 0
    for j in range(i, len(toks)):
        if toks[j] == open_:
            depth += 1
        elif toks[j] == close:
            depth -= 1
            if depth == 0:
                return j
    return len(toks) - 1


def without_macro_calls(decl):
    """The declaration without calls of macros (NAMES_IN_CAPITALS(...)), such as the thread-safety
    annotations after a member's name, or TEST(...)."""
    out = []
    i = 0
    while i < len(decl):
        if re.match(r"[A-Z][A-Z0-9_]*$", decl[i]) and "_" in decl[i] + "_" and i + 1 < len(decl) \
                and decl[i + 1] == "(" and len(decl[i]) > 2:
            i = matching(decl, i + 1, "(", ")") + 1
            continue
        out.append(decl[i])
        i += 1
    return out


def declared_name(decl):
    """(the name a declaration at namespace scope declares, what it stands for if an alias), or None."""
    i = 0
    while i < len(decl) and decl[i] == "[":  # attributes
        i = matching(decl, i, "[", "]") + 1
    if i < len(decl) and decl[i] == "template":
        i += 1
        if i < len(decl) and decl[i] == "<":
            depth = 0
            while i < len(decl):
                depth += {"<": 1, ">": -1}.get(decl[i], 0)
                if decl[i] == ">>":
                    depth -= 2
                i += 1
                if depth <= 0:
                    break
    decl = without_macro_calls(decl[i:])
    if not decl or decl[0] in SKIPPED_DECLS - {"using"}:
        return None
    if decl[0] == "using":
        # An alias: the same alias in two sources is one declaration, not two names.
        return (decl[1], " ".join(decl[3:])) if len(decl) > 2 and decl[2] == "=" else None
    for k, tok in enumerate(decl):
        if tok in CLASS_KEYS:
            rest = [t for t in decl[k + 1:] if t not in ("class", "struct")]
            while rest and rest[0] == "[":
                rest = rest[matching(rest, 0, "[", "]") + 1:]
            if rest and re.match(r"[A-Za-z_]\w*$", rest[0]) and (len(rest) == 1 or rest[1] in ("{", ":", ";", "final")):
                return (rest[0], None)
            break
        if tok not in NOT_NAMES:
            break
    angle = 0
    for k, tok in enumerate(decl):
        if tok == "<":
            angle += 1
        elif tok == ">":
            angle -= 1
        elif tok == ">>":
            angle -= 2
        elif tok in ("(", "=", "{", "[", ";") and angle <= 0:
            if tok == "(" and k > 0 and decl[k - 1] in ("decltype", "alignas", "sizeof"):
                continue
            name = decl[k - 1] if k > 0 else None
            if name is None or not re.match(r"[A-Za-z_]\w*$", name) or name in NOT_NAMES:
                return None
            if k > 1 and decl[k - 2] in ("::", "operator", "~"):
                return None
            return (name, None)
    return None


def scan(toks):
    """(names declared directly in unnamed namespaces, whether `using namespace` is at namespace
    scope) of one source."""
    names = set()
    using_at_file_scope = False
    # Each open scope: "named", "unnamed" or "block" (functions, classes, initialisers...).
    scopes = []
    decl = []
    i = 0
    while i < len(toks):
        tok = toks[i]
        in_namespace = all(s != "block" for s in scopes)
        if in_namespace and not decl and tok == "namespace":
            j = i + 1
            while j < len(toks) and toks[j] not in ("{", ";", "="):
                j += 1
            if j < len(toks) and toks[j] == "{":
                scopes.append("unnamed" if j == i + 1 else "named")
                i = j + 1
                continue
        if in_namespace and not decl and tok == "inline" and i + 1 < len(toks) and toks[i + 1] == "namespace":
            i += 1
            continue
        if in_namespace and not decl and tok == "using" and i + 1 < len(toks) and toks[i + 1] == "namespace":
            using_at_file_scope = True
        if tok == "{":
            if in_namespace:
                decl.append(tok)
            scopes.append("block")
        elif tok == "}":
            closed = scopes.pop() if scopes else "named"
            if closed == "block" and all(s != "block" for s in scopes):
                # The end of a function body, a class or an initialiser at namespace scope.
                decl.append(tok)
                if not (i + 1 < len(toks) and toks[i + 1] in (";", ",", ")")) and not initialised(decl):
                    finish(decl, scopes, names)
                    decl = []
            elif closed != "block":
                decl = []
        elif in_namespace:
            decl.append(tok)
            if tok == ";":
                finish(decl, scopes, names)
                decl = []
        i += 1
    return names, using_at_file_scope


def initialised(decl):
    """Whether a declaration has an initialiser (`= ...` outside its brackets), so that a brace it
    holds closes a lambda or a braced value, not the declaration: the declaration ends at its `;`.
    The `=` of a default argument or a default template argument belongs to the brackets."""
    depth = 0
    for tok in decl:
        if tok in ("(", "[", "<"):
            depth += 1
        elif tok in (")", "]", ">"):
            depth = max(depth - 1, 0)
        elif tok == ">>":
            depth = max(depth - 2, 0)
        elif tok == "=" and depth == 0:
            return True
    return False


def finish(decl, scopes, names):
    if scopes and scopes[-1] == "unnamed":
        name = declared_name(decl)
        if name:
            names.add(name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="the source root")
    parser.add_argument("--targets", required=True, help="<build>/unity_sources.tsv")
    args = parser.parse_args()
    try:
        with open(args.targets, encoding="utf-8") as f:
            lines = [l.rstrip("\n").split("\t") for l in f if l.strip()]
    except OSError as e:
        print(f"check_unity_sources.py: {e.filename}: {e.strerror}", file=sys.stderr)
        return 2
    findings = []
    scanned = {}
    for fields in lines:
        target, kind, sources = fields[0], fields[1], fields[2:]
        seen = {}  # name: the first source that declares it
        seen_alias = {}  # name: what it stands for there, when an alias
        for source in sources:
            if source not in scanned:
                try:
                    with open(f"{args.root}/{source}", encoding="utf-8", errors="replace") as f:
                        scanned[source] = scan(tokens(f.read()))
                except OSError as e:
                    print(f"check_unity_sources.py: {e.filename}: {e.strerror}", file=sys.stderr)
                    return 2
            names, using = scanned[source]
            if using and kind.endswith("LIBRARY"):
                findings.append(f"{source}: `using namespace` at file scope in a source of library {target}")
            for name, alias in sorted(names, key=lambda n: (n[0], n[1] or "")):
                if name in seen and (alias is None or seen_alias.get(name) != alias):
                    findings.append(f"{source}: `{name}` in an unnamed namespace is also in {seen[name]} "
                                    f"(both sources of {target})")
                elif name not in seen:
                    seen[name] = source
                    seen_alias[name] = alias
    for line in findings:
        print(line)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
