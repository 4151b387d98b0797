#!/usr/bin/env python3
"""The direct-file-call check on objects of its own, compiled here: a store's object that links
std::filesystem::remove, std::ofstream, mkdtemp and unlink fails it with each call named at its
line; so does an object of its own for each call that syncs, locks, maps, names, runs, reads or
writes a file, those the file layer's table wraps (read from platform/files/file_ops.h) and the
others alike; listed calls pass; the file layer's own object and what only works on paths in
memory (a std::filesystem::path, a class's own open()) count for nothing; a listed call no longer
linked, a listed target that does not exist and a table that cannot be read fail it too.

  check_direct_file_calls_test.py <check_direct_file_calls.py> <C++ compiler>
"""
import os
import subprocess
import sys
import tempfile

STORE = """#include <stdlib.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
struct Own { bool open(int n) { return n > 0; } };
bool drop(const std::string& p) { std::error_code e; return std::filesystem::remove(p, e); }
void save(const std::string& p) { std::ofstream out(p); out << "x"; }
bool scratch(char* pattern) { return mkdtemp(pattern) != nullptr; }
int forget(const char* p) { return unlink(p); }
std::string joined(const std::string& a) { Own own; (void)own.open(1); return (std::filesystem::path(a) / "b").string(); }
"""
LAYER = """#include <unistd.h>
int removeEntry(const char* p) { return unlink(p); }
"""
PLAIN = """#include <filesystem>
#include <string>
std::string parent(const std::string& a) { return std::filesystem::path(a).parent_path().string(); }
"""
CALLS = {"std::filesystem::remove": 7, "std::ofstream": 8, "mkdtemp": 9, "unlink": 10}
# call: (its headers, a use of it), each in an object of its own, the use on the line after the headers.
PLANTED = {
    "fsync": ("unistd.h", "fsync(fd)"),
    "fdatasync": ("unistd.h", "fdatasync(fd)"),
    "syncfs": ("unistd.h", "syncfs(fd)"),
    "flock": ("sys/file.h", "flock(fd, LOCK_EX)"),
    "lockf": ("unistd.h", "lockf(fd, F_LOCK, 0)"),
    "mmap": ("sys/mman.h", "mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) != MAP_FAILED"),
    "statx": ("fcntl.h sys/stat.h", "[&] { struct statx s; return statx(AT_FDCWD, p, 0, STATX_SIZE, &s); }()"),
    "readlink": ("unistd.h", "readlink(p, buffer, sizeof buffer)"),
    "realpath": ("stdlib.h", "realpath(p, nullptr) != nullptr"),
    "copy_file_range": ("unistd.h", "copy_file_range(fd, nullptr, fd + 1, nullptr, 4096, 0)"),
    "popen": ("stdio.h", "popen(p, \"r\") != nullptr"),
    "openat": ("fcntl.h", "openat(AT_FDCWD, p, O_RDONLY)"),
    "read": ("unistd.h", "read(fd, buffer, sizeof buffer)"),
    "pwritev": ("sys/uio.h", "[&] { iovec part{buffer, 1}; return pwritev(fd, &part, 1, 0); }()"),
    "getdents64": ("dirent.h", "getdents64(fd, buffer, sizeof buffer)"),
    "syscall": ("sys/syscall.h unistd.h", "syscall(SYS_getdents64, fd, buffer, sizeof buffer)"),
}


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: check_direct_file_calls_test.py <check_direct_file_calls.py> <C++ compiler>")
    check, compiler = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory(prefix="kv-direct-calls-") as root:
        sources = {"store": STORE, "layer": LAYER, "plain": PLAIN}
        for call, (headers, use) in PLANTED.items():
            includes = "".join(f"#include <{header}>\n" for header in headers.split())
            sources[call] = f"{includes}long {call}_(int fd, const char* p) {{ char buffer[64]; return (long)({use}); }}\n"
        objects = {}
        for name, text in sources.items():
            source = os.path.join(root, name + ".cpp")
            with open(source, "w", encoding="utf-8") as out:
                out.write(text)
            objects[name] = source + ".o"
            subprocess.run([compiler, "-std=c++20", "-O0", "-g", "-c", source, "-o", objects[name]], check=True)

        def write_objects(names):
            with open(os.path.join(root, "objects.tsv"), "w", encoding="utf-8") as out:
                for name in names:
                    out.write(f"{name}\tstore\t{objects[name]}\n")

        def run(allow, *more):
            with open(os.path.join(root, "allow.txt"), "w", encoding="utf-8") as out:
                out.write(allow)
            result = subprocess.run([sys.executable, check, "--objects", os.path.join(root, "objects.tsv"),
                                     "--allow", os.path.join(root, "allow.txt"), "--layer", "layer", *more],
                                    capture_output=True, text=True)
            return result.returncode, result.stdout + result.stderr

        write_objects(PLANTED)
        code, output = run("")
        lines = output.splitlines()
        for call, (headers, _) in PLANTED.items():
            place = f"{call}.cpp:{len(headers.split()) + 1}"
            if not any(f"{place}: {call} calls {call} directly" in text for text in lines):
                failures.append(f"unlisted {call} not named at {place}: {output!r}")
        if code != 1 or len(lines) != len(PLANTED):
            failures.append(f"each planted call fails it once: {code} {output!r}")
        code, output = run("".join(f"{call} {call} a reason\n" for call in PLANTED))
        if code != 0:
            failures.append(f"the planted calls listed: {code} {output!r}")
        code, output = run("", "--table", os.path.join(root, "no_such_table.h"))
        if code != 2 or "no_such_table.h" not in output:
            failures.append(f"an unreadable table: {code} {output!r}")

        write_objects(["store", "layer", "plain"])

        code, output = run("")
        lines = output.splitlines()
        for call, line in CALLS.items():
            if not any(f"store.cpp:{line}: store calls {call} directly" in text for text in lines):
                failures.append(f"unlisted {call} not named at store.cpp:{line}: {output!r}")
        if code == 0 or len(lines) != len(CALLS) or "plain" in output or "open\n" in output:
            failures.append(f"only the store's four calls fail it: {code} {output!r}")
        listed = "".join(f"store {call} a reason\n" for call in CALLS)
        code, output = run(listed)
        if code != 0:
            failures.append(f"listed calls: {code} {output!r}")
        code, output = run(listed + "plain unlink stale\ngone open no such target\n")
        if code == 0 or "plain: unlink listed but not linked" not in output or "gone: listed but no such target" not in output:
            failures.append(f"stale entries: {code} {output!r}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
