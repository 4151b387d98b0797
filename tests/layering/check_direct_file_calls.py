#!/usr/bin/env python3
"""Finds the file calls the project's code links outside the file layer.

Every call the system makes on a file goes through the file layer (platform/files/file_system.h and
its table, file_ops.h), so a test can fail it; what calls the system itself is listed, each with
its reason, in the allow-list (platform/files/direct_file_calls.txt: "<target> <call> <reason>").
The check reads what each library and program links, not how its source spells it: the undefined
symbols of its object files (`nm -u`, demangled), of which the file calls of the C library and of
the C++ library (std::filesystem's operations, the file streams) count. The C library's are the
calls of the layer's own table (the entries of struct FileOps in file_ops.h and the calls their
comments name in backquotes, read from the header: open, openat, read, fsync, mmap, flock,
getdents64, ...) and the others that read, write, sync, lock, map, name, run or change a file
(OTHER_CALLS: unlink, fdatasync, lockf, statx, realpath, copy_file_range, popen, syscall, ...), each with
its 64-bit and checked variants (open64, __read_chk). A descriptor or a mapping that is no file
(a socket, an eventfd, anonymous memory) is listed with that reason. It fails on a call the list does not hold for that target (naming the
place the object's debug information gives) and on a listed call the target no longer makes (so
the list stays true). Objects are per target in a unity build (Debug) and per source otherwise;
the list is per target, so it holds for both.

  check_direct_file_calls.py --objects <build>/target_objects.tsv --allow <list> [--root <checkout>]
                             [--targets <target>...] [--table <file_ops.h>]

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

# The file layer's table of system calls (FileOps, platform/files/file_ops.h) is the first part of
# the list: each entry's name and the calls its comment says it wraps (`openat`, `posix_fallocate`,
# `getdents64`, ...), read from the header, so that a call the layer takes over counts here too.
TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "files", "file_ops.h")
# The C library's other calls that read, write, sync, lock, map, name, run or change a file: the ones
# the table does not wrap. A stream of the C library is had only through one of them (fopen,
# fdopen, freopen, tmpfile, popen), so reading or writing a stream (stdout's too) is not counted
# again.
OTHER_CALLS = {
    # open, make, read and write
    "creat", "fopen", "fdopen", "freopen", "tmpfile", "tmpnam", "tempnam", "mkstemp", "mkostemp", "mkstemps",
    "mkostemps", "mkdtemp", "pread", "pwrite", "preadv", "preadv2", "pwritev2", "readv", "writev",
    "copy_file_range", "sendfile", "splice", "fallocate", "truncate",
    # sync, lock, map
    "fdatasync", "syncfs", "sync", "sync_file_range", "lockf", "msync", "mremap",
    # name, look at, change
    "remove", "rename", "renameat", "mkdirat", "rmdir", "unlink", "link", "symlink", "symlinkat",
    "readlink", "readlinkat", "realpath", "canonicalize_file_name", "stat", "lstat", "statx", "__xstat",
    "__lxstat", "__fxstat", "__fxstatat", "access", "faccessat", "euidaccess", "eaccess", "chmod", "fchmod",
    "fchmodat", "chown", "fchown", "lchown", "fchownat", "utimensat", "utimes", "utime", "futimens", "futimes",
    "mkfifo", "mkfifoat", "mknod", "mknodat", "setxattr", "lsetxattr", "fsetxattr", "getxattr", "lgetxattr",
    "fgetxattr", "listxattr", "llistxattr", "flistxattr", "removexattr", "lremovexattr", "fremovexattr",
    "opendir", "fdopendir", "readdir", "scandir", "glob", "ftw", "nftw", "chdir", "fchdir", "chroot",
    # run
    "popen", "system", "execv", "execve", "execvp", "execvpe", "execl", "execle", "execlp", "fexecve",
    "posix_spawn", "posix_spawnp", "dlopen",
    # any call by its number (getdents64, pwrite64, ... as well as gettid)
    "syscall",
}
# The C++ library's file streams, by their class template.
STREAMS = {"basic_ofstream": "std::ofstream", "basic_ifstream": "std::ifstream", "basic_fstream": "std::fstream",
           "basic_filebuf": "std::filebuf"}
# std::filesystem's names that only work on paths in memory, no file.
PATH_ONLY = re.compile(r"(path|filesystem_error|operator\W|hash_value|swap|u8path|__detail)\b")
# The file layer's own library: the one that calls the system for the rest.
LAYER = "platform_files"


def table_calls(header):
    """The names of the entries of the file layer's table (struct FileOps in `header`) and the calls
    their comments name in backquotes, less the entries' parameters."""
    with open(header, encoding="utf-8") as f:
        text = f.read()
    body = re.search(r"struct FileOps \{(.*?)\n\};", text, re.DOTALL)
    calls = set()
    comment = []
    for line in (body.group(1) if body else "").splitlines():
        line = line.strip()
        if line.startswith("///"):
            comment.append(line[3:])
            continue
        entry = re.match(r"[\w\s*]+\(\*(\w+)\)\((.*)\);$", line)
        if entry:
            parameters = set(re.findall(r"(\w+)\s*(?:,|$)", entry.group(2)))
            named = re.findall(r"`(\w+)", " ".join(comment))
            calls |= {entry.group(1)} | (set(named) - parameters)
        comment = []
    return calls


