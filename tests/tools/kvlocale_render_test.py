#!/usr/bin/env python3
"""kvlocale render from the outside: language packs built by flatc -b from the checked-in schema
and JSON written here (and printed back by flatc --json --raw-binary), rendered for a language;
damaged packs (truncated, a vtable offset past the end, fewer values than ids, a truncated
Zstandard file) give the English text; the edge cases of the English rendering.

    kvlocale_render_test.py <kvlocale> <flatc> <kvt_language_pack.fbs>
"""

import json
import os
import plistlib
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

TOOL = FLATC = SCHEMA = None
ALPHABET = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_"


def key(h):
    out = ""
    while True:
        out = ALPHABET[h & 63] + out
        h >>= 6
        if h == 0:
            return out


PLURAL = "{KVTPlural|One thing|[n] things}"
H_MANY, H_EXACT, H_CATEGORY, H_VIEWER, H_DUP = 0x111111, 0x222222, 0x333333, 0x444444, 0x555555

PACK = {
    "resource_ids": [key(H_MANY), key(H_EXACT), key(H_CATEGORY), key(H_VIEWER), key(H_DUP), key(H_DUP)],
    "resource_values": [
        {"number_default": {"text": "%1$@ other"}, "number_many": {"text": "%1$@ many"},
         "number_few": {"text": "%1$@ few"}, "number_one": {"text": "%1$@ one"}},
        {"number_exactly_one": {"text": "exactly one"}, "number_one": {"text": "%1$@ category one"},
         "number_default": {"text": "%1$@ other"}},
        {"number_one": {"text": "%1$@ category one"}, "number_default": {"text": "%1$@ other"}},
        {"varies_by_viewer_gender": True, "text": "top", "gender_default": {"text": "viewer default"}},
        {"text": "earlier"},
        {"text": "later"},
    ],
}


def run(*args, env=None):
    e = dict(os.environ)
    e.pop("KV_PREFERRED_LANGUAGES", None)
    e.update(env or {})
    return subprocess.run([TOOL, *args], capture_output=True, text=True, env=e, timeout=60)


