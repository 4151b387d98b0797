#!/usr/bin/env python3
"""kvsession deviceid app from the outside, for a Lumora and a Tamsin main bundle: the id a fresh
container gets, the app group's copy as python's plistlib reads it, the keychain's copy as
kvkeychain verifies it, the copy restored from the keychain, and a run before the first unlock.

    kvsession_deviceid_test.py <path to kvsession> <path to kvkeychain>
"""

import fcntl
import os
import plistlib
import re
import subprocess
import sys
import tempfile
import time
import unittest

KVSESSION = KVKEYCHAIN = None
UPPER_UUID = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
FAMILY = "group.com.halvern.family"

# main bundle identifier, its app group, the id's key in that group, its keychain account
APPS = [
    ("com.dravik.lumora", "group.com.dravik.lumora", "com.lumora.deviceID", "com.lumora.deviceID"),
    ("com.halvern.tamsin", "group.com.halvern.tamsin.shared", "com.dravik.tamsin.deviceID",
     "com.dravik.tamsin.deviceID"),
]


class Container:
    def __init__(self, root, identifier):
        bundle = os.path.join(root, "App.app")
        os.makedirs(bundle)
        with open(os.path.join(bundle, "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleIdentifier": identifier}, f)
        self.c = os.path.join(root, "c")
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("KV_KEYCHAIN_LOCK_STATE", "KV_KEYCHAIN_ACCESS_GROUPS")}
        self.env["KV_MAIN_BUNDLE"] = bundle

    def suite(self, group):
        return os.path.join(self.c, "Shared", "AppGroup", group, "Library", "Preferences", group + ".plist")

    def read(self, group):
        path = self.suite(group)
        if not os.path.exists(path):
            return {}
        with open(path, "rb") as f:
            return plistlib.load(f)

    def write(self, group, values):
        path = self.suite(group)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            plistlib.dump(values, f, fmt=plistlib.FMT_BINARY)

    def run(self, *args, stdin="", lock=None):
        env = dict(self.env)
        if lock:
            env["KV_KEYCHAIN_LOCK_STATE"] = lock
        return subprocess.run([args[0], "--container-root", self.c, *args[1:]], input=stdin, capture_output=True,
                              text=True, env=env, timeout=60)

    def device_id(self, lock=None, stored=True):
        # Exit 0 when the id printed is stored, 1 (with one line) when it is this run's alone.
        p = self.run(KVSESSION, "deviceid", "app", lock=lock)
        assert p.returncode == (0 if stored else 1), p.stderr
        assert stored or p.stderr.splitlines()[-1].endswith("could not be stored"), p.stderr
        return p.stdout.strip()

    def keychain_holds(self, account, value):
        p = self.run(KVKEYCHAIN, "verify", "--service", "unique_id", "--account", account, stdin=value + "\n")
        return p.returncode == 0


