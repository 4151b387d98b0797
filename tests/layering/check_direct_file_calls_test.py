#!/usr/bin/env python3
"""The direct-file-call check on a small tree of its own: a new direct open, fopen, mkdir, rename or
unlink fails it, a listed one passes, a class's own open() is no system call, and a listed call
no longer made fails it too.

  check_direct_file_calls_test.py <check_direct_file_calls.py>
"""
import os
import subprocess
import sys
import tempfile


def run(check, root, allow):
    with open(os.path.join(root, "allow.txt"), "w", encoding="utf-8") as out:
        out.write(allow)
    result = subprocess.run([sys.executable, check, "--root", root, "--allow", os.path.join(root, "allow.txt")],
                            capture_output=True, text=True)
    return result.returncode, result.stdout


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_direct_file_calls_test.py <check_direct_file_calls.py>")
    check = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory(prefix="kv-direct-calls-") as root:
        os.makedirs(os.path.join(root, "store"))
        os.makedirs(os.path.join(root, "tests"))
        files = {
            "store/own.cpp": "#include <fcntl.h>\nclass S { bool open(int n); };\nbool S::open(int n) { return n; }\n"
                             "int f(S& s) { return s.open(1); }\n",
            "tests/free.cpp": "#include <fcntl.h>\nint f() { return ::open(\"x\", O_RDONLY); }\n",
        }
        for name, call in [("open", "int fd = ::open(p, O_RDONLY);"), ("fopen", "FILE* f = std::fopen(p, \"r\");"),
                           ("mkdir", "if (mkdir(p, 0700) != 0) {}"), ("rename", "return std::rename(a, b);"),
                           ("unlink", "(void)unlink(p);")]:
            files["store/direct.cpp"] = ("#include <fcntl.h>\n#include <cstdio>\n#include <sys/stat.h>\n#include <unistd.h>\n"
                                         "int g(const char* p, const char* a, const char* b) {\n  " + call + "\n  return 0;\n}\n")
            for path, text in files.items():
                with open(os.path.join(root, path), "w", encoding="utf-8") as out:
                    out.write(text)
            subprocess.run(["git", "init", "-q", root], check=True)
            subprocess.run(["git", "-C", root, "add", "-A"], check=True)
            code, output = run(check, root, "")
            if code == 0 or "store/direct.cpp" not in output or "store/own.cpp" in output or "tests/" in output:
                failures.append(f"unlisted {name}: {code} {output!r}")
            code, output = run(check, root, f"store/direct.cpp {name} 1 a reason\n")
            if code != 0:
                failures.append(f"listed {name}: {code} {output!r}")
            code, output = run(check, root, f"store/direct.cpp {name} 1 a reason\nstore/gone.cpp open 1 stale\n")
            if code == 0 or "store/gone.cpp" not in output:
                failures.append(f"stale entry beside {name}: {code} {output!r}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
