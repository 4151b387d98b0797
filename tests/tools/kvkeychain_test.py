#!/usr/bin/env python3
"""The kvkeychain tool as a user runs it, against a fresh container.

    python3 kvkeychain_test.py <kvkeychain>

Secrets go in on standard input only and must show nowhere under the container root, in no
listing and in no output; damaged, foreign and re-keyed group files read as "no item" with one
report line; version-1 files written here are read and encrypted by the next write; statuses and
exit codes come out as documented in the tool's --help.
"""

import os
import stat
import struct
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]
SECRET = b"S3cr3t-Value-42"
failures = []


def run(root, *args, stdin=b"", env=None):
    full_env = dict(os.environ)
    for name in ("KV_KEYCHAIN_LOCK_STATE", "KV_KEYCHAIN_ACCESS_GROUPS"):
        full_env.pop(name, None)
    full_env.update(env or {})
    p = subprocess.run([TOOL, "--container-root", root, *args], input=stdin, capture_output=True, env=full_env,
                       timeout=30)
    return p.returncode, p.stdout, p.stderr


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


def files_under(root):
    for dirpath, _, names in os.walk(root):
        for n in names:
            yield os.path.join(dirpath, n)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def version1_file(service, account, secret):
    def field(b):
        return struct.pack("<I", len(b)) + b
    item = bytes([1 | 8]) + field(service) + field(account) + field(secret)
    return b"KVKC" + bytes([1]) + struct.pack("<I", 1) + item


