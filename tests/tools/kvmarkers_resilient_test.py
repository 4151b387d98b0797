#!/usr/bin/env python3
"""The crash-resilient marker files from the outside: `kvmarkers run --product --resilient` runs a
script that ends by SIGKILL; an independent struct reader written here and tools/mmapfiles.py read
the four files back; `kvmarkers resilient-report` in the next process lists the markers that were
still in flight; run directories rotate; damaged files of an earlier run give an empty report.

    kvmarkers_resilient_test.py <path to kvmarkers> <path to tools/mmapfiles.py>
"""

import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest

TOOL = None
READER = None
CALL = 0x089835C4

# The call marker is allow-listed (critical file); 1000 keeps "step" and "user", 2000 keeps no
# annotation; 3000 is not named, so it is not mirrored.
POLICY = {"perf": {"version": "v7", "checksum": "c1", "crash_resiliency": json.dumps(
    {str(CALL): {}, "1000": {"annotations": ["step", "user"]}, "2000": {}})}}

SCRIPT = """
start 0x089835C4 1
annotate 0x089835C4 1 localCallId "call-abc-123-with-a-tail-longer-than-36-bytes"
annotate 0x089835C4 1 call_trigger "push"
annotate 0x089835C4 1 isOutgoing 1
annotate 0x089835C4 1 signaling_id 5
start 1000 5
annotate 1000 5 step "uploading"
annotate 1000 5 other "not kept"
annotate 1000 5 user 42
start 2000 6
start 2000 7
end 2000 6 2
start 3000 1
kill
"""


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def own_cuckoo(data):
    assert data[:4] == b"DL\x01\x00"
    n = (len(data) - 4) // 48
    records = []
    for i in range(2 * n):
        key, marker, inst, seq, _, att = struct.unpack_from("<qiIiBb", data, 4 + 24 * i)
        if key:
            assert key == (inst << 32) | marker
            records.append((marker, inst, seq, att))
    return records


def own_ring(data):
    assert data[:8] == b"MRINGB\x03\x00"
    head, tail, count, written = struct.unpack_from("<IIII", data, 8)
    area, cap, at, out = data[24:], len(data) - 24, head, []
    while at != tail:
        (length,) = struct.unpack_from("<I", area, at)
        payload = (area + area)[(at + 4) % cap:(at + 4) % cap + length]
        seq, n = struct.unpack_from("<iB", payload, 8)
        pairs, p = [], 13
        for _ in range(n):
            k, v = payload[p], payload[p + 1]
            pairs.append((payload[p + 2:p + 2 + k].decode(), payload[p + 2 + k:p + 2 + k + v].decode()))
            p += 2 + k + v
        out.append((seq, pairs))
        at = (at + ((length + 7) & ~3)) % cap
    return out


def own_critical(data):
    marker_stats = struct.unpack_from("<hh", data, 8)
    slots = []
    for i in range(4):
        slot = data[12 + 213 * i:12 + 213 * (i + 1)]
        if slot[0] & 0x80:
            slots.append((slot[0], struct.unpack_from("<I", slot, 1)[0], slot[5:42].split(b"\0")[0].decode(),
                          slot[5 + 37 + 11 + 81:5 + 37 + 11 + 81 + 61].split(b"\0")[0].decode(),
                          struct.unpack_from("<q", slot, 5 + 37 + 11 + 81 + 61 + 2)[0]))
    return marker_stats, slots


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, "c")
        self.policy = os.path.join(self.tmp.name, "policy.json")
        with open(self.policy, "w") as f:
            json.dump(POLICY, f)

    def tearDown(self):
        self.tmp.cleanup()

    def kvmarkers(self, *args, script="", status=0):
        result = subprocess.run([TOOL, "--container-root", self.root, *args], input=script.encode(),
                                capture_output=True, timeout=120)
        self.assertEqual(result.returncode, status, result.stderr.decode())
        return result.stdout.decode()

    def run_killed(self, script=SCRIPT):
        return self.kvmarkers("run", "--product", "--resilient", "--policy", self.policy, script=script,
                              status=-signal.SIGKILL)

    def report(self):
        return json.loads(self.kvmarkers("resilient-report"))

    def base(self):
        return os.path.join(self.root, "Data/Application/com.dravik.lumora.Pushmend/Library/Caches/mrk_crash_resilient")

    def runs(self):
        return sorted(os.listdir(self.base())) if os.path.isdir(self.base()) else []

    def read(self, command, path, status=0):
        result = subprocess.run([sys.executable, READER, command, path], capture_output=True, text=True)
        self.assertEqual(result.returncode, status, result.stderr)
        return json.loads(result.stdout) if status == 0 else None