class AppDeviceIDTest(unittest.TestCase):
    def each_app(self, test):
        for identifier, group, key, account in APPS:
            with self.subTest(identifier), tempfile.TemporaryDirectory() as tmp:
                test(Container(tmp, identifier), group, key, account)

    def test_a_fresh_container_gets_one_id_stored_in_both_places(self):
        def check(c, group, key, account):
            made = c.device_id()
            self.assertRegex(made, UPPER_UUID)
            self.assertEqual(c.device_id(), made)
            self.assertEqual(c.read(group).get(key), made)
            self.assertTrue(c.keychain_holds(account, made))
        self.each_app(check)

    def test_the_keychain_copy_comes_back_into_the_suite(self):
        def check(c, group, key, account):
            made = c.device_id()
            values = c.read(group)
            del values[key]
            c.write(group, values)
            self.assertEqual(c.device_id(), made)
            self.assertEqual(c.read(group).get(key), made)
        self.each_app(check)

    def test_before_the_first_unlock_nothing_is_stored_or_replaced(self):
        def check(c, group, key, account):
            made = c.device_id()
            c.write(FAMILY, {"PhoneID": "family-1"})
            values = c.read(group)
            del values[key]
            c.write(group, values)

            locked = c.device_id(lock="before-first-unlock", stored=False)
            self.assertRegex(locked, UPPER_UUID)
            self.assertNotIn(key, c.read(group))
            self.assertTrue(c.keychain_holds(account, made))
            self.assertEqual(c.read(FAMILY).get("PhoneID"), "family-1")

            self.assertEqual(c.device_id(), made)
            self.assertEqual(c.read(group).get(key), made)
        self.each_app(check)

    def test_a_container_root_that_is_a_file_is_told_once_with_its_path(self):
        with tempfile.TemporaryDirectory() as tmp:
            c = Container(tmp, APPS[0][0])
            with open(c.c, "w") as f:
                f.write("not a folder")
            p = c.run(KVSESSION, "deviceid", "app")
            self.assertEqual(p.returncode, 1, p.stderr)
            self.assertRegex(p.stdout.strip(), UPPER_UUID)
            lines = p.stderr.splitlines()
            self.assertLessEqual(len(lines), 3, p.stderr)
            self.assertEqual(len(set(lines)), len(lines), p.stderr)
            self.assertIn("the container root %s cannot be used: Not a directory" % c.c, p.stderr)

    def test_a_held_defaults_lock_is_waited_for_once(self):
        """The standard defaults' lock held from outside: one process has the family suite's lock and
        waits for the defaults' while holding it; two more, started once it holds it, wait for the
        suite's lock and have it only when the first lets it go, nearly a wait later. Each ends
        within one wait (5 s) of its own start, not one for each lock (about 10 s), with one line
        naming a lock it could not have. The bound of one and a half waits leaves room for a
        loaded machine's start-up; the fault it guards takes two whole waits."""
        wait, bound = 5.0, 7.5
        with tempfile.TemporaryDirectory() as tmp:
            c = Container(tmp, APPS[0][0])
            self.assertEqual(c.run(KVSESSION, "deviceid", "family").returncode, 0)
            standard = os.path.join(c.c, "Data", "Application", APPS[0][0], "Library", "Preferences",
                                    APPS[0][0] + ".plist.lock")
            suite = c.suite(FAMILY) + ".lock"
            self.assertTrue(os.path.exists(standard) and os.path.exists(suite))
            command = [KVSESSION, "--container-root", c.c, "deviceid", "family"]
            holder = os.open(standard, os.O_RDWR)
            try:
                fcntl.flock(holder, fcntl.LOCK_EX)
                started = [time.monotonic()]
                processes = [subprocess.Popen(command, env=c.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                              text=True)]
                # Until the first has the suite's lock (asked without waiting; let go at once when had).
                probe = os.open(suite, os.O_RDWR)
                try:
                    while processes[0].poll() is None:
                        try:
                            fcntl.flock(probe, fcntl.LOCK_SH | fcntl.LOCK_NB)
                            fcntl.flock(probe, fcntl.LOCK_UN)
                        except BlockingIOError:
                            break
                finally:
                    os.close(probe)
                self.assertIsNone(processes[0].poll(), "the first process never held the suite's lock")
                for _ in range(2):
                    started.append(time.monotonic())
                    processes.append(subprocess.Popen(command, env=c.env, stdout=subprocess.PIPE,
                                                      stderr=subprocess.PIPE, text=True))
                ended = []
                for process in processes:
                    _, err = process.communicate(timeout=60)
                    ended.append((time.monotonic(), process.returncode, err.splitlines()))
            finally:
                os.close(holder)
            for number, (start, (end, status, lines)) in enumerate(zip(started, ended)):
                with self.subTest(process=number):
                    self.assertEqual(status, 0, lines)
                    self.assertLess(end - start, bound, f"{end - start:.1f} s, more than one wait of {wait} s: {lines}")
                    self.assertEqual(len(lines), 1, lines)
                    self.assertRegex(lines[0], r"\.plist\.lock: another process held the lock past the wait's deadline$")

    def test_usage_errors(self):
        with tempfile.TemporaryDirectory() as tmp:
            c = Container(tmp, APPS[0][0])
            for args in (["deviceid"], ["deviceid", "nope"], ["deviceid", "app", "extra"]):
                p = c.run(KVSESSION, *args)
                self.assertEqual(p.returncode, 2, args)
                self.assertIn("kvsession: deviceid", p.stderr)


if __name__ == "__main__":
    KVSESSION, KVKEYCHAIN = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
