#!/usr/bin/env python3
"""Pushmend end to end: the real executable on real payloads, the way the run script runs it.

    python3 pushmend_e2e_test.py <pushmend> <pushmend_stalling> <pushmend_double_delivery> <samples/push.json> <kvanalytics>

Checks what the program prints and the analytics events it leaves in the app group's event stores
(read back with `kvanalytics dump`), how it
answers bad input (a message and a non-zero status, or the content delivered unchanged; never a
crash), and, with the build whose registry holds a mutator that never completes, that the time
budget delivers the best attempt once. The run ends only after the extension's completion work
(the scope's end marker is always there); a principal class that calls the handler twice makes
the program exit 4; pushes whose text holds NUL and control characters leave property lists
that python's plistlib reads with the exact text.
"""

import glob
import json
import os
import plistlib
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from lock_holder import LockHolder  # noqa: E402

PUSHMEND, STALLING, DOUBLE_DELIVERY, SAMPLE, KVANALYTICS = sys.argv[1:6]
del sys.argv[1:6]

EXTENSION_TAG = 0x80000000


def stored_events(root):
    """The events of the container's stores, as `kvanalytics dump` prints them."""
    dump = subprocess.run([KVANALYTICS, "--container-root", root, "dump", "--extension"],
                          capture_output=True, timeout=60)
    assert dump.returncode == 0, dump.stderr
    return [json.loads(line) for line in dump.stdout.decode().splitlines()]


def run_in(root, args, program=None, stdin=None, timeout=60):
    env = dict(os.environ, KV_CONTAINER_ROOT=root)
    started = time.monotonic()
    result = subprocess.run([program or PUSHMEND] + args, input=stdin, capture_output=True,
                            env=env, timeout=timeout)
    result.elapsed = time.monotonic() - started
    return result


def run(args, program=None, stdin=None, timeout=60, inspect=None):
    with tempfile.TemporaryDirectory() as root:
        result = run_in(root, args, program, stdin, timeout)
        result.events = stored_events(root)
        for directory, _, files in os.walk(root):
            assert "analytics_events.jsonl" not in files, directory
        if inspect:
            inspect(root)
        return result


def write_temp(data):
    f = tempfile.NamedTemporaryFile("wb", suffix=".json", delete=False)
    f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
    f.close()
    return f.name


class DeliversTheSample(unittest.TestCase):
    def test_prints_the_content_and_logs_the_event(self):
        with open(SAMPLE, encoding="utf-8") as f:
            payload = json.load(f)
        r = run([SAMPLE])
        self.assertEqual(r.returncode, 0, r.stderr)
        content = json.loads(r.stdout)
        alert = payload["aps"]["alert"]
        self.assertEqual(content["title"], alert["title"])
        self.assertEqual(content["subtitle"], alert["subtitle"])
        self.assertEqual(content["body"], alert["body"])
        self.assertEqual(content["categoryIdentifier"], payload["aps"]["category"])
        self.assertEqual(content["userInfo"], payload)
        events = [e for e in r.events if e["name"] == "messaging_notification_event"]
        self.assertEqual(len(events), 1, r.events)
        logged = events[0]["extra"]
        self.assertEqual(logged["notif_id"], payload["pnid"])
        self.assertEqual(logged["notif_event"], "notif_received_push")
        self.assertEqual(logged["pi_nid"], payload["pim"]["pjid"])
        self.assertEqual(events[0]["tags"], EXTENSION_TAG | 1)

    def test_reads_standard_input_and_takes_the_identifier(self):
        with open(SAMPLE, "rb") as f:
            data = f.read()
        r = run(["--identifier", "req-42", "--markers", "--echo-events"], stdin=data)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["title"], "lumora")
        stderr = r.stderr.decode()
        self.assertIn("content_mutator_foa_delivery_logging_end", stderr)
        self.assertIn("content_mutator_lumora_notification_service_extension_end", stderr)
        self.assertIn("messaging_notification_event", stderr)


