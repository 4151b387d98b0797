#!/usr/bin/env python3
"""Checks that xplugins_gen.py refuses broken manifests with a reason and the offending line.

Run by CTest: xplugins_gen_test.py <path of xplugins_gen.py>
"""

import os
import subprocess
import sys
import tempfile

GOOD = """
layout fn1 fn:function
layout named str:name fn:function pad4 sorted:name
function 0 XPluginsFunctionInfo
function 1 XPluginsGetFuncPtr
socket 4CCFDBF5 fn1 1
"""

CASES = [
    # (what is wrong, manifest text, expected words in the error)
    ("duplicate key", GOOD + "empty 4ccfdbf5\n", "declared twice"),
    ("missing function index", GOOD + "function 3 placeholder analytics \"x\"\n",
     "without an entry: [2]"),
    ("function defined twice", GOOD + "function 1 placeholder analytics \"x\"\n",
     "defined twice"),
    ("record of the wrong width", GOOD + "socket 11111111 fn1 0 1\n", "takes 1 values"),
    ("undefined function", GOOD + "socket 11111111 fn1 5\n", "undefined function 5"),
    ("unsorted named records",
     GOOD + "socket 11111111 named\n  record \"b\" 0\n  record \"a\" 1\n", "byte order"),
    ("key out of range", GOOD + "empty 80000000\n", "positive signed"),
    ("key of the wrong length", GOOD + "empty 1234\n", "eight hexadecimal digits"),
    ("record outside a socket", GOOD + "empty 11111111\nrecord 0\n", "outside a socket"),
    ("without the registry's own functions",
     "layout fn1 fn:function\nfunction 0 XPluginsFunctionInfo\n", "XPluginsGetFuncPtr"),
]


# The shared layouts: a manifest's socket must take the layout listed for its key, and may only
# repeat a shared layout unchanged.
LAYOUTS = """
layout fn1 FunctionRecord fn:function
layout fn2 FunctionPairRecord fn:first fn:second
socket 4CCFDBF5 fn2
"""
WITH_LAYOUTS = """
function 0 XPluginsFunctionInfo
function 1 XPluginsGetFuncPtr
"""
LAYOUT_CASES = [
    ("a socket in another layout than the shared one",
     WITH_LAYOUTS + "socket 4CCFDBF5 fn1 1\n", "has layout fn2"),
    ("a shared layout redefined otherwise",
     WITH_LAYOUTS + "layout fn2 fn:first\nsocket 4CCFDBF5 fn2 0 1\n", "differs from"),
]


def run(generator, text, directory, layouts=None, program=False):
    manifest = os.path.join(directory, "case.manifest")
    with open(manifest, "w", encoding="utf-8") as f:
        f.write(text)
    command = [sys.executable, generator, "--manifest", manifest, "--output",
               os.path.join(directory, "out.cpp")]
    if layouts is not None:
        path = os.path.join(directory, "layouts.manifest")
        with open(path, "w", encoding="utf-8") as f:
            f.write(layouts)
        command += ["--layouts", path]
    if program:
        command.append("--program")
    return subprocess.run(command, capture_output=True, text=True)


def main():
    generator = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as directory:
        result = run(generator, GOOD, directory)
        if result.returncode != 0:
            print(f"FAIL: a good manifest was refused: {result.stderr}")
            failures += 1
        result = run(generator, WITH_LAYOUTS + "socket 4CCFDBF5 fn2 0 1\n", directory, LAYOUTS)
        if result.returncode != 0:
            print(f"FAIL: a manifest in the shared layouts was refused: {result.stderr}")
            failures += 1
        # A test's registry may hold a placeholder; a program's table may not.
        with_placeholder = GOOD + "function 2 placeholder analytics \"x\"\n"
        result = run(generator, with_placeholder, directory)
        if result.returncode != 0:
            print(f"FAIL: a test manifest with a placeholder was refused: {result.stderr}")
            failures += 1
        result = run(generator, with_placeholder, directory, program=True)
        if result.returncode == 0 or "function 2 is a placeholder" not in result.stderr:
            print(f"FAIL: a program manifest with a placeholder: exit {result.returncode}, "
                  f"stderr {result.stderr!r}")
            failures += 1
        cases = [(n, t, e, None) for n, t, e in CASES] + [(n, t, e, LAYOUTS)
                                                          for n, t, e in LAYOUT_CASES]
        for name, text, expected, layouts in cases:
            result = run(generator, text, directory, layouts)
            if result.returncode == 0 or expected not in result.stderr:
                print(f"FAIL: {name}: exit {result.returncode}, stderr {result.stderr!r}")
                failures += 1
            elif "case.manifest" not in result.stderr:
                print(f"FAIL: {name}: the error names no manifest: {result.stderr!r}")
                failures += 1
    total = len(CASES) + len(LAYOUT_CASES) + 4
    print(f"{total - failures} of {total} passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