class KilledRunTest(Base):
    def test_files_survive_the_kill_and_the_next_process_reports_the_markers_in_flight(self):
        self.run_killed()
        self.assertEqual(self.runs(), ["0"])
        run = os.path.join(self.base(), "0")
        files = {name: read_bytes(os.path.join(run, name)) for name in os.listdir(run)}
        self.assertEqual({name: len(data) for name, data in files.items()},
                         {"_cuckoohashfile.bin": 6148, "_ringbuffer.bin": 2048, "_memmappedfile.bin": 4,
                          "_critical.bin": 864})
        for name in files:
            self.assertEqual(os.stat(os.path.join(run, name)).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(run).st_mode & 0o777, 0o700)

        records = own_cuckoo(files["_cuckoohashfile.bin"])
        self.assertEqual(sorted((m, i, a) for m, i, _, a in records), [(1000, 5, 1), (2000, 7, 0)])
        self.assertEqual([(r["marker_id"], r["instance_key"], r["sequence"]) for r in
                          self.read("cuckoo", os.path.join(run, "_cuckoohashfile.bin"))["records"]],
                         [(m, i, s) for m, i, s, _ in records])
        seq_1000 = next(s for m, _, s, _ in records if m == 1000)
        self.assertEqual(own_ring(files["_ringbuffer.bin"]), [(seq_1000, [("step", "uploading")])])
        ring = self.read("ring", os.path.join(run, "_ringbuffer.bin"))
        self.assertEqual([(e["sequence"], e["annotations"]) for e in ring["entries"]], [(seq_1000, [["step", "uploading"]])])
        self.assertEqual(struct.unpack("<I", files["_memmappedfile.bin"])[0], 2)
        self.assertEqual(self.read("inflight", os.path.join(run, "_memmappedfile.bin")), {"in_flight": 2})

        stats, slots = own_critical(files["_critical.bin"])
        self.assertEqual(stats, (1, 1))
        # In use, localCallId, call_trigger and isOutgoing set; the integer for signaling_id is not.
        self.assertEqual(slots, [(0x80 | 0x40 | 0x08 | 0x02, 1, "call-abc-123-with-a-tail-longer-than", "push", 1)])
        critical = self.read("critical", os.path.join(run, "_critical.bin"))
        self.assertEqual(critical["markers"][0]["slots"],
                         [{"slot": 0, "instance_key": 1, "fields": {"localCallId": "call-abc-123-with-a-tail-longer-than",
                                                                     "call_trigger": "push", "isOutgoing": 1}}])

        report = self.report()
        self.assertEqual(report["header"], {"records_read": 2, "records_lost": 0, "expected_records": 2,
                                            "counter_missing": 0, "loss_ratio": 0})
        recovered = [(r["marker_id"], r["instance_key"], r["annotations"]) for r in report["recovered"]]
        self.assertEqual(recovered[0][:2], (CALL, 1))
        self.assertEqual({k: v for k, v in recovered[0][2].items() if k != "schema_ver"},
                         {"localCallId": "call-abc-123-with-a-tail-longer-than", "call_trigger": "push", "isOutgoing": "1"})
        self.assertEqual(recovered[1:], [(1000, 5, {"step": "uploading"}), (2000, 7, {})])
        self.assertEqual(report["marker_ids"], [1000, 2000, CALL])

    def test_run_directories_rotate(self):
        os.makedirs(self.base())
        for name in ("3", "12", "abc", "0"):
            os.makedirs(os.path.join(self.base(), name))
        self.run_killed("start 1000 1\nkill\n")
        self.assertEqual(self.runs(), ["12", "13"])
        self.assertEqual(self.report()["marker_ids"], [1000])
        self.assertEqual(self.runs(), ["13"])
        self.run_killed("start 2000 1\nkill\n")
        self.assertEqual(self.runs(), ["13", "14"])
        self.assertEqual(self.report()["marker_ids"], [2000])
        # Without --resilient nothing is written; the newest run is still the one reported.
        self.kvmarkers("run", "--product", "--policy", self.policy, script="start 1000 9\n")
        self.assertEqual(self.report()["marker_ids"], [2000])
        self.assertEqual(self.runs(), ["14"])

    def test_no_earlier_run_gives_an_empty_report(self):
        self.assertEqual(self.report(), {"header": {"records_read": 0, "records_lost": 0, "expected_records": 0,
                                                    "counter_missing": 0, "loss_ratio": 0},
                                         "recovered": [], "marker_ids": []})


