"""widgetkit's query-pair, url-fix, image-URL parameter and view-geometry commands from the
outside: their output as a caller reads it, refusals (exit 1, nothing on stdout) and usage errors
(exit 2). Query pairs are also checked against urllib.parse: whatever the name and value, the
written pair parses back to exactly that one parameter."""
import json
import random
import subprocess
import sys
import urllib.parse

TOOL = sys.argv[1]
failures = 0
rng = random.Random(92)


def run(*args):
    return subprocess.run([TOOL, *[a if isinstance(a, bytes) else str(a) for a in args]], capture_output=True)


def check(ok, what):
    global failures
    if not ok:
        failures += 1
        print("FAIL:", what)


def expect(args, status, stdout=None, parsed=None):
    result = run(*args)
    text = result.stdout.decode("utf-8", "replace").rstrip("\n")
    check(result.returncode == status, f"{args}: status {result.returncode}, wanted {status} ({result.stderr!r})")
    if status != 0:
        check(text == "", f"{args}: printed {text!r} on a refusal")
    if stdout is not None:
        check(text == stdout, f"{args}: printed {text!r}, wanted {stdout!r}")
    if parsed is not None:
        try:
            check(json.loads(text) == parsed, f"{args}: printed {text!r}, wanted {parsed!r}")
        except ValueError:
            check(False, f"{args}: not JSON: {text!r}")


# Query pairs.
expect(["query-pair", "a b", "x&y"], 0, "a%20b=x%26y")
expect(["query-pair", "c", "d", "--after", "a%20b=x%26y"], 0, "a%20b=x%26y&c=d")
expect(["query-pair", "flag"], 0, "flag")
expect(["query-pair", "n&x=1", "v=1&y+z", "--no-set"], 0, "n%26x%3D1=v%3D1%26y%2Bz")
expect(["query-pair", b"a\xed\xa0\x80", "v"], 0, "a%EF%BF%BD%EF%BF%BD%EF%BF%BD=v")
expect(["query-pair"], 2)
expect(["query-pair", "a", "b", "c"], 2)
for _ in range(200):
    alphabet = "ab =&+#%?/;:é\u00a0😀"
    name = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 8)))
    value = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 8)))
    flag = ["--no-set"] if rng.random() < 0.5 else []
    result = run("query-pair", name, value, *flag)
    pairs = urllib.parse.parse_qsl(result.stdout.decode().rstrip("\n"), keep_blank_values=True)
    check(pairs == [(name, value)], f"query-pair {name!r} {value!r}: parsed back as {pairs!r}")

# Path-encoding repair.
expect(["url-fix", "https://h/a%3Bb?q=1", "--path-set-without-semicolon"], 0, "https://h/a;b?q=1")
expect(["url-fix", "https://h/a;b?q=1;2#f;g", "--path-set-without-semicolon"], 0, "https://h/a;b?q=1;2#f;g")
expect(["url-fix", "https://h/a%3Bb?q=1"], 0, "https://h/a%3Bb?q=1")
expect(["url-fix", "https://h/a b"], 1)
expect(["url-fix"], 2)

# Image-URL parameters.
expect(["ctp", "p1080x1920_q75"], 0, parsed={"size": [1080, 1920], "sizeMode": 1, "quality": 75})
expect(["ctp", "s640x640"], 0, parsed={"size": [640, 640], "sizeMode": 0, "quality": None})
expect(["ctp", "q80"], 0, parsed={"size": None, "sizeMode": 2, "quality": 80})
for refused in ["q101", "a_b_c", "pinfxinf", "p0x10", "", "p0x1Ax5", "p1x1_s2x2"]:
    expect(["ctp", refused], 1)
expect(["cstp", "mx1080x1920"], 0, parsed={"size": [1080, 1920]})
for refused in ["mxnanx5", "1080x1920", "mx1080x19x20"]:
    expect(["cstp", refused], 1)
expect(["smart-fetch", 300, 500, "320,640,1080"], 0, parsed=[640, 640])
expect(["smart-fetch", 2000, 100, "320,640,1080"], 0, parsed=[1080, 1080])
expect(["smart-fetch", "1e300", 5, "320,640,1080"], 0, parsed=[0, 0])
expect(["smart-fetch", "inf", 5, "320"], 0, parsed=[0, 0])
expect(["smart-fetch", 300, 500, ""], 0, parsed=[0, 0])
expect(["smart-fetch", 300, 500, "320,x"], 1)
expect(["smart-fetch", 300, 500], 2)

# View geometry.
expect(["pixel-align", "ceil", "10.00001", "--scale", 3], 0, "10")
expect(["pixel-align", "ceil", "10.01", "--scale", 3], 0, "10.333333333333334")
expect(["pixel-align", "floor", "9.99999", "--scale", 3], 0, "10")
expect(["pixel-align", "round", "10.2", "--scale", 2], 0, "10")
expect(["pixel-align", "up", "1"], 2)
expect(["pixel-align", "ceil", "x", "--scale", 3], 1)
expect(["pixel-align", "ceil", "1", "--scale", 0], 2)  # a bad option value is a usage error
expect(["sanitize-size", -5, "inf"], 0, parsed=[0, 0])
expect(["sanitize-size", -5, 10], 0, parsed=[-5, 10])
expect(["line", 7, 100, 50, 2], 0, parsed=[0, 0, 0, 0])
expect(["line", 1, 100, 50, 2], 0, parsed=[0, 48, 100, 2])
expect(["line", 3, 100, 50, 2], 0, parsed=[98, 0, 2, 50])
expect(["line", "x", 100, 50, 2], 1)

sys.exit(1 if failures else 0)
