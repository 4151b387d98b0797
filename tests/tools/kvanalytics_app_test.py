#!/usr/bin/env python3
"""The application analytics layer from the outside: `kvanalytics app-log` and `app-time-spent`
rows of the unified store, as `kvanalytics dump --unified` prints them.

    kvanalytics_app_test.py <kvanalytics>
"""

import json
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = None


class ApplicationLayer(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kvanalytics-app-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def tool(self, *args, code=0):
        result = subprocess.run([TOOL, "--container-root", self.root, *args], capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, code, result.stderr)
        return result.stdout

    def rows(self):
        lines = self.tool("dump", "--unified").splitlines()
        return [json.loads(line) for line in lines if line.strip()]

    def test_app_log_rows_carry_module_radio_type_pk_latency_and_zeroed_non_finite_numbers(self):
        self.assertEqual(self.tool("app-log", "tapped", "--module", "feed", "--extra",
                                   '{"n": 2, "inf": Infinity, "ninf": -Infinity, "nan": NaN, "s": "NaN"}'),
                         "committed\n")
        self.assertEqual(self.tool("app-log", "urgent", "--immediate"), "committed\n")
        rows = {row["name"]: row for row in self.rows()}
        tapped, urgent = rows["tapped"], rows["urgent"]
        self.assertEqual(tapped["latency"], 300)
        self.assertEqual(urgent["latency"], 0)
        payload = tapped["payload"]
        self.assertEqual(payload["quorl_reserved_keyword_module"], "feed")
        self.assertEqual(urgent["payload"]["quorl_reserved_keyword_module"], "app")
        self.assertIn("radio_type", payload)
        self.assertEqual(payload["pk"], "0")
        self.assertEqual((payload["inf"], payload["ninf"], payload["nan"], payload["n"]), (0, 0, 0, 2))
        self.assertEqual(payload["s"], "NaN")

    def test_app_time_spent_leaves_one_window(self):
        start = 1797000000
        times = [start, start + 0.5, start + 1.2, start + 3, start + 3.4]
        self.assertEqual(self.tool("app-time-spent", *[repr(t) for t in times]), "committed\n")
        windows = [row for row in self.rows() if row["name"] == "time_spent_bit_array"]
        self.assertEqual(len(windows), 1)
        payload = windows[0]["payload"]
        # 0.5 and 3.4 came less than a second after the last accepted ping: bits 0, 1 and 3.
        self.assertEqual(payload["tos_array"], [0b1011, 0])
        self.assertEqual(payload["tos_len"], 4)
        self.assertEqual(payload["tos_seq"], 0)
        self.assertEqual(payload["tos_cum"], 3)
        self.assertEqual(payload["tos_uptime"], start)

    def test_a_ping_64_seconds_after_the_start_closes_the_window(self):
        start = 1797000000
        self.assertEqual(self.tool("app-time-spent", str(start), str(start + 64)), "committed\n")
        windows = sorted((row["payload"] for row in self.rows() if row["name"] == "time_spent_bit_array"),
                         key=lambda payload: payload["tos_seq"])
        self.assertEqual([(w["tos_seq"], w["tos_len"], w["tos_array"]) for w in windows],
                         [(0, 64, [1, 0]), (1, 1, [1, 0])])

    def test_usage_errors(self):
        for args in (["app-log"], ["app-log", "--immediate"], ["app-log", "x", "--extra", "[1]"],
                     ["app-log", "x", "--module"], ["app-log", "x", "--bogus"], ["app-time-spent"],
                     ["app-time-spent", "soon"], ["app-time-spent", "nan"]):
            self.tool(*args, code=2)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
