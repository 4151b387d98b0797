#!/usr/bin/env python3
"""The unity-source check on small targets of its own: a name two sources of one target declare in
unnamed namespaces fails it, named with both sources, in a library and in a test executable alike
(a function, an overload with other parameters, one after a function with default arguments, a
type, a constant, a variable with an annotation), as does `using namespace` at file scope in a
library source; the same alias in two sources, names in two different targets, a using-directive
inside a function or in a test source, names of nested blocks and test macros pass.

  check_unity_sources_test.py <check_unity_sources.py>
"""
import os
import subprocess
import sys
import tempfile

# case: (the name both declare, the first source, the second source)
HELPERS = {
    "function": ("boxed",
                 "namespace {\nint boxed(bool v) { return v; }\n}\nint a() { return boxed(true); }\n",
                 "namespace kv {\nnamespace {\n[[nodiscard]] long boxed(long v) { return v; }\n}\n}\n"),
    "overload after default arguments": (
        "bytesOf",
        "namespace {\nstd::string run(const std::string& script, const Data* archive = nullptr) { return script; }\n"
        "Ref<Data> bytesOf(const std::string& text) { return make(text); }\n}\n",
        "namespace platform {\nnamespace {\nstd::string bytesOf(const Data& data) { return text(data); }\n}\n}\n"),
    "function after a default template argument": (
        "after",
        "namespace {\ntemplate <typename T = int, int N = 2>\nT zero() { return T{}; }\nint after() { return 1; }\n}\n",
        "namespace {\nlong after(long v) { return v; }\n}\n"),
    "type": ("Invalid",
             "namespace {\nstruct Invalid {\n  const char* why;\n};\n}\n",
             "namespace {\nclass Invalid final : public Base {};\n}\n"),
    "constant": ("kTimeout",
                 "namespace {\nconstexpr std::array<int, 2> kTimeout = {1, 2};\n}\n",
                 "namespace {\ntemplate <typename T>\nconstexpr T kTimeout{3};\n}\n"),
    "annotated variable": ("gMutex",
                           "namespace {\nstd::mutex gMutex;\nint count KV_GUARDED_BY(gMutex) = 0;\n}\n",
                           "namespace {\nstd::mutex gMutex;\n}\n"),
}
PASSING = {
    "same alias": ("namespace {\nusing ShareType = Activity::ShareType;\n}\n",
                   "namespace {\nusing ShareType = Activity::ShareType;\nusing Kind = int;\n}\n"),
    "nested blocks and macros": (
        "namespace {\nint first() {\n  int local = 0;\n  auto f = [] { int inner = 1; return inner; };\n"
        "  return local + f();\n}\nTEST(Suite, Name) { int local = 2; }\n}\n",
        "namespace {\nint second() { int local = 3; return local; }\nTEST(Suite, Other) {}\n"
        "const char* text = R\"(namespace { int first(); })\";  // namespace { int second; }\n}\n"),
    "directive inside a function": ("int f() {\n  using namespace std::chrono_literals;\n  return 1;\n}\n",
                                    "namespace {\nint g() { return 2; }\n}\n"),
}


def run(check, root, sources, kind="STATIC_LIBRARY"):
    names = []
    for i, text in enumerate(sources):
        name = f"lib/s{i}.cpp"
        with open(os.path.join(root, name), "w", encoding="utf-8") as out:
            out.write(text)
        names.append(name)
    targets = os.path.join(root, "unity_sources.tsv")
    with open(targets, "w", encoding="utf-8") as out:
        out.write("\t".join(["lib", kind] + names) + "\n")
    result = subprocess.run([sys.executable, check, "--root", root, "--targets", targets],
                            capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_unity_sources_test.py <check_unity_sources.py>")
    check = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory(prefix="kv-unity-sources-") as root:
        os.makedirs(os.path.join(root, "lib"))
        for case, (name, first, second) in HELPERS.items():
            for kind in ("STATIC_LIBRARY", "EXECUTABLE"):
                code, output = run(check, root, [first, second], kind)
                if code != 1 or not all(w in output for w in (f"`{name}`", "lib/s0.cpp", "lib/s1.cpp")):
                    failures.append(f"{case} in two sources of a {kind}: {code} {output!r}")
            code, output = run(check, root, [first, second.replace("namespace {", "namespace other {")])
            if code != 0:
                failures.append(f"{case} in a named namespace of the second: {code} {output!r}")
        for case, sources in PASSING.items():
            code, output = run(check, root, list(sources))
            if code != 0:
                failures.append(f"{case}: {code} {output!r}")
        directive = "namespace kv {\nusing namespace kv_internal;\nint f() { return 1; }\n}\n"
        code, output = run(check, root, [directive])
        if code != 1 or "using namespace" not in output:
            failures.append(f"using namespace in a library source: {code} {output!r}")
        code, output = run(check, root, [directive], kind="EXECUTABLE")
        if code != 0:
            failures.append(f"using namespace in a test source: {code} {output!r}")
        run(check, root, list(HELPERS["function"][1:]))
        targets = os.path.join(root, "unity_sources.tsv")
        with open(targets, "w", encoding="utf-8") as out:
            out.write("a\tSTATIC_LIBRARY\tlib/s0.cpp\nb\tSTATIC_LIBRARY\tlib/s1.cpp\n")
        result = subprocess.run([sys.executable, check, "--root", root, "--targets", targets],
                                capture_output=True, text=True)
        if result.returncode != 0:
            failures.append(f"one name in two targets: {result.returncode} {result.stdout!r}")
        os.remove(os.path.join(root, "lib/s0.cpp"))
        result = subprocess.run([sys.executable, check, "--root", root, "--targets", targets],
                                capture_output=True, text=True)
        if result.returncode != 2:
            failures.append(f"a missing source: {result.returncode} {result.stderr!r}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
