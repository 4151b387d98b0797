#!/usr/bin/env python3
"""Writers of one store at once, from the outside: for every store the tools write, several
processes set, remove (or move) and clear at the same time, and every change a process reported
made is found so afterwards; the debug session's two flags switched at once by different processes
each keep their switch. Then the overrides with a long-lived rvz (commands on standard input)
writing beside processes started at once, and between another process's writes: what each set
or removed stays so.

    concurrent_writers_test.py TOOL=PATH... [UNITTEST ARGUMENT...]
                                              (rvz, kvsession, kvkeychain, kvanalytics, kvnet)

The other arguments go to unittest: "-k long_lived_rvz" runs the long-lived rvz's tests, which
need rvz only.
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


# Each store: how process i stores its keys and how it removes them (one command line, its standard
# input, the bundle it runs as), how the whole store is cleared, and which of the keys asked for read
# back. Keys are "k<round>x<i>x<j>", j < the keys a process stores.

def overrides_write(i, keys):
    return ["rvz"], "".join(f"set-override {k} {n}\n" for n, k in enumerate(keys)), None


def overrides_remove(i, keys):
    return ["rvz"], "".join(f"remove-override {k}\n" for k in keys), None


def overrides_read(c, keys):
    return set(c.group_defaults().get(OVERRIDES, {})) & set(keys)


def defaults_write(i, keys):
    ops = []
    for n, k in enumerate(keys):
        ops += ["set", "42", k, str(n)]
    return ["kvsession", "defaults", *ops], "", None


def defaults_remove(i, keys):
    ops = []
    for k in keys:
        ops += ["remove", "42", k]
    return ["kvsession", "defaults", *ops], "", None


def defaults_read(c, keys):
    return {k[len("42-"):] for k in c.group_defaults() if k.startswith("42-")} & set(keys)


def keychain_write(i, keys):
    return ["kvkeychain", "add", "--service", keys[0]], "secret-" + keys[0], None


def keychain_remove(i, keys):
    return ["kvkeychain", "delete", "--service", keys[0]], "", None


def keychain_list(c, group=None):
    code, out, err = c.run(["kvkeychain", "list", *(["--group", group] if group else [])])
    assert code == 0, err
    return [json.loads(line) for line in out.splitlines()]


def keychain_read(c, keys):
    return {item.get("service") for item in keychain_list(c)} & set(keys)


def marker_store(files_to_defaults):
    flag = ["--files-to-defaults"] if files_to_defaults else []

    def write(i, keys):
        return ["kvsession", "mrk-set", keys[0], json.dumps({"n": i}), *flag], "", None

    def remove(i, keys):
        return ["kvsession", "mrk-remove", keys[0], *flag], "", None

    def read(c, keys):
        found = set()
        for k in keys:
            code, out, err = c.run(["kvsession", "mrk-get", k, *flag])
            if code == 0 and out.strip() != "null":
                found.add(k)
        return found
    return write, remove, read


# One key per host-app kind, five kinds: a kind each; a kind's key is replaced by the next write.
def session_data_kind(key):
    return str(int(key.split("x")[1]) % 5)


def session_data_write(i, keys):
    return ["kvsession", "sessiondata", "--kind", session_data_kind(keys[0]), "write", keys[0]], "", None


def session_data_remove(i, keys):
    return ["kvsession", "sessiondata", "--kind", session_data_kind(keys[0]), "clear"], "", None


def session_data_read(c, keys):
    found = set()
    for kind in range(5):
        code, out, err = c.run(["kvsession", "sessiondata", "--kind", str(kind), "read"])
        if code == 0:
            found |= set(out.split())
    return found & set(keys)


ACCOUNT = ["--apps", "64", "--credentials", "4"]


def access_write(i, keys):
    return ["kvsession", "access", "save-account", *ACCOUNT, "--user", keys[0]], "EAA" + keys[0] + "\n", "app"


def access_remove(i, keys):
    return (["kvsession", "access", "remove-accounts", *ACCOUNT, "--user", keys[0], "--caller", "writers"], "",
            "app")


def access_read(c, keys):
    return {item.get("account") for item in keychain_list(c, FAMILY)} & set(keys)


def analytics_write(i, keys):
    return ["kvanalytics", "store", "insert", keys[0]], "", None


def analytics_move(i, keys):
    # Moves the stored events into an upload row: the events stay, in another table.
    return ["kvanalytics", "store", "fetch"], "", None


def analytics_read(c, keys):
    code, out, err = c.run(["kvanalytics", "dump", "--unified"])
    assert code == 0, err
    found = set()
    for line in out.splitlines():
        row = json.loads(line)
        found |= set(row.get("events") or []) | {row.get("name")}
    return found & set(keys)


def auth_write(i, keys):
    return ["kvnet", "auth", "set", keys[0], "-"], "header-" + keys[0], None


def auth_read(c, keys):
    found = set()
    for k in keys:
        code, out, err = c.run(["kvnet", "auth", "joined", k])
        if code == 0 and out.strip() == "header-" + k:
            found.add(k)
    return found


class Store:
    """How the tools write one store. `remove` None: the tools have no removal (`moves`: a command
    that moves keys within the store, which then still read back); `clear`: the command that clears
    the whole store; `replaces`: a later round's keys replace the earlier ones (nothing carries over)."""

    def __init__(self, write, read, remove=None, clear=None, moves=None, processes=PROCESSES, keys=1,
                 replaces=False):
        self.write, self.read, self.remove, self.clear, self.moves = write, read, remove, clear, moves
        self.processes, self.keys, self.replaces = processes, keys, replaces