class ConcurrentRunsTest(Base):
    """Three processes of one container at once, each fed its script as it runs: all three hold
    their run directories together, and none empties, removes or shares another's files."""

    def report_of(self, run):
        # kvmarkers reads one run as the previous run of a container that holds only it.
        root = os.path.join(self.tmp.name, "read-" + os.path.basename(run))
        base = os.path.join(root, os.path.relpath(self.base(), self.root))
        shutil.copytree(run, os.path.join(base, "0"))
        result = subprocess.run([TOOL, "--container-root", root, "resilient-report"], capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return json.loads(result.stdout)

    def test_three_runs_at_once_keep_their_own_files(self):
        for round_ in range(3):
            with self.subTest(round=round_):
                runs = []
                for i in range(3):
                    runs.append(subprocess.Popen(
                        [TOOL, "--container-root", self.root, "run", "--product", "--resilient", "--policy", self.policy],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE))
                # Each has made its storage and started its marker before any of them ends.
                for i, run in enumerate(runs):
                    run.stdin.write(("start 1000 %d\nannotate 1000 %d step \"p%d\"\n" % (10 + i, 10 + i, i)).encode())
                    run.stdin.flush()
                for run in runs:
                    self.assertIn(b'"started"', run.stdout.readline())
                for run in runs:
                    run.stdin.close()
                    run.stdout.read()
                    self.assertEqual(run.wait(timeout=120), 0, run.stderr.read().decode())
                    run.stderr.close()
                    run.stdout.close()
                names = self.runs()
                latest = sorted(names, key=int)[-3:]
                self.assertEqual(len(set(latest)), 3)
                kept = {}
                for name in latest:
                    records = own_cuckoo(read_bytes(os.path.join(self.base(), name, "_cuckoohashfile.bin")))
                    self.assertEqual(len(records), 1, name)
                    kept[records[0][1]] = name
                    report = self.report_of(os.path.join(self.base(), name))
                    self.assertEqual([(r["marker_id"], r["instance_key"]) for r in report["recovered"]],
                                     [(1000, records[0][1])])
                    self.assertEqual(report["recovered"][0]["annotations"], {"step": "p%d" % (records[0][1] - 10)})
                self.assertEqual(sorted(kept), [10, 11, 12])


class DamagedFilesTest(Base):
    def damage(self, name, change):
        self.run_killed()
        path = os.path.join(self.base(), "0", name)
        with open(path, "rb") as f:
            data = bytearray(f.read())
        data = change(data)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_damaged_ring_buffer_or_record_file_gives_no_markers(self):
        cases = {
            "truncated ring": ("_ringbuffer.bin", lambda d: d[:2047]),
            "foreign ring magic": ("_ringbuffer.bin", lambda d: b"XRINGB" + d[6:]),
            "tail past the data area": ("_ringbuffer.bin", lambda d: d[:12] + struct.pack("<I", 4096) + d[16:]),
            "length chain off": ("_ringbuffer.bin", lambda d: d[:24] + struct.pack("<I", 9) + d[28:]),
            "truncated record file": ("_cuckoohashfile.bin", lambda d: d[:6147]),
            "foreign record magic": ("_cuckoohashfile.bin", lambda d: b"XL" + d[2:]),
        }
        for label, (name, change) in cases.items():
            with self.subTest(label):
                path = self.damage(name, change)
                kind = "ring" if name == "_ringbuffer.bin" else "cuckoo"
                self.read(kind, path, status=1)
                report = self.report()
                # The critical file is intact: its marker is still reported.
                self.assertEqual([r["marker_id"] for r in report["recovered"]], [CALL])
                self.assertEqual(report["header"]["records_read"], 0)
                self.tearDown()
                self.setUp()

    def test_damaged_critical_file_leaves_the_other_markers(self):
        cases = {"truncated": lambda d: d[:863], "another schema hash": lambda d: bytes(8) + d[8:],
                 "one byte longer": lambda d: d + b"\0"}
        for label, change in cases.items():
            with self.subTest(label):
                path = self.damage("_critical.bin", change)
                self.read("critical", path, status=1)
                self.assertEqual(self.report()["marker_ids"], [1000, 2000])
                self.tearDown()
                self.setUp()

    def test_missing_counter_is_reported(self):
        self.run_killed()
        os.remove(os.path.join(self.base(), "0", "_memmappedfile.bin"))
        header = self.report()["header"]
        self.assertEqual((header["counter_missing"], header["expected_records"]), (1, 0))


class UsageTest(Base):
    def test_usage_errors(self):
        self.kvmarkers("resilient-report", "extra", status=2)
        self.kvmarkers("run", "--resilient", script="start 1 1\n", status=2)
        self.assertIn("resilient-report", self.kvmarkers("resilient-report", "--help"))
        self.kvmarkers("run", "--product", script="kill now\n", status=1)


if __name__ == "__main__":
    TOOL, READER = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
