#!/usr/bin/env python3
"""kvanalytics from the outside: the settings record's property lists as python's plistlib reads
them, a hand-made settings file read back through the dictionary rule, the event JSON as
python's json reads it, the identities of successive processes over one container, and `dump`
over extension event stores laid out by hand.

    kvanalytics_test.py <path to kvanalytics>
"""

import json
import os
import plistlib
import subprocess
import sys
import tempfile
import unittest

TOOL = None
ABSENT = object()

# key, default-constructed value, shared-default value (ABSENT: a nil collection, left out).
KEYED = [
    ("top_level_event_block_list", ABSENT, []),
    ("buffer_events_during_startup", True, True),
    ("disable_logging", False, False),
    ("enable_sampling", True, True),
    ("flip_default_sampling_rate_to_zero", False, False),
    ("sampling_allow_list", ABSENT, ABSENT),
    ("sampling_disallow_list", ABSENT, ABSENT),
    ("check_for_event_throttling", True, True),
    ("throttle_event", True, True),
    ("throttle_event_rate", 60, 60),
    ("do_not_throttle_events", ABSENT, []),
    ("throttling_config", ABSENT, {}),
    ("should_send_beacon", True, False),
    ("beacon_send_interval", 97, 97),
    ("is_external_build", True, True),
    ("use_multi_batch", True, True),
    ("max_number_of_events_in_batch", 50, 50),
    ("max_number_of_events_in_multi_batch", 75, 75),
    ("max_byte_size_of_multi_batch", 204800, 204800),
    ("default_regular_latency", 300.0, 300.0),
    ("default_realtime_latency", 0.0, 0.0),
    ("quorl_event_latency_overrides", ABSENT, {}),
    ("sessionless_latency_config", ABSENT, {}),
    ("regular_default_latency_exempt_list", ABSENT, []),
    ("realtime_default_latency_exempt_list", ABSENT, []),
    ("event_store_options", 0, 350),
    ("enable_tress_line_logger", False, False),
    ("event_expiry_interval_in_days", 7, 7),
    ("max_number_of_events_before_purge", 25000, 25000),
    ("min_number_of_events_after_purge", 20000, 20000),
    ("max_number_of_failed_uploads_before_purge", 1000, 1000),
    ("min_number_of_failed_uploads_after_purge", 750, 750),
    ("perform_flush_on_app_background", False, False),
    ("pause_analytics_on_background", False, False),
    ("delay_analytics_queue_on_high_volume", False, False),
    ("disable_app_lifecycle_callbacks_at_user_session_scope", False, False),
    ("enable_legacy_migration", False, False),
    ("upload_oldest_events_first", False, True),
    ("capture_events_in_background", False, False),
    ("handle_app_state_change_in_background", False, False),
    ("attach_acs_claim_to_batches", False, False),
    ("acs_token_fetch_timeout", 5, 7),
    ("deidentified_events", ABSENT, []),
    ("enable_events_deduping_in_store", True, True),
    ("simulate_duplicate_entries_rate", 0, 0),
    ("fully_federated_events", ABSENT, []),
    ("partially_federated_events", ABSENT, []),
    ("peak_latency_multiplier_enabled", False, False),
    ("peak_latency_multiplier", 1.0, 1.0),
    ("peak_latency_multiplier_start_minutes_since_midnight_utc", 630, 630),
    ("peak_latency_multiplier_end_minutes_since_midnight_utc", 780, 780),
    ("enable_event_streaming", False, False),
    ("events_eligible_for_streaming", ABSENT, []),
    ("event_streaming_timeout", 5, 5),
    ("velmar_stateful_events", ABSENT, []),
    ("velmar_experiment_tags", ABSENT, []),
    ("analytics_upload_pause_interval", 5, 5),
    ("health_counters_upload_pause_interval", 5, 5),
    ("handle_invalid_responses_as_failed_uploads_in_nse", True, True),
    ("should_compress_body", False, False),
    ("enable_analytics_event_trace_id", False, False),
    ("enable_analytics_event_trace_id_deduping", False, False),
    ("disable_base64_encoding_of_compressed_payload", False, False),
    ("perform_db_wipe_on_error", True, True),
    ("perform_flush_on_both_app_fg_bg", False, False),
    ("enable_zstd_compression", False, False),
    ("enable_data_quality_experiment", False, False),
    ("prod_health_counters_upload_interval", 8, 8),
    ("tarnel_client_signals_upload_interval", 1, 1),
    ("enable_tress_line_hc", True, True),
    ("enable_tress_line_cc", True, True),
    ("enable_tress_line_fail_open", True, True),
    ("velmar_idfa_events_list", ABSENT, []),
    ("velmar_upload_domain_for_event_config", ABSENT, {}),
    ("enable_idfa_tracking_domain", False, False),
    ("enforce_max_event_byte_size_filtering", False, False),
    ("enable_event_level_purge_health_counters", True, True),
    ("max_event_byte_size", 1048576, 1048576),
    ("device_id_retrieve_time_threshold_in_milliseconds", 5000, 5000),
    ("clear_streaming_providers_on_user_logout", False, False),
    ("tressline_legacy_mrk", False, False),
    ("start_stream_in_setup", False, False),
    ("tressline_cleanup_identities", False, False),
    ("enable_vacuum_query", False, False),
    ("tressline_max_number_of_events", 50, 50),
    ("enable_tressline_compression", True, True),
]


