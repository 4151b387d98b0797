#!/usr/bin/env python3
"""cmake/syntax_only_launcher.sh remembers a check that passed, and only such a check: the same
source, arguments and headers are not checked again, in the same checkout or a copy in another
folder, and the dependency file then written names what the check's did; an edited header, another argument or another compiler is checked again; a check that fails
fails every time; with CCACHE_DISABLE nothing is read or written.

  syntax_only_launcher_test.py <cmake/syntax_only_launcher.sh>
"""
import os
import shutil
import subprocess
import sys
import tempfile

COMPILER = """#!/bin/sh
for arg in "$@"; do [ "$arg" = -fsyntax-only ] && echo check >> "$KV_TEST_LOG"; done
exec c++ "$@"
"""


def make_checkout(root, launcher):
    os.makedirs(os.path.join(root, "cmake"))
    os.makedirs(os.path.join(root, "lib"))
    shutil.copy(launcher, os.path.join(root, "cmake", "syntax_only_launcher.sh"))
    files = {
        "lib/a.h": "inline int twice(int x) { return 2 * x; }\n",
        "lib/a.cpp": '#include "lib/a.h"\nint f() { return twice(2); }\n',
        "lib/bad.cpp": "int g() { return undeclared(); }\n",
    }
    for name, text in files.items():
        with open(os.path.join(root, name), "w", encoding="utf-8") as out:
            out.write(text)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: syntax_only_launcher_test.py <syntax_only_launcher.sh>")
    launcher = os.path.abspath(sys.argv[1])
    failures = []
    with tempfile.TemporaryDirectory(prefix="kv-syntax-only-") as tmp:
        log = os.path.join(tmp, "log")
        compilers = []
        for name in ("cc-one", "cc-two"):
            path = os.path.join(tmp, name)
            with open(path, "w", encoding="utf-8") as out:
                out.write(COMPILER)
            os.chmod(path, 0o755)
            compilers.append(path)
        first, second = os.path.join(tmp, "one", "src"), os.path.join(tmp, "two", "checkout")
        make_checkout(first, launcher)
        make_checkout(second, launcher)
        env = dict(os.environ, KV_TEST_LOG=log, KV_SYNTAX_CACHE_DIR=os.path.join(tmp, "store"))
        env.pop("CCACHE_DISABLE", None)
        env.pop("CCACHE_RECACHE", None)

        def check(root, source="lib/a.cpp", extra=(), compiler=0, **more):
            if os.path.exists(log):
                os.remove(log)
            obj = os.path.join(root, "out", source + ".o")
            os.makedirs(os.path.dirname(obj), exist_ok=True)  # as the build tool makes it
            command = [os.path.join(root, "cmake", "syntax_only_launcher.sh"), "compile", obj, "--",
                       compilers[compiler], "-I" + root, *extra, "-MD", "-MF", obj + ".d",
                       "-o", obj, "-c", os.path.join(root, source)]
            result = subprocess.run(command, cwd=root, env=dict(env, **more), capture_output=True, text=True)
            checked = os.path.exists(log)
            return result.returncode, checked, os.path.exists(obj) and os.path.exists(obj + ".d")

        def expect(what, got, wanted):
            if got != wanted:
                failures.append(f"{what}: (status, checked, outputs) {got}, wanted {wanted}")

        def dependencies(root, source="lib/a.cpp"):
            with open(os.path.join(root, "out", source + ".o.d"), encoding="utf-8") as depfile:
                words = depfile.read().replace("\\\n", " ").split()
            return sorted(set(os.path.normpath(os.path.join(root, w)) for w in words[1:]))

        expect("first check", check(first), (0, True, True))
        checked_dependencies = dependencies(first)
        expect("same check again", check(first), (0, False, True))
        # The build tool reads the dependency file a remembered check writes as the check's own.
        if dependencies(first) != checked_dependencies:
            failures.append(f"remembered check's dependency file: {dependencies(first)}, wanted {checked_dependencies}")
        expect("same check in another checkout", check(second), (0, False, True))
        expect("another argument", check(first, extra=["-DX=1"]), (0, True, True))
        expect("another compiler", check(first, compiler=1), (0, True, True))
        with open(os.path.join(first, "lib/a.h"), "a", encoding="utf-8") as out:
            out.write("inline int thrice(int x) { return 3 * x; }\n")
        expect("edited header", check(first), (0, True, True))
        expect("edited header again", check(first), (0, False, True))
        status, checked, _ = check(first, "lib/bad.cpp")
        expect("failing check", (status != 0, checked), (True, True))
        status, checked, _ = check(first, "lib/bad.cpp")
        expect("failing check again", (status != 0, checked), (True, True))
        store = os.path.join(tmp, "store")
        entries = sum(len(files) for _, _, files in os.walk(store))
        expect("disabled", check(second, extra=["-DY=1"], CCACHE_DISABLE="1"), (0, True, True))
        expect("disabled, again", check(second, extra=["-DY=1"], CCACHE_DISABLE="1"), (0, True, True))
        if sum(len(files) for _, _, files in os.walk(store)) != entries:
            failures.append("CCACHE_DISABLE wrote to the store")
        expect("recache", check(first, CCACHE_RECACHE="1"), (0, True, True))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