def c_call(name, calls):
    """The call of the C library `name` makes when it is one of `calls`: itself, its 64-bit
    variant (open64, mmap64) or its checked one (__read_chk, __open_2); None otherwise."""
    for base in (name, re.sub(r"^__(\w+?)(?:_chk|_2)$", r"\1", name)):
        if base in calls or (base.endswith("64") and base[:-2] in calls):
            return name
    return None


def file_call(symbol, calls):
    """The file call a demangled undefined symbol makes ("std::filesystem::remove", "std::ofstream",
    "mkdtemp"), or None; `calls` are the C library's file calls."""
    name = symbol.split("@")[0]
    if c_call(name, calls):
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


def undefined_symbols(objects, places=False):
    """{object: nm's lines of its undefined symbols} of the objects that exist, from one nm run
    (each start of nm loads the linker plug-ins installed, LLVM's among them); with `places`, each
    line ends in the source line the debug information names."""
    present = sorted({o for o in objects if os.path.exists(o)})
    if not present:
        return {}
    result = subprocess.run(["nm", "-u", "-C", *(["-l"] if places else []), *present], capture_output=True,
                            text=True)
    if result.returncode != 0:
        sys.exit(f"check_direct_file_calls: nm failed: {result.stderr.strip()}")
    if len(present) == 1:  # nm names the file it reads only when it reads more than one
        return {present[0]: result.stdout.splitlines()}
    symbols, current = {}, None
    for line in result.stdout.splitlines():
        if line.endswith(":") and line[:-1] in present:
            current = symbols.setdefault(line[:-1], [])
        elif current is not None and line:
            current.append(line)
    return symbols


def linked_calls(objects, c_calls, places=False, symbols=None):
    """{call: place} of the objects; with `places`, the place is the source line the debug
    information names for one use of the call outside the system's headers ("" when none).
    `symbols` holds undefined_symbols() of the objects already read."""
    if symbols is None or places:
        symbols = undefined_symbols(objects, places)
    calls = {}
    for line in (line for o in objects for line in symbols.get(o, [])):
        match = re.match(r"\s+[Uw] ([^\t]*)(?:\t(\S+))?$", line)
        call = match and file_call(match.group(1), c_calls)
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
    parser.add_argument("--allow", required=True, help="the allow-list (platform/files/direct_file_calls.txt)")
    parser.add_argument("--root", default="", help="the checkout: places are named relative to it")
    parser.add_argument("--targets", nargs="+", help="check only these targets")
    parser.add_argument("--layer", default=LAYER, help="the file layer's own target (default: %(default)s)")
    parser.add_argument("--table", default=TABLE,
                        help="the file layer's table of calls (default: platform/files/file_ops.h beside the check)")
    args = parser.parse_args()
    try:
        c_calls = table_calls(args.table)
    except OSError as e:
        print(f"check_direct_file_calls: {e.filename}: {e.strerror}", file=sys.stderr)
        return 2
    if not {"open", "read", "write", "mmap"} <= c_calls:
        print(f"check_direct_file_calls: {args.table}: no table of file calls (struct FileOps) read", file=sys.stderr)
        return 2
    c_calls |= OTHER_CALLS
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
    symbols = undefined_symbols([o for target, _, objects in targets if target != args.layer for o in objects])
    for target, folder, objects in targets:
        if target == args.layer:
            continue
        calls = linked_calls(objects, c_calls, symbols=symbols)
        listed = allowed.get(target, set())
        if set(calls) - listed:
            calls = linked_calls(objects, c_calls, places=True)
        for call in sorted(set(calls) - listed):
            where = calls[call] or folder
            if args.root and where.startswith(args.root.rstrip("/") + "/"):
                where = where[len(args.root.rstrip("/")) + 1:]
            problems.append(f"{where}: {target} calls {call} directly, not in {os.path.basename(args.allow)}: "
                            "go through the file layer (platform/files/file_system.h) or list it with its reason")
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
