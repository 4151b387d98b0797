#!/usr/bin/env python3
"""rvz end to end: a container written here (the app group's user defaults as a property list,
the RezadiVuzizu directory, a main bundle), read by the real tool as Pushmend reads it."""

import json
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import unittest

from rvz_container import Container

RVZ = sys.argv.pop(1)
TELLING = [
    "qm_ios_analytics_ssmc_config.enable_zstd_compression",
    "qm_ios_analytics_ssmc_config.beacon_send_interval",
    "qm_ios_analytics_ssmc_config.throttling_config",
    "qm_ios_analytics_ssmc_config.perform_db_wipe_on_error",
    "qm_ios_video_timeout.timeout_interval",
    "qm_ios_managed_mobile_errors.max_stack_depth",
    "mc_new_ssmc_replacement.enabled",
]


class RvzTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="rvz-e2e-")
        self.c = Container(self.tmp, RVZ)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_values_overrides_and_defaults(self):
        self.c.write_defaults(
            values={"c.flag": {"v": True, "lid": "1"}, "c.count": {"v": 42}, "c.ratio": {"v": 0.1},
                    "c.text": {"v": "hello world"}, "c.five": {"v": "5"}, "c.novalue": {"lid": "2"},
                    "c.big": {"v": 1e300}},
            overrides={"c.count": {"v": 7}})
        code, out, err = self.c.lines([
            "get-bool c.flag false", "get-int64 c.flag 0", "get-int64 c.count 0", "get-double c.ratio 0",
            "get-double c.big 0", "get-string c.text dflt", "get-int64 c.five -3", "get-bool c.novalue true",
            "get-string c.unknown some default", "get-double c.unknown 2.5", "get-string c.count x"])
        self.assertEqual(code, 0, err)
        self.assertEqual(out, [
            "true\tSERVER", "1\tSERVER", "7\tOVERRIDE", "0.1\tSERVER", "1e+300\tSERVER", "hello world\tSERVER",
            "-3\tDEFAULT__MISMATCH_PARAM_TYPE", "true\tDEFAULT__MISSING_SERVER_VALUE",
            "some default\tDEFAULT__MISSING_SERVER_VALUE", "2.5\tDEFAULT__MISSING_SERVER_VALUE",
            "x\tDEFAULT__MISMATCH_PARAM_TYPE"])

    def test_launcher_bool_on_a_fresh_container(self):
        code, out, err = self.c.lines(["launcher-bool 0x2041000000020002 true",
                                       "launcher-bool 0x2041000000020002 false --no-exposure"])
        self.assertEqual((code, out), (0, ["true", "false"]), err)
        app_id = self.c.read_defaults()["com.lumora.deviceID"]
        family = os.path.join(self.c.root, "c", "Shared", "AppGroup", "group.com.halvern.family", "Library",
                              "Preferences", "group.com.halvern.family.plist")
        with open(family, "rb") as f:
            self.assertEqual(plistlib.load(f)["PhoneID"], app_id)
        # A second run finds the same ids.
        self.assertEqual(self.c.rvz("launcher-bool", "1", "false").stdout, "false\n")
        self.assertEqual(self.c.read_defaults()["com.lumora.deviceID"], app_id)

    def test_launcher_bool_usage_errors(self):
        for args in (["launcher-bool", "0x1"], ["launcher-bool", "x", "true"], ["launcher-bool", "1", "yes"],
                     ["launcher-bool", "1", "true", "--exposure"], ["launcher-bool", "-1", "true"]):
            p = self.c.rvz(*args)
            self.assertEqual((p.returncode, p.stdout), (2, ""), args)
            self.assertIn("rvz: ", p.stderr)

    def test_switch_and_past_sessions_keep_dictionary_mode(self):
        good = json.dumps([{"unit_type": 2, "unit_id": "1234", "device_id": "d", "schema_hash": "h"}])
        cases = [
            ("switch as text", {"v": "1"}, good),
            ("switch on, empty array", {"v": True}, "[]"),
            ("switch on, malformed", {"v": True}, "[{"),
            ("switch on, unit_type 0", {"v": True}, json.dumps([{"unit_type": 0, "unit_id": "1", "device_id": "d",
                                                                 "schema_hash": "h"}])),
            ("switch on, unsafe unit id", {"v": True}, json.dumps([{"unit_type": 2, "unit_id": "../x",
                                                                    "device_id": "d", "schema_hash": "h"}])),
        ]
        for name, switch, sessions in cases:
            self.c.write_defaults(values={"mc_new_ssmc_replacement.enabled": switch, "c.n": {"v": 3}})
            self.c.write_sessions(sessions)
            code, out, err = self.c.lines(["mode", "get-int64 c.n 0"])
            self.assertEqual((code, out), (0, ["dictionary", "3\tSERVER"]), name + err)

    def test_override_commands_leave_exactly_the_entries(self):
        self.c.write_defaults(values={"c.flag": {"v": False}})
        code, out, err = self.c.lines([
            "set-override c.flag true", "set-override c.count 42", "set-override c.text \"a b\"",
            "set-override c.ratio 0.5", "set-override c.gone 1", "remove-override c.gone", "get-bool c.flag false"])
        self.assertEqual((code, out), (0, ["true\tOVERRIDE"]), err)
        stored = self.c.read_defaults()
        self.assertEqual(stored["KVRezadiVuzizuStartupConfigsOverride"],
                         {"c.flag": {"v": True}, "c.count": {"v": 42}, "c.text": {"v": "a b"}, "c.ratio": {"v": 0.5}})
        self.assertIs(stored["KVRezadiVuzizuStartupConfigsOverride"]["c.flag"]["v"], True)
        self.assertEqual(stored["KVRezadiVuzizuStartupConfigs"], {"c.flag": {"v": False}})
        # A later process sees them, and clearing removes the key.
        self.assertEqual(self.c.rvz("get-int64", "c.count", "0").stdout, "42\tOVERRIDE\n")
        self.assertEqual(self.c.rvz("clear-overrides").returncode, 0)
        self.assertNotIn("KVRezadiVuzizuStartupConfigsOverride", self.c.read_defaults())
        self.assertEqual(self.c.rvz("get-bool", "c.flag", "true").stdout, "false\tSERVER\n")

    def test_override_changes_that_do_not_reach_the_defaults_file_fail_the_run(self):
        # A folder where the app group's defaults file should be: no write can replace it, as on a
        # full disk. Each change fails, the later lines still run, the exit is 1; the reason, the
        # same for every change, is told on one line once.
        os.makedirs(self.c.prefs)
        code, out, err = self.c.lines(["set-override c.flag true", "remove-override c.flag", "clear-overrides",
                                       "mode"])
        self.assertEqual((code, out), (1, ["dictionary"]), err)
        unwritten = [line for line in err.splitlines() if line.startswith("rvz: user defaults: changes to ")]
        self.assertEqual(len(unwritten), 1, err)
        self.assertTrue(os.path.isdir(self.c.prefs))
        # Written ones end in 0.
        os.rmdir(self.c.prefs)
        self.assertEqual(self.c.lines(["set-override c.flag true", "clear-overrides"])[0], 0)

    def test_specifiers_and_names(self):
        code, out, err = self.c.lines(["specifier " + n for n in TELLING])
        self.assertEqual(code, 0, err)
        pairs = dict(zip(TELLING, [tuple(int(x, 16) for x in line.split()) for line in out]))
        self.assertEqual(out[3], "0x2081028d00061404 0x6081103f10060000")
        wipe_local, wipe_stable = pairs["qm_ios_analytics_ssmc_config.perform_db_wipe_on_error"]
        for name, (local, stable) in pairs.items():
            self.assertFalse(local >> 62 & 1, name)
            self.assertTrue(stable >> 62 & 1, name)
            self.assertEqual((local >> 48) & 0xFFF, (stable >> 48) & 0xFFF, name)  # types, unit, flags
            self.assertEqual((local >> 16) & 0xFFFF, (stable >> 16) & 0xFFF, name)
            if name.startswith("qm_ios_analytics_ssmc_config."):
                self.assertEqual((local >> 32) & 0xFFFF, (wipe_local >> 32) & 0xFFFF, name)
                self.assertEqual((stable >> 28) & 0xFFFFF, (wipe_stable >> 28) & 0xFFFFF, name)
        expected_fields = {  # value type, unit type, parameter index
            TELLING[0]: (1, 2, 7), TELLING[1]: (2, 2, 10), TELLING[2]: (3, 2, 24), TELLING[3]: (1, 2, 6),
            TELLING[4]: (4, 2, 0), TELLING[5]: (2, 1, 0), TELLING[6]: (1, 2, 0)}
        for name, (vt, ut, idx) in expected_fields.items():
            local = pairs[name][0]
            self.assertEqual(((local >> 48) & 0x3F, (local >> 54) & 0x3F, (local >> 16) & 0xFFFF), (vt, ut, idx), name)
        self.assertEqual(wipe_local & 0xFFFF, 5124)
        self.assertEqual((wipe_local >> 32) & 0xFFFF, 653)
        self.assertTrue(wipe_local >> 61 & 1)

        zeros = "0x0000000000000000 0x0000000000000000"
        code, out, err = self.c.lines([
            "specifier MC_NEW_SSMC_REPLACEMENT.ENABLED", "specifier mc_new_ssmc_replacement",
            "name 0x2081028D00061404", "name %d" % wipe_local, "name 0x6081103F10060000", "name 12345",
            "schema-hash 1", "schema-hash 2", "schema-hash 3"])
        self.assertEqual(code, 0, err)
        self.assertEqual(out[:6], [zeros, zeros, TELLING[3], TELLING[3], "", ""])
        self.assertRegex(out[6], r"^[0-9a-f]{32}$")
        self.assertEqual(out[7], out[6])
        self.assertEqual(out[8], "")

    def test_usage_errors(self):
        cases = [["bogus"], ["get-bool", "a.b", "maybe"], ["get-int64", "a.b", "1.5"], ["get-double", "a.b", "x"],
                 ["name", "0xZZ"], ["specifier"], ["mode", "extra"], ["set-override", "a.b", "null"],
                 ["set-override", "a.b", "{"], ["--nope"]]
        for args in cases:
            p = self.c.rvz(*args)
            self.assertEqual(p.returncode, 2, args)
            self.assertIn("rvz:", p.stderr, args)
        p = self.c.rvz("--help")
        self.assertEqual(p.returncode, 0)
        self.assertIn("usage: rvz", p.stdout)
        # A bad line is reported; the lines after it still run.
        code, out, err = self.c.lines(["bogus", "mode"])
        self.assertEqual((code, out), (2, ["dictionary"]))

    def test_arguments_and_lines_are_checked_before_the_container_root_is_made(self):
        root = os.path.join(self.tmp, "c")
        # Each line is read by the usage's rule, as the command line is: an option no command takes,
        # a global option, another command's option or a wrong count is refused with one line.
        for args in (["get-bool", "a.b"], ["remove-override", "-v"], ["mode", "--events"],
                     ["remove-override", "a.b", "--expose"], ["clear-overrides", "x"]):
            if args[-1] != "--events":  # the command line's own option, which no line names
                p = self.c.rvz(*args)
                self.assertEqual((p.returncode, p.stdout, len(p.stderr.splitlines())), (2, "", 1), (args, p.stderr))
            p = self.c.rvz(stdin=" ".join(args) + "\n")
            self.assertEqual((p.returncode, p.stdout, len(p.stderr.splitlines())), (2, "", 1), (args, p.stderr))
            self.assertFalse(os.path.exists(root), args)
        # With --events and the default root too (HOME an empty folder): refused, nothing made.
        home = os.path.join(self.tmp, "home")
        os.mkdir(home)
        env = dict(self.c.env, HOME=home)
        env.pop("KV_CONTAINER_ROOT", None)
        for args in (["get-bool"], ["set-override", "x"], ["get-bool", "a.b", "maybe"]):
            p = subprocess.run([RVZ, "--events", *args], capture_output=True, text=True, env=env, timeout=60)
            self.assertEqual((p.returncode, p.stdout, len(p.stderr.splitlines())), (2, "", 1), (args, p.stderr))
            self.assertEqual(os.listdir(home), [], args)
        # A wrong line among good ones: its line, the others run.
        code, out, err = self.c.lines(["remove-override -v", "mode"])
        self.assertEqual((code, out, err), (2, ["dictionary"], "rvz: unknown option '-v'; see 'rvz --help'\n"))

    def test_words_after_double_dash_are_operands(self):
        self.c.write_defaults(values={"-n": {"v": "dash"}}, overrides={"-v": {"v": 1}})
        code, out, err = self.c.lines(["get-string a.b -- -x y", "get-string -- -n d", "get-int64 a.b -3",
                                       "remove-override -- -v", "get-string a.b text -with dash"])
        self.assertEqual((code, out), (0, ["-x y\tDEFAULT__MISSING_SERVER_VALUE", "dash\tSERVER",
                                           "-3\tDEFAULT__MISSING_SERVER_VALUE",
                                           "text -with dash\tDEFAULT__MISSING_SERVER_VALUE"]), err)
        self.assertEqual(self.c.read_defaults().get("KVRezadiVuzizuStartupConfigsOverride"), {})
        self.assertEqual(self.c.rvz("get-string", "a.b", "--", "-x").stdout, "-x\tDEFAULT__MISSING_SERVER_VALUE\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
