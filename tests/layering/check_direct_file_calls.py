#!/usr/bin/env python3
"""Finds the file calls made directly to the system outside the file-call table.

Every call the system makes on a file goes through the table of platform/core/file_ops.h, so a test
can fail it; the places that call the system themselves are listed, each with its reason, in the
allow-list (platform/core/direct_file_calls.txt: "<path> <call> <count> <reason>"). This check
fails on a direct call the list does not hold (a new one, or one more in a listed file) and on a
listed call no longer made (so the list stays true).

  check_direct_file_calls.py --root <checkout> [--allow <list>]
"""
import argparse
import os
import re
import subprocess
import sys

# The calls looked for, by the header that declares them: an unqualified name counts only in a
# source that includes its header (a class's own open() is no system call); "::name(" always does.
HEADERS = {
    "fcntl.h": ["open", "openat", "open64", "creat", "fcntl", "posix_fadvise", "posix_fallocate"],
    "stdio.h": ["fopen", "fdopen", "freopen", "rename", "renameat", "renameat2"],
    "sys/stat.h": ["mkdir", "mkdirat", "chmod", "fchmod", "fchmodat", "lstat", "stat", "fstat", "fstatat",
                   "utimensat", "mkfifo"],
    "unistd.h": ["unlink", "unlinkat", "rmdir", "access", "faccessat", "link", "linkat", "symlink", "symlinkat",
                 "pwrite", "truncate", "ftruncate"],
    "stdlib.h": ["mkstemp", "mkostemp"],
    "sys/xattr.h": ["setxattr", "removexattr", "lsetxattr", "fsetxattr"],
    "sys/mman.h": ["memfd_create"],
}
CALLS = {name: header for header, names in HEADERS.items() for name in names}
HEADER_ALIASES = {"stdio.h": ("stdio.h", "cstdio"), "stdlib.h": ("stdlib.h", "cstdlib")}
CALL = re.compile(r"(?<![\w.>:])(::|std::)?(" + "|".join(sorted(CALLS, key=len, reverse=True)) + r")\s*\(")
# A name right before the call that makes it a declaration or a definition ("bool open(").
NOT_A_TYPE = {"return", "else", "do", "case", "co_return", "throw"}
# The table itself: the one place that calls the system for the rest.
TABLE = "platform/core/file_ops.cpp"


def sources(root):
    listed = subprocess.run(["git", "ls-files", "*.cpp", "*.cc", "*.h"], cwd=root, capture_output=True, text=True,
                            check=True).stdout.split()
    return [path for path in listed if not path.startswith(("tests/", "bench/")) and path != TABLE]


def direct_calls(root, path):
    text = open(os.path.join(root, path), encoding="utf-8", errors="replace").read()
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    included = set(re.findall(r'#include\s*<([^>]+)>', text))
    found = {}
    for line in text.splitlines():
        code = re.sub(r'"(\\.|[^"\\])*"', '""', line.split("//")[0])
        for match in CALL.finditer(code):
            qualified, name = match.group(1), match.group(2)
            if not qualified:
                header = CALLS[name]
                if not included & set(HEADER_ALIASES.get(header, (header,))):
                    continue
                before = re.search(r"([\w>&*]+)\s*$", code[:match.start()])
                if before and before.group(1) not in NOT_A_TYPE and re.match(r"[\w]", before.group(1)):
                    continue  # a declaration: "int open(" or "Type::open("
            found[name] = found.get(name, 0) + 1
    return found


def read_allowed(path):
    allowed = {}
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        parts = line.split(None, 3)
        if len(parts) < 4 or not parts[2].isdigit():
            sys.exit(f"{path}:{number}: want <path> <call> <count> <reason>")
        allowed[(parts[0], parts[1])] = int(parts[2])
    return allowed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--allow", help="the allow-list (default: platform/core/direct_file_calls.txt)")
    args = parser.parse_args()
    allow_path = args.allow or os.path.join(args.root, "platform/core/direct_file_calls.txt")
    allowed = read_allowed(allow_path)
    problems = []
    seen = set()
    for path in sources(args.root):
        for name, count in sorted(direct_calls(args.root, path).items()):
            seen.add((path, name))
            listed = allowed.get((path, name), 0)
            if count > listed:
                problems.append(f"{path}: {count - listed} direct {name}() not in {os.path.basename(allow_path)}: "
                                "go through the file layer (file_system.h) or list it with its reason")
            elif count < listed:
                problems.append(f"{path}: {name}() listed {listed} times, made {count}: correct the list")
    for key in sorted(set(allowed) - seen):
        problems.append(f"{key[0]}: {key[1]}() listed but not made: remove it from the list")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