STORES = {
    "rezadivuzizu overrides (rvz set-override, remove-override, clear-overrides)":
        Store(overrides_write, overrides_read, overrides_remove, clear=(["rvz", "clear-overrides"], "", None),
              keys=3),
    "app group defaults (kvsession defaults set, remove)": Store(defaults_write, defaults_read, defaults_remove, keys=5),
    "keychain (kvkeychain add, delete)": Store(keychain_write, keychain_read, keychain_remove),
    "marker store files (kvsession mrk-set, mrk-remove)": Store(*marker_store(False)[::2], marker_store(False)[1]),
    "marker store in defaults (kvsession mrk-set, mrk-remove --files-to-defaults)":
        Store(*marker_store(True)[::2], marker_store(True)[1]),
    "session data (kvsession sessiondata --kind N write, clear)":
        Store(session_data_write, session_data_read, session_data_remove, processes=5, replaces=True),
    "access library accounts (kvsession access save-account, remove-accounts)":
        Store(access_write, access_read, access_remove),
    "analytics unified store (kvanalytics store insert, fetch)": Store(analytics_write, analytics_read,
                                                                     moves=analytics_move),
    # kvnet has no removal: the store's removals are the auth-header tests' (two stores over one item).
    "auth headers in the keychain (kvnet auth set)": Store(auth_write, auth_read),
}


class ConcurrentWritersTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.c = Container(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def start(self, command):
        argv, stdin, bundle = command
        return self.c.start(argv, stdin, self.c.app if bundle == "app" else None)

    def ended(self, p, what):
        out, err = p.communicate(timeout=300)
        if p.returncode == 0:
            return True
        # A lock held past a tool's wait is a refusal, said so; nothing else is.
        self.assertIn("deadline", err, (what, p.returncode, err))
        return False

    def test_sets_removals_and_clears_at_once_leave_each_reported_change_made(self):
        # Each round: every other process stores new keys while the others remove keys stored
        # before the round (or move the store's keys, where a tool moves them), and in the last
        # round one more process clears the store where a tool clears it. Every key reported
        # stored reads back unless a clear ran; a key reported removed, or stored before a clear,
        # does not; keys nobody touched stay.
        for name, store in STORES.items():
            with self.subTest(store=name):
                self.tmp.cleanup()
                self.tmp = tempfile.TemporaryDirectory()
                self.c = Container(self.tmp.name)
                stored = set()
                for r in range(ROUNDS):
                    keys = {i: [f"k{r}x{i}x{j}" for j in range(store.keys)] for i in range(store.processes)}
                    removers = [i for i in keys if i % 2 and (store.remove or store.moves)]
                    if store.remove:
                        for i in removers:
                            command = store.write(i, keys[i])
                            code, out, err = self.c.run(command[0], command[1],
                                                        self.c.app if command[2] == "app" else None)
                            self.assertEqual(code, 0, err)
                            stored.update(keys[i])
                    if store.replaces:
                        stored = set()
                    started = []
                    for i in keys:
                        if i not in removers:
                            started.append(("set", keys[i], self.start(store.write(i, keys[i]))))
                        elif store.remove:
                            started.append(("remove", keys[i], self.start(store.remove(i, keys[i]))))
                        else:
                            started.append(("move", keys[i], self.start(store.moves(i, keys[i]))))
                    clearing = store.clear is not None and r == ROUNDS - 1
                    if clearing:
                        started.append(("clear", [], self.start(store.clear)))
                    done = {(what, tuple(k)): self.ended(p, what) for what, k, p in started}
                    # A round whose every writer gave up at its deadline would check nothing.
                    self.assertTrue(any(ok for (what, _), ok in done.items() if what == "set"),
                                    f"round {r}: no set was made")
                    cleared = clearing and done[("clear", ())]
                    set_now = {k for (what, ks), ok in done.items() if what == "set" and ok for k in ks}
                    removed = {k for (what, ks), ok in done.items() if what == "remove" and ok for k in ks}
                    every = stored | {k for ks in keys.values() for k in ks}
                    found = store.read(self.c, sorted(every))
                    self.assertEqual(sorted(found & removed), [], f"round {r}: keys reported removed read back")
                    if cleared:
                        self.assertEqual(sorted(found - set_now), [], f"round {r}: keys from before the clear read back")
                        stored = found
                    else:
                        expected = (stored - removed) | set_now
                        self.assertEqual(sorted(expected - found), [], f"round {r}: keys reported stored are gone")
                        stored = expected
                self.assertTrue(stored or store.clear, "no write was reported stored")

    def test_users_saved_at_once_as_the_active_account_leave_one_item_of_one_of_them(self):
        # The active account is one item whichever user it holds: saves of different users read it
        # and replace it under one lock, so no two of them add one.
        active = ["--apps", "64", "--credentials", "1"]
        for r in range(ROUNDS):
            users = [f"u{r}x{i}" for i in range(8)]
            started = [self.c.start(["kvsession", "access", "save-account", *active, "--user", user], "EAA" + user + "\n",
                                    self.c.app) for user in users]
            saved = [user for user, p in zip(users, started) if self.ended(p, "save " + user)]
            self.assertTrue(saved, f"round {r}: no save was made")
            items = [item for item in keychain_list(self.c, FAMILY) if item.get("service") == "lumora.activeaccount"]
            self.assertEqual(len(items), 1, f"round {r}: {items}")
            self.assertIn(items[0].get("account"), saved)

    def test_one_users_auth_header_set_by_processes_at_once_is_one_of_theirs_and_no_failure(self):
        # As the parent product's app, whose account copy the access library keeps too: each
        # process finds another's value under the item's lock and makes its own change to it.
        app = os.path.join(self.tmp.name, "Corvane.app")
        os.makedirs(app)
        with open(os.path.join(app, "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleIdentifier": "com.halvern.corvane"}, f)
        for r in range(ROUNDS):
            values = [f"header-{r}-{i}" for i in range(8)]
            started = [self.c.start(["kvnet", "auth", "set", "shared", "-"], value, app) for value in values]
            for p in started:
                out, err = p.communicate(timeout=300)
                self.assertEqual((p.returncode, err), (0, ""))
            code, out, err = self.c.run(["kvnet", "auth", "joined", "shared"], bundle=app)
            self.assertEqual(code, 0, err)
            self.assertIn(out.strip(), values)

    def test_the_debug_sessions_flags_switched_at_once_each_keep_their_last_switch(self):
        # Each round half the processes switch the session one way and the others real-time upload
        # the other way, from a file that says the opposite of both: each flag ends as switched.
        for started, rt in ((True, True), (False, False), (True, False), (False, True)):
            with self.subTest(started=started, rt=rt):
                for argv in (["kvsession", "tarnel", "stop" if started else "start"],
                             ["kvsession", "tarnel", "rt", "off" if rt else "on"]):
                    code, out, err = self.c.run(argv, "token\n")
                    self.assertEqual(code, 0, err)
                switches = []
                for i in range(PROCESSES):
                    argv = (["kvsession", "tarnel", "start" if started else "stop"] if i % 2 == 0 else
                            ["kvsession", "tarnel", "rt", "on" if rt else "off"])
                    switches.append((i, self.c.start(argv, "token\n")))
                done = {i: self.ended(p, i) for i, p in switches}
                # Each flag switched by at least one of them, or the round checks nothing.
                self.assertTrue(any(ok for i, ok in done.items() if i % 2 == 0), done)
                self.assertTrue(any(ok for i, ok in done.items() if i % 2), done)
                code, out, err = self.c.run(["kvsession", "tarnel", "status"])
                self.assertEqual(code, 0, err)
                status = json.loads(out)
                self.assertEqual(status["isSessionStarted"], started)
                self.assertEqual(status["hasToken"], started)
                self.assertEqual(status["isRTUploadEnabled"], rt)

    def test_a_long_lived_rvz_beside_writers_at_once_keeps_theirs_and_its_own(self):
        # A long-lived rvz sets and removes overrides between the writes of processes started at
        # once, which set, remove and clear: what each reported done stays so.
        self.assertEqual(self.c.run(["rvz", "set-override", "mine_old", "1"])[0], 0)
        for i in range(PROCESSES):
            if i % 2:
                self.assertEqual(self.c.run(["rvz", "set-override", f"old{i}", "1"])[0], 0)
        long_lived = subprocess.Popen([TOOLS["rvz"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, env=self.c.env())
        long_lived.stdin.write("set-override mine_a 1\nget-int64 mine_a 0\n")
        long_lived.stdin.flush()
        self.assertEqual(long_lived.stdout.readline(), "1\tOVERRIDE\n")
        started = [(i, self.c.start(["rvz"], f"set-override new{i} 2\n" if i % 2 == 0 else f"remove-override old{i}\n"))
                   for i in range(PROCESSES)]
        long_lived.stdin.write("set-override mine_b 3\nremove-override mine_old\nget-int64 mine_b 0\n")
        long_lived.stdin.flush()
        self.assertEqual(long_lived.stdout.readline(), "3\tOVERRIDE\n")
        done = {i: self.ended(p, i) for i, p in started}
        long_lived.stdin.write("set-override mine_c 4\n")
        long_lived.stdin.close()
        self.assertEqual(long_lived.wait(timeout=120), 0, long_lived.stderr.read())
        long_lived.stdout.close()
        long_lived.stderr.close()
        overrides = self.c.group_defaults().get(OVERRIDES, {})
        for key in ("mine_a", "mine_b", "mine_c"):
            self.assertIn(key, overrides)
        self.assertNotIn("mine_old", overrides)
        for i, ok in done.items():
            if ok and i % 2 == 0:
                self.assertIn(f"new{i}", overrides)
            elif ok:
                self.assertNotIn(f"old{i}", overrides)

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
    rest = []
    for arg in sys.argv[1:]:
        name, equals, path = arg.partition("=")
        if equals and not arg.startswith("-"):
            TOOLS[name] = path
        else:
            rest.append(arg)
    sys.argv[1:] = rest
    unittest.main(verbosity=2)
