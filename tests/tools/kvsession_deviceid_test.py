#!/usr/bin/env python3
"""kvsession deviceid app from the outside, for a Lumora and a Tamsin main bundle: the id a fresh
container gets, the app group's copy as python's plistlib reads it, the keychain's copy as
kvkeychain verifies it, the copy restored from the keychain, and a run before the first unlock.

    kvsession_deviceid_test.py <path to kvsession> <path to kvkeychain>

The held-lock case runs the command under strace (scripts/install-deps.sh installs it).
"""

import fcntl
import os
import plistlib
import re
import subprocess
import sys
import tempfile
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


def waited_locks(trace):
    """The lock files a process traced by `strace -f -y -e trace=flock,nanosleep,clock_nanosleep`
    waited for, in the order it first did: each a lock refused and then slept on (a wait tries
    again after a sleep; a lock had, or refused once, is no wait) for a second or more in all. A wait
    begun past the process's deadline sleeps at most a moment (kLateLockWait) and is no wait here."""
    slept, refused = {}, {}
    with open(trace) as f:
        for line in f:
            thread = line.split(None, 1)[0]
            flock = re.search(r"flock\(\d+<([^>]*)>, [^)]*\) = (-?\d+)", line)
            if flock:
                refused[thread] = flock.group(1) if flock.group(2) != "0" else None
            elif "nanosleep(" in line and refused.get(thread):
                asked = re.search(r"tv_sec=(\d+), tv_nsec=(\d+)", line)
                seconds = int(asked.group(1)) + int(asked.group(2)) / 1e9 if asked else 0.0
                slept[refused[thread]] = slept.get(refused[thread], 0.0) + seconds
                refused[thread] = None
    return [lock for lock, seconds in slept.items() if seconds >= 1.0]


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

    def test_held_locks_are_waited_for_once(self):
        """Two locks the command meets one after another, held from outside: the app group's defaults'
        (where a fresh container's app device id is first stored) and the standard defaults' (the
        family id's backup, later). Three processes at once each wait for the first, and every lock
        met after it is one try: the command's waits end within one wait of its start, not one wait
        for each lock. strace counts the waits a process makes (a lock tried again after a sleep),
        whatever the machine's load; each lock not had is told on one line naming it."""
        with tempfile.TemporaryDirectory() as tmp:
            c = Container(tmp, APPS[0][0])
            app_group = os.path.join(c.c, "Shared", "AppGroup", APPS[0][1], "Library", "Preferences",
                                     APPS[0][1] + ".plist.lock")
            standard = os.path.join(c.c, "Data", "Application", APPS[0][0], "Library", "Preferences",
                                    APPS[0][0] + ".plist.lock")
            command = [KVSESSION, "--container-root", c.c, "deviceid", "family"]
            holders = []
            try:
                for lock in (app_group, standard):
                    os.makedirs(os.path.dirname(lock), exist_ok=True)
                    holders.append(os.open(lock, os.O_RDWR | os.O_CREAT, 0o600))
                    fcntl.flock(holders[-1], fcntl.LOCK_EX)
                traces = [os.path.join(tmp, "trace.%d" % n) for n in range(3)]
                processes = [subprocess.Popen(["strace", "-f", "-y", "-e", "trace=flock,nanosleep,clock_nanosleep",
                                               "-o", trace] + command, env=c.env, stdout=subprocess.PIPE,
                                              stderr=subprocess.PIPE, text=True) for trace in traces]
                ended = []
                for process in processes:
                    _, err = process.communicate(timeout=60)
                    ended.append((process.returncode, err.splitlines()))
            finally:
                for holder in holders:
                    os.close(holder)
            for number, (trace, (status, lines)) in enumerate(zip(traces, ended)):
                with self.subTest(process=number):
                    self.assertEqual(status, 0, lines)
                    self.assertEqual(waited_locks(trace), [app_group], lines)
                    told = [re.search(r"cannot lock (\S+): another process held the lock past the wait's deadline$", line)
                            for line in lines]
                    self.assertTrue(all(told), lines)
                    named = [match.group(1) for match in told]
                    self.assertEqual(len(set(named)), len(named), lines)
                    self.assertEqual(named[0], app_group, lines)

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
