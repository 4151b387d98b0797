#!/usr/bin/env python3
"""Writers of one store at once, from the outside: for every store the tools write, several
processes each store distinct keys at the same time, and every key a process reported stored
reads back afterwards. Then the overrides with a long-lived rvz (commands on standard input)
writing between another process's writes: what the other process set or removed stays so.

    concurrent_writers_test.py TOOL=PATH...   (rvz, kvsession, kvkeychain, kvanalytics, kvnet)
"""

import json
import os
import plistlib
import subprocess
import sys
import tempfile
import unittest

TOOLS = {}
APP_ID = "com.dravik.lumora"
GROUP = "group.com.dravik.lumora"
FAMILY = "group.com.halvern.family"
OVERRIDES = "KVRezadiVuzizuStartupConfigsOverride"
PROCESSES = 10  # writers started at once, per round
ROUNDS = 3


class Container:
    """The app (with its maker keychain group) and its Pushmend extension; every tool runs as the
    extension, the access library's commands as the app."""

    def __init__(self, root):
        self.root = os.path.join(root, "c")
        app = os.path.join(root, "Lumora.app")
        self.appex = os.path.join(app, "PlugIns", "Pushmend.appex")
        os.makedirs(self.appex)
        with open(os.path.join(app, "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleIdentifier": APP_ID, "KVKeychainAccessGroup": "ABCDE12345.example.maker"}, f)
        with open(os.path.join(self.appex, "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleIdentifier": APP_ID + ".Pushmend",
                           "NSExtension": {"NSExtensionPointIdentifier": "com.apple.usernotifications.service"}}, f)
        self.app = app
        self.group_prefs = os.path.join(self.root, "Shared", "AppGroup", GROUP, "Library", "Preferences",
                                        GROUP + ".plist")

    def env(self, bundle=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("KV_")}
        env.update(KV_MAIN_BUNDLE=bundle or self.appex, KV_CONTAINER_ROOT=self.root)
        return env

    def start(self, argv, stdin="", bundle=None):
        # Standard input from a file, so that every process has its input at once.
        with tempfile.TemporaryFile("w+") as f:
            f.write(stdin)
            f.seek(0)
            return subprocess.Popen([TOOLS[argv[0]], *argv[1:]], stdin=f, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, env=self.env(bundle))

    def run(self, argv, stdin="", bundle=None):
        p = subprocess.run([TOOLS[argv[0]], *argv[1:]], input=stdin, capture_output=True, text=True,
                           env=self.env(bundle), timeout=120)
        return p.returncode, p.stdout, p.stderr

    def group_defaults(self):
        if not os.path.exists(self.group_prefs):
            return {}
        with open(self.group_prefs, "rb") as f:
            return plistlib.load(f)


# Each store: how process i stores its keys (one command line, its standard input, the bundle it
# runs as) and how the keys stored read back. Keys are "k<i>_<j>", j < KEYS[name].

def overrides_write(i, keys):
    return ["rvz"], "".join(f"set-override {k} {n}\n" for n, k in enumerate(keys)), None


def overrides_read(c, keys):
    return set(c.group_defaults().get(OVERRIDES, {}))


def defaults_write(i, keys):
    ops = []
    for n, k in enumerate(keys):
        ops += ["set", "42", k, str(n)]
    return ["kvsession", "defaults", *ops], "", None


def defaults_read(c, keys):
    return {k[len("42-"):] for k in c.group_defaults() if k.startswith("42-")}


def keychain_write(i, keys):
    return ["kvkeychain", "add", "--service", keys[0]], "secret-" + keys[0], None


def keychain_list(c, group=None):
    code, out, err = c.run(["kvkeychain", "list", *(["--group", group] if group else [])])
    assert code == 0, err
    return [json.loads(line) for line in out.splitlines()]


def keychain_read(c, keys):
    return {item.get("service") for item in keychain_list(c)}


