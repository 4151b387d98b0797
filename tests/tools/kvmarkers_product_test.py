#!/usr/bin/env python3
"""kvmarkers resolve and run --product from the outside: the product delegate's sampling answers
for a server policy and without one, the "perf" payloads of the engine as the programs set it up,
and the health counters that reach the analytics store.

    kvmarkers_product_test.py <path to kvmarkers> <path to kvanalytics>
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = None
ANALYTICS = None

# Module 40 (0x28): rate 7, marker 1 per user, marker 2 with metadata mask 12. Module 41: module
# default 9, marker 3 falls back to the client (-2). Marker 5 of module 42: 3. Everything else
# 500; marker 2 of module 41 and marker 1 of module 42 are blocklisted.
POLICY = {"perf": {
    "version": "v7", "checksum": "p1",
    "sampling": json.dumps({"*": 500, "40": 7, "41": {"*": 9, "3": -2}, "42": {"5": 3}}),
    "sampling_method": json.dumps({"40": {"1": 3}}),
    "metadata": json.dumps({"40": {"2": 12}}),
    "event_blocklist": json.dumps([0x00290002, 0x002A0001]),
}}
# No "*": a blocklisted marker of an unlisted module has no rate.
NO_DEFAULT = {"perf": {"version": "v7", "checksum": "p2", "sampling": json.dumps({"40": 7}),
                       "event_blocklist": json.dumps([0x00030001, 0x00280001])}}


def run(args, script=None, root=None, check=True):
    cmd = [TOOL] + (["--container-root", root] if root else []) + args
    result = subprocess.run(cmd, input=(script or "").encode(), capture_output=True, timeout=120)
    if check and result.returncode != 0:
        raise AssertionError(f"kvmarkers {args} exited {result.returncode}: {result.stderr.decode()}")
    return result


def resolve(policy, *markers, owner=None):
    with tempfile.TemporaryDirectory() as tmp:
        args = ["resolve"]
        if policy is not None:
            path = os.path.join(tmp, "policy.json")
            with open(path, "w") as f:
                json.dump(policy, f)
            args += ["--policy", path]
        if owner:
            args += ["--owner", owner]
        out = run(args + [hex(m) for m in markers]).stdout.decode().splitlines()
    return {line["marker_id"]: line for line in map(json.loads, out)}


def answer(line):
    return (line["method_name"], line["sample_rate"], line["sample_source"])


class ResolveTest(unittest.TestCase):
    def test_server_policy_lookups(self):
        got = resolve(POLICY, 0x00280001, 0x00280002, 0x00290001, 0x00290003, 0x002A0005, 0x00290002, 0x002A0001,
                      0x00630001)
        self.assertEqual(answer(got[0x00280001]), ("per_user", 7, 6))             # module key, own method
        self.assertEqual(got[0x00280002]["metadata_mask"], 13)                      # policy mask, bit 0 added
        self.assertEqual(answer(got[0x00290001]), ("random_sampling", 9, 6))      # module "*"
        self.assertEqual(answer(got[0x00290003]), ("client_fallback", 0, 6))      # -2
        self.assertEqual(got[0x00290003]["method"], 9)
        self.assertEqual(answer(got[0x002A0005]), ("random_sampling", 3, 6))      # marker entry
        self.assertEqual(answer(got[0x00290002]), ("block_listed", 9, 6))
        self.assertEqual(answer(got[0x002A0001]), ("block_listed", 500, 6))       # "*" gives it a rate
        self.assertEqual(answer(got[0x00630001]), ("random_sampling", 500, 6))    # top-level "*"
        for line in got.values():
            self.assertEqual(line["metadata_mask"] & 1, 1)

    def test_blocklisted_without_a_rate_falls_back_to_the_generated_rate(self):
        got = resolve(NO_DEFAULT, 0x00030001, 0x00280001, 0x00030003)
        self.assertEqual(answer(got[0x00030001]), ("missing_config", 10, 3))
        self.assertEqual(got[0x00030001]["method"], 0)
        self.assertEqual(answer(got[0x00280001]), ("block_listed", 7, 6))
        self.assertEqual(answer(got[0x00030003]), ("missing_config", 250, 3))

    def test_without_a_policy_the_generated_tables_answer(self):
        rows = {0x00030001: 10, 0x00030002: 1, 0x0006002F: 0, 0x01653625: 1, 0x00030003: 250, 0x00060001: 50,
                0x00070001: 20, 0x00180001: 1, 0x002F0001: 1000, 0x00840001: 25000, 0x01E50001: 1000,
                0x00010001: 10000, 0x00020001: 10000, 0x00040001: 10000}
        got = resolve(None, *rows)
        for marker, rate in rows.items():
            self.assertEqual(answer(got[marker]), ("missing_config", rate, 3), hex(marker))
        # Module 485 and marker 23410213 also ask for metadata provider 57 (their switches are on).
        self.assertEqual(got[0x01E50001]["metadata_mask"], (1 << 56) | 1)
        self.assertEqual(got[0x01653625]["metadata_mask"], (1 << 56) | 1)
        self.assertEqual(got[0x00030001]["metadata_mask"], 1)

    def test_a_policy_of_another_version_is_ignored(self):
        old = {"perf": dict(POLICY["perf"], version="v6")}
        self.assertEqual(answer(resolve(old, 0x00280001)[0x00280001]), ("missing_config", 10000, 3))
        missing = {"perf": {k: v for k, v in POLICY["perf"].items() if k != "version"}}
        self.assertEqual(answer(resolve(missing, 0x00280001)[0x00280001]), ("missing_config", 10000, 3))

    def test_errors(self):
        with tempfile.TemporaryDirectory() as tmp:
            bad = os.path.join(tmp, "bad.json")
            with open(bad, "w") as f:
                f.write("{not json")
            for args, status in [(["resolve", "--policy", bad, "1"], 1),
                                 (["resolve", "--policy", os.path.join(tmp, "missing.json"), "1"], 1),
                                 (["resolve"], 2), (["resolve", "0xZZ"], 2), (["resolve", "--owner"], 2),
                                 (["resolve", "--bogus", "1"], 2), (["run", "--product", "--policy", bad], 1),
                                 (["run", "--policy", bad], 2), (["run", "--product", "--delegate", "method=1,rate=1"], 2)]:
                result = run(args, check=False, root=tmp)
                self.assertEqual(result.returncode, status, f"{args}: {result.stderr.decode()}")
                self.assertTrue(result.stderr.startswith(b"kvmarkers: "), args)


class RunProductTest(unittest.TestCase):
    def perf(self, script, *options):
        with tempfile.TemporaryDirectory() as root:
            out = run(["run", "--product", *options], script=script, root=root).stdout.decode().splitlines()
        return [line["perf"] for line in map(json.loads, out) if "perf" in line]

    def test_payloads(self):
        script = "\n".join(["start 0x00030002 1", "annotate 0x00030002 1 s \"text\"", "annotate 0x00030002 1 n 4",
                            "annotate 0x00030002 1 b true", "annotate 0x00030002 1 l [1,2]"] +
                           ["point 0x00030002 1 a"] * 1002 + ["point 0x00030002 1 b"] * 2 +
                           ["end 0x00030002 1 2", "instant 0x00030002 tap 5", "sync"]) + "\n"
        marker, instant = self.perf(script)
        self.assertEqual((marker["marker_id"], marker["instance_id"], marker["marker"]), (0x00030002, 1, "client_tti"))
        self.assertGreater(marker["duration_ns"], 0)
        self.assertEqual(marker["annotations"], {"s": "text"})
        self.assertEqual(marker["annotations_int"], {"n": 4})
        self.assertEqual(marker["annotations_bool"], {"b": True})
        self.assertEqual(marker["annotations_int_array"], {"l": [1, 2]})
        names = [p["name"] for p in marker["points"]]
        self.assertEqual((names.count("a"), names.count("b")), (1000, 2))
        self.assertEqual((marker["method"], marker["sample_source"], marker["flags"]), ("missing_config", 3, 1))
        self.assertEqual((instant["duration_ns"], instant["da_level"], instant["da_type"]), (0, 5, "tap"))
        self.assertNotIn("marker", instant)

    def test_the_policy_is_applied_first(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "policy.json")
            with open(path, "w") as f:
                json.dump({"perf": {"version": "v7", "checksum": "z", "sampling": json.dumps({"3": {"2": 0}})}}, f)
            self.assertEqual(self.perf("start 0x00030002 1\nend 0x00030002 1 2\n", "--policy", path), [])

    def test_counting_stores_one_health_event(self):
        with tempfile.TemporaryDirectory() as root:
            script = "start 0x00030002 1\nend 0x00030002 1 2\nstart 0x00030002 2\nend 0x00030002 2 2\n" \
                     "start 0x00070001 1\n"
            run(["run", "--product", "--counting"], script=script, root=root)
            dump = subprocess.run([ANALYTICS, "--container-root", root, "dump", "--unified"], capture_output=True,
                                  timeout=60, check=True).stdout.decode().splitlines()
        events = [e for e in map(json.loads, dump) if e.get("name") == "mrk_health_counters"]
        self.assertEqual(len(events), 1)
        counts = {c["i"]: c for c in events[0]["payload"]["c"]}
        self.assertEqual(counts[0x00030002], {"i": 0x00030002, "s": 2, "e": 2})
        self.assertEqual(counts[0x00070001], {"i": 0x00070001, "s": 1})
        self.assertEqual(events[0]["payload"]["d"], 0)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    ANALYTICS = sys.argv.pop(1)
    unittest.main()
