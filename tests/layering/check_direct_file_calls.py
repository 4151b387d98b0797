#!/usr/bin/env python3
"""Finds the file calls the project's code links outside the file layer.

Every call the system makes on a file goes through the file layer (platform/core/file_system.h and
its table, file_ops.h), so a test can fail it; what calls the system itself is listed, each with
its reason, in the allow-list (platform/core/direct_file_calls.txt: "<target> <call> <reason>").
The check reads what each library and program links, not how its source spells it: the undefined
symbols of its object files (`nm -u`, demangled), of which the file-system calls of the C library
(open, unlink, rename, mkdtemp, fopen, ...) and of the C++ library (std::filesystem's operations,
the file streams) count. It fails on a call the list does not hold for that target (naming the
place the object's debug information gives) and on a listed call the target no longer makes (so
the list stays true). Objects are per target in a unity build (Debug) and per source otherwise;
the list is per target, so it holds for both.

  check_direct_file_calls.py --objects <build>/target_objects.tsv --allow <list> [--root <checkout>]
                             [--targets <target>...]

--targets checks those targets alone (their objects built, the rest not needed), as
scripts/mutate-check.sh does after rebuilding one library.

The objects file has one line per target, "<target> <folder> <object>...", tab-separated
(kv_write_target_objects() in cmake/Project.cmake writes it).
"""
import argparse
import os
import re
import subprocess
import sys

# The C library's calls that name a file or change the file system.
C_CALLS = {
    "open", "open64", "openat", "openat64", "creat", "creat64", "fcntl", "fcntl64", "posix_fadvise",
    "posix_fallocate", "fopen", "fopen64", "fdopen", "freopen", "freopen64", "tmpfile", "tmpfile64", "tmpnam",
    "tempnam", "remove", "rename", "renameat", "renameat2", "mkdir", "mkdirat", "chmod", "fchmod", "fchmodat",
    "chown", "fchown", "lchown", "fchownat", "lstat", "lstat64", "stat", "stat64", "fstatat", "fstatat64",
    "__xstat", "__lxstat", "__fxstatat", "utimensat", "utimes", "futimens", "mkfifo", "mknod", "unlink",
    "unlinkat", "rmdir", "access", "faccessat", "euidaccess", "link", "linkat", "symlink", "symlinkat", "pwrite",
    "pwrite64", "truncate", "truncate64", "ftruncate", "ftruncate64", "mkstemp", "mkstemp64", "mkostemp",
    "mkostemp64", "mkstemps", "mkostemps", "mkdtemp", "setxattr", "lsetxattr", "fsetxattr", "removexattr",
    "lremovexattr", "fremovexattr", "memfd_create", "opendir", "fdopendir",
}
# The C++ library's file streams, by their class template.
STREAMS = {"basic_ofstream": "std::ofstream", "basic_ifstream": "std::ifstream", "basic_fstream": "std::fstream",
           "basic_filebuf": "std::filebuf"}
# std::filesystem's names that only work on paths in memory, no file.
PATH_ONLY = re.compile(r"(path|filesystem_error|operator\W|hash_value|swap|u8path|__detail)\b")
# The file layer's own library: the one that calls the system for the rest.
LAYER = "platform_core"


def file_call(symbol):
    """The file call a demangled undefined symbol makes ("std::filesystem::remove", "std::ofstream",
    "mkdtemp"), or None."""
    name = symbol.split("@")[0]
    if name in C_CALLS:
        return name
    name = re.sub(r"^(vtable|VTT|typeinfo|typeinfo name|construction vtable) for ", "", symbol)
    name = name.replace("std::__cxx11::", "std::").replace("std::filesystem::__cxx11::", "std::filesystem::")
    stream = re.match(r"std::(basic_\w+)<(\w+)", name)
    if stream and stream.group(1) in STREAMS:
        call = STREAMS[stream.group(1)]
        return call if stream.group(2) == "char" else call.replace("std::", "std::w")
    fs = re.match(r"std::filesystem::(\w+)", name)
    if fs and not PATH_ONLY.match(name[len("std::filesystem::"):]):
        return "std::filesystem::" + fs.group(1)
    return None


def linked_calls(objects, places=False):
    """{call: place} of the objects; with `places`, the place is the source line the debug
    information names for one use of the call outside the system's headers ("" when none)."""
    present = [o for o in objects if os.path.exists(o)]
    if not present:
        return {}
    result = subprocess.run(["nm", "-u", "-C", *(["-l"] if places else []), *present], capture_output=True,
                            text=True)
    if result.returncode != 0:
        sys.exit(f"check_direct_file_calls: nm failed: {result.stderr.strip()}")
    calls = {}
    for line in result.stdout.splitlines():
        match = re.match(r"\s+[Uw] ([^\t]*)(?:\t(\S+))?$", line)
        call = match and file_call(match.group(1))
        if call:
            place = match.group(2) or ""
            if place:
                place = os.path.normpath(place)
            if not calls.get(call):
                calls[call] = "" if place.startswith("/usr/") else place
    return calls


def read_targets(path):
    targets = []
    for line in open(path, encoding="utf-8"):
        fields = line.rstrip("\n").split("\t")
        if len(fields) >= 2:
            targets.append((fields[0], fields[1], [f for f in fields[2:] if f]))
    return targets


def read_allowed(path):
    allowed = {}
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        parts = line.split(None, 2)
        if len(parts) < 3:
            sys.exit(f"{path}:{number}: want <target> <call> <reason>")
        allowed.setdefault(parts[0], set()).add(parts[1])
    return allowed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objects", required=True, help="<build>/target_objects.tsv")
    parser.add_argument("--allow", required=True, help="the allow-list (platform/core/direct_file_calls.txt)")
    parser.add_argument("--root", default="", help="the checkout: places are named relative to it")
    parser.add_argument("--targets", nargs="+", help="check only these targets")
    parser.add_argument("--layer", default=LAYER, help="the file layer's own target (default: %(default)s)")
    args = parser.parse_args()
    allowed = read_allowed(args.allow)
    targets = read_targets(args.objects)
    if args.targets:
        unknown = set(args.targets) - {target for target, _, _ in targets}
        if unknown:
            sys.exit(f"check_direct_file_calls: no such target: {' '.join(sorted(unknown))}")
        targets = [entry for entry in targets if entry[0] in args.targets]
        allowed = {target: calls for target, calls in allowed.items() if target in args.targets}
    problems = []
    missing = [o for _, _, objects in targets for o in objects if not os.path.exists(o)]
    if missing:
        problems.append(f"{len(missing)} object file(s) not built (first: {missing[0]}): build the project first")
    known = {target for target, _, _ in targets}
    for target, folder, objects in targets:
        if target == args.layer:
            continue
        calls = linked_calls(objects)
        listed = allowed.get(target, set())
        if set(calls) - listed:
            calls = linked_calls(objects, places=True)
        for call in sorted(set(calls) - listed):
            where = calls[call] or folder
            if args.root and where.startswith(args.root.rstrip("/") + "/"):
                where = where[len(args.root.rstrip("/")) + 1:]
            problems.append(f"{where}: {target} calls {call} directly, not in {os.path.basename(args.allow)}: "
                            "go through the file layer (platform/core/file_system.h) or list it with its reason")
        if not missing:
            for call in sorted(listed - set(calls)):
                problems.append(f"{target}: {call} listed but not linked: remove it from the list")
    for target in sorted(set(allowed) - known):
        problems.append(f"{target}: listed but no such target: remove it from the list")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