class AnswersBadInput(unittest.TestCase):
    def test_rejected_with_a_message(self):
        cases = [
            ("not JSON", b"{aps: 1", "not a push payload"),
            ("empty", b"", "not a push payload"),
            ("a JSON array", b"[1, 2]", "must be a JSON object"),
            ("larger than a push", json.dumps({"aps": {"alert": "x" * 5000}}).encode(), "larger than 4096"),
            ("invalid UTF-8", b'{"aps": {"alert": "\xff\xfe"}}', "not a push payload"),
            # Either half of a surrogate pair alone: text that could not be printed back out.
            ("lone low surrogate", b'{"aps": {"alert": "\\udc00"}}', "surrogate"),
            ("lone high surrogate", b'{"aps": {"alert": "\\ud800"}}', "surrogate"),
            # A second document behind a zero byte is refused, never dropped.
            ("a zero byte and a second document",
             b'{"aps":{"alert":{"title":"T","body":"hello"}}}\0{"aps":{"alert":"second"}}', "not a push payload"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                path = write_temp(data)
                try:
                    r = run([path])
                finally:
                    os.unlink(path)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(r.stdout, b"")

    def test_delivered_unchanged(self):
        cases = [
            ("aps not a dictionary", {"aps": "alert", "pnid": "p1"}),
            ("alert a number", {"aps": {"alert": 7}}),
            ("no aps", {"pnid": "p2", "pim": "not a dictionary"}),
            ("long strings", {"aps": {"alert": {"title": "t" * 1500, "body": "b" * 1500}}, "pnid": "p3"}),
            ("deep nesting", {"aps": {"alert": "x"}, "n": json.loads("[" * 100 + "]" * 100)}),
        ]
        for name, payload in cases:
            with self.subTest(name):
                r = run(["-"], stdin=json.dumps(payload).encode())
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(json.loads(r.stdout)["userInfo"], payload)

    def test_bad_arguments(self):
        cases = [
            (["--budget", "0", SAMPLE], 2),
            (["--budget", "soon", SAMPLE], 2),
            (["--budget"], 2),
            (["--grace", "-1", SAMPLE], 2),
            (["--grace", "nan", SAMPLE], 2),
            (["--grace"], 2),
            (["--identifier", "", SAMPLE], 2),
            (["--frobnicate", SAMPLE], 2),
            ([SAMPLE, SAMPLE], 2),
            (["--container-root"], 2),
            (["--container-root", "", SAMPLE], 2),
            (["--container-root=", SAMPLE], 2),
            (["/nonexistent/push.json"], 1),
        ]
        for args, status in cases:
            with self.subTest(" ".join(args)):
                r = run(args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertTrue(r.stderr.startswith(b"pushmend: "), r.stderr)


class EndsCleanly(unittest.TestCase):
    def test_output_that_cannot_be_written_is_an_error(self):
        with tempfile.TemporaryDirectory() as root:
            env = dict(os.environ, KV_CONTAINER_ROOT=root)
            with open("/dev/full", "wb") as full:
                r = subprocess.run([PUSHMEND, SAMPLE], stdout=full, stderr=subprocess.PIPE, env=env, timeout=60)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn(b"cannot write the delivered content", r.stderr)
            r = subprocess.run([PUSHMEND, SAMPLE], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                               timeout=60, preexec_fn=lambda: os.close(1))
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn(b"standard output is closed", r.stderr)
            # A reader that went away: the write fails (EPIPE), which is said and gives 1, where
            # the signal used to end the process (141 in a shell) without a word.
            read_end, write_end = os.pipe()
            os.close(read_end)
            try:
                r = subprocess.run([PUSHMEND, SAMPLE], stdout=write_end, stderr=subprocess.PIPE, env=env, timeout=60)
            finally:
                os.close(write_end)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn(b"cannot write the delivered content to standard output: Broken pipe", r.stderr)

    def test_a_payload_pipe_that_never_ends_is_read_only_within_the_budget(self):
        with tempfile.TemporaryDirectory() as root:
            env = dict(os.environ, KV_CONTAINER_ROOT=root)
            started = time.monotonic()
            p = subprocess.Popen([PUSHMEND, "--budget", "1", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env)
            p.stdin.write(b'{"aps": {"alert": "hi"}')  # open, incomplete, never closed
            p.stdin.flush()
            status = p.wait(timeout=60)
            elapsed = time.monotonic() - started
            err = p.stderr.read()
            p.stdin.close()
            self.assertEqual(status, 1, err)
            self.assertIn(b"did not end within the budget", err)
            self.assertLess(elapsed, 25)  # never closed: without the budget it never ends


    def test_a_payload_fifo_is_read_within_the_budget_and_never_waited_on(self):
        with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as folder:
            fifo = os.path.join(folder, "push.json")
            os.mkfifo(fifo)
            # Nobody writes: the open must not wait, and the read ends with the budget.
            r = run_in(root, ["--budget", "1", fifo], timeout=30)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn(b"did not end within the budget", r.stderr)
            self.assertLess(r.elapsed, 25)  # without the budget it never ends
            # A writer that sends a whole payload: it is delivered as from a file.
            env = dict(os.environ, KV_CONTAINER_ROOT=root)
            p = subprocess.Popen([PUSHMEND, "--budget", "10", fifo], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=env)
            with open(fifo, "wb") as writer:
                writer.write(b'{"aps": {"alert": {"title": "T", "body": "B"}}}')
            out, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0, err)
            self.assertEqual(json.loads(out)["title"], "T")

    def test_a_planted_keychain_key_is_refused_at_once(self):
        # A FIFO where the container's key file is: every keychain user used to wait on it for ever.
        with tempfile.TemporaryDirectory() as root:
            os.mkfifo(os.path.join(root, "keychain.key"))
            r = run_in(root, ["--budget", "2", SAMPLE], timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(json.loads(r.stdout)["userInfo"], json.load(open(SAMPLE, encoding="utf-8")))
            self.assertLess(r.elapsed, 25)


class EnforcesTheBudget(unittest.TestCase):
    def test_a_mutator_that_never_completes_gets_the_best_attempt_delivered_once(self):
        r = run(["--budget", "1", SAMPLE], program=STALLING)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Exactly one JSON document: the handler was called once.
        content = json.loads(r.stdout)
        self.assertEqual(content["title"], "stalled draft")
        self.assertEqual(r.stderr.decode().count("stalling_mutator: time will expire"), 1)
        self.assertGreaterEqual(r.elapsed, 0.9)
        self.assertLess(r.elapsed, 30)  # the mutator never completes: only the budget ends the run
        # The delivery-logging mutator ran before the stalling one.
        self.assertEqual([e["name"] for e in r.events], ["messaging_notification_event"])


class WaitsForLocksWithinTheBudget(unittest.TestCase):
    def test_a_lock_held_past_the_budget_is_left_out_and_the_content_delivered(self):
        # The keychain's lock (taken at start-up), the app group's defaults suite lock (the
        # received-push tracker) and Pushmend's own suite's: held by another process past the budget, the push is delivered
        # within it with one line naming the lock file; freed within it, waited for as usual.
        payload = json.load(open(SAMPLE, encoding="utf-8"))
        with tempfile.TemporaryDirectory() as root:
            first = run_in(root, [SAMPLE])
            self.assertEqual(first.returncode, 0, first.stderr)
            # The family group's suite is written only once, at the first push.
            locks = [os.path.join(root, "keychain", ".lock")]
            locks += [path for path in glob.glob(os.path.join(root, "**", "Preferences", "*.plist.lock"), recursive=True)
                      if "family" not in path]
            self.assertEqual(len(locks), 3, locks)
            for lock in locks:
                with self.subTest(lock=lock):
                    budget = 2
                    with LockHolder(lock, seconds=60):
                        r = run_in(root, ["--budget", str(budget), SAMPLE], timeout=90)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(json.loads(r.stdout)["userInfo"], payload)
                    lines = r.stderr.decode().splitlines()
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn(lock + ": another process held the lock past the wait's deadline", lines[0])
                    # The holder keeps it for 60 s: the run ends at the budget's deadline, not at the
                    # holder's release (ten seconds allowed for the start and end on a busy machine).
                    self.assertLess(r.elapsed, budget + 10)
                    with LockHolder(lock, seconds=0.5):
                        r = run_in(root, ["--budget", "20", SAMPLE], timeout=90)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(json.loads(r.stdout)["userInfo"], payload)
                    self.assertNotIn(lock, r.stderr.decode())


class EndsWhenTheExtensionsWorkEnds(unittest.TestCase):
    def test_the_scope_end_is_always_reported(self):
        # The scope ends in the completion report, after the handler, through the main queue.
        # PUSHMEND_MARKER_RUNS=100 makes the check as strict as it was once verified.
        for _ in range(int(os.environ.get("PUSHMEND_MARKER_RUNS", "25"))):
            r = run(["--markers", SAMPLE])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("end 0x14619B5/", r.stderr.decode())

    def test_the_remaining_memory_is_what_the_extensions_24_mb_leave(self):
        r = run(["--markers", SAMPLE])
        self.assertEqual(r.returncode, 0, r.stderr)
        remaining = [int(v) for v in re.findall(r"remaining_memory_b=(\d+)", r.stderr.decode())]
        self.assertTrue(remaining, r.stderr)
        for value in remaining:
            self.assertLess(value, 24 * 1024 * 1024)

    def test_a_second_call_of_the_handler_is_an_error(self):
        r = run([SAMPLE], program=DOUBLE_DELIVERY)
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertIn(b"pushmend: the extension called its content handler 2 times", r.stderr)
        self.assertEqual(json.loads(r.stdout)["title"], "lumora")  # the first content, once

    def assert_told_once(self, r, root, reason):
        """Delivered, and the root named whole with its reason on one line, in place of every
        store's own line (the crash client's and the keychain's raw ones included)."""
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["title"], "lumora")
        lines = r.stderr.decode().splitlines()
        self.assertEqual(lines, [f"pushmend: the container root {root} cannot be used: {reason}"], r.stderr)

    def test_a_container_root_that_is_a_file_is_told_once_and_delivery_goes_on(self):
        with tempfile.TemporaryDirectory() as scratch:
            not_a_directory = os.path.join(scratch, "file")
            open(not_a_directory, "w").close()
            self.assert_told_once(run_in(not_a_directory, [SAMPLE]), not_a_directory, "Not a directory")
            # Given relative, it is named from the root of the file system.
            r = subprocess.run([PUSHMEND, "--container-root", "file", SAMPLE], capture_output=True, cwd=scratch,
                               timeout=60)
            self.assert_told_once(r, not_a_directory, "Not a directory")

    def test_a_container_root_that_cannot_be_written_is_told_once_and_delivery_goes_on(self):
        # A root made by an earlier run, then left to a user who cannot write in it: this user when
        # it is not the superuser (who writes anywhere), else "nobody".
        with tempfile.TemporaryDirectory() as scratch:
            root = os.path.join(scratch, "root")
            self.assertEqual(run_in(root, [SAMPLE]).returncode, 0)
            as_other = None
            if os.geteuid() == 0:
                os.chmod(scratch, 0o755)
                for directory, folders, _ in os.walk(root):
                    for name in folders + [""]:
                        os.chmod(os.path.join(directory, name), 0o755)

                def as_other():
                    os.setgid(65534)
                    os.setuid(65534)
            else:
                for directory, folders, _ in os.walk(root):
                    for name in folders + [""]:
                        os.chmod(os.path.join(directory, name), 0o555)
            try:
                r = subprocess.run([PUSHMEND, "--container-root", root, SAMPLE], capture_output=True, timeout=60,
                                   preexec_fn=as_other, env=dict(os.environ, HOME=scratch))
                self.assert_told_once(r, root, "Permission denied")
            finally:
                for directory, folders, _ in os.walk(root):
                    for name in folders + [""]:
                        os.chmod(os.path.join(directory, name), 0o755)

    def test_a_default_root_others_can_write_to_is_refused_and_a_named_one_is_used(self):
        # "$HOME/.kv-container" is a root nobody named: like the one taken without a home, it is
        # used only when it is this user's folder and no one else's to write to. Named with
        # --container-root, the same folder is used as named.
        env = {k: v for k, v in os.environ.items() if k != "KV_CONTAINER_ROOT"}

        def open_to_others(root):
            os.mkdir(root)
            os.chmod(root, 0o777)

        cases = [("open to others", open_to_others, "others than its owner can write to it"),
                 ("a link", lambda root: os.symlink(os.path.dirname(root), root), "it is not a folder"),
                 ("in a home that is not there", lambda root: None, "No such file or directory")]
        for name, make, reason in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                home = scratch if reason != "No such file or directory" else os.path.join(scratch, "gone")
                root = os.path.join(home, ".kv-container")
                make(root)
                r = subprocess.run([PUSHMEND, SAMPLE], capture_output=True, env=dict(env, HOME=home), timeout=60)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stdout, b"")
                lines = r.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertTrue(lines[0].startswith(f"pushmend: the container root {root} cannot be used: {reason}"),
                                lines[0])
                self.assertEqual(os.path.exists(os.path.join(root, "Shared")), False)
                if name == "open to others":
                    r = subprocess.run([PUSHMEND, "--container-root", root, SAMPLE], capture_output=True,
                                       env=dict(env, HOME=home), timeout=60)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertTrue(os.path.isdir(os.path.join(root, "Shared")))
        with tempfile.TemporaryDirectory() as home:  # a missing one is made, private to its user
            r = subprocess.run([PUSHMEND, SAMPLE], capture_output=True, env=dict(env, HOME=home), timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(os.stat(os.path.join(home, ".kv-container")).st_mode & 0o777, 0o700)

class KeepsEventsInTheIdentityStores(unittest.TestCase):
    def test_two_pushes_leave_their_events_in_numbered_files_of_their_stores(self):
        with open(SAMPLE, encoding="utf-8") as f:
            base = json.load(f)
        with tempfile.TemporaryDirectory() as root:
            for pnid in ("first-push", "second-push"):
                r = run_in(root, ["-"], stdin=json.dumps(dict(base, pnid=pnid)).encode())
                self.assertEqual(r.returncode, 0, r.stderr)
            events = stored_events(root)
            stores = {}
            for event in events:
                directory, name = os.path.split(event["file"])
                self.assertTrue(directory.endswith(".identity_event_store"), event["file"])
                self.assertIn("/kva_extentions_event_store/", event["file"])
                stores.setdefault(directory, []).append(name)
                self.assertTrue(event["tags"] & EXTENSION_TAG, event)
                self.assertIsInstance(event["extra"], dict)
                with open(os.path.join(root, event["file"]), encoding="utf-8") as f:
                    self.assertIsInstance(json.load(f)["extra"], str)  # the payload as JSON text
            # One store per identity key, numbered from 0 on: the key leaves the analytics session
            # out, so the two runs (a session each) share one store instead of a folder per run.
            self.assertEqual(len(stores), 1, stores)
            for names in stores.values():
                self.assertEqual(sorted(names), ["%019d" % i for i in range(len(names))])
            received = [e["extra"]["notif_id"] for e in events if e["name"] == "messaging_notification_event"]
            self.assertEqual(sorted(received), ["first-push", "second-push"])
            for directory in stores:
                with open(os.path.join(root, directory, "_serializedIdentities.txt"), encoding="utf-8") as f:
                    parts = f.read().split("$#")
                self.assertEqual(len(parts), 3, parts)
                self.assertTrue(parts[0].startswith("1000000000000001^"), parts)  # the app identity
            for directory, _, files in os.walk(root):
                self.assertNotIn("analytics_events.jsonl", files, directory)

    def test_events_logged_before_delivery_are_on_disk_within_a_short_grace(self):
        with tempfile.TemporaryDirectory() as root:
            r = run_in(root, ["--grace", "0.5", SAMPLE])
            self.assertEqual(r.returncode, 0, r.stderr)
            names = [e["name"] for e in stored_events(root)]
            self.assertIn("messaging_notification_event", names)
            self.assertIn("qm_notification_received", names)

    def test_a_garbage_file_with_an_event_name_never_becomes_an_event_and_is_removed(self):
        with tempfile.TemporaryDirectory() as root:
            for _ in range(2):
                self.assertEqual(run_in(root, [SAMPLE]).returncode, 0)
            events = stored_events(root)
            # In the store of the later run, which a flush does not read first.
            latest = max(events, key=lambda e: e["time"])
            store = os.path.dirname(os.path.join(root, latest["file"]))
            garbage = os.path.join(store, "%019d" % 100)
            with open(garbage, "wb") as f:
                f.write(b"\x00torn{")
            dump = subprocess.run([KVANALYTICS, "--container-root", root, "dump"], capture_output=True)
            self.assertEqual(dump.returncode, 0, dump.stderr)
            self.assertIn(b"is not an event", dump.stderr)
            self.assertEqual(len(dump.stdout.splitlines()), len(events))
            self.assertTrue(os.path.exists(garbage), "dump only reads")
            r = run_in(root, [SAMPLE])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertFalse(os.path.exists(garbage))
            self.assertTrue(all(e["name"] for e in stored_events(root)))


class RefusesPlantedContainerFiles(unittest.TestCase):
    """FIFOs a person leaves in the app group where Pushmend reads files: the push is delivered
    within its budget all the same, and standard error names the file that was refused."""

    GROUP = os.path.join("Shared", "AppGroup", "group.com.dravik.lumora")

    def container(self, root, switch_on):
        group = os.path.join(root, self.GROUP)
        prefs = os.path.join(group, "Library", "Preferences", "group.com.dravik.lumora.plist")
        os.makedirs(os.path.dirname(prefs))
        with open(prefs, "wb") as f:
            plistlib.dump({"KVRezadiVuzizuStartupConfigs":
                           {"mc_new_ssmc_replacement.enabled": {"v": switch_on}}}, f)
        rvz = os.path.join(group, "rezadivuzizu")
        os.makedirs(os.path.join(rvz, "sessionless.data"))
        with open(os.path.join(rvz, "past-sessions.json"), "w") as f:
            json.dump([{"unit_type": 1, "unit_id": "d", "device_id": "d", "schema_hash": "h"}], f)
        with open(os.path.join(rvz, "sessionless.data", "9.meta"), "w") as f:
            f.write("{}")
        return prefs, rvz

    def test_each_fifo_is_refused_and_the_push_delivered(self):
        cases = [  # (reader switch, the file made a FIFO)
            (False, lambda prefs, rvz: prefs),
            (True, lambda prefs, rvz: os.path.join(rvz, "sessionless.data", "9.mctable")),
            (True, lambda prefs, rvz: os.path.join(rvz, "past-sessions.json")),
        ]  # the overrides file is read only for a unit with a sound store: rvz's tests plant it
        for switch_on, fifo in cases:
            with tempfile.TemporaryDirectory() as root:
                prefs, rvz = self.container(root, switch_on)
                path = fifo(prefs, rvz)
                if os.path.exists(path):
                    os.unlink(path)
                os.mkfifo(path)
                with self.subTest(os.path.relpath(path, root)):
                    r = run_in(root, ["--budget", "3", SAMPLE], timeout=20)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(json.loads(r.stdout)["title"], "lumora")
                    self.assertIn(os.path.basename(path), r.stderr.decode())


class StoresAnyTextOfAPush(unittest.TestCase):
    def test_nul_and_control_characters_in_the_push_identifier_and_user(self):
        with open(SAMPLE, encoding="utf-8") as f:
            base = json.load(f)
        for pi, u in [("abc\u0000def", "12\u000034"), ("abc\u0001def", "12\u000134"), ("cr\rlf", "\u001f")]:
            with self.subTest(pi=pi, u=u):
                payload = dict(base, pi=pi, u=u)
                found = {}

                def inspect(root):
                    for path in glob.glob(os.path.join(root, "**", "*.plist"), recursive=True):
                        with open(path, "rb") as f:
                            found[path] = plistlib.load(f)  # raises on a file no reader accepts
                r = run(["-"], stdin=json.dumps(payload).encode(), inspect=inspect)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(json.loads(r.stdout)["userInfo"]["pi"], pi)
                self.assertNotIn(b"not written", r.stderr)
                suites = [d for d in found.values() if "QMNotificationTrackerReceivedNotifications" in str(d.keys())]
                self.assertEqual(len(suites), 1, found)
                suite = suites[0]
                received = [v for k, v in suite.items() if k.startswith("QMNotificationTracker") and isinstance(v, list)]
                self.assertEqual(received, [[pi]])
                self.assertTrue(any(k.endswith("_" + u) for k in suite), suite.keys())


def run_at_once(root, payloads):
    """Starts one Pushmend per payload at the same time in one container; returns the suite of the
    received-notification tracker and the events of all runs."""
    env = dict(os.environ, KV_CONTAINER_ROOT=root)
    runs = []
    for payload in payloads:
        p = subprocess.Popen([PUSHMEND, "-"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, env=env)
        p.stdin.write(json.dumps(payload).encode())
        p.stdin.close()
        runs.append(p)
    for p in runs:
        status = p.wait(timeout=60)
        err = p.stderr.read()
        p.stderr.close()
        if status != 0:
            raise AssertionError("exit %d: %r" % (status, err))
    suites = []
    for path in glob.glob(os.path.join(root, "**", "*.plist"), recursive=True):
        with open(path, "rb") as f:
            suite = plistlib.load(f)
        if "QMNotificationTrackerReceivedNotifications" in suite:
            suites.append(suite)
    return suites, stored_events(root)


class SharesTheTrackerBetweenProcesses(unittest.TestCase):
    def setUp(self):
        with open(SAMPLE, encoding="utf-8") as f:
            self.base = json.load(f)

    def test_processes_running_at_once_lose_no_push_identifier(self):
        with tempfile.TemporaryDirectory() as root:
            suites, _ = run_at_once(root, [dict(self.base, pi="push-%d" % i, u="user-%d" % i) for i in range(20)])
        self.assertEqual(len(suites), 1)
        received = suites[0]["QMNotificationTrackerReceivedNotifications"]
        self.assertEqual(sorted(received), sorted("push-%d" % i for i in range(20)))
        users = [k for k in suites[0] if k.startswith("QMNotificationTrackerLastReceivedTimestamp_")]
        self.assertEqual(len(users), 20)

    def test_one_push_delivered_to_many_processes_at_once_is_new_to_exactly_one(self):
        with tempfile.TemporaryDirectory() as root:
            suites, events = run_at_once(root, [dict(self.base, pi="same", u="42")] * 20)
        self.assertEqual(suites[0]["QMNotificationTrackerReceivedNotifications"], ["same"])
        reasons = [e["extra"].get("reason") for e in events if e["name"] == "qm_notification_suppressed"]
        self.assertEqual(reasons.count("de-duping"), 19, reasons)


if __name__ == "__main__":
    unittest.main(verbosity=2)