def marker_store(files_to_defaults):
    flag = ["--files-to-defaults"] if files_to_defaults else []

    def write(i, keys):
        return ["kvsession", "mrk-set", keys[0], json.dumps({"n": i}), *flag], "", None

    def read(c, keys):
        found = set()
        for k in keys:
            code, out, err = c.run(["kvsession", "mrk-get", k, *flag])
            if code == 0 and out.strip() != "null":
                found.add(k)
        return found
    return write, read


def session_data_write(i, keys):
    return ["kvsession", "sessiondata", "--kind", str(i), "write", keys[0]], "", None


def session_data_read(c, keys):
    found = set()
    for kind in range(5):
        code, out, err = c.run(["kvsession", "sessiondata", "--kind", str(kind), "read"])
        if code == 0:
            found |= set(out.split())
    return found


def access_write(i, keys):
    return (["kvsession", "access", "save-account", "--apps", "64", "--credentials", "4", "--user", keys[0]],
            "EAA" + keys[0] + "\n", "app")


def access_read(c, keys):
    return {item.get("account") for item in keychain_list(c, FAMILY)}


def analytics_write(i, keys):
    return ["kvanalytics", "store", "insert", keys[0]], "", None


def analytics_read(c, keys):
    code, out, err = c.run(["kvanalytics", "dump", "--unified"])
    assert code == 0, err
    return {json.loads(line).get("name") for line in out.splitlines()}


def auth_write(i, keys):
    return ["kvnet", "auth", "set", keys[0], "-"], "header-" + keys[0], None


def auth_read(c, keys):
    found = set()
    for k in keys:
        code, out, err = c.run(["kvnet", "auth", "joined", k])
        if code == 0 and out.strip() == "header-" + k:
            found.add(k)
    return found


def tarnel_write(i, keys):
    # Even processes start the debug session, odd ones switch real-time upload on: two flags of
    # one file, each process changing one.
    if i % 2 == 0:
        return ["kvsession", "tarnel", "start"], "token\n", None
    return ["kvsession", "tarnel", "rt", "on"], "", None


def tarnel_reset(c):
    for argv in (["kvsession", "tarnel", "stop"], ["kvsession", "tarnel", "rt", "off"]):
        code, out, err = c.run(argv)
        assert code == 0, err


def tarnel_read(c, keys):
    code, out, err = c.run(["kvsession", "tarnel", "status"])
    assert code == 0, err
    status = json.loads(out)
    flags = (status["isSessionStarted"], status["isRTUploadEnabled"])
    return {k for k in keys if flags[int(k.split("x")[1]) % 2]}


def keep(c):
    """A round whose keys replace the last round's (a key per kind): nothing to undo first."""


STORES = {
    # name: (write, read back, processes at once, keys a process stores, what each round starts
    # with: None when the keys of the rounds add up)
    "rezadivuzizu overrides (rvz set-override)": (overrides_write, overrides_read, PROCESSES, 3, None),
    "app group defaults (kvsession defaults set)": (defaults_write, defaults_read, PROCESSES, 5, None),
    "keychain (kvkeychain add)": (keychain_write, keychain_read, PROCESSES, 1, None),
    "marker store files (kvsession mrk-set)": (*marker_store(False), PROCESSES, 1, None),
    "marker store in defaults (kvsession mrk-set --files-to-defaults)": (*marker_store(True), PROCESSES, 1, None),
    # One key per host-app kind, five kinds: a kind each.
    "session data (kvsession sessiondata --kind N write)": (session_data_write, session_data_read, 5, 1, keep),
    "access library accounts (kvsession access save-account)": (access_write, access_read, PROCESSES, 1, None),
    "analytics unified store (kvanalytics store insert)": (analytics_write, analytics_read, PROCESSES, 1, None),
    "auth headers in the keychain (kvnet auth set)": (auth_write, auth_read, PROCESSES, 1, None),
    "debug session's file (kvsession tarnel start, rt on)": (tarnel_write, tarnel_read, PROCESSES, 1, tarnel_reset),
}


class ConcurrentWritersTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.c = Container(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def test_every_key_reported_stored_reads_back(self):
        for name, (write, read, processes, per_process, reset) in STORES.items():
            with self.subTest(store=name):
                self.tmp.cleanup()
                self.tmp = tempfile.TemporaryDirectory()
                self.c = Container(self.tmp.name)
                stored = set()
                for r in range(ROUNDS):
                    if reset:
                        reset(self.c)
                        stored = set()
                    started = []
                    for i in range(processes):
                        keys = [f"k{r}x{i}x{j}" for j in range(per_process)]
                        argv, stdin, bundle = write(i, keys)
                        started.append((keys, self.c.start(argv, stdin, self.c.app if bundle == "app" else None)))
                    ended = [(keys, *p.communicate(timeout=300)) for keys, p in started]
                    for (keys, out, err), (_, p) in zip(ended, started):
                        if p.returncode == 0:
                            stored.update(keys)
                        else:
                            # A lock held past a tool's wait is a refusal, said so; nothing else is.
                            self.assertIn("deadline", err, (keys, p.returncode, err))
                    lost = sorted(stored - read(self.c, sorted(stored)))
                    self.assertEqual(lost, [], f"round {r}: {len(lost)} of {len(stored)} keys reported stored are gone")
                self.assertTrue(stored, "no write was reported stored")

    def test_a_long_lived_rvz_keeps_what_another_process_set_or_removed_between_its_writes(self):
        for other, expected in ((f"set-override b 2", {"a": {"v": 1}, "b": {"v": 2}, "c": {"v": 3}}),
                                (f"remove-override b", {"a": {"v": 1}, "c": {"v": 3}})):
            with self.subTest(between=other):
                self.c.run(["rvz", "clear-overrides"])
                if other.startswith("remove"):
                    self.assertEqual(self.c.run(["rvz", "set-override", "b", "2"])[0], 0)
                    self.assertIn("b", self.c.group_defaults()[OVERRIDES])
                long_lived = subprocess.Popen([TOOLS["rvz"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                              stderr=subprocess.PIPE, text=True, env=self.c.env())
                # Each write is followed by a read whose answer says it is done.
                long_lived.stdin.write("set-override a 1\nget-int64 a 0\n")
                long_lived.stdin.flush()
                self.assertEqual(long_lived.stdout.readline(), "1\tOVERRIDE\n")
                self.assertEqual(self.c.run(["rvz", *other.split()])[0], 0)
                long_lived.stdin.write("set-override c 3\nget-int64 c 0\n")
                long_lived.stdin.flush()
                self.assertEqual(long_lived.stdout.readline(), "3\tOVERRIDE\n")
                # What it wrote is its own copy now: the other process's change shows in its reads.
                long_lived.stdin.write("get-int64 b 0\n")
                long_lived.stdin.close()
                self.assertEqual(long_lived.stdout.read(),
                                 "2\tOVERRIDE\n" if "b" in expected else "0\tDEFAULT__MISSING_SERVER_VALUE\n")
                self.assertEqual(long_lived.wait(timeout=120), 0, long_lived.stderr.read())
                long_lived.stderr.close()
                long_lived.stdout.close()
                self.assertEqual(self.c.group_defaults()[OVERRIDES], expected)
        # Cleared by another process between two writes: the later write brings nothing back.
        long_lived = subprocess.Popen([TOOLS["rvz"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True, env=self.c.env())
        long_lived.stdin.write("get-int64 a 0\n")
        long_lived.stdin.flush()
        self.assertEqual(long_lived.stdout.readline(), "1\tOVERRIDE\n")
        self.assertEqual(self.c.run(["rvz", "clear-overrides"])[0], 0)
        long_lived.stdin.write("set-override d 4\n")
        long_lived.stdin.close()
        self.assertEqual(long_lived.wait(timeout=120), 0)
        long_lived.stdout.close()
        self.assertEqual(self.c.group_defaults()[OVERRIDES], {"d": {"v": 4}})


if __name__ == "__main__":
    for arg in sys.argv[1:]:
        name, _, path = arg.partition("=")
        TOOLS[name] = path
    sys.argv[1:] = []
    unittest.main(verbosity=2)
