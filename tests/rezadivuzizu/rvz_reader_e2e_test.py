#!/usr/bin/env python3
"""rvz in reader mode end to end: a container written here (switch on, past-sessions.json, unit
directories with numbered value stores and their sidecars, parameter maps, mc_overrides.json,
rate-limiter files), read by the real tool with Pushmend's parameter tables. Stores are built
by rvz-store from JSON."""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from rvz_container import GROUP, Container

RVZ = sys.argv.pop(1)
RVZ_STORE = sys.argv.pop(1)

CONFIG = "qm_ios_analytics_ssmc_config"
INTERVAL = CONFIG + ".beacon_send_interval"   # int64, user unit
ZSTD = CONFIG + ".enable_zstd_compression"    # bool, user unit
THROTTLING = CONFIG + ".throttling_config"    # string, user unit
TIMEOUT = "qm_ios_video_timeout.timeout_interval"  # double, user unit
DEPTH = "qm_ios_managed_mobile_errors.max_stack_depth"  # int64, device unit
THIRTY_DAYS = 30 * 86400


def run(args, env=None, stdin=None):
    return subprocess.run(args, input=stdin, capture_output=True, text=True, env=env, timeout=60)


class ReaderContainer(Container):
    """The switch on and a RezadiVuzizu directory to fill."""

    def __init__(self, root):
        super().__init__(root, RVZ)
        self.write_defaults(values={"mc_new_ssmc_replacement.enabled": {"v": True}})
        self.rvzdir = os.path.join(self.group, "rezadivuzizu")
        os.makedirs(self.rvzdir)

    def path(self, *parts):
        return os.path.join(self.rvzdir, *parts)

    def write(self, relative, data):
        path = self.path(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return path

    def sessions(self, entries):
        self.write("past-sessions.json", json.dumps(entries))

    def store(self, unit_dir, fields, number=3):
        """A numbered store with its sidecar; an older generation beside it that must not be read."""
        src = os.path.join(self.root, "store.json")
        with open(src, "w") as f:
            json.dump(dict(fields, magic=123456), f)
        for n, body in ((number - 1, None), (number, src)):
            out = self.write(f"{unit_dir}/{n}.mctable", b"")
            if body:
                r = run([RVZ_STORE, "build", body, out])
                assert r.returncode == 0, r.stderr
            else:
                with open(out, "wb") as f:
                    f.write(b"an older generation that does not verify")
            self.write(f"{unit_dir}/{n}.meta", "{}")

    def lines(self, commands, events=False):
        r = self.rvz(*(["--events"] if events else []), stdin="\n".join(commands) + "\n")
        evs = [json.loads(line) for line in r.stderr.splitlines() if line.startswith("{")]
        return r.returncode, r.stdout.splitlines(), evs, r.stderr


def rvz_plain(*args):
    r = run([RVZ, *args])
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


SPECIFIERS = {name: [int(x, 16) for x in rvz_plain("specifier", name).split()] for name in
        (INTERVAL, ZSTD, THROTTLING, TIMEOUT, DEPTH)}
EXPECTED_HASH = rvz_plain("schema-hash", "2")


def slot(name):
    return SPECIFIERS[name][0] & 0xFFFF


def stable_ids(name):
    stable = SPECIFIERS[name][1]
    return (stable >> 28) & 0xFFFFF, (stable >> 16) & 0xFFF


def vector(length, fill, at):
    v = [fill] * length
    for i, x in at.items():
        v[i] = x
    return v


def user_store(interval=4294967297, interval_info=0x000, schema_hash=EXPECTED_HASH, slots=None):
    """A user store: the four user parameters at their slots (or at `slots`), logging id "lid-7"."""
    s = slots or {n: slot(n) for n in (INTERVAL, ZSTD, THROTTLING, TIMEOUT)}
    return {
        "schemaHash": schema_hash,
        "int64s": vector(s[INTERVAL] + 1, 0, {s[INTERVAL]: interval}),
        "int64Info": vector(s[INTERVAL] + 1, 0x11, {s[INTERVAL]: interval_info}),
        "bools": vector(s[ZSTD] + 1, 17, {s[ZSTD]: 128}),
        "boolInfo": vector(s[ZSTD] + 1, 0x11, {s[ZSTD]: 0}),
        "strings": vector(s[THROTTLING] + 1, "", {s[THROTTLING]: "tight"}),
        "stringInfo": vector(s[THROTTLING] + 1, 0x11, {s[THROTTLING]: 0}),
        "doubles": vector(s[TIMEOUT] + 1, 0.0, {s[TIMEOUT]: 2.9}),
        "doubleInfo": vector(s[TIMEOUT] + 1, 0x11, {s[TIMEOUT]: 0}),
        "loggingIds": ["lid-7"],
        "unitIds": ["1234"],
    }


def device_store(depth=12, info=0x00):
    s = slot(DEPTH)
    return {"schemaHash": EXPECTED_HASH, "int64s": vector(s + 1, 0, {s: depth}),
            "int64Info": vector(s + 1, 0x11, {s: info}), "unitIds": ["dev"]}


USER = {"unit_type": 2, "unit_id": "1234", "device_id": "device-a", "schema_hash": "h"}
DEVICE = {"unit_type": 1, "unit_id": "dev", "device_id": "device-a", "schema_hash": "h"}


def v4_map(entries, name):
    header = struct.pack("<HHHHHHHHH10sH", 0, 12, 0x7FFF, len({e >> 44 for e in entries}), len(entries),
                         0, 0, 0, 0, b"\0" * 10, len(name))
    return header + name + b"".join(struct.pack("<Q", e) for e in entries)


def v4_entry(config_id, param_index, slot_id, value_type):
    return config_id << 44 | param_index << 32 | slot_id << 16 | value_type << 11  # unit bit clear: user


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="rvz-reader-")
        self.c = ReaderContainer(self.tmp)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def assertOk(self, code, stderr):
        self.assertEqual(code, 0, stderr)


