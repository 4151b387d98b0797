#!/usr/bin/env python3
"""kvsession access from the outside: the keychain items an access-library request query names, in
the library's order, with their services and access groups, the request's marker value, and usage
errors; then fetches, saves and removes through the library in separate processes, with kvkeychain
as the independent reader of what they leave in the keychain.

    kvsession_access_test.py <path to kvsession> <path to kvkeychain>
"""

import json
import os
import plistlib
import subprocess
import sys
import tempfile
import unittest

KVSESSION = None
KVKEYCHAIN = None
FAMILY = "group.com.halvern.family"
MAKER_GROUP = "ABCDE12345.example.maker"


class AccessQueriesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        bundle = os.path.join(self.tmp.name, "Lumora.app")
        os.makedirs(bundle)
        with open(os.path.join(bundle, "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleIdentifier": "com.dravik.lumora",
                           "KVKeychainAccessGroup": MAKER_GROUP}, f)
        self.env = dict(os.environ, KV_MAIN_BUNDLE=bundle)

    def tearDown(self):
        self.tmp.cleanup()

    def run_tool(self, *args):
        return subprocess.run([KVSESSION, "--container-root", os.path.join(self.tmp.name, "c"), "access",
                               "queries", *args], env=self.env, capture_output=True, text=True, timeout=60)

    def lines(self, *args):
        result = self.run_tool(*args)
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertIn("markerValue", rows[-1])
        return rows[:-1], rows[-1]["markerValue"]

    def test_account_expansion_order_services_and_groups(self):
        rows, marker = self.lines("--apps", "66", "--credentials", "5", "--user", "7")
        self.assertEqual([(r["appSource"], r["credentialSource"], r["service"]) for r in rows],
                         [(1, 4, "corvane.activeaccount"), (1, 1, "corvane.savedaccounts"),
                          (6, 4, "lumora.activeaccount"), (6, 1, "lumora.savedaccounts")])
        self.assertEqual(list(rows[0]), ["service", "account", "group", "appSource", "credentialSource"])
        self.assertTrue(all(r["account"] == "7" and r["group"] == FAMILY for r in rows))
        self.assertEqual(marker, "multi_credential_source_2")

    def test_admined_accounts_use_the_maker_group(self):
        rows, marker = self.lines("--apps", "0x40", "--credentials", "15")
        self.assertEqual([(r["service"], r["group"], r["account"]) for r in rows],
                         [("lumora.activeaccount", FAMILY, None),
                          ("lumora.inactiveloggedinaccounts", FAMILY, None),
                          ("lumora.savedaccounts", FAMILY, None),
                          ("lumora.adminedaccount", MAKER_GROUP, None)])
        self.assertEqual(marker, "multi_credential_source_4")
        _, single = self.lines("--apps", "64", "--credentials", "8")
        self.assertEqual(single, "admined_account")

    def test_empty_and_foreign_app_sets_name_nothing(self):
        for apps in ("0", "128"):
            self.assertEqual(self.lines("--apps", apps, "--credentials", "5"), ([], "multi_credential_source_0"))
        self.assertEqual(self.lines("--apps", "0", "--types", "3"), ([], "multi_device_item_source_0"))

    def test_device_items(self):
        rows, marker = self.lines("--apps", "66", "--types", "11")  # bit 8 names nothing
        self.assertEqual([(r["appSource"], r["itemType"], r["service"]) for r in rows],
                         [(1, 1, "corvane.deviceid"), (1, 2, "corvane.mid"),
                          (6, 1, "lumora.deviceid"), (6, 2, "lumora.mid")])
        self.assertEqual(list(rows[0]), ["service", "group", "appSource", "itemType"])
        self.assertTrue(all(r["group"] == FAMILY for r in rows))
        self.assertEqual(marker, "multi_device_item_source_2")
        self.assertEqual(self.lines("--apps", "64", "--types", "1")[1], "device_id")

    def test_usage_errors(self):
        for args in ([], ["--apps", "1"], ["--apps", "1", "--credentials", "1", "--types", "1"],
                     ["--apps", "-1", "--types", "1"], ["--apps", "1x", "--types", "1"],
                     ["--apps", "1", "--types", "1", "--user", "7"], ["--apps", "1", "--credentials", "1", "--user", ""],
                     ["--apps", "1", "--credentials"], ["--apps", "1", "--types", "1", "--bogus"]):
            result = self.run_tool(*args)
            self.assertEqual(result.returncode, 2, args)
            self.assertEqual(result.stdout, "", args)
            self.assertIn("kvsession --help", result.stderr)
        result = subprocess.run([KVSESSION, "access"], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 2)


