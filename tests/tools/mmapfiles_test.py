#!/usr/bin/env python3
"""The memory-mapped files from the outside: kvanalytics writes a reliability page file or a counter
file and, with --kill, dies by SIGKILL straight after; an independent struct reader written here and
tools/mmapfiles.py must both read every last value back.

    mmapfiles_test.py <path to kvanalytics> <path to tools/mmapfiles.py>
"""

import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import unittest

TOOL = None
READER = None
PAGE = 4096


def own_pages(path):
    """The page file read with struct alone, independently of tools/mmapfiles.py."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"rs01" and struct.unpack_from("<I", data, 4)[0] == PAGE
    entries = {}
    for offset in range(PAGE, len(data), PAGE):
        page = data[offset:offset + PAGE]
        if page[0] == 0:
            break
        key = page[:256].split(b"\0")[0].decode("utf-8")
        kind = page[256]
        if kind == 1:
            entries[key] = page[257:].split(b"\0")[0].decode("utf-8")
        elif kind == 2:
            entries[key] = struct.unpack_from("<d", page, 257)[0]
        else:
            entries.pop(key, None)
    return len(data), entries


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def run_tool(self, *args, kill=False):
        argv = [TOOL, "--container-root", self.root, *args]
        result = subprocess.run(argv, capture_output=True, text=True)
        if kill:
            self.assertEqual(result.returncode, -signal.SIGKILL, result.stderr)
        else:
            self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def read(self, command, path):
        result = subprocess.run([sys.executable, READER, command, path], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)


class PageFileTest(Base):
    def write(self, *pairs):
        path = self.run_tool("reliability", "--kill", *pairs, kill=True).strip()
        size, entries = own_pages(path)
        read = self.read("pages", path)
        self.assertEqual(read["entries"], entries)
        self.assertEqual(read["pages"] * PAGE, size)
        return path, size, entries

    def test_every_value_survives_the_kill(self):
        path, size, entries = self.write("state=notification_received", "count:=42", "ratio:=-0.25",
                                         "gone=x", "gone=-", "k=lower", "K=upper", "text=é€😀")
        self.assertEqual(entries, {"state": "notification_received", "count": 42.0, "ratio": -0.25,
                                   "K": "upper", "text": "é€😀"})
        self.assertEqual(size, 50 * PAGE)
        # "k" then "K" share one page (the removed key keeps its own): six used pages, page 7 empty.
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(data[7 * PAGE:8 * PAGE], bytes(PAGE))
        self.assertEqual(data[5 * PAGE:5 * PAGE + 2], b"K\0")
        # The file is named by the lifecycle id the process left behind.
        lifecycle = os.path.join(self.root, "Data", "Application")
        ids = [os.path.join(dirpath, name) for dirpath, _, names in os.walk(lifecycle)
               for name in names if name == "last_lifecycle_session_id"]
        self.assertEqual(len(ids), 1)
        with open(ids[0]) as f:
            self.assertEqual(os.path.basename(path), f.read())
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)

    def test_growth_by_ten_pages_and_the_refused_256th_key(self):
        for keys, pages in [(49, 50), (50, 60), (59, 60), (60, 70), (255, 256), (256, 256)]:
            with self.subTest(keys=keys):
                _, size, entries = self.write(*["key%d:=%d" % (i, i) for i in range(keys)])
                self.assertEqual(size, pages * PAGE)
                self.assertEqual(len(entries), min(keys, 255))
                self.assertEqual(entries["key%d" % (min(keys, 255) - 1)], min(keys, 255) - 1)
                self.assertNotIn("key255", entries)

    def test_long_values_are_cut_to_3839_bytes_never_inside_a_character(self):
        cases = {"ascii": "a" * 5000, "two": "é" * 2500, "three": "€" * 1700, "four": "x" + "😀" * 1250}
        _, _, entries = self.write(*["%s=%s" % item for item in cases.items()])
        for key, value in cases.items():
            with self.subTest(key=key):
                stored = entries[key]
                self.assertTrue(value.startswith(stored))
                self.assertLessEqual(len(stored.encode("utf-8")), 3839)
                self.assertGreater(len(stored.encode("utf-8")), 3839 - 4)

    def test_usage_errors(self):
        for args in (["reliability", "=x"], ["reliability", "novalue"], ["reliability", "k:=x"],
                     ["reliability", ":=1"], ["reliability", "k:=nan"]):
            with self.subTest(args=args):
                result = subprocess.run([TOOL, "--container-root", self.root, *args], capture_output=True, text=True)
                self.assertEqual(result.returncode, 2)
                self.assertIn("kvanalytics:", result.stderr)


class CounterFileTest(Base):
    def counters(self, *args, kill=False):
        os.makedirs(os.path.join(self.root, "stats"), exist_ok=True)
        path = os.path.join(self.root, "stats", "counters")
        out = self.run_tool("counters", path, *args, *(["--kill"] if kill else []), kill=kill)
        return path, json.loads(out)

    def raw(self, path):
        with open(path, "rb") as f:
            data = f.read()
        return [struct.unpack_from("<i", data, i)[0] for i in range(0, len(data), 4)]

    def test_layout_saturation_growth_and_version(self):
        path, printed = self.counters("--counters", "3", "--version", "1", "bump", "1", "1", "2147483000",
                                      "bump", "1", "1", "1000", "bump", "2", "1", "-2147483000",
                                      "bump", "2", "1", "-1000", kill=True)
        self.assertEqual(printed, [[1, 1, 2147483647], [2, 1, -2147483648]])
        self.assertEqual(self.raw(path), [1, 1, 1, 2147483647, 2, 1, -2147483648, 0, 0, 0])
        self.assertEqual(os.path.getsize(path), 4 + 12 * 3)
        self.assertEqual(self.read("counters", path), {"version": 1, "counters": printed})

        # Reopened in its shape: the records are kept. Clear keeps the version.
        _, printed = self.counters("--counters", "3", "--version", "1", "set", "3", "3", "7")
        self.assertEqual(printed, [[1, 1, 2147483647], [2, 1, -2147483648], [3, 3, 7]])
        _, printed = self.counters("--counters", "3", "--version", "1", "bump", "4", "4", "4", "clear")
        self.assertEqual(printed, [])
        self.assertEqual(self.raw(path), [1] + [0] * 9)

    def test_a_file_it_did_not_make_is_never_replaced(self):
        # Another shape (count or version), bytes of some other use, an empty file: refused on one
        # line, the file as it was; nor is a missing folder made.
        counter_file = struct.pack("<10i", 1, 1, 1, 5, *[0] * 6)
        cases = [("other version", counter_file, ["--counters", "3", "--version", "2"]),
                 ("more counters", counter_file, ["--counters", "5", "--version", "1"]),
                 ("fewer counters", counter_file, ["--counters", "2", "--version", "1"]),
                 ("random bytes", os.urandom(3000), ["--counters", "4", "--version", "1"]),
                 ("empty", b"", ["--counters", "4", "--version", "1"])]
        for name, data, shape in cases:
            with self.subTest(name):
                path = os.path.join(self.root, "file")
                with open(path, "wb") as f:
                    f.write(data)
                result = subprocess.run([TOOL, "counters", path, *shape, "bump", "1", "1", "1"], capture_output=True, text=True)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(path, result.stderr)
                self.assertEqual(result.stdout, "")
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data)
        missing = os.path.join(self.root, "no", "such", "counters")
        result = subprocess.run([TOOL, "counters", missing, "--counters", "4", "--version", "1", "bump", "1", "1", "1"],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.root, "no")))

    def test_refusals_and_usage_errors(self):
        bad = os.path.join(self.root, "bad")
        with open(bad, "wb") as f:
            f.write(b"\x01\x00\x00\x00\x05")
        for command, path in (("counters", bad), ("pages", bad), ("pages", os.path.join(self.root, "none"))):
            result = subprocess.run([sys.executable, READER, command, path], capture_output=True, text=True)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(len(result.stderr.splitlines()), 1)
        for args in (["counters"], ["counters", bad, "--version", "1"], ["counters", bad, "--counters", "-1", "--version", "1"],
                     ["counters", bad, "--counters", "1", "--version", "1", "bump", "1", "2"],
                     ["counters", bad, "--counters", "1", "--version", "1", "jump"]):
            with self.subTest(args=args):
                result = subprocess.run([TOOL, *args], capture_output=True, text=True)
                self.assertEqual(result.returncode, 2)
        os.mkdir(os.path.join(self.root, "dir"))
        result = subprocess.run([TOOL, "counters", os.path.join(self.root, "dir"), "--counters", "1", "--version", "1"],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)


if __name__ == "__main__":
    TOOL, READER = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main()