class Reads(Base):
    def test_stored_values_reasons_and_overrides(self):
        self.c.sessions([USER, DEVICE])
        self.c.store("1234.data", user_store())
        self.c.store("sessionless.data", device_store())
        cid, idx = stable_ids(INTERVAL)
        self.c.write("mc_overrides.json", json.dumps({
            # by configuration id and name, and by name alone; a null override; an unknown name
            f"{cid}:{CONFIG}": [f"{idx}: beacon_send_interval: 77",
                                f"{stable_ids(ZSTD)[1]}: enable_zstd_compression: __NULL_VALUE__",
                                "99: no_such_parameter: 5"],
            "qm_ios_video_timeout": ["0: timeout_interval: 6.5"],
        }))
        code, out, _, err = self.c.lines(["mode", f"get-int64 {DEPTH} -1", f"get-string {THROTTLING} d",
                                          f"get-int64 {INTERVAL} -1", f"get-double {TIMEOUT} 0",
                                          f"get-bool {ZSTD} false", f"get-bool {DEPTH} true",
                                          "get-int64 qm_ios_unknown.param -5"])
        self.assertOk(code, err)
        self.assertEqual(out, ["reader", "12\tSERVER", "tight\tSERVER", "77\tOVERRIDE", "6.5\tOVERRIDE",
                               "false\tOVERRIDE", "true\tDEFAULT__MISMATCH_PARAM_TYPE", "-5\tUNKNOWN_SOURCE"])

    def test_null_states_and_missing_values(self):
        cases = [(0x00, "4294967297\tSERVER"), (0x01, "-1\tDEFAULT__SERVER_RETURNED_NULL"),
                 (0x10, "-1\tDEFAULT__SERVER_RETURNED_NULL_EMPTY_UNIT_ID"),
                 (0x11, "-1\tDEFAULT__MISSING_SERVER_VALUE")]
        self.c.sessions([USER])
        for info, expected in cases:
            self.c.store("1234.data", user_store(interval_info=info))
            code, out, _, err = self.c.lines([f"get-int64 {INTERVAL} -1"])
            self.assertOk(code, err)
            self.assertEqual(out, [expected], hex(info))

    def test_later_session_of_a_unit_type_replaces_the_earlier(self):
        self.c.sessions([dict(USER, unit_id="older"), USER])
        self.c.store("older.data", user_store(interval=5))
        self.c.store("1234.data", user_store())
        code, out, _, err = self.c.lines([f"get-int64 {INTERVAL} -1"])
        self.assertOk(code, err)
        self.assertEqual(out, ["4294967297\tSERVER"])

    def test_unit_without_directory_or_valid_store(self):
        self.c.sessions([USER, DEVICE])
        corrupt = self.c.write("sessionless.data/1.mctable", b"not a store")
        self.c.write("sessionless.data/1.meta", "{}")
        code, out, events, err = self.c.lines([f"get-int64 {DEPTH} -1", f"get-int64 {INTERVAL} -1"], events=True)
        self.assertOk(code, err)
        self.assertEqual(out, ["-1\tUNKNOWN_SOURCE", "-1\tUNKNOWN_SOURCE"])
        names = [e["fields"].get("err_name") for e in events if e["event"] == "rezadivuzizu_error"]
        self.assertIn("FileMissingError", names)
        self.assertIn("ValueStoreVerificationError", names)
        self.assertFalse(os.path.exists(corrupt))  # what the lure test below relies on