def run(*args, check=True):
    result = subprocess.run([TOOL, *args], capture_output=True, timeout=60)
    if check and result.returncode != 0:
        raise AssertionError(f"{args}: exit {result.returncode}: {result.stderr.decode()}")
    return result


class Settings(unittest.TestCase):
    def check_table(self, option, column):
        values = plistlib.loads(run("settings", option).stdout)
        expected = {key: row[column] for key, *rest in KEYED for row in [(key, *rest)] if row[column] is not ABSENT}
        self.assertEqual(set(values), set(expected), "every keyed member with a value, nothing else")
        for key, value in expected.items():
            got = values[key]
            if isinstance(value, list):
                self.assertEqual(sorted(got), value, key)
            else:
                self.assertEqual(got, value, key)
                self.assertIs(type(got), type(value), key)  # booleans stay booleans, doubles reals
        return values

    def test_defaults(self):
        values = self.check_table("--defaults", 1)
        self.assertEqual(values["event_store_options"], 0)
        self.assertNotIn("top_level_event_block_list", values)

    def test_shared_defaults(self):
        values = self.check_table("--shared-defaults", 2)
        self.assertEqual(values["event_store_options"], 350)
        self.assertEqual(values["top_level_event_block_list"], [])
        self.assertNotIn("sampling_allow_list", values)
        self.assertEqual(plistlib.loads(run("settings").stdout), values, "no argument means the shared defaults")

    def test_a_hand_made_file_reads_back_through_the_rule(self):
        made = {
            "should_send_beacon": False,
            "throttle_event_rate": 12,
            "peak_latency_multiplier": 2.5,
            "deidentified_events": ["a", "b", "a"],
            "throttling_config": {"ev": 3},
            "no_such_key": "ignored",
        }
        with tempfile.TemporaryDirectory() as tmp:
            for name, data in [("s.plist", plistlib.dumps(made)),
                               ("s.bplist", plistlib.dumps(made, fmt=plistlib.FMT_BINARY)),
                               ("s.json", json.dumps(made).encode())]:
                path = os.path.join(tmp, name)
                with open(path, "wb") as f:
                    f.write(data)
                values = plistlib.loads(run("settings", path).stdout)
                self.assertFalse(values["should_send_beacon"], name)
                self.assertEqual(values["throttle_event_rate"], 12, name)
                self.assertEqual(values["peak_latency_multiplier"], 2.5, name)
                self.assertEqual(sorted(values["deidentified_events"]), ["a", "b"], name)
                self.assertEqual(values["throttling_config"], {"ev": 3}, name)
                self.assertNotIn("no_such_key", values, name)
                # Missing keys keep the default-constructed values, not the shared defaults.
                self.assertFalse(values["upload_oldest_events_first"], name)
                self.assertEqual(values["event_store_options"], 0, name)

    def test_bad_files_and_arguments(self):
        with tempfile.TemporaryDirectory() as tmp:
            array = os.path.join(tmp, "array.plist")
            with open(array, "wb") as f:
                f.write(plistlib.dumps([1, 2]))
            junk = os.path.join(tmp, "junk")
            with open(junk, "wb") as f:
                f.write(b"\x00\x01 not a list")
            for path in [array, junk, os.path.join(tmp, "missing")]:
                result = run("settings", path, check=False)
                self.assertEqual(result.returncode, 1, path)
                self.assertEqual(len(result.stderr.decode().strip().splitlines()), 1, path)
        self.assertEqual(run("settings", "--bogus", check=False).returncode, 2)
        self.assertEqual(run("settings", "a", "b", check=False).returncode, 2)
        self.assertEqual(run(check=False).returncode, 2)
        self.assertEqual(run("nonsense", check=False).returncode, 2)
        self.assertEqual(run("--help").returncode, 0)


