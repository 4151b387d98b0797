#!/usr/bin/env python3
"""kvsession keychain-item as a user runs it, against a fresh container and an extension laid out
as on the phone ("Lumora.app/PlugIns/Pushmend.appex"), with kvkeychain as the independent reader.

    python3 kvsession_test.py <kvsession> <kvkeychain>

A saved item lands in the extension's access group under "<containing app id>.graph" and is read
back by another process; neither the secret nor the generic access token is ever printed; a
controller without a service id fails with KVKeychainErrorDomain 2 and leaves a foreign item of
its group alone; statuses and exit codes come out as documented in the tool's --help.
"""

import os
import subprocess
import sys
import tempfile

KVSESSION, KVKEYCHAIN = sys.argv[1], sys.argv[2]
SECRET = b"S3cr3t-Session-Token"
GENERIC_TOKEN = "Generic-Access-Token-77"
GROUP = "TEAM.shared"
failures = []


def plist(identifier, extra=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
            f"<key>CFBundleIdentifier</key><string>{identifier}</string>{extra}</dict></plist>\n")


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        app = os.path.join(tmp, "Lumora.app")
        extension = os.path.join(app, "PlugIns", "Pushmend.appex")
        os.makedirs(extension)
        with open(os.path.join(app, "Info.plist"), "w") as f:
            f.write(plist("com.example.lumora"))
        with open(os.path.join(extension, "Info.plist"), "w") as f:
            f.write(plist("com.example.lumora.Pushmend",
                          f"<key>KVKeychainAccessGroup</key><string>{GROUP}</string>"))
        root = os.path.join(tmp, "container")
        env = {k: v for k, v in os.environ.items()
               if k not in ("KV_KEYCHAIN_LOCK_STATE", "KV_KEYCHAIN_ACCESS_GROUPS")}
        env["KV_MAIN_BUNDLE"] = extension

        def run(tool, *args, stdin=b""):
            p = subprocess.run([tool, "--container-root", root, *args], input=stdin, capture_output=True,
                               env=env, timeout=30)
            return p.returncode, p.stdout, p.stderr

        def item(*args, stdin=b""):
            return run(KVSESSION, "keychain-item", *args, stdin=stdin)

        def shows_a_secret(*outputs):
            return any(SECRET in o or GENERIC_TOKEN.encode() in o for o in outputs)

        # Save, then load in another process.
        generic = '{"KVActiveProfileAccessToken":"%s","KVLoginUUID":"login-1"}' % GENERIC_TOKEN
        check("save", item("--user", "42", "--generic", generic, "save", stdin=SECRET + b"\n"), (0, b"", b""))
        code, out, err = item("--user", "42", "load")
        check("load status", (code, err), (0, b""))
        check("load shows no secret", shows_a_secret(out), False)
        for part in (b"KVKeychainItem { serviceID: com.example.lumora.graph, userID: 42, secretValue: <redacted>",
                     b'KVActiveProfileAccessToken = "<redacted>"', b"login-1"):
            check(f"load shows {part!r}", part in out, True)
        check("verify", run(KVKEYCHAIN, "verify", "--service", "com.example.lumora.graph", "--account", "42",
                            "--group", GROUP, stdin=SECRET)[0], 0)
        code, out, _ = run(KVKEYCHAIN, "list", "--group", GROUP)
        check("one item in the group", (code, out.count(b"\n")), (0, 1))
        for dirpath, _, names in os.walk(root):
            for name in names:
                with open(os.path.join(dirpath, name), "rb") as f:
                    check(f"secret in {name}", shows_a_secret(f.read()), False)

        # Save again replaces the item in place.
        check("save again", item("--user", "42", "save", stdin=b"second")[0], 0)
        check("verify again", run(KVKEYCHAIN, "verify", "--service", "com.example.lumora.graph", "--account", "42",
                                  "--group", GROUP, stdin=b"second")[0], 0)
        check("still one item", run(KVKEYCHAIN, "list", "--group", GROUP)[1].count(b"\n"), 1)

        # A missing entry loads as the empty item; removing it fails with the keychain's status.
        code, out, _ = item("--user", "7", "load")
        check("missing load", (code, out.startswith(b"KVKeychainItem { serviceID: com.example.lumora.graph, "
                                                    b"userID: 7, secretValue: (null)")), (0, True))
        code, out, err = item("--user", "7", "remove")
        check("missing remove", (code, out, err),
              (1, b"", b"kvsession: keychain-item remove: NSOSStatusErrorDomain -25300: Failed to remove the keychain\n"))

        # No service id: every action fails with code 2 and a foreign item of the group stays.
        check("foreign add", run(KVKEYCHAIN, "add", "--service", "foreign", "--account", "42", "--group", GROUP,
                                 stdin=b"foreign-secret")[0], 0)
        for args in (["--bundle", "none"], ["--service", "unknown"]):
            for action in ("load", "save", "remove"):
                code, out, err = item(*args, "--user", "42", action, stdin=b"intruder")
                check(f"{args} {action}", (code, out, b"KVKeychainErrorDomain 2: " in err), (1, b"", True))
        check("foreign kept", run(KVKEYCHAIN, "verify", "--service", "foreign", "--account", "42", "--group", GROUP,
                                  stdin=b"foreign-secret")[0], 0)

        # The main bundle itself, and removal.
        check("main bundle save", item("--bundle", "main", "save", stdin=b"x")[0], 0)
        check("main bundle item", run(KVKEYCHAIN, "verify", "--service", "com.example.lumora.Pushmend.graph",
                                      "--group", GROUP, stdin=b"x")[0], 0)
        check("device id save", item("--service", "com.halvern.deviceid", "save", stdin=b"device")[0], 0)
        check("device id item", run(KVKEYCHAIN, "verify", "--service", "com.halvern.deviceid", "--group", GROUP,
                                    stdin=b"device")[0], 0)
        check("remove", item("--user", "42", "remove")[0], 0)
        check("removed", run(KVKEYCHAIN, "verify", "--service", "com.example.lumora.graph", "--account", "42",
                             "--group", GROUP, stdin=b"second")[0], 1)

        # A locked keychain is reported with its status.
        env["KV_KEYCHAIN_LOCK_STATE"] = "before-first-unlock"
        code, _, err = item("load")
        check("locked", (code, b"NSOSStatusErrorDomain -25308: Failed to load the keychain" in err), (1, True))
        env["KV_KEYCHAIN_LOCK_STATE"] = "sideways"
        check("unknown lock state", item("load")[0], 2)
        del env["KV_KEYCHAIN_LOCK_STATE"]

        # Usage errors.
        for args in ([], ["keychain-item"], ["keychain-item", "load", "save"], ["keychain-item", "--bundle", "x", "load"],
                     ["keychain-item", "--generic", "[1]", "save"], ["keychain-item", "--generic", "{}", "load"],
                     ["keychain-item", "--user"], ["keychain-item", "--user", "", "load"], ["session", "load"]):
            code, out, err = run(KVSESSION, *args)
            check(f"usage {args}", (code, out, b"; see 'kvsession --help'\n" in err), (2, b"", True))
        code, out, _ = run(KVSESSION, "--help")
        check("help", (code, out.startswith(b"usage: kvsession")), (0, True))

    for failure in failures:
        print("FAIL", failure)
    print("kvsession: all checks passed" if not failures else f"kvsession: {len(failures)} checks failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
