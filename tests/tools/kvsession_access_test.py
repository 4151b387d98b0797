#!/usr/bin/env python3
"""kvsession access queries from the outside: the keychain items an access-library request query
names, in the library's order, with their services and access groups, the request's marker value,
and usage errors.

    kvsession_access_test.py <path to kvsession>
"""

import json
import os
import plistlib
import subprocess
import sys
import tempfile
import unittest

KVSESSION = None
FAMILY = "group.com.halvern.family"
MAKER_GROUP = "ABCDE12345.example.maker"


class AccessQueriesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        bundle = os.path.join(self.tmp.name, "Lumora.app")
        os.makedirs(bundle)
        with open(os.path.join(bundle, "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleIdentifier": "com.halvern.lumora",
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


if __name__ == "__main__":
    KVSESSION = sys.argv.pop(1)
    unittest.main()
