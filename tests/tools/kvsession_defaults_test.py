#!/usr/bin/env python3
"""kvsession defaults and sessiondata, and rvz experiment, from the outside: the app group's and the
standard user defaults as python's plistlib reads them, session data archives walked and written
here, and the extension experiment keys.

    kvsession_defaults_test.py <path to kvsession> <path to rvz>
"""

import glob
import os
import plistlib
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from lock_holder import LockHolder  # noqa: E402

KVSESSION = RVZ = None
BUNDLE_ID = "com.example.lumora.Pushmend"
GROUP = "group.com.example.lumora"
U = plistlib.UID


def archive(objects):
    return plistlib.dumps({"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": U(1)},
                           "$objects": objects}, fmt=plistlib.FMT_BINARY)


def session_archive(pks, session_class="QMSessionData", user_class="QMUser"):
    """A keyed archive of session data written as the host app would, users in an NSArray."""
    objects = ["$null"]
    session = {"$class": None, "users": None}
    objects.append(session)
    users = {"$class": None, "NS.objects": []}
    session["users"] = U(len(objects))
    objects.append(users)
    classes = {}

    def klass(name, chain):
        if name not in classes:
            classes[name] = len(objects)
            objects.append({"$classname": name, "$classes": chain})
        return U(classes[name])

    for pk in pks:
        users["NS.objects"].append(U(len(objects)))
        user = {"pk": None}
        objects.append(user)
        user["pk"] = U(len(objects))
        objects.append(pk)
        user["$class"] = klass(user_class, [user_class, "NSObject"])
    users["$class"] = klass("NSArray", ["NSArray", "NSObject"])
    session["$class"] = klass(session_class, [session_class, "NSObject"])
    return archive(objects)


def walk(data):
    """(root class name, [(user class name, pk)]) of a session-data archive."""
    top = plistlib.loads(data)
    objects = top["$objects"]

    def cls(obj):
        return objects[obj["$class"].data]["$classname"]

    def deref(ref):
        return objects[ref.data] if isinstance(ref, U) else ref

    root = deref(top["$top"]["root"])
    users = deref(root["users"])
    return cls(root), [(cls(deref(r)), deref(deref(r)["pk"])) for r in users["NS.objects"]]


class Container:
    def __init__(self, root):
        self.root = root
        app = os.path.join(root, "Lumora.app")
        bundle = os.path.join(app, "PlugIns", "Pushmend.appex")
        os.makedirs(bundle)
        for path, identifier in ((app, "com.example.lumora"), (bundle, BUNDLE_ID)):
            with open(os.path.join(path, "Info.plist"), "wb") as f:
                plistlib.dump({"CFBundleIdentifier": identifier}, f)
        self.env = dict(os.environ, KV_MAIN_BUNDLE=bundle)
        self.c = os.path.join(root, "c")
        self.group = os.path.join(self.c, "Shared", "AppGroup", GROUP, "Library", "Preferences", GROUP + ".plist")
        self.standard = os.path.join(self.c, "Data", "Application", BUNDLE_ID, "Library", "Preferences",
                                     BUNDLE_ID + ".plist")

    def read(self, path):
        if not os.path.exists(path):
            return {}
        with open(path, "rb") as f:
            return plistlib.load(f)

    def write(self, path, values):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            plistlib.dump(values, f, fmt=plistlib.FMT_BINARY)

    def run(self, tool, *args):
        p = subprocess.run([tool, "--container-root", self.c, *args], capture_output=True, text=True,
                           env=self.env, timeout=60)
        self.last = p
        return p.returncode, p.stdout.splitlines()