class Event(unittest.TestCase):
    def event(self, *args):
        return json.loads(run("event", *args).stdout)

    def test_extra_is_the_payload_as_text(self):
        payload = {"a": 1, "path": "x/y", "nested": {"b": [True, None]}}
        event = self.event("ev", "--payload", json.dumps(payload), "--tag", "5", "--rate", "10", "--time", "1700000000.25")
        self.assertEqual(event["name"], "ev")
        self.assertIsInstance(event["extra"], str)
        self.assertEqual(json.loads(event["extra"]), payload)
        self.assertEqual(event["tags"], 5)
        self.assertEqual(event["sampling_rate"], 10)
        self.assertEqual(event["time"], 1700000000.25)
        self.assertNotIn("privacy_context", event)
        self.assertNotIn("trace_id", event)
        self.assertEqual(self.event("ev")["extra"], "{}")

    def test_privacy_context_holds_only_what_was_set(self):
        only_product = self.event("ev", "--privacy", '{"mcp_product_id": 42}')
        self.assertEqual(only_product["privacy_context"], {"mcp_product_id": 42})
        full = self.event("ev", "--privacy", json.dumps(
            {"experimental_privacy_context": {"pfhId": "app"}, "ipf_product": 7, "mcp_product_id": 42}))
        context = full["privacy_context"]
        self.assertEqual(set(context), {"experimental_privacy_context", "ipf_product", "mcp_product_id"})
        self.assertIsInstance(context["experimental_privacy_context"], str)
        self.assertEqual(json.loads(context["experimental_privacy_context"]), {"pfhId": "app"})
        self.assertEqual(context["ipf_product"], 7)
        self.assertNotIn("privacy_context", self.event("ev", "--privacy", '{"experimental_privacy_context": {}}'))

    def test_refusals_and_usage_errors(self):
        refused = run("event", "ev", "--payload", "null", check=False)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("event.not_processed.payload.null", refused.stderr.decode())
        for args in [[], ["--payload", "{}"], ["ev", "--payload", "[1]"], ["ev", "--tag", "-1"], ["ev", "--rate"],
                     ["ev", "--time", "soon"], ["ev", "--privacy", '{"ipf_product": -1}'],
                     ["ev", "--privacy", '{"other": 1}'], ["ev", "--bogus", "1"]]:
            self.assertEqual(run("event", *args, check=False).returncode, 2, args)