class Render(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kvlocale-render-")
        self.app = os.path.join(self.tmp, "Lumora.app")
        os.makedirs(os.path.join(self.app, "en.lproj"))
        with open(os.path.join(self.app, "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleIdentifier": "com.example.lumora", "CFBundleShortVersionString": "3.1",
                           "CFBundleVersion": "77"}, f)
        self.pack = self.build(PACK)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def build(self, document, name="pack"):
        src = os.path.join(self.tmp, name + ".json")
        with open(src, "w") as f:
            json.dump(document, f)
        subprocess.run([FLATC, "-b", "-o", self.tmp, SCHEMA, src], check=True)
        with open(os.path.join(self.tmp, name + ".bin"), "rb") as f:
            return f.read()

    def install(self, ident, data, name="kvt_language_pack.bin"):
        folder = os.path.join(self.app, ident + ".lproj")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    def render(self, lang, *args, region=None):
        extra = ["--region", region] if region else []
        return run("render", "--bundle", self.app, "--container-root", os.path.join(self.tmp, "container"),
                   "--lang", lang, *extra, *args)

    def assertRenders(self, result, text, tag):
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, text + "\n", tag + "\n"))

    def test_the_pack_prints_back_as_built(self):
        path = os.path.join(self.tmp, "pack.bin")
        subprocess.run([FLATC, "--json", "--raw-binary", "--strict-json", "-o", self.tmp, SCHEMA, "--", path],
                       check=True)
        with open(os.path.join(self.tmp, "pack.json")) as f:
            self.assertEqual(json.load(f), PACK)

    def test_variations_of_a_russian_pack(self):
        self.install("ru", self.pack)
        tag = "bundled_language_pack"
        self.assertRenders(self.render("ru", PLURAL, str(H_MANY), "plural:5", region="RU"), "5 many", tag)
        self.assertRenders(self.render("ru", PLURAL, hex(H_MANY), "plural:3", region="RU"), "3 few", tag)
        self.assertRenders(self.render("ru", PLURAL, hex(H_MANY), "plural:21"), "21 one", tag)
        self.assertRenders(self.render("ru", PLURAL, hex(H_EXACT), "plural:1"), "exactly one", tag)
        self.assertRenders(self.render("ru", PLURAL, hex(H_EXACT), "plural:21"), "21 category one", tag)
        self.assertRenders(self.render("ru", PLURAL, hex(H_CATEGORY), "plural:1"), "1 category one", tag)
        self.assertRenders(self.render("ru", "Top", hex(H_VIEWER)), "viewer default", tag)
        self.assertRenders(self.render("ru", "Dup", hex(H_DUP)), "later", tag)
        # Not in the pack, or another language: the English text rendered here.
        self.assertRenders(self.render("ru", PLURAL, "0x666666", "plural:5"), "5 things", "defaulted_en_us")
        self.assertRenders(self.render("fr", PLURAL, hex(H_MANY), "plural:1"), "One thing", "defaulted_en_us")

    def test_damaged_packs_give_the_english_text(self):
        root = struct.unpack_from("<I", self.pack)[0]
        vtable_past_end = bytearray(self.pack)
        struct.pack_into("<i", vtable_past_end, root, -len(self.pack) * 4)
        short = self.build({"resource_ids": [key(H_MANY), key(H_DUP)],
                            "resource_values": [{"text": "x"}]}, "short")
        for damaged in (self.pack[:len(self.pack) // 2], self.pack[:4], bytes(vtable_past_end), short, b""):
            self.install("ru", damaged)
            self.assertRenders(self.render("ru", PLURAL, hex(H_MANY), "plural:5"), "5 things", "defaulted_en_us")

    def test_a_truncated_compressed_pack_gives_the_english_text(self):
        compressed = subprocess.run(["zstd", "-q", "-c", "-"], input=self.pack, capture_output=True,
                                    check=True).stdout
        self.install("ru", compressed[:-6], "kvt_language_pack.bin.zst")
        self.assertRenders(self.render("ru", PLURAL, hex(H_MANY), "plural:5"), "5 things", "defaulted_en_us")
        self.install("ru", compressed, "kvt_language_pack.bin.zst")
        shutil.rmtree(os.path.join(self.tmp, "container"), ignore_errors=True)
        self.assertRenders(self.render("ru", PLURAL, hex(H_MANY), "plural:5"), "5 many", "bundled_language_pack")

    def test_english_edge_cases(self):
        self.assertRenders(self.render("en", "Error", "0xc3554d146d56"), "Error", "defaulted_en_us")
        self.assertRenders(run("render", "--bundle", self.app, "ru", "Error", "0xc3554d146d56"), "Error",
                           "defaulted_en_us")
        self.assertRenders(self.render("en", "{KVTPlural|One|[n] more}", "1", "plural:2:hide"),
                           "{KVTPlural|One|[n] more}", "defaulted_en_us")
        self.assertRenders(self.render("en", "{KVTPlural|One|Some}", "1", "plural:2:hide"), "Some", "defaulted_en_us")
        self.assertRenders(self.render("en", "{KVTParam|a}: %s %n %x %@ %9$@", "1", "param:v"),
                           "v: %s %n %x v %9$@", "defaulted_en_us")
        for args in (["{KVTParam|a} {KVTParam|b}", "1", "param:x"], ["{KVTParam|a {KVTParam|b}}", "1", "param:x"],
                     ["} {KVTParam|a}", "1", "param:x"], ["Error", str(1 << 48)]):
            r = self.render("en", *args)
            self.assertEqual((r.returncode, r.stdout), (1, "(nil)\n"), args)

    def test_usage(self):
        for args in (["render"], ["render", "--bundle", self.app, "en", "Error"],
                     ["render", "--bundle", self.app, "en", "Error", "0xzz"],
                     ["render", "--bundle", self.app, "en", "Error", "1", "count:3"],
                     ["render", "--bundle", self.app, "en", "Error", "1", "plural:x"],
                     ["render", "en", "Error", "1"], ["render", "--bundle", self.app, "--lang"],
                     ["render", "--bundle", self.app, "--lang", "en", "Error"]):
            r = run(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
            self.assertIn("see 'kvlocale --help'", r.stderr)
        missing = run("render", "--bundle", os.path.join(self.tmp, "missing"), "en", "Error", "1")
        self.assertEqual((missing.returncode, len(missing.stderr.splitlines())), (1, 1), missing.stderr)


if __name__ == "__main__":
    TOOL, FLATC, SCHEMA = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()