class SchemaHashes(Base):
    def test_mismatch_without_map_switches_every_parameter_off(self):
        self.c.sessions([USER, DEVICE])
        self.c.store("1234.data", user_store(schema_hash="other-tables:7"))
        self.c.store("sessionless.data", device_store())
        code, out, events, err = self.c.lines([f"get-int64 {INTERVAL} -1", f"get-int64 {DEPTH} -2"], events=True)
        self.assertOk(code, err)
        self.assertEqual(out, ["-1\tUNKNOWN_SOURCE", "-2\tUNKNOWN_SOURCE"])
        mismatch = [e for e in events if e["fields"].get("err_name") == "Schema hash mismatch"]
        self.assertEqual(len(mismatch), 1, events)
        self.assertEqual(mismatch[0]["fields"]["err_message"],
                         "The value store hash is: other-tables:7 and the request data hash is: ")

    def test_map_named_like_the_store_translates_stable_specifiers(self):
        self.c.sessions([USER, DEVICE])
        # The store was written for other tables: the parameters sit at other slots, which the
        # unit's v4 map gives by stable id.
        moved = {INTERVAL: 3, ZSTD: 1, THROTTLING: 0, TIMEOUT: 2}
        self.c.store("1234.data", user_store(schema_hash="other-tables:7", slots=moved))
        self.c.store("sessionless.data", device_store())
        types = {INTERVAL: 2, ZSTD: 1, THROTTLING: 3, TIMEOUT: 4}
        entries = sorted(v4_entry(*stable_ids(n), moved[n], types[n]) for n in moved)
        self.c.write("1234.data/params_map_v4_u0.txt", v4_map(entries, b"other-tables"))
        code, out, events, err = self.c.lines([f"get-int64 {INTERVAL} -1", f"get-bool {ZSTD} false",
                                               f"get-string {THROTTLING} d", f"get-double {TIMEOUT} 0",
                                               f"get-int64 {DEPTH} -1"], events=True)
        self.assertOk(code, err)
        self.assertEqual(out, ["4294967297\tSERVER", "true\tSERVER", "tight\tSERVER", "2.9\tSERVER", "12\tSERVER"])
        self.assertFalse([e for e in events if e["fields"].get("err_name") == "Schema hash mismatch"])


