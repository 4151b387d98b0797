#!/usr/bin/env python3
"""kvcrashclient as a user runs it: children that crash on purpose, the files they leave, and the
dumps read by three independent readers: a struct reader written here from the published minidump
layout, lldb and file(1).

    python3 kvcrashclient_test.py <kvcrashclient>
"""

import json
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from crash_records import read_records  # noqa: E402

TOOL = sys.argv[1]
LLDB = shutil.which("lldb-14") or shutil.which("lldb")
failures = []


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


def run(*args, timeout=60):
    p = subprocess.run([TOOL, *args], capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def crash(folder, kind, *extra):
    p = subprocess.Popen([TOOL, "crash", folder, kind, *extra], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    p.wait(timeout=60)
    return p.pid, p.returncode


def elf_build_id(path):
    """The GNU build id of an ELF file, from its program headers' notes."""
    with open(path, "rb") as f:
        data = f.read()
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    for i in range(phnum):
        p_type, _, p_offset, _, _, p_filesz = struct.unpack_from("<IIQQQQ", data, phoff + i * phentsize)
        if p_type != 4:  # PT_NOTE
            continue
        at, end = p_offset, p_offset + p_filesz
        while at + 12 <= end:
            namesz, descsz, ntype = struct.unpack_from("<III", data, at)
            name_at = at + 12
            desc_at = name_at + ((namesz + 3) & ~3)
            if ntype == 3 and data[name_at:name_at + 4] == b"GNU\0":
                return data[desc_at:desc_at + descsz]
            at = desc_at + ((descsz + 3) & ~3)
    return None


def read_minidump(path):
    """The streams this project's dumps hold, decoded from the published minidump layout."""
    with open(path, "rb") as f:
        d = f.read()
    sig, version, count, dir_rva = struct.unpack_from("<IIII", d, 0)
    out = {"signature": sig, "version": version & 0xFFFF, "streams": {}}
    for i in range(count):
        kind, size, rva = struct.unpack_from("<III", d, dir_rva + 12 * i)
        out["streams"][kind] = d[rva:rva + size]

    def string_at(rva):
        n, = struct.unpack_from("<I", d, rva)
        return d[rva + 4:rva + 4 + n].decode("utf-16-le")

    s = out["streams"]
    arch, = struct.unpack_from("<H", s[7], 0)
    out["arch"], out["platform"] = arch, struct.unpack_from("<I", s[7], 20)[0]
    out["pid"] = struct.unpack_from("<I", s[15], 8)[0]
    tid, _, code, flags, _, address = struct.unpack_from("<IIIIQQ", s[6], 0)
    out["exception"] = (tid, code, address)
    ctx_size, ctx_rva = struct.unpack_from("<II", s[6], 160)
    out["context_size"] = ctx_size
    if arch == 9:
        out["rsp"], = struct.unpack_from("<Q", d, ctx_rva + 152)
        out["rip"], = struct.unpack_from("<Q", d, ctx_rva + 248)
    threads = []
    n, = struct.unpack_from("<I", s[3], 0)
    for i in range(n):
        t_id, _, _, _, _, start, size, rva, csize, crva = struct.unpack_from("<IIIIQQIIII", s[3], 4 + 48 * i)
        threads.append({"id": t_id, "stack_start": start, "stack_size": size, "stack": d[rva:rva + size]})
    out["threads"] = threads
    memory = []
    n, = struct.unpack_from("<I", s[5], 0)
    for i in range(n):
        memory.append(struct.unpack_from("<QII", s[5], 4 + 16 * i))
    out["memory"] = memory
    modules = []
    n, = struct.unpack_from("<I", s[4], 0)
    for i in range(n):
        base, size, _, _, name_rva = struct.unpack_from("<QIIII", s[4], 4 + 108 * i)
        cv_size, cv_rva = struct.unpack_from("<II", s[4], 4 + 108 * i + 76)
        cv = d[cv_rva:cv_rva + cv_size]
        # The ELF build-id CodeView record: the number 0x4270454c, little-endian, then the id.
        cv_signature = struct.unpack_from("<I", cv, 0)[0] if len(cv) >= 4 else None
        modules.append({"base": base, "size": size, "name": string_at(name_rva), "cv_head": cv[:4],
                        "build_id": cv[4:] if cv_signature == 0x4270454C else None})
    out["modules"] = modules
    out["maps"] = s[0x47670009].decode(errors="replace")
    out["status"] = s[0x47670003].decode(errors="replace")
    return out


def report_files(folder):
    names = sorted(os.listdir(folder))
    dumps = [n for n in names if n.endswith(".dmp")]
    configs = [n for n in names if n.startswith("Config-")]
    return names, dumps, configs


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def lldb(dump):
    p = subprocess.run([LLDB, "--core", dump, "-b", "-o", "thread list", "-o", "image list", "-o", "bt"],
                       capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    return p.stdout.decode(errors="replace")


def check_crash(root, kind, signo, *extra):
    folder = os.path.join(root, kind)
    pid, status = crash(folder, kind, *extra)
    check(f"{kind}: dies of its signal", status, -signo)
    names, dumps, configs = report_files(folder)
    check(f"{kind}: files", (len(dumps), len(configs), "crash_report_generation_in_progress_marker" in names),
          (1, 1, True))
    if len(dumps) != 1 or len(configs) != 1:
        return None
    for n in names:
        check(f"{kind}: mode of {n}", mode(os.path.join(folder, n)), 0o600)
    dump_path = os.path.join(folder, dumps[0])
    md = read_minidump(dump_path)
    check(f"{kind}: header", (md["signature"], md["version"]), (0x504D444D, 0xA793))
    check(f"{kind}: platform", md["platform"], 0x8201)
    check(f"{kind}: arch", md["arch"] in (9, 12), True)
    check(f"{kind}: pid", md["pid"], pid)
    check(f"{kind}: exception", md["exception"][:2], (pid, signo))
    check(f"{kind}: crashing thread first", md["threads"][0]["id"], pid)
    check(f"{kind}: crashing stack written", md["threads"][0]["stack_size"] > 0, True)
    check(f"{kind}: stack in memory list", md["memory"][0][:2],
          (md["threads"][0]["stack_start"], md["threads"][0]["stack_size"]))
    check(f"{kind}: status names the pid", f"Pid:\t{pid}\n" in md["status"], True)
    check(f"{kind}: maps", os.path.realpath(TOOL) in md["maps"], True)
    tool = [m for m in md["modules"] if m["name"] == os.path.realpath(TOOL)]
    check(f"{kind}: tool module", len(tool), 1)
    if tool:
        check(f"{kind}: tool build id", (tool[0]["cv_head"], tool[0]["build_id"]),
              (b"LEpB", elf_build_id(os.path.realpath(TOOL))))
    if md["arch"] == 9 and kind != "stack-overflow":
        start = md["threads"][0]["stack_start"]
        check(f"{kind}: stack starts below the stack pointer", start <= md["rsp"] < start + md["threads"][0]["stack_size"], True)
    config = read_records(os.path.join(folder, configs[0]))
    keys = dict(config)
    check(f"{kind}: MinidumpID", keys.get("MinidumpID"), dumps[0][:-4])
    check(f"{kind}: MinidumpDir", keys.get("MinidumpDir"), folder)
    for k in ("BreakpadProcStartTime", "BreakpadProcessUpTime", "BreakpadProcessCrashTime", "BreakpadURL",
              "BreakpadProduct", "BreakpadVersion", "BreakpadMinidumpLocation"):
        check(f"{kind}: client key {k}", k in keys, True)
    return dump_path, md, keys


def main():
    check("help", run("--help")[0], 0)
    for args in ([], ["crash"], ["crash", "/tmp/x", "melt"], ["bogus"], ["report", "/tmp/x", "--upload", "novalue"],
                 ["parse"], ["pending", "/tmp/x", "--key", "a=b"]):
        code, _, err = run(*args)
        check(f"usage {args}", (code, err.startswith("kvcrashclient: ")), (2, True))

    with tempfile.TemporaryDirectory() as root:
        # A crash with upload parameters and keys: cut at 255/767 bytes, the 97th key dropped.
        long_key, long_value = "k" * 300, "v" * 800
        extra = ["--upload", f"{long_key}={long_value}", "--upload", "short=value", "--upload", "empty="]
        for i in range(93):  # with the three upload parameters: 96 entries
            extra += ["--key", f"key{i:03d}=value{i}"]
        extra += ["--key", "dropped=value"]
        result = check_crash(root, "segv", signal.SIGSEGV, *extra)
        if result:
            dump_path, md, keys = result
            prefixed = ("BreakpadServerParameterPrefix_" + long_key)[:255]
            check("cut key and value", keys.get(prefixed), long_value[:767])
            check("short upload parameter", keys.get("BreakpadServerParameterPrefix_short"), "value")
            check("empty value", keys.get("BreakpadServerParameterPrefix_empty"), "breakpad_empty_parameter_value")
            check("96th entry kept", keys.get("key092"), "value92")
            check("97th key dropped", "dropped" in keys, False)
            out = lldb(dump_path) if LLDB else ""
            check("lldb present", LLDB is not None, True)
            check("lldb process", f"Process {md['pid']}" in out, True)
            check("lldb stop reason", "stop reason = signal SIGSEGV" in out, True)
            check("lldb backtrace", "kvcrashclientCrashHere" in out, True)
            want = elf_build_id(os.path.realpath(TOOL)).hex().upper()
            images = [l for l in out.splitlines() if l.rstrip().endswith(os.path.realpath(TOOL))]
            check("lldb image uuid", bool(images) and want in images[0].replace("-", ""), True)
            f = subprocess.run(["file", dump_path], capture_output=True, text=True).stdout
            check("file", "Mini DuMP crash report" in f, True)

        # Read away from its binary, the dump alone gives the build id: a copy of the tool crashes,
        # is renamed, and lldb must show the id the dump holds (the id bytes are changed in the
        # dump, so an id found anywhere else would not match).
        if LLDB:
            copy_dir = os.path.join(root, "moved")
            os.makedirs(copy_dir)
            copy = os.path.join(copy_dir, "kvcrashclient")
            shutil.copy2(os.path.realpath(TOOL), copy)
            folder = os.path.join(copy_dir, "dumps")
            p = subprocess.run([copy, "crash", folder, "segv"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            dumps = [n for n in os.listdir(folder) if n.endswith(".dmp")] if os.path.isdir(folder) else []
            check("moved: one dump", (p.returncode, len(dumps)), (-signal.SIGSEGV, 1))
            if dumps:
                dump_path = os.path.join(folder, dumps[0])
                with open(dump_path, "rb") as f:
                    data = bytearray(f.read())
                want_id = elf_build_id(copy)
                at = data.find(b"LEpB" + want_id)
                check("moved: LEpB before the build id", at >= 0, True)
                if at >= 0:
                    planted = bytes(b ^ 0x5A for b in want_id)
                    data[at + 4:at + 4 + len(want_id)] = planted
                    with open(dump_path, "wb") as f:
                        f.write(data)
                    os.rename(copy, copy + ".away")
                    out = lldb(dump_path)
                    images = [l for l in out.splitlines() if l.rstrip().endswith(copy)]
                    check("moved: lldb shows the dump's build id",
                          bool(images) and planted.hex().upper() in images[0].replace("-", ""), True)

        result = check_crash(root, "abort", signal.SIGABRT)
        if result and LLDB:
            out = lldb(result[0])
            check("abort: lldb", ("stop reason = signal SIGABRT" in out, "kvcrashclientCrashHere" in out), (True, True))
        check_crash(root, "fpe", signal.SIGFPE)
        check_crash(root, "ill", signal.SIGILL)
        result = check_crash(root, "stack-overflow", signal.SIGSEGV)
        if result and LLDB:
            out = lldb(result[0])
            check("stack-overflow: lldb reads it", (f"Process {result[1]['pid']}" in out, "SIGSEGV" in out), (True, True))

        # A requested report: the calling thread, no signal, its dictionary as JSON.
        folder = os.path.join(root, "report")
        code, out, err = run("report", folder, "--upload", "assert_message=boom", "--upload", "is_non_fatal=YES")
        check("report status", (code, err), (0, ""))
        report = json.loads(out) if code == 0 else {}
        check("report keys", sorted(report), ["BreakpadConfigFile", "BreakpadDumpFile", "BreakpadTraceCaptureTime"])
        if report:
            md = read_minidump(report["BreakpadDumpFile"])
            check("report exception code", md["exception"][1], 0xFFFFFFFF)
            keys = dict(read_records(report["BreakpadConfigFile"]))
            check("report parameters", (keys.get("BreakpadServerParameterPrefix_assert_message"),
                                        keys.get("BreakpadServerParameterPrefix_is_non_fatal")), ("boom", "YES"))
            check("report MinidumpID", keys.get("MinidumpID") + ".dmp", os.path.basename(report["BreakpadDumpFile"]))
            # pending and parse.
            os.rename(report["BreakpadConfigFile"], os.path.join(folder, "pendingConfig-abc"))
            code, out, _ = run("pending", folder)
            check("pending", (code, out), (0, "pendingConfig-abc\n"))
            code, out, _ = run("parse", os.path.join(folder, "pendingConfig-abc"))
            check("parse", (code, json.loads(out).get("BreakpadServerParameterPrefix_assert_message") if code == 0 else None),
                  (0, "boom"))
            check("parse keeps the file", os.path.exists(os.path.join(folder, "pendingConfig-abc")), True)
        bad = os.path.join(root, "bad")
        with open(bad, "wb") as f:
            f.write(b"key\n99\nshort\n")
        check("parse bad", run("parse", bad)[0:3:2],
              (1, f"kvcrashclient: {bad}: not a report configuration (each entry a key line, a length line and"
                  " that many bytes)\n"))
        missing = os.path.join(root, "missing")
        check("parse missing", run("parse", missing)[0:3:2],
              (1, f"kvcrashclient: cannot open {missing}: No such file or directory\n"))
        check("pending missing folder", run("pending", os.path.join(root, "none"))[0], 1)

        # SIGTERM: with the switch, status 0 and no files; without it, the default death.
        for switch, want in ((True, 0), (False, -signal.SIGTERM)):
            folder = os.path.join(root, f"sigterm-{switch}")
            p = subprocess.Popen([TOOL, "sigterm", folder] + (["--exit-on-sigterm"] if switch else []),
                                 stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
            check(f"sigterm {switch} ready", p.stdout.readline(), b"ready\n")
            p.send_signal(signal.SIGTERM)
            check(f"sigterm {switch} status", p.wait(timeout=30), want)
            check(f"sigterm {switch} writes nothing", os.listdir(folder), [])

    if failures:
        print("\n".join(failures))
        print(f"0 passed, {len(failures)} failed")
        sys.exit(1)
    print("kvcrashclient: all checks passed")


main()
