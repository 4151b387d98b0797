"""cdnkey end to end: the generator's documented cases, then a differential run against the
independent model in cdnkey/oracle.py over generated configurations and URLs."""
import json
import os
import random
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "cdnkey"))
import oracle  # noqa: E402

TOOL = sys.argv.pop(1)
CONFIG = os.path.join(HERE, "cdnkey", "config.json")


def run(*args, stdin=""):
    return subprocess.run([TOOL, *args], input=stdin, capture_output=True, text=True, timeout=60)


def keys(config_text, urls):
    r = run("--config", "-", "--", *urls, stdin=config_text)
    assert r.returncode == 0, r.stderr
    return r.stdout.split("\n")[:-1]


class Examples(unittest.TestCase):
    def test_version_choice(self):
        base = "https://cdn.test/o1/v/t51/abc.jpg?a=1"
        cases = [("&ccb=1-5", "p3v3"), ("&ccb=1-9", "p3v7"), ("&ccb=1-2", "p3v3"), ("", "p3v7"),
                 ("&ccb=12", "p3v7"), ("&ccb=1-", "p3v7"), ("&ccb=1-99999999999", "p3v7")]
        out = run("--config", CONFIG, *[base + c for c, _ in cases]).stdout.split()
        self.assertEqual(out, [p + "/o1/v/t51/abc.jpg?a=1" for _, p in cases])

    def test_backend_types_and_suffix(self):
        urls = ["https://h/o1/v/t51/abc.jpg", "https://h/oh/x.jpg", "https://h/m/x", "https://h/emg2/x",
                "https://h/v/t1/1_2_3_n.jpg?oh=1&ccb=2-7&b=2&a=3", "not a url", "https://h:99999/m/x"]
        self.assertEqual(run("--config", CONFIG, *urls).stdout.split("\n")[:-1],
                         ["p3v7/o1/v/t51/abc.jpg", "https://h/oh/x.jpg", "p2v7/m/x", "p4v7/emg2/x",
                          "p1v7/v/t1/1_2_3_n.jpg?a=3&b=2", "not a url", "https://h:99999/m/x"])

    def test_sanitize(self):
        r = run("--sanitize", "https://h/x?access_token=abc&z=1", "data=12&oh=zz")
        self.assertEqual(r.stdout.split(), ["https://h/x?access_token=xxx&z=1", "data=xx&oh=xx"])

    def test_parse_codes(self):
        for text, code in [("{}", "0"), ("", "3"), ("{", "2"), ('{"backendConfigs":{"configs":{"x":{}}}}', "2"),
                           (open(CONFIG).read(), "4")]:
            with self.subTest(text=text):
                self.assertEqual(run("--config", "-", "--parse", stdin=text).stdout.strip(), code)

    def test_unconfigured_gives_url_back(self):
        self.assertEqual(keys("", ["https://h/m/x?a=1"]), ["https://h/m/x?a=1"])

    def test_usage_errors(self):
        for args in [[], ["--config"], ["--bogus"], ["--config", CONFIG], ["--config", CONFIG, "--parse", "u"]]:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn("--help", r.stderr)
        self.assertEqual(run("--config", "/nonexistent/c.json", "u").returncode, 1)
        self.assertEqual(run("--help").returncode, 0)


NAMES = ["a", "b", "c", "ccb", "oh", "stp", "efg", "_nc", "data", "s_sc"]


def random_config(rnd):
    lists = {f"l{i}": rnd.sample(NAMES, rnd.randint(0 if rnd.random() < 0.05 else 1, 3)) for i in range(3)}
    configs = {}
    for t in rnd.sample([1, 2, 3, 4, 6], rnd.randint(3, 5)):
        versions = {}
        for v in rnd.sample(range(0, 12), rnd.randint(0 if rnd.random() < 0.05 else 1, 3)):
            versions[str(v)] = {"prefix": "" if rnd.random() < 0.03 else f"P{t}.{v}/",
                                "allowlists": rnd.sample(sorted(lists) + ["missing"] * (rnd.random() < 0.05),
                                                         rnd.randint(1, 2))}
        configs[str(t)] = {"versions": versions}
    doc = {"backendConfigs": {"configs": configs}, "queryParamLists": {"queryParamAllowlist": lists}}
    if rnd.random() < 0.9:
        doc["clientOnlyParams"] = ["_nc"]
    return json.dumps(doc)


def random_url(rnd):
    path = rnd.choice(["/o1/v/t51/abc.jpg", "/o/x", "/oh/x.jpg", "/m/x", "/m12/y/z", "/emg2/x", "/emg/",
                       "/v/t1/12_34_56_n.jpg", "/1_2_n.jpg", "/x/y"])
    pairs = [f"{rnd.choice(NAMES)}={rnd.choice(['1', '', '2-7', '1-3', 'x9', '0-11'])}"
             for _ in range(rnd.randint(0, 5))]
    host = rnd.choice(["cdn.test", "u:p@cdn.test:8080", "[::1]", "h:70000"])
    url = f"{rnd.choice(['https', 'HTTP'])}://{host}{path}"
    if pairs or rnd.random() < 0.2:
        url += "?" + "&".join(pairs)
    if rnd.random() < 0.1:
        url += "#frag"
    return url


class Differential(unittest.TestCase):
    def test_keys_and_codes_match_the_model(self):
        rnd = random.Random(7)
        for _ in range(40):
            text = random_config(rnd)
            code, config = oracle.parse_config(text)
            self.assertEqual(run("--config", "-", "--parse", stdin=text).stdout.strip(), str(code), text)
            urls = [random_url(rnd) for _ in range(40)]
            self.assertEqual(keys(text, urls), [oracle.cache_key(config, u) for u in urls], text)
            self.assertEqual(run("--sanitize", "--", *urls).stdout.split("\n")[:-1],
                             [oracle.sanitize(u) for u in urls])

    def test_keys_ignore_order_and_unlisted_parameters(self):
        text = open(CONFIG).read()
        rnd = random.Random(11)
        for _ in range(20):
            pairs = [f"{n}={rnd.randint(0, 9)}" for n in rnd.sample(["a", "b", "stp", "cl"], rnd.randint(1, 4))]
            shuffled = pairs[:]
            rnd.shuffle(shuffled)
            noisy = shuffled + [f"zz{i}={rnd.randint(0, 9)}" for i in range(rnd.randint(1, 3))]
            rnd.shuffle(noisy)
            urls = ["https://h/m/x?" + "&".join(p) for p in (pairs, shuffled, noisy)]
            got = keys(text, urls)
            self.assertEqual(len(set(got)), 1, got)


if __name__ == "__main__":
    unittest.main()