class PastSessions(Base):
    def test_rejected_files_keep_dictionary_mode(self):
        self.c.store("1234.data", user_store())
        for text in ["[]", "[{", json.dumps([USER, dict(USER, unit_type="2")]), json.dumps([dict(USER, unit_type=0)])]:
            self.c.write("past-sessions.json", text)
            code, out, _, err = self.c.lines(["mode", f"get-int64 {INTERVAL} -1"])
            self.assertOk(code, err)
            self.assertEqual(out, ["dictionary", "-1\tDEFAULT__MISSING_SERVER_VALUE"], text)

    def test_skipped_entries_never_read_their_lure_stores(self):
        # Corrupt stores are deleted when read, so a lure that is still there was never read.
        lures = [self.c.write("u9_1234.data/1.mctable", b"lure"), self.c.write("lure.data/1.mctable", b"lure"),
                 os.path.join(self.tmp, "c", "Shared", "AppGroup", GROUP, "lure.data", "1.mctable")]
        os.makedirs(os.path.dirname(lures[2]))
        with open(lures[2], "wb") as f:
            f.write(b"lure")
        for lure in lures:
            with open(lure[:-len("mctable")] + "meta", "w") as f:
                f.write("{}")
        self.c.store("1234.data", user_store())
        self.c.sessions([dict(USER, unit_type=9), dict(USER, unit_id="../lure"), dict(USER, unit_id="lure/.."),
                         dict(USER, unit_type=-1), USER])
        code, out, _, err = self.c.lines(["mode", f"get-int64 {INTERVAL} -1"])
        self.assertOk(code, err)
        self.assertEqual(out, ["reader", "4294967297\tSERVER"])
        for lure in lures:
            self.assertTrue(os.path.exists(lure), lure)