class AccessOperationsTest(unittest.TestCase):
    """A main bundle of this product ("com.dravik.lumora"), as its app runs the library."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        bundle = os.path.join(self.tmp.name, "Lumora.app")
        os.makedirs(bundle)
        with open(os.path.join(bundle, "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleIdentifier": "com.dravik.lumora", "KVKeychainAccessGroup": MAKER_GROUP}, f)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("KV_")}
        self.env.update(KV_MAIN_BUNDLE=bundle, KV_CONTAINER_ROOT=os.path.join(self.tmp.name, "c"))

    def tearDown(self):
        self.tmp.cleanup()

    def access(self, command, *args, stdin=""):
        return subprocess.run([KVSESSION, "access", command, *args], input=stdin, env=self.env,
                              capture_output=True, text=True, timeout=60)

    def ok(self, command, *args, stdin=""):
        result = self.access(command, *args, stdin=stdin)
        self.assertEqual((result.returncode, result.stderr), (0, ""), (command, args))
        return [json.loads(line) for line in result.stdout.splitlines()]

    def fails(self, command, *args, stdin="", code=None):
        result = self.access(command, *args, stdin=stdin)
        self.assertEqual(result.returncode, 1, (command, args, result.stderr))
        errors = [json.loads(line) for line in result.stderr.splitlines()]
        self.assertTrue(errors)
        for error in errors:
            self.assertEqual(list(error), ["domain", "code", "description"])
        if code is not None:
            self.assertEqual(errors[0]["code"], code, errors)
        return result.stdout, errors

    def family_items(self):
        result = subprocess.run([KVKEYCHAIN, "--container-root", self.env["KV_CONTAINER_ROOT"], "list", "--group", FAMILY],
                                env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return [json.loads(line) for line in result.stdout.splitlines()]

    def save(self, credentials, user, token, apps="64", *extra):
        return self.access("save-account", "--apps", apps, "--credentials", credentials, "--user", user, *extra,
                           stdin=token + "\n")

    def test_saves_replace_the_active_account_and_refuse_what_they_cannot_write(self):
        for user in ("A", "B"):
            self.assertEqual(self.save("1", user, "EAA" + user).returncode, 0)
        self.assertEqual(self.save("4", "C", "EAAC").returncode, 0)
        items = {(i["service"], i["account"]): i for i in self.family_items()}
        self.assertEqual(sorted(items), [("lumora.activeaccount", "B"), ("lumora.savedaccounts", "C")])
        active = items[("lumora.activeaccount", "B")]
        self.assertEqual((active["type"], active["accessible"]), (1719165292, "AfterFirstUnlockThisDeviceOnly"))

        self.fails("save-account", "--apps", "64", "--credentials", "1", "--user", "D", stdin="hmacXYZ", code=6)
        self.fails("save-account", "--apps", "0", "--credentials", "1", "--user", "D", stdin="EAAD")
        self.fails("save-account", "--apps", "2", "--credentials", "1", "--user", "D", stdin="EAAD", code=1)
        self.fails("save-account", "--apps", "64", "--credentials", "5", "--user", "D", stdin="EAAD", code=3)
        self.assertEqual(sorted((i["service"], i["account"]) for i in self.family_items()),
                         [("lumora.activeaccount", "B"), ("lumora.savedaccounts", "C")])

        # Fetched accounts never show their token.
        rows = self.ok("fetch-accounts", "--apps", "64", "--credentials", "5", "--caller", "tests", "--context", "e2e")
        self.assertEqual([(r["userID"], r["appSource"], r["credentialSource"]) for r in rows],
                         [("B", 6, 4), ("C", 6, 1)])
        self.assertEqual(list(rows[0]), ["userID", "appSource", "credentialSource", "genericKeys"])
        self.assertEqual(rows[0]["genericKeys"], ["FXAccessLibraryAccountLastAccessedDate"])
        self.assertNotIn("EAA", json.dumps(rows))

        out, errors = self.fails("fetch-accounts", "--apps", "2", "--credentials", "5", "--caller", "tests", code=2)
        self.assertEqual(out, "")
        self.assertIn("No access control provider", errors[0]["description"])
        out, errors = self.fails("fetch-accounts", "--apps", "64", "--credentials", "5", code=2)
        self.assertEqual(out, "")
        self.assertIn("Caller not found", errors[0]["description"])

        self.assertEqual(self.ok("remove-accounts", "--apps", "64", "--credentials", "4", "--user", "nobody"), [])
        self.assertEqual(self.ok("remove-accounts", "--apps", "64", "--credentials", "4", "--user", "C"), [])
        self.fails("remove-accounts", "--apps", "2", "--credentials", "4", code=1)
        self.assertEqual([(i["service"], i["account"]) for i in self.family_items()], [("lumora.activeaccount", "B")])

    def test_device_items(self):
        self.assertEqual(self.ok("save-device", "--apps", "64", "--types", "1", stdin="DEVICE-42\n"), [])
        self.assertEqual(self.ok("fetch-devices", "--apps", "64", "--types", "3"),
                         [{"idString": "DEVICE-42", "appSource": 6, "itemType": 1}])
        self.fails("save-device", "--apps", "64", "--types", "3", stdin="X", code=3)

    def test_events_of_a_save(self):
        result = self.save("1", "A", "EAAA", "64", "--events")
        self.assertEqual(result.returncode, 0, result.stderr)
        events = [json.loads(line) for line in result.stderr.splitlines()]
        self.assertEqual(list(events[0]), ["v2", "app", "credential", "deviceItem", "kind", "location"])
        self.assertEqual([e["v2"] for e in events], [7, 16, 8, 17])
        self.assertEqual({k: v for k, v in events[0].items() if k != "location"},
                         {"v2": 7, "app": 6, "credential": 4, "deviceItem": 0, "kind": 0})
        # A request's --context is the location every event of it carries.
        result = self.access("fetch-devices", "--apps", "64", "--types", "1", "--context", "feed refresh", "--events")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual({json.loads(line)["location"] for line in result.stderr.splitlines()}, {"feed refresh"})

        result = self.access("fetch-accounts", "--apps", "66", "--credentials", "1", "--caller", "t", "--events")
        self.assertEqual(result.returncode, 1)
        lines = [json.loads(line) for line in result.stderr.splitlines()]
        self.assertEqual([e["v2"] for e in lines if "v2" in e], [1, 1, 13, 0, 9, 2, 14])
        self.assertEqual([e["code"] for e in lines if "code" in e], [2])

    def test_usage_errors(self):
        for command, args in (("save-account", ["--apps", "64", "--credentials", "1"]),
                              ("save-account", ["--apps", "64", "--user", "1"]),
                              ("fetch-accounts", ["--apps", "64", "--types", "1"]),
                              ("fetch-devices", ["--apps", "64", "--credentials", "1"]),
                              ("save-device", ["--apps", "64", "--types", "1", "--caller", "x"]),
                              ("remove-accounts", ["--credentials", "1"]),
                              ("fetch-accounts", ["--apps", "64", "--credentials", "1", "--user", ""]),
                              ("bogus", [])):
            result = self.access(command, *args)
            self.assertEqual(result.returncode, 2, (command, args, result.stderr))
            self.assertEqual(result.stdout, "")
            self.assertIn("kvsession --help", result.stderr)


if __name__ == "__main__":
    KVSESSION = sys.argv.pop(1)
    KVKEYCHAIN = sys.argv.pop(1)
    unittest.main()
