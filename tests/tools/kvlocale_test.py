#!/usr/bin/env python3
"""kvlocale from the outside: plural categories, locale contexts as JSON, and localisation bundles
compressed by the zstd command, expanded into a container and compared with the originals.

    kvlocale_test.py <path to kvlocale>
"""

import filecmp
import json
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = None


def run(*args, env=None):
    e = dict(os.environ)
    e.pop("KV_PREFERRED_LANGUAGES", None)
    e.update(env or {})
    return subprocess.run([TOOL, *args], capture_output=True, text=True, env=e, timeout=60)


class Plural(unittest.TestCase):
    def test_categories_per_count(self):
        r = run("plural", "ar_AR", "0", "1", "2", "5", "11", "100", "-1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split(), ["zero", "one", "two", "few", "many", "other", "other"])
        r = run("plural", "ru_RU", "1", "3", "5", "11", "21", "-2147483648", "2147483647")
        self.assertEqual(r.stdout.split(), ["one", "few", "many", "many", "one", "many", "many"])
        self.assertEqual(run("plural", "pt_PT", "0").stdout, "other\n")
        self.assertEqual(run("plural", "pt_BR", "0").stdout, "one\n")

    def test_usage_errors(self):
        for args in (["plural"], ["plural", "en"], ["plural", "en", "x"], ["plural", "en", "2147483648"],
                     ["plural", "en", "1.5"], ["nothing"], []):
            r = run(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
            self.assertIn("see 'kvlocale --help'", r.stderr)
        self.assertEqual(run("--help").returncode, 0)


class Context(unittest.TestCase):
    def context(self, *args):
        r = run("context", *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_contexts(self):
        self.assertEqual(self.context("zh", "--region", "TW"),
                         {"identifier": "zh-TW", "kvLocale": "zh_TW",
                          "derivatives": ["zh-Hant-TW", "zh-Hant", "zh-TW", "zh", "en"]})
        self.assertEqual(self.context("pt", "--region", "BR")["kvLocale"], "pt_BR")
        self.assertEqual(self.context("sr")["kvLocale"], "sr_RS")
        self.assertEqual(self.context("en"), {"identifier": "en", "kvLocale": "en_US", "derivatives": ["en"]})
        self.assertEqual(self.context("zh", "--script", "Hant", "--region", "HK")["identifier"], "zh-Hant-HK")
        self.assertIsNone(self.context("xx")["kvLocale"])
        self.assertEqual(run("context").returncode, 2)
        self.assertEqual(run("context", "en", "--region").returncode, 2)


class Bundle(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kvlocale-test-")
        self.app = os.path.join(self.tmp, "Lumora.app")
        self.originals = os.path.join(self.tmp, "originals")
        self.root = os.path.join(self.tmp, "container")
        os.makedirs(self.app)
        with open(os.path.join(self.app, "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleIdentifier": "com.example.lumora", "CFBundleShortVersionString": "3.1",
                           "CFBundleVersion": "77"}, f)
        self.documents = os.path.join(self.root, "Data", "Application", "com.example.lumora", "Documents")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def lproj(self, ident, files, compress=True):
        src = os.path.join(self.originals, ident)
        dst = os.path.join(self.app, ident + ".lproj")
        os.makedirs(src)
        os.makedirs(dst)
        for name, data in files.items():
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
            if compress:
                subprocess.run(["zstd", "-q", "-19", os.path.join(src, name), "-o",
                                os.path.join(dst, name + ".zst")], check=True)
            else:
                shutil.copy(os.path.join(src, name), dst)

    def bundle(self, *args):
        return run("bundle", "--bundle", self.app, "--container-root", self.root, *args)

    def test_compressed_bundles_expand_into_the_container(self):
        self.lproj("en", {"Localizable.strings": b'"hello" = "Hello";\n'})
        self.lproj("pt", {"Localizable.strings": b'"hello" = "Ol\xc3\xa1";\n'})
        self.lproj("pt-BR", {"Localizable.strings": b'"hello" = "Oi";\n' * 500,
                             "Plurals.stringsdict": os.urandom(3000)})
        old = os.path.join(self.documents, "locales", "3.0_70", "pt-BR.lproj")
        os.makedirs(old)

        r = self.bundle("pt", "--region", "BR")
        self.assertEqual(r.returncode, 0, r.stderr)
        target = os.path.join(self.documents, "locales", "3.1_77", "pt-BR.lproj")
        self.assertEqual(r.stdout, target + "\tpt-BR\n")
        for name in ("Localizable.strings", "Plurals.stringsdict"):
            self.assertTrue(filecmp.cmp(os.path.join(target, name),
                                        os.path.join(self.originals, "pt-BR", name), shallow=False), name)
            self.assertEqual(subprocess.run(["cmp", os.path.join(target, name),
                                             os.path.join(self.originals, "pt-BR", name)]).returncode, 0)
        self.assertEqual(sorted(os.listdir(os.path.join(self.documents, "locales"))), ["3.1_77"])

        # Without pt-BR: pt; English is used as shipped, compressed files and all.
        r = self.bundle("pt")
        self.assertEqual(r.stdout, os.path.join(self.documents, "locales", "3.1_77", "pt.lproj") + "\tpt\n")
        r = self.bundle("fr", "--region", "FR")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, os.path.join(self.app, "en.lproj") + "\ten\n")
        self.assertFalse(os.path.exists(os.path.join(self.documents, "locales", "3.1_77", "en.lproj")))
        self.assertEqual(os.listdir(os.path.join(self.app, "en.lproj")), ["Localizable.strings.zst"])

    def test_a_zst_bomb_stops_at_the_cap_and_the_source_bundle_is_used(self):
        src = os.path.join(self.tmp, "zeros.zst")
        with open(src, "wb") as out:
            subprocess.run(["zstd", "-q", "-c", "-"], input=b"\0" * ((64 << 20) + 1), stdout=out, check=True)
        self.assertLess(os.path.getsize(src), 64 << 10)
        os.makedirs(os.path.join(self.app, "de.lproj"))
        shutil.copy(src, os.path.join(self.app, "de.lproj", "Big.strings.zst"))
        r = self.bundle("de")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, os.path.join(self.app, "de.lproj") + "\tde\n")
        self.assertFalse(os.path.exists(os.path.join(self.documents, "locales", "3.1_77", "de.lproj")))

    def test_no_match_and_usage(self):
        r = self.bundle("fr")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no localisation bundle", r.stderr)
        self.assertEqual(run("bundle", "fr").returncode, 2)
        # A missing input is status 1, as in every tool, on one line naming it.
        missing = run("bundle", "--bundle", os.path.join(self.tmp, "missing"), "fr")
        self.assertEqual((missing.returncode, len(missing.stderr.splitlines())), (1, 1))
        self.assertIn("missing", missing.stderr)
        self.assertEqual(run("bundle", "--bundle", self.app, "--container-root").returncode, 2)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