def plant(kind, path, sound, cap):
    """Puts what a person could leave where a file is expected: a FIFO without a writer, a
    directory, a link to a sound file, a link to /dev/zero, or a file one byte above the cap."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        os.mkdir(path)
    elif kind == "symlink":
        with open(path + ".target", "wb") as f:
            f.write(sound)
        os.symlink(path + ".target", path)
    elif kind == "dev-zero":
        os.symlink("/dev/zero", path)
    else:
        with open(path, "wb") as f:
            f.write(sound)
            f.truncate(cap + 1)


PLANTED = ["fifo", "directory", "symlink", "dev-zero", "oversized"]


class PlantedFiles(Base):
    """Every file rvz reads from the container, planted: rvz answers at once with what it would
    answer without the file, and says on standard error which file it refused."""

    def fresh(self, name):
        """A container of its own with the switch on, the user session and its store."""
        c = ReaderContainer(os.path.join(self.tmp, name))
        c.sessions([USER])
        c.store("1234.data", user_store())
        return c

    def rvz(self, c, commands):
        # A reader that waited for a FIFO's writer would run into the time limit.
        r = subprocess.run([RVZ, "--container-root", os.path.join(c.root, "c")], env=c.env, capture_output=True,
                           text=True, timeout=10, input="\n".join(commands) + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.splitlines(), r.stderr

    def test_past_sessions(self):
        for kind in PLANTED:
            with self.subTest(kind):
                c = self.fresh("sessions-" + kind)
                path = c.path("past-sessions.json")
                os.unlink(path)
                plant(kind, path, json.dumps([USER]).encode(), 1 << 20)
                out, err = self.rvz(c, ["mode", f"get-int64 {INTERVAL} -1"])
                self.assertEqual(out, ["dictionary", "-1\tDEFAULT__MISSING_SERVER_VALUE"])
                self.assertIn("past-sessions.json", err)

    def test_overrides(self):
        cid, idx = stable_ids(INTERVAL)
        sound = json.dumps({f"{cid}:{CONFIG}": [f"{idx}: beacon_send_interval: 77"]}).encode()
        for kind in PLANTED:
            with self.subTest(kind):
                c = self.fresh("overrides-" + kind)
                path = c.path("mc_overrides.json")
                plant(kind, path, sound, 4 << 20)
                out, err = self.rvz(c, [f"get-int64 {INTERVAL} -1"])
                self.assertEqual(out, ["4294967297\tSERVER"])
                self.assertIn(path, err)

    def test_value_store(self):
        for kind in PLANTED[:-1]:  # a store's own limit is 4 GiB
            with self.subTest(kind):
                c = ReaderContainer(os.path.join(self.tmp, "store-" + kind))
                c.sessions([USER])
                c.write("1234.data/3.meta", "{}")
                path = c.path("1234.data", "3.mctable")
                plant(kind, path, b"store", 0)
                out, err = self.rvz(c, [f"get-int64 {INTERVAL} -1"])
                self.assertEqual(out, ["-1\tUNKNOWN_SOURCE"])
                self.assertIn(path, err)
                self.assertTrue(os.path.lexists(path))  # no corrupt store: left where it is

    def test_suite_file(self):
        for kind in PLANTED:
            with self.subTest(kind):
                c = self.fresh("suite-" + kind)
                with open(c.prefs, "rb") as f:
                    sound = f.read()
                os.unlink(c.prefs)
                plant(kind, c.prefs, sound, 4 << 20)
                out, err = self.rvz(c, ["mode", f"get-int64 {INTERVAL} -1"])
                self.assertEqual(out, ["dictionary", "-1\tDEFAULT__MISSING_SERVER_VALUE"])
                self.assertIn(c.prefs, err)


class Consistency(Base):
    RATELIMITER = "ssmc-1234.ratelimiter"

    def setUp(self):
        super().setUp()
        self.c.sessions([USER])
        self.c.store("1234.data", user_store())

    def consistency_events(self, events):
        return [e for e in events if e["event"] == "rezadivuzizu_api3_consistency_logging"]

    def test_old_file_allows_one_record_per_parameter(self):
        path = self.c.path(self.RATELIMITER)
        old = int(time.time()) - THIRTY_DAYS - 60
        for attempt in range(300):  # one run in ten samples the file
            self.c.write(self.RATELIMITER, str(old))
            code, out, events, err = self.c.lines([f"get-int64 {INTERVAL} -1"] * 2, events=True)
            self.assertOk(code, err)
            self.assertEqual(out, ["4294967297\tSERVER"] * 2)
            logged = self.consistency_events(events)
            if logged:
                break
            with open(path) as f:
                self.assertEqual(f.read(), str(old))  # an unsampled run leaves the file alone
        else:
            self.fail("no run in 300 was sampled")
        self.assertEqual(len(logged), 1, logged)
        fields = logged[0]["fields"]
        self.assertEqual(set(fields), {"data", "flags", "device_id"})
        self.assertEqual(fields["device_id"], "device-a")
        self.assertEqual(fields["flags"], '{"mcSSMC":"1","universeType":"qm_ios"}')
        self.assertEqual(fields["data"], '{"configs":{"%s":{"fields":[{"pname":"beacon_send_interval","i64":1,'
                                         '"src":0,"upgrade":0,"li":"lid-7"}]}}}' % CONFIG)
        with open(path) as f:
            self.assertLessEqual(abs(int(f.read()) - time.time()), 60)

    def test_missing_file_is_created_within_the_period_and_nothing_is_logged(self):
        before = int(time.time())  # the run's clock lies between these two, however long it takes
        code, out, events, err = self.c.lines([f"get-int64 {INTERVAL} -1"], events=True)
        after = int(time.time()) + 1
        self.assertOk(code, err)
        self.assertFalse(self.consistency_events(events))
        with open(self.c.path(self.RATELIMITER)) as f:
            stored = f.read()
        self.assertRegex(stored, r"^[0-9]+$")
        self.assertLessEqual(before - THIRTY_DAYS, int(stored))
        self.assertLessEqual(int(stored), after)

    def test_rejected_times_are_reset_and_nothing_is_logged(self):
        for text, error in [("1449999999", "TimestampTruncatedError"),
                            (str(int(time.time()) + 3600), "TimestampTooFarError"),
                            ("1700000000\n", "TimestampTruncatedError"), ("junk", "TimestampTruncatedError")]:
            self.c.write(self.RATELIMITER, text)
            for attempt in range(200):
                code, _, events, err = self.c.lines([f"get-int64 {INTERVAL} -1"], events=True)
                self.assertOk(code, err)
                self.assertFalse(self.consistency_events(events))
                with open(self.c.path(self.RATELIMITER)) as f:
                    if f.read() != text:
                        names = [e["fields"].get("err_name") for e in events]
                        self.assertEqual(names, [error], text)
                        break
            else:
                self.fail("no run in 200 was sampled: " + text)
            with open(self.c.path(self.RATELIMITER)) as f:
                self.assertLessEqual(abs(int(f.read()) - time.time()), 60, text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