class Identity(unittest.TestCase):
    """Each run is one process over the same container and main bundle."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        bundle = os.path.join(self.dir.name, "Demo.app")
        os.makedirs(bundle)
        with open(os.path.join(bundle, "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleShortVersionString": "1.2", "KVBuildNumber": "34",
                           "CFBundleIdentifier": "com.halvern.demo", "HalvernLoggingAppID": "567"}, f)
        self.env = dict(os.environ, KV_MAIN_BUNDLE=bundle, KV_CONTAINER_ROOT=os.path.join(self.dir.name, "root"),
                        KV_OS_BUILD="21A5")
        self.defaults = os.path.join(self.dir.name, "root", "Data", "Application", "com.halvern.demo", "Library",
                                     "Preferences", "com.halvern.demo.plist")

    def tearDown(self):
        self.dir.cleanup()

    def identity(self, *args, code=0):
        result = subprocess.run([TOOL, "identity", *args], capture_output=True, timeout=60, env=self.env)
        self.assertEqual(result.returncode, code, result.stderr.decode())
        return json.loads(result.stdout) if code == 0 else result

    def test_app_identity_and_session_ids_across_processes(self):
        first = self.identity()
        app = first["app"].split("^")
        self.assertEqual(len(app), 5)
        self.assertEqual(app[0:2] + app[3:], ["567", "1.2 (34)", "com.halvern.demo", ""])
        fields = first["app_fields"]
        self.assertEqual((fields["app_id"], fields["app_ver"], fields["build_num"], fields["bundle_id"]),
                         ("567", "1.2 (34)", "34", "com.halvern.demo"))
        self.assertEqual(fields["session_id"], app[2])
        self.assertRegex(first["session_id"], r"^UFS-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}-1$")
        self.assertEqual(first["sequence"], 1)
        self.assertEqual(first["user"], "0^^^^")
        self.assertEqual(first["request_identity"], {"uid": "0"})

        second = self.identity()
        base = first["session_id"][:-2]
        self.assertNotEqual(second["session_id"][:-2], base, "every process has a base of its own")
        with open(self.defaults, "rb") as f:
            self.assertEqual(plistlib.load(f)["kKVPreviousAppSessionID"], second["session_id"])

        renewed = self.identity("--renew-session")
        self.assertTrue(renewed["session_id"].endswith("-2"))
        self.assertEqual(renewed["sequence"], 2)

    def test_logged_in_user_and_device_come_back(self):
        first = self.identity("--set-logged-in", '{"account_id": "5", "actor_id": "7", "analytics_claim": "c^l"}')
        self.assertEqual(first["user"], "^5^7^^cl")
        self.assertEqual(first["request_identity"], {"account_id": "5", "actor_id": "7", "claims": ["c^l"]})
        second = self.identity()
        self.assertEqual(second["user"], "^5^7^^cl")
        self.assertEqual(second["device"], first["device"])
        device = first["device"].split("^")
        self.assertRegex(device[0], r"^[0-9A-F-]{36}$")
        self.assertEqual(device[1:], ["", "21A5"])  # no family device id in this build

        cases = [('{"account_id": "5"}', "5^5^^^"), ('{}', "0^^^^"), ('{"uid": "a^b", "app_uid": "9"}', "^^^9^"),
                 ('{"uid": "4^2", "account_id": null}', "42^^^^")]
        for given, user in cases:
            self.assertEqual(self.identity("--set-logged-in", given)["user"], user, given)
            self.assertEqual(self.identity()["user"], user, given)

    def test_usage_errors(self):
        for args in [["--bogus"], ["--set-logged-in"], ["--set-logged-in", "[]"], ["--set-logged-in", '{"uid": 3}'],
                     ["--set-logged-in", '{"name": "x"}']]:
            self.assertEqual(self.identity(*args, code=2).returncode, 2, args)



class Dump(unittest.TestCase):
    """Stores written here by hand, as the extension lays them out."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.store = os.path.join(self.root, "Shared", "AppGroup", "group.com.halvern.demo",
                                  "kva_extentions_event_store", "com.halvern.demo",
                                  "com.halvern.demo.Ext_event_store_identity_based")

    def tearDown(self):
        self.dir.cleanup()

    def write(self, relative, data):
        path = os.path.join(self.store, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        return path

    def dump(self, *args, code=0):
        result = subprocess.run([TOOL, "--container-root", self.root, "dump", *args], capture_output=True, timeout=60)
        self.assertEqual(result.returncode, code, result.stderr.decode())
        return result

    def snapshot(self):
        out = {}
        for directory, dirs, files in os.walk(self.root):
            for name in dirs + files:
                path = os.path.join(directory, name)
                out[path] = (os.stat(path).st_mtime_ns, os.path.getsize(path))
        return out

    def test_every_event_with_its_store_identities(self):
        event = {"name": "push", "time": 1700000000.5, "tags": 0x80000001, "sampling_rate": 1,
                 "extra": json.dumps({"notif_id": "n-1", "/slash": "a/b"})}
        self.write("user.identity_event_store/_serializedIdentities.txt", "app^1$#$#7^^^^")
        self.write("user.identity_event_store/0000000000000000000", json.dumps(event))
        self.write("user.identity_event_store/0000000000000000001", json.dumps(dict(event, extra="not json {")))
        self.write("0000000000000000004", json.dumps(dict(event, name="identityless")))
        self.write("user.identity_event_store/000000000000000002", json.dumps(event))  # 18 digits: no event
        self.write("user.identity_event_store/0000000000000000003", b"\x00torn")
        before = self.snapshot()
        result = self.dump("--extension")
        self.assertEqual(self.snapshot(), before, "dump changes nothing")
        lines = [json.loads(line) for line in result.stdout.decode().splitlines()]
        prefix = os.path.relpath(self.store, self.root)
        self.assertEqual([(line["name"], line["file"]) for line in lines],
                         [("identityless", prefix + "/0000000000000000004"),
                          ("push", prefix + "/user.identity_event_store/0000000000000000000"),
                          ("push", prefix + "/user.identity_event_store/0000000000000000001")])
        first = lines[1]
        self.assertEqual(first["store"], "extension")
        self.assertEqual(first["extra"], {"notif_id": "n-1", "/slash": "a/b"})
        self.assertEqual((first["time"], first["tags"], first["sampling_rate"]), (1700000000.5, 0x80000001, 1))
        self.assertEqual(first["identities"], {"app": "app^1", "device": "", "user": "7^^^^"})
        self.assertEqual(lines[2]["extra"], "not json {")
        self.assertEqual(lines[0]["identities"], {"app": "", "device": "", "user": ""})
        self.assertIn(b"0000000000000000003 is not an event", result.stderr)

    def test_nothing_stored_and_usage_errors(self):
        self.assertEqual(self.dump().stdout, b"")
        self.assertFalse(os.path.exists(os.path.join(self.root, "Shared")), "dump creates nothing")
        self.assertIn(b"unknown option '--core'", self.dump("--core", code=2).stderr)

    @unittest.skipIf(os.geteuid() == 0, "root reads every file")
    def test_an_unreadable_store_fails(self):
        self.write("0000000000000000000", json.dumps({"name": "x"}))
        os.chmod(self.store, 0)
        try:
            self.assertIn(b"cannot read the store", self.dump(code=1).stderr)
        finally:
            os.chmod(self.store, 0o755)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
