#!/usr/bin/env python3
"""kvsession tarnel as a user runs it, each step in a new process, against a fresh container, with
kvkeychain as the independent reader of the keychain.

    python3 kvsession_tarnel_test.py <kvsession> <kvkeychain>

A started session survives the process with its token; "tarnelConfig.plist" (read with plistlib)
holds the two booleans and never the token, mode 0600; the token appears in no file of the
container in the clear and not on standard error with the analytics debug log on; a file written
by an older version with a "token" entry is migrated into the keychain; stop leaves no token in the
keychain; bad arguments and empty tokens are refused.
"""

import os
import plistlib
import stat
import subprocess
import sys
import tempfile

KVSESSION, KVKEYCHAIN = sys.argv[1], sys.argv[2]
TOKEN = b"Tarnel-Session-Token-4711"
LEGACY_TOKEN = "Legacy-Tarnel-Token-0815"
failures = []


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


def run(env, *args, stdin=b""):
    return subprocess.run([KVSESSION, *args], input=stdin, env=env, capture_output=True, timeout=60)


def status(env):
    result = run(env, "tarnel", "status")
    check("status exit", result.returncode, 0)
    return result.stdout.decode().strip()


def config_path(root):
    for directory, _, files in os.walk(root):
        if "tarnelConfig.plist" in files:
            return os.path.join(directory, "tarnelConfig.plist")
    return None


def files_holding(root, needle):
    found = []
    for directory, _, files in os.walk(root):
        for name in files:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                if needle in f.read():
                    found.append(os.path.relpath(path, root))
    return found


def keychain_items(env):
    result = subprocess.run([KVKEYCHAIN, "list"], env=env, capture_output=True, timeout=60)
    check("kvkeychain list exit", result.returncode, 0)
    return [line for line in result.stdout.decode().splitlines() if "com.halvern.tarnel" in line]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "container")
        env = dict(os.environ, KV_CONTAINER_ROOT=root, KV_ANALYTICS_DEBUG_LOG="1")
        for name in ("IS_TESTING", "ENABLE_TARNEL", "KV_KEYCHAIN_LOCK_STATE"):
            env.pop(name, None)

        # Start in one process, look in another.
        started = run(env, "tarnel", "start", stdin=TOKEN + b"\n")
        check("start exit", started.returncode, 0)
        check("start prints nothing", started.stdout, b"")
        check("token on stderr of start", TOKEN in started.stderr, False)
        check("debug log line of start", b'"isSessionStarted":true' in started.stderr, True)
        check("status after start", status(env),
              '{"isSessionStarted":true,"isRTUploadEnabled":false,"hasToken":true}')

        path = config_path(root)
        check("config file found", path is not None, True)
        if path is None:
            return
        check("config under analytics/", os.path.basename(os.path.dirname(path)), "analytics")
        with open(path, "rb") as f:
            check("config contents", plistlib.load(f), {"isSessionStarted": True, "isRTUploadEnabled": False})
        check("config mode", stat.S_IMODE(os.stat(path).st_mode), 0o600)
        check("files holding the token", files_holding(root, TOKEN), [])
        check("keychain entry after start", len(keychain_items(env)), 1)
        verify = subprocess.run([KVKEYCHAIN, "verify", "--service", "com.halvern.tarnel", "--account", "token"],
                                input=TOKEN, env=env, capture_output=True, timeout=60)
        check("keychain holds the token", verify.returncode, 0)

        rt = run(env, "tarnel", "rt", "on")
        check("rt on exit", rt.returncode, 0)
        check("token on stderr of rt on", TOKEN in rt.stderr, False)
        check("status after rt on", status(env),
              '{"isSessionStarted":true,"isRTUploadEnabled":true,"hasToken":true}')

        # Stop: no token in memory of a new process, in the keychain or in any file.
        check("stop exit", run(env, "tarnel", "stop").returncode, 0)
        check("status after stop", status(env),
              '{"isSessionStarted":false,"isRTUploadEnabled":true,"hasToken":false}')
        check("keychain entry after stop", keychain_items(env), [])
        check("files holding the token after stop", files_holding(root, TOKEN), [])

        # A file of an older version holding the token: moved into the keychain when read.
        with open(path, "wb") as f:
            plistlib.dump({"isSessionStarted": True, "isRTUploadEnabled": False, "token": LEGACY_TOKEN}, f)
        migrated = run(env, "tarnel", "status")
        check("status of a legacy file", migrated.stdout.decode().strip(),
              '{"isSessionStarted":true,"isRTUploadEnabled":false,"hasToken":true}')
        check("legacy token on stderr", LEGACY_TOKEN.encode() in migrated.stderr, False)
        with open(path, "rb") as f:
            check("migrated config", plistlib.load(f), {"isSessionStarted": True, "isRTUploadEnabled": False})
        check("migrated config mode", stat.S_IMODE(os.stat(path).st_mode), 0o600)
        check("files holding the legacy token", files_holding(root, LEGACY_TOKEN.encode()), [])
        verify = subprocess.run([KVKEYCHAIN, "verify", "--service", "com.halvern.tarnel", "--account", "token"],
                                input=LEGACY_TOKEN.encode(), env=env, capture_output=True, timeout=60)
        check("keychain holds the legacy token", verify.returncode, 0)
        check("stop after migration", run(env, "tarnel", "stop").returncode, 0)
        check("keychain entry after the last stop", keychain_items(env), [])

        # Refusals: usage errors (2) that change nothing.
        for args, stdin in ((("tarnel",), b""), (("tarnel", "rt"), b""), (("tarnel", "start", "x"), b"t"),
                            (("tarnel", "start"), b""), (("tarnel", "start"), b"\n")):
            result = run(env, *args, stdin=stdin)
            check(f"exit of {' '.join(args)} with {stdin!r}", result.returncode, 2)
        check("status after refusals", status(env),
              '{"isSessionStarted":false,"isRTUploadEnabled":false,"hasToken":false}')

        # A keychain that cannot be written (before the first unlock): start fails and says so.
        locked = dict(env, KV_KEYCHAIN_LOCK_STATE="before-first-unlock")
        result = run(locked, "tarnel", "start", stdin=TOKEN)
        check("start before the first unlock", result.returncode, 1)
        check("token on stderr of a failed start", TOKEN in result.stderr, False)
        check("status after a failed start", status(env),
              '{"isSessionStarted":false,"isRTUploadEnabled":false,"hasToken":false}')


if __name__ == "__main__":
    main()
    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)