def main():
    with tempfile.TemporaryDirectory() as root:
        # Encryption at rest, modes, listing.
        check("add", run(root, "add", "--service", "svc", "--account", "alice", "--accessible",
                         "AfterFirstUnlockThisDeviceOnly", stdin=SECRET + b"\n"), (0, b"", b""))
        for path in files_under(root):
            with open(path, "rb") as f:
                check(f"secret in {path}", SECRET in f.read(), False)
        check("verify", run(root, "verify", "--service", "svc", "--account", "alice", stdin=SECRET)[0], 0)
        code, _, err = run(root, "verify", "--service", "svc", "--account", "alice", stdin=b"other")
        check("verify other value", (code, SECRET in err), (1, False))
        group_file = os.path.join(root, "keychain", "default")
        with open(group_file, "rb") as f:
            good = f.read()
        check("header", good[:5], b"KVKC\x02")
        key = os.path.join(root, "keychain.key")
        check("key size", os.path.getsize(key), 32)
        check("key mode", mode(key), 0o600)
        check("keychain mode", mode(os.path.join(root, "keychain")), 0o700)
        check("group file mode", mode(group_file), 0o600)
        code, out, err = run(root, "list")
        check("list", (code, out.count(b"\n"), SECRET in out + err, b'"value":"<redacted>"' in out), (0, 1, False, True))

        # A flipped byte: no item, one report line, the damaged copy kept by the next add.
        with open(group_file, "wb") as f:
            f.write(good[:40] + bytes([good[40] ^ 1]) + good[41:])
        code, out, err = run(root, "verify", "--service", "svc", "--account", "alice", stdin=SECRET)
        check("flipped", (code, err), (1, b"kvkeychain: keychain: default: unreadable\nkvkeychain: verify service \"svc\" account \"alice\": status -25300 (errSecItemNotFound, no item matches)\n"))
        # A listing reads the group once per item class: its line is still told once, with the tool's name.
        check("list of a damaged group", run(root, "list")[1:], (b"", b"kvkeychain: keychain: default: unreadable\n"))
        check("add after damage", run(root, "add", "--service", "next", stdin=b"n")[0], 0)
        check("unreadable kept", os.path.exists(group_file + ".unreadable"), True)
        check("readable again", run(root, "verify", "--service", "next", stdin=b"n")[0], 0)

        # Another group's file, and a replaced key.
        with open(group_file, "rb") as f:
            current = f.read()
        with open(os.path.join(root, "keychain", "copied"), "wb") as f:
            f.write(current)
        check("foreign file", run(root, "verify", "--service", "next", "--group", "copied", stdin=b"n")[1:],
              (b"", b"kvkeychain: keychain: copied: unreadable\nkvkeychain: verify service \"next\" group \"copied\": status -25300 (errSecItemNotFound, no item matches)\n"))
        os.remove(os.path.join(root, "keychain", "copied"))  # else every search without a group reports it
        with open(key, "rb") as f:
            original_key = f.read()
        with open(key, "wb") as f:
            f.write(os.urandom(32))
        check("replaced key", run(root, "verify", "--service", "next", stdin=b"n"),
              (1, b"", b"kvkeychain: keychain: default: unreadable\nkvkeychain: verify service \"next\": status -25300 (errSecItemNotFound, no item matches)\n"))
        with open(key, "wb") as f:
            f.write(original_key)
        with open(key, "wb") as f:
            f.write(original_key[:16])
        # A failure of the keychain's own files is one line that names the file and what is wrong.
        io = b"kvkeychain: list: status -36 (errSecIO, the keychain's folder, lock or key cannot be used): keychain: "
        check("short key", run(root, "list"), (1, b"", io + key.encode() + b": not a key of 32 bytes\n"))
        os.remove(key)
        os.mkfifo(key)  # nobody writes it: the tool must not wait for a writer
        check("key a FIFO", run(root, "list"), (1, b"", io + key.encode() + b": not a regular file\n"))
        os.remove(key)
        with open(key, "wb") as f:
            f.write(original_key)

        # A version-1 file: read, then encrypted by the next write.
        v1 = os.path.join(root, "keychain", "legacy")
        with open(v1, "wb") as f:
            f.write(version1_file(b"svc", b"bob", b"V1-clear-secret"))
        check("v1 read", run(root, "verify", "--service", "svc", "--account", "bob", "--group", "legacy",
                             stdin=b"V1-clear-secret")[0], 0)
        check("v1 write", run(root, "add", "--service", "s2", "--group", "legacy", stdin=b"x")[0], 0)
        with open(v1, "rb") as f:
            check("v1 rewritten", (f.read()[:5], b"V1-clear-secret" in open(v1, "rb").read()), (b"KVKC\x02", False))
        check("v1 kept", run(root, "verify", "--service", "svc", "--account", "bob", "--group", "legacy",
                             stdin=b"V1-clear-secret")[0], 0)

        # Statuses through the tool.
        check("duplicate", run(root, "add", "--service", "next", stdin=b"n"), (1, b"", b"kvkeychain: add service \"next\": status -25299 (errSecDuplicateItem, an item with this key exists)\n"))
        check("foreign group", run(root, "--access-groups", "a,b", "add", "--service", "n", "--group", "default",
                                   stdin=b"n"),
              (1, b"", b"kvkeychain: add service \"n\" group \"default\": status -34018 (errSecMissingEntitlement, the group is not one of the access groups)\n"))
        check("foreign group (environment)",
              run(root, "verify", "--service", "next", "--group", "default", stdin=b"n",
                  env={"KV_KEYCHAIN_ACCESS_GROUPS": "a,b"})[2],
              b"kvkeychain: verify service \"next\" group \"default\": status -34018 (errSecMissingEntitlement, the group is not one of the access groups)\n")
        check("when unlocked", run(root, "add", "--service", "wu", "--accessible", "WhenUnlocked", stdin=b"w")[0], 0)
        check("before first unlock", run(root, "verify", "--service", "svc", "--account", "alice", stdin=SECRET,
                                         env={"KV_KEYCHAIN_LOCK_STATE": "before-first-unlock"})[2],
              b"kvkeychain: verify service \"svc\" account \"alice\": status -25308 (errSecInteractionNotAllowed, the keychain is locked)\n")
        check("after-first-unlock while locked",
              run(root, "add", "--service", "afu", "--accessible", "AfterFirstUnlock", stdin=b"a")[0], 0)
        check("locked, after first unlock", run(root, "verify", "--service", "afu", stdin=b"a",
                                                env={"KV_KEYCHAIN_LOCK_STATE": "locked"})[0], 0)
        check("locked, when unlocked", run(root, "verify", "--service", "wu", stdin=b"w",
                                           env={"KV_KEYCHAIN_LOCK_STATE": "locked"})[2],
              b"kvkeychain: verify service \"wu\": status -25308 (errSecInteractionNotAllowed, the keychain is locked)\n")
        check("unknown lock state", run(root, "list", env={"KV_KEYCHAIN_LOCK_STATE": "maybe"})[0], 2)

        # Internet passwords keep server and port.
        check("internet add", run(root, "add", "--server", "example.com", "--port", "8443", "--protocol", "HTTPS",
                                  "--auth-type", "HTTPBasic", "--account", "me", stdin=b"pw")[0], 0)
        check("internet other port", run(root, "verify", "--server", "example.com", "--port", "443", stdin=b"pw")[0], 1)
        check("internet verify", run(root, "verify", "--server", "example.com", "--port", "8443", stdin=b"pw")[0], 0)
        out = run(root, "list")[1]
        check("internet listed", b'"server":"example.com","port":8443,"protocol":"HTTPS",'
                                 b'"authenticationType":"HTTPBasic"' in out, True)
        check("update", run(root, "update", "--server", "example.com", "--label", "L", stdin=b"pw2")[0], 0)
        check("updated", run(root, "verify", "--server", "example.com", "--label", "L", stdin=b"pw2")[0], 0)
        check("delete", run(root, "delete", "--server", "example.com")[0], 0)
        check("deleted", run(root, "delete", "--server", "example.com"), (1, b"", b"kvkeychain: delete server \"example.com\": status -25300 (errSecItemNotFound, no item matches)\n"))

        # A value that begins with "-" is given after "=", as every tool takes one; --access-groups
        # stands before the command or among its options.
        check("dash account add", run(root, "add", "--service=-s", "--account=-me", stdin=b"pw")[0], 0)
        check("dash account verify", run(root, "verify", "--service", "-s", "--account=-me", stdin=b"pw")[:2], (2, b""))
        check("dash account verified", run(root, "verify", "--service=-s", "--account=-me", stdin=b"pw")[0], 0)
        check("access groups after the command", run(root, "list", "--access-groups", "other", "--group", "other"),
              (0, b"", b""))
        check("delete dash account", run(root, "delete", "--service=-s", "--access-groups=default")[0], 0)

        # "--container-root" inside another option's value is that value: the item is stored under
        # the root given, the root named in the label is never made.
        other = os.path.join(root, "other")
        check("root in a value", run(root, "add", "--service", "s1", f"--label=--container-root={other}", stdin=b"pw"),
              (0, b"", b""))
        code, out, _ = run(root, "list")
        check("root in a value: stored", (code, b'"label":"--container-root=' in out, os.path.exists(other)),
              (0, True, False))
        check("root in a value: delete", run(root, "delete", "--service", "s1")[0], 0)

        # Usage errors.
        for args in (["add"], ["frob"], ["add", "--service", "s", "--port", "1"], ["list", "--service", "s"],
                     ["add", "--service", "s", "--accessible", "Sometimes"], ["add", "--server", "h", "--port", "x"],
                     ["add", "--service"], [], ["list", "--", "x"], ["delete", "--service", "s", "--", "-x"]):
            check(f"usage {args}", run(root, *args)[0], 2)
        check("help", run(root, "--help")[0], 0)

    for failure in failures:
        print("FAIL", failure)
    print("kvkeychain: all checks passed" if not failures else f"kvkeychain: {len(failures)} checks failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