class ContainerTest(unittest.TestCase):
    """Each test in a new container with the app and its extension bundle."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.c = Container(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()


class DefaultsTest(ContainerTest):
    def test_scoped_keys_land_in_the_app_group_suite(self):
        rc, out = self.c.run(KVSESSION, "defaults", "set", "42", "badge", "7", "set", "-", "badge", "3",
                             "get", "42", "badge", "get", "-", "badge", "get", "-", "42-badge")
        self.assertEqual(rc, 0, self.c.last.stderr)
        self.assertEqual(out, ["7", "3", "null"])
        group = self.c.read(self.c.group)
        self.assertEqual(group.get("42-badge"), 7)
        self.assertEqual(group.get("badge"), 3)
        # Removing, and what a later process reads.
        rc, out = self.c.run(KVSESSION, "defaults", "remove", "42", "badge", "get", "42", "badge", "get", "-", "badge")
        self.assertEqual((rc, out), (0, ["null", "3"]))
        self.assertNotIn("42-badge", self.c.read(self.c.group))

    def test_seeding_by_user_prefix_and_the_include_switch(self):
        self.c.write(self.c.group, {"1234-x": 5, "123-y": 1, "badge": 2})
        rc, out = self.c.run(KVSESSION, "defaults", "get", "123", "y", "get", "123", "4-x", "get", "1234", "x",
                             "get", "-", "1234-x")
        self.assertEqual((rc, out), (0, ["1", "null", "5", "null"]), self.c.last.stderr)
        switch = "qm_ios_cairn_user_defaults_caching_v2.device_defaults_include_user_scoped_keys"
        self.c.write(self.c.group, {"1234-x": 5, "KVRezadiVuzizuStartupConfigs": {switch: {"v": True}}})
        rc, out = self.c.run(KVSESSION, "defaults", "get", "-", "1234-x", "get", "1234", "x")
        self.assertEqual((rc, out), (0, ["5", "5"]), self.c.last.stderr)

    def test_user_scoped_keys_of_the_standard_suite_are_copied_once(self):
        self.c.write(self.c.standard, {"9-foo": 1, "9-foo_bar-x": 2, "9-foo2": 3, "plain": 4, "x-9": 5})
        rc, out = self.c.run(KVSESSION, "defaults", "get", "9", "foo")
        self.assertEqual((rc, out), (0, ["1"]), self.c.last.stderr)
        group = self.c.read(self.c.group)
        self.assertEqual({k: v for k, v in group.items()}, {"9-foo": 1, "9-foo_bar-x": 2})
        self.assertIs(self.c.read(self.c.standard).get("migration-completed"), True)
        # Once only: a key removed from the group is not brought back.
        self.c.write(self.c.group, {})
        rc, out = self.c.run(KVSESSION, "defaults", "get", "9", "foo")
        self.assertEqual((rc, out), (0, ["null"]))

    def test_a_value_that_cannot_be_stored_is_refused_with_its_key(self):
        # A null inside an array is JSON but no property list: refused on one line naming the key,
        # and no later read (in this process or the next) answers with it.
        rc, out = self.c.run(KVSESSION, "defaults", "set", "-", "k", "1", "set", "-", "k", "[1,null]", "get", "-", "k")
        self.assertEqual((rc, out), (1, ["1"]), self.c.last.stderr)
        lines = self.c.last.stderr.splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("defaults set k:", lines[0])
        self.assertEqual(self.c.read(self.c.group), {"k": 1})
        rc, out = self.c.run(KVSESSION, "defaults", "get", "-", "k")
        self.assertEqual((rc, out), (0, ["1"]))

    def test_a_lock_file_that_cannot_be_opened_stops_the_write_with_one_line(self):
        # A folder where the suite's lock file belongs cannot be opened for writing, by root either
        # (as a lock file of another user, mode 000, cannot by anyone else): no write goes on
        # without the lock, so the set is reported failed and the suite keeps what it held.
        rc, _ = self.c.run(KVSESSION, "defaults", "set", "-", "kept", "1")
        self.assertEqual(rc, 0, self.c.last.stderr)
        lock = self.c.group + ".lock"
        os.remove(lock)
        os.mkdir(lock)
        for scope in ("-", "42"):
            with self.subTest(scope=scope):
                rc, out = self.c.run(KVSESSION, "defaults", "set", scope, "refused", "2")
                self.assertEqual((rc, out), (1, []))
                lines = self.c.last.stderr.splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(lock, lines[0])
                self.assertEqual(self.c.read(self.c.group), {"kept": 1})

    def test_a_lock_held_by_another_process_is_waited_for_only_until_the_deadline(self):
        # Another process holds the suite's lock (flock(2), as flock(1) takes it): held past the
        # tool's wait, the set fails on one line naming the lock file and the key is not claimed;
        # freed within it, the set waits and the key reads back.
        rc, _ = self.c.run(KVSESSION, "defaults", "set", "-", "kept", "1")
        self.assertEqual(rc, 0, self.c.last.stderr)
        lock = self.c.group + ".lock"
        with LockHolder(lock, seconds=40):
            started = time.monotonic()
            rc, out = self.c.run(KVSESSION, "defaults", "set", "-", "refused", "2")
            elapsed = time.monotonic() - started
        self.assertEqual((rc, out), (1, []), self.c.last.stderr)
        lines = self.c.last.stderr.splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("cannot lock " + lock + ": another process held the lock past the wait's deadline", lines[0])
        self.assertLess(elapsed, 30)  # ended by its wait, not by the holder
        self.assertEqual(self.c.read(self.c.group), {"kept": 1})
        with LockHolder(lock, seconds=0.5):
            rc, out = self.c.run(KVSESSION, "defaults", "set", "-", "saved", "3")
        self.assertEqual((rc, out), (0, []), self.c.last.stderr)
        self.assertEqual(self.c.read(self.c.group), {"kept": 1, "saved": 3})
        rc, out = self.c.run(KVSESSION, "defaults", "get", "-", "saved")
        self.assertEqual((rc, out), (0, ["3"]))

    def test_usage_errors_change_nothing(self):
        for args in (["defaults"], ["defaults", "get", "42"], ["defaults", "set", "42", "k", "{bad"],
                     ["defaults", "set", "42", "k", "1", "frob", "1", "2"], ["defaults", "get", "", "k"],
                     ["sessiondata"], ["sessiondata", "read", "5"], ["sessiondata", "--kind", "x", "read"],
                     ["sessiondata", "nope"]):
            rc, _ = self.c.run(KVSESSION, *args)
            self.assertEqual(rc, 2, args)
        self.assertEqual(self.c.read(self.c.group), {})

    def test_no_app_group_is_an_error(self):
        env = dict(self.c.env)
        del env["KV_MAIN_BUNDLE"]
        p = subprocess.run([KVSESSION, "--container-root", self.c.c, "defaults", "get", "-", "k"], capture_output=True,
                           text=True, env=env, timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertIn("no app group", p.stderr)

    def test_a_container_root_that_cannot_be_used_is_named_as_the_cause(self):
        # With a bundle identifier, no app group comes from the root: it is named with its reason.
        blocker = os.path.join(self.c.root, "file")
        with open(blocker, "w"):
            pass
        for command in (["defaults", "get", "-", "k"], ["sessiondata", "read"]):
            for root in (blocker, os.path.join(blocker, "root")):
                with self.subTest(command=command[0], root=root):
                    p = subprocess.run([KVSESSION, "--container-root", root] + command, capture_output=True,
                                       text=True, env=self.c.env, timeout=60)
                    self.assertEqual(p.returncode, 1)
                    self.assertEqual(p.stderr.splitlines(),
                                     [f"kvsession: {command[0]}: the container root {root} cannot be used: Not a directory"])


class SessionDataTest(ContainerTest):
    def test_write_read_round_trip_and_the_stored_archive(self):
        rc, out = self.c.run(KVSESSION, "sessiondata", "write", "5", "60", "5", "7")
        self.assertEqual(rc, 0, self.c.last.stderr)
        self.assertEqual(len(out), 1)
        name, size = out[0].split()
        self.assertEqual(name, "serial_size")
        data = self.c.read(self.c.group)["com.corvane.usersession.sessiondata"]
        self.assertEqual(len(data), int(size))
        self.assertEqual(walk(data), ("QMSessionData", [("QMUser", "5"), ("QMUser", "60"), ("QMUser", "7")]))
        self.assertEqual(self.c.run(KVSESSION, "sessiondata", "read"), (0, ["5", "60", "7"]))
        # Kinds keep their own keys.
        self.assertEqual(self.c.run(KVSESSION, "sessiondata", "--kind", "1", "read")[0], 1)
        self.assertEqual(self.c.run(KVSESSION, "sessiondata", "clear")[0], 0)
        self.assertEqual(self.c.run(KVSESSION, "sessiondata", "read")[0], 1)

    def test_archives_written_here(self):
        key = "com.lumora.usersession.sessiondata"
        cases = [
            (session_archive(["11", "12"]), (0, ["11", "12"])),
            (session_archive(["11"], session_class="NSURL"), (1, [])),
            (session_archive(["11"], user_class="QMEvil"), (1, [])),
            (session_archive(["11"], session_class="QMUser"), (1, [])),
            (b"not an archive", (1, [])),
        ]
        for data, want in cases:
            self.c.write(self.c.group, {key: data})
            self.assertEqual(self.c.run(KVSESSION, "sessiondata", "--kind", "1", "read"), want)
            self.assertIn(self.c.last.returncode, (0, 1))  # never a crash


class ExperimentTest(ContainerTest):
    def test_per_key_values_and_marks(self):
        self.c.write(self.c.group, {"extension_mc_proxy.n.42": 3, "extension_mc_proxy.s.42": "text"})
        rc, out = self.c.run(RVZ, "experiment", "42", "n", "s", "missing", "--expose")
        self.assertEqual((rc, out), (0, ["3", "null", "null"]), self.c.last.stderr)
        group = self.c.read(self.c.group)
        self.assertIs(group.get("extension_mc_proxy.n.42.exposure"), True)
        self.assertNotIn("extension_mc_proxy.s.42.exposure", group)
        rc, out = self.c.run(RVZ, "experiment", "42", "s", "--string")
        self.assertEqual((rc, out), (0, ['"text"']))
        self.assertNotIn("extension_mc_proxy.s.42.exposure", self.c.read(self.c.group))  # no --expose

    def test_session_answers_from_the_second_read(self):
        self.c.write(self.c.group, {
            "extension_mc_proxy.enable_experiment_proxy_session_optimization.7": True,
            "extension_mc_proxy.a.7": 1,
            "extension_mc_proxyexperiment_cache.7": {"a": 2, "b": 5},
        })
        rc, out = self.c.run(RVZ, "experiment", "7", "a", "a", "b")
        self.assertEqual((rc, out), (0, ["1", "2", "5"]), self.c.last.stderr)
        group = self.c.read(self.c.group)
        self.assertEqual(sorted(group.get("exposures.7", [])), ["a", "b"])
        self.assertNotIn("extension_mc_proxy.a.7.exposure", group)  # no --expose on the per-key read
        self.assertEqual(self.c.run(RVZ, "experiment", "7")[0], 2)


if __name__ == "__main__":
    KVSESSION, RVZ = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=1)
