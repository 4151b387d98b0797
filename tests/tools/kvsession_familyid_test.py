#!/usr/bin/env python3
"""kvsession deviceid family|report|regenerate from the outside: the family device id a fresh
container gets, its backup, history file and "phoneid_update" events; adoption of an id another
app wrote; server-driven regeneration; an ineligible bundle.

    kvsession_familyid_test.py <path to kvsession>
"""

import json
import os
import plistlib
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from lock_holder import LockHolder  # noqa: E402

KVSESSION = None
UPPER_UUID = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
FAMILY = "group.com.halvern.family"
ELIGIBLE = "com.dravik.lumora.Pushmend"
REGENERATE = {"app_data": json.dumps({"quorl_internal": {"regenerate_fdid": False}})}


class Container:
    def __init__(self, root, identifier):
        self.root = root
        bundle = os.path.join(root, "App.app")
        os.makedirs(bundle)
        with open(os.path.join(bundle, "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleIdentifier": identifier}, f)
        self.identifier = identifier
        self.c = os.path.join(root, "c")
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("KV_KEYCHAIN_LOCK_STATE", "KV_KEYCHAIN_ACCESS_GROUPS")}
        self.env["KV_MAIN_BUNDLE"] = bundle

    def family_plist(self):
        return os.path.join(self.c, "Shared", "AppGroup", FAMILY, "Library", "Preferences", FAMILY + ".plist")

    def standard_plist(self):
        return os.path.join(self.c, "Data", "Application", self.identifier, "Library", "Preferences",
                            self.identifier + ".plist")

    def history(self):
        return os.path.join(self.c, "Shared", "AppGroup", FAMILY, "FDID", ".FDIDHistory")

    @staticmethod
    def load(path):
        if not os.path.exists(path):
            return {}
        with open(path, "rb") as f:
            return plistlib.load(f)

    def set_phone_id(self, value):
        values = self.load(self.family_plist())
        values["PhoneID"] = value
        with open(self.family_plist(), "wb") as f:
            plistlib.dump(values, f, fmt=plistlib.FMT_BINARY)

    def run(self, *args):
        p = subprocess.run([KVSESSION, "--container-root", self.c, "deviceid", *args], capture_output=True,
                           text=True, env=self.env, timeout=60)
        assert p.returncode == 0, p.stderr
        return p.stdout

    def events(self, *args):
        return [json.loads(line) for line in self.run(*args).splitlines()]

    def response(self, name, value):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write(value if isinstance(value, str) else json.dumps(value))
        return path


def records(text):
    decoder, out, i = json.JSONDecoder(), [], 0
    while i < len(text):
        if text[i].isspace():
            i += 1
            continue
        obj, i = decoder.raw_decode(text, i)
        out.append(obj)
    return out


class FamilyDeviceIDTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.c = Container(self.tmp.name, ELIGIBLE)

    def tearDown(self):
        self.tmp.cleanup()

    def test_first_report_creates_backs_up_and_records_history_then_stays_quiet(self):
        c = self.c
        events = c.events("report")
        app = c.run("app").strip()
        self.assertEqual(len(events), 1)
        event = events[0]
        self.assertEqual(event["event"], "phoneid_update")
        self.assertIsNone(event["extra"])
        p = event["payload"]
        self.assertEqual((p["type"], p["new_id"], p["backup_id"], p["backup_ts"]), ("initial_create", app, "", 0))
        self.assertEqual((p["id_in_keychain"], p["bundle_id"], p["jailbroken"]), (app, ELIGIBLE, 0))
        family = c.load(c.family_plist())
        self.assertEqual(family["PhoneID"], app)
        self.assertEqual(family["privacy_flow_detection"], {"PhoneID": ELIGIBLE})
        standard = c.load(c.standard_plist())
        self.assertEqual(standard["kKVFamilyDeviceIDBackupKey"], app)
        self.assertEqual(standard["kKVFamilyDeviceBackupIDTimestampKey"], p["new_ts"])
        self.assertGreater(p["new_ts"], 10**12)  # milliseconds
        self.assertEqual(standard["com.halvern.familydeviceid.backup.appdeviceid.v2"], app)
        with open(c.history()) as f:
            text = f.read()
        (record,) = records(text)
        self.assertIn("\n", text)  # pretty-printed
        self.assertEqual(set(record), {"new_fdid", "device_id", "bundle_Id", "app_version", "build_version"})
        self.assertEqual((record["new_fdid"], record["device_id"], record["bundle_Id"]), (app, app, ELIGIBLE))

        self.assertEqual(c.run("report"), "")
        self.assertEqual(c.run("family").strip(), app)

    def test_an_id_written_by_another_app_is_adopted_and_reported_with_the_history(self):
        c = self.c
        c.events("report")
        app = c.run("app").strip()
        with open(c.history()) as f:
            history = f.read()
        c.set_phone_id("OTHER-APP-ID")
        (event,) = c.events("report")
        p, extra = event["payload"], event["extra"]
        self.assertEqual((p["type"], p["new_id"]), ("global_sync", "OTHER-APP-ID"))
        self.assertEqual((extra["type"], extra["old_id"], extra["new_id"]), ("detect_overwritten", app, "OTHER-APP-ID"))
        self.assertEqual(extra["fdid_history"], history)
        self.assertEqual(len(extra), 11)
        self.assertFalse(os.path.exists(c.history()))
        self.assertEqual(c.run("family").strip(), "OTHER-APP-ID")

    def test_a_server_response_regenerates_once_and_malformed_ones_do_nothing(self):
        c = self.c
        c.run("family")
        old = c.load(c.family_plist())["PhoneID"]
        good = c.response("good.json", REGENERATE)
        bad = [c.response("b%d.json" % i, v) for i, v in enumerate([
            {"app_data": ""}, {"app_data": "not json"}, {"app_data": json.dumps({"quorl_internal": {}})},
            {"app_data": json.dumps({"quorl_internal": "x"})}, {"other": 1}, [1, 2], "garbage {"])]
        self.assertEqual(c.run("regenerate", *bad), "")
        self.assertEqual(c.load(c.family_plist())["PhoneID"], old)

        (event,) = c.events("regenerate", good, good)
        p = event["payload"]
        self.assertEqual((p["type"], p["old_id"]), ("regenerate_by_server_detection", old))
        self.assertRegex(p["new_id"], UPPER_UUID)
        self.assertNotEqual(p["new_id"], old)
        self.assertEqual(c.load(c.family_plist())["PhoneID"], p["new_id"])
        self.assertEqual(c.load(c.standard_plist())["kKVFamilyDeviceIDBackupKey"], p["new_id"])
        self.assertEqual(len(p), 10)

    def test_an_ineligible_bundle_gets_an_empty_id_and_writes_no_phone_id(self):
        with tempfile.TemporaryDirectory() as tmp:
            c = Container(tmp, "com.example.elsewhere")
            self.assertEqual(c.run("family"), "\n")
            self.assertEqual(c.run("report"), "")
            self.assertNotIn("PhoneID", c.load(c.family_plist()))
            self.assertEqual(c.run("regenerate", c.response("r.json", REGENERATE)), "")

    def test_processes_of_one_or_two_apps_at_once_all_print_the_one_id_stored(self):
        # Thirty processes on a fresh container: of one app, of two apps with their own app groups,
        # and of one app before the keychain's first unlock (no app device id can be had: the id is
        # made fresh, once, in the family group).
        cases = {"one app": (["com.dravik.lumora"], None),
                 "two apps": (["com.dravik.lumora", "com.halvern.tamsin"], None),
                 "before the first unlock": (["com.dravik.lumora"], "before-first-unlock")}
        for name, (apps, lock_state) in cases.items():
            for round_ in range(2):
                with self.subTest(case=name, round=round_), tempfile.TemporaryDirectory() as tmp:
                    containers = [Container(os.path.join(tmp, app), app) for app in apps]
                    root = os.path.join(tmp, "c")
                    started = []
                    for i in range(30):
                        c = containers[i % len(containers)]
                        env = dict(c.env, **({"KV_KEYCHAIN_LOCK_STATE": lock_state} if lock_state else {}))
                        started.append(subprocess.Popen([KVSESSION, "--container-root", root, "deviceid", "family"],
                                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                                        env=env))
                    ids = []
                    for p in started:
                        out, err = p.communicate(timeout=120)
                        self.assertEqual(p.returncode, 0, err)
                        ids.append(out.strip())
                    containers[0].c = root
                    stored = Container.load(containers[0].family_plist())["PhoneID"]
                    self.assertEqual(set(ids), {stored})
                    self.assertRegex(stored, UPPER_UUID)

    def test_a_defaults_lock_held_elsewhere_is_one_wait_and_one_line_naming_it(self):
        # Another process holds one of the defaults' locks past the tool's wait (the program's own
        # defaults, holding the app device id's backup; the app group's, holding the app device id;
        # the family suite's): the run ends after one wait at most, not the holder's 30 s nor two
        # waits, on one line naming the lock, and prints the id the next run (with the lock free) keeps, or
        # none where the suite could not be read under its lock: no id lost or made twice.
        app_group = "group.com.dravik.lumora"
        locks = {"standard": self.c.standard_plist() + ".lock",
                 "app group": os.path.join(self.c.c, "Shared", "AppGroup", app_group, "Library", "Preferences",
                                           app_group + ".plist.lock"),
                 "family suite": self.c.family_plist() + ".lock"}
        for name, lock in locks.items():
            for state in ("fresh", "made before"):
                with self.subTest(lock=name, state=state), tempfile.TemporaryDirectory() as root:
                    c = Container(root, ELIGIBLE)
                    before = c.run("family").strip() if state == "made before" else None
                    os.makedirs(os.path.dirname(lock.replace(self.c.c, c.c)), exist_ok=True)
                    held = lock.replace(self.c.c, c.c)
                    with LockHolder(held, seconds=30):
                        started = time.monotonic()
                        p = subprocess.run([KVSESSION, "--container-root", c.c, "deviceid", "family"],
                                           capture_output=True, text=True, env=c.env, timeout=60)
                        elapsed = time.monotonic() - started
                    self.assertEqual(p.returncode, 0, p.stderr)
                    # (An app device id already stored needs no write, so its lock is not taken.)
                    lines = p.stderr.splitlines()
                    self.assertEqual(len(lines), 0 if (name, state) == ("app group", "made before") else 1, lines)
                    for line in lines:
                        self.assertIn("cannot lock " + held + ": another process held the lock past the wait's deadline",
                                      line)
                    self.assertLess(elapsed, 10)  # one wait of 5 s; two would take 10
                    during = p.stdout.strip()
                    after = c.run("family").strip()
                    self.assertRegex(after, UPPER_UUID)
                    self.assertEqual(c.run("family").strip(), after)
                    if before:
                        self.assertEqual((during, after), (before, before))
                    elif name == "family suite":
                        self.assertEqual(during, "")
                    else:
                        self.assertEqual(during, after)

    def test_bad_usage(self):
        for args in (["regenerate"], ["family", "x"], ["nope"]):
            p = subprocess.run([KVSESSION, "--container-root", self.c.c, "deviceid", *args], capture_output=True,
                               text=True, env=self.c.env, timeout=60)
            self.assertEqual(p.returncode, 2, args)
        p = subprocess.run([KVSESSION, "--container-root", self.c.c, "deviceid", "regenerate", "/nonexistent"],
                           capture_output=True, text=True, env=self.c.env, timeout=60)
        self.assertEqual(p.returncode, 1)


if __name__ == "__main__":
    KVSESSION = sys.argv.pop(1)
    unittest.main()
