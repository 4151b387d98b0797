#!/usr/bin/env python3
"""Pushmend never shows the logged-in account's access token.

    python3 pushmend_secrets_test.py <pushmend> <push.json>

Seeds a container with the host app's session keychain item (holding a token both in its generic
data and as its secret value) and the app group's login identifiers, runs Pushmend on a sample
push, and checks that neither its output nor any file it leaves outside the keychain holds the
token. The keychain file is written in the version-1 format (platform/keychain/keychain_storage.h),
which the keychain still reads.
"""

import json
import os
import plistlib
import struct
import subprocess
import sys
import tempfile

TOKEN = "EAAsecretTOKEN4242xyz"
# A program without a bundle identifier uses the default access group and the group "group.main".
ACCESS_GROUP = "KVTEAMID00.platformFamily"
APP_GROUP = "group.main"


def field(data):
    return struct.pack("<I", len(data)) + data


def keychain_file(generic, secret):
    has_generic, has_value = 2, 8
    item = bytes([has_generic | has_value]) + field(b"") + field(generic) + field(secret)
    return b"KVKC" + bytes([1]) + struct.pack("<I", 1) + item


def main():
    pushmend, sample = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as root:
        keychain = os.path.join(root, "keychain")
        os.makedirs(keychain, mode=0o700)
        generic = json.dumps({"KVActiveProfileAccessToken": TOKEN, "KVLoginUUID": "L1",
                              "KVActiveProfileKVID": "42"}).encode()
        path = os.path.join(keychain, ACCESS_GROUP)
        with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
            f.write(keychain_file(generic, TOKEN.encode()))
        prefs = os.path.join(root, "Shared", "AppGroup", APP_GROUP, "Library", "Preferences")
        os.makedirs(prefs)
        with open(os.path.join(prefs, APP_GROUP + ".plist"), "wb") as f:
            plistlib.dump({"KVLoginUUID": "L1", "KVSessionUUID": "S1"}, f)

        run = subprocess.run([pushmend, "--container-root", root, sample], capture_output=True, timeout=60)
        output = run.stdout + run.stderr
        failures = []
        if run.returncode != 0:
            failures.append("pushmend exited with %d" % run.returncode)
        if TOKEN.encode() in output:
            failures.append("the token appears in pushmend's output")
        for directory, _, files in os.walk(root):
            if os.path.abspath(directory) == os.path.abspath(keychain):
                continue
            for name in files:
                with open(os.path.join(directory, name), "rb") as f:
                    if TOKEN.encode() in f.read():
                        failures.append("the token appears in " + os.path.relpath(os.path.join(directory, name), root))
        for failure in failures:
            print("FAIL: " + failure)
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
