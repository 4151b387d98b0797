"""widgetkit's string and URL commands from the outside: digests against hashlib on random UTF-8
texts, base 36 against int(s, 36), the substitution distance against a direct transcription of
its recurrence (full table), emoji answers, name and user-name cleaning, click ids, and refusals
(exit 1, nothing on stdout)."""
import hashlib
import json
import random
import re
import subprocess
import sys

TOOL = sys.argv[1]
failures = 0
rng = random.Random(89)


def run(*args):
    return subprocess.run([TOOL, *map(str, args)], capture_output=True)


def out(*args):
    result = run(*args)
    return result.returncode, result.stdout.decode("utf-8").rstrip("\n")


def check(ok, what):
    global failures
    if not ok:
        failures += 1
        print("FAIL:", what)


def random_text(max_len):
    pools = [(0x20, 0x7E), (0xA0, 0x2FF), (0x370, 0x3FF), (0x4E00, 0x4FFF), (0x1F300, 0x1F64F), (0x1F900, 0x1F9FF)]
    chars = []
    for _ in range(rng.randint(0, max_len)):
        lo, hi = rng.choice(pools)
        chars.append(chr(rng.randint(lo, hi)))
    return "".join(chars)


def distance(s, t):
    """The recurrence over a full m x n table, on UTF-16 code units."""
    s = s.encode("utf-16-le")
    t = t.encode("utf-16-le")
    s = [s[i:i + 2] for i in range(0, len(s), 2)]
    t = [t[i:i + 2] for i in range(0, len(t), 2)]
    n, m = len(s), len(t)
    if m == 0:
        return 0
    if n < m:
        return 2**63 - 1
    d = [[0] * n for _ in range(m)]
    d[0][0] = 1 if t[0] != s[0] else 0
    for h in range(1, n):
        d[0][h] = min(d[0][h - 1], 1 if t[0] != s[h] else 0)
    for i in range(1, m):
        d[i][i] = d[i - 1][i - 1] + (1 if t[i] != s[i] else 0)
        for h in range(i + 1, n):
            d[i][h] = d[i - 1][h - 1] if t[i] == s[h] else min(d[i - 1][h - 1] + 1, d[i][h - 1])
    return d[m - 1][n - 1]


# Digests on random UTF-8 texts (the empty text included).
for _ in range(40):
    text = random_text(30)
    check(out("md5", text) == (0, hashlib.md5(text.encode()).hexdigest()), f"md5 {text!r}")
    check(out("sha256", text) == (0, hashlib.sha256(text.encode()).hexdigest()), f"sha256 {text!r}")

# Base 36: random values below 2^64 in random case; refusals.
alphabet = "0123456789abcdefghijklmnopqrstuvwxyz"
for _ in range(60):
    digits = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 13)))
    digits = "".join(c.upper() if rng.random() < 0.5 else c for c in digits)
    if int(digits, 36) < 2**64:
        check(out("base36-decode", digits) == (0, str(int(digits, 36))), f"base36 {digits}")


def to36(v):
    s = ""
    while v:
        v, r = divmod(v, 36)
        s = alphabet[r] + s
    return s or "0"


check(out("base36-decode", to36(2**64 - 1)) == (0, str(2**64 - 1)), "2^64 - 1 is the largest value")
for refused in ["a-b", to36(2**64), "zzzzzzzzzzzzzzzzzzzz", " 1", "é", "1_0"]:
    check(out("base36-decode", refused) == (1, ""), f"base36 refuses {refused!r}")

# Substitution distance on random pairs over a small alphabet (so matches happen).
for _ in range(80):
    s = "".join(rng.choice("abcé😀") for _ in range(rng.randint(0, 9)))
    t = "".join(rng.choice("abcé😀") for _ in range(rng.randint(0, 5)))
    check(out("edit-distance", s, t) == (0, str(distance(s, t))), f"distance {s!r} {t!r}")

# Matching: containment with -1, the subsequence test under three units, the distance above.
for text, needle, k, want in [("xaxb", "ab", 1, "true"), ("xaxb", "ab", -1, "false"), ("XAXB", "ab", 0, "true"),
                              ("abd", "ABC", 1, "true"), ("abd", "abc", 0, "false"), ("ab", "abc", 5, "false")]:
    check(out("match", text, needle, k) == (0, want), f"match {text} {needle} {k}")

# Emoji.
def emoji(text):
    code, stdout = out("emoji", text)
    return json.loads(stdout) if code == 0 else None


thumbs = emoji("\U0001F44D\U0001F3FD")
check(thumbs == {"containsOnlyEmoji": True, "textType": 0, "containedEmojis": ["\U0001F44D\U0001F3FD"],
                 "containsOnlySingleEmoji": True}, f"thumbs-up with a skin tone: {thumbs}")
for symbol in ["\u2764", "\u263A", "\u2122", "\u00A9"]:
    got = emoji(symbol + "\uFE0F")
    check(got and got["containsOnlyEmoji"] and got["containsOnlySingleEmoji"], f"{symbol!r}+FE0F is an emoji: {got}")
mixed = emoji("\U0001F600a\U0001F600")
check(mixed and not mixed["containsOnlyEmoji"] and mixed["textType"] == 1
      and mixed["containedEmojis"] == ["\U0001F600", "\U0001F600"], f"a letter among emoji: {mixed}")
check(emoji("") == {"containsOnlyEmoji": True, "textType": 0, "containedEmojis": [], "containsOnlySingleEmoji": True},
      "the empty string")
spaced = emoji("\U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F600")
check(spaced and spaced["textType"] == 0 and not spaced["containsOnlyEmoji"] and len(spaced["containedEmojis"]) == 2,
      f"a family and a space: {spaced}")

# Names and user names.
check(out("remove-name-marks", "a\u2713b\u2713") == (0, "ab"), "every check mark goes")
check(out("remove-name-marks", "\u2611x\u2705\u2714") == (0, "x"), "all four marks")
for _ in range(30):
    text = random_text(20)
    for flag, allowed in [((), "a-z0-9_."), (("--prefix-allowed",), "a-z0-9_.@")]:
        code, cleaned = out("clean-username", text, *flag)
        # ASCII letters of either case only: no look-alike that case-folds into the class.
        want = re.sub(f"[^{allowed}]", "", text, flags=re.IGNORECASE | re.ASCII)
        check(code == 0 and cleaned == want, f"clean-username {text!r} {flag}: {cleaned!r} vs {want!r}")
check(out("clean-username", "\u017f\u212a\u0130\u0131Ab") == (0, "Ab"), "no character that only folds into the class")
check(out("valid-email", "Someone.Else@Example.com") == (0, "true"), "a valid address")
for bad in ["", "a b@x.com", "a@b", "a@@b.com", "<a@b.com>"]:
    check(out("valid-email", bad) == (0, "false"), f"not an address: {bad!r}")

# Click ids.
check(out("click-id", "https://x.com/p?kvclid=A&q=B", "kvclid", "q:p") == (0, "A_q_B"), "kvclid first")
check(out("click-id", "https://x.com/p?q=B&kvclid=A", "q:p", "kvclid") == (0, "A_q_B"), "kvclid goes in front")
check(out("click-id", "https://x.com/p?q=B", "q") == (1, ""), "no prefix, no value")
check(out("click-id", "https://x.com/?u=https://y.com/?kvclid=Z", "kvclid") == (0, "Z"), "a wrapped link")
check(out("click-id", "not a url", "q") == (1, ""), "not a URL")

# Refused and usage errors.
bad_utf8 = subprocess.run([TOOL.encode(), b"md5", b"\xff"], capture_output=True)
check(bad_utf8.returncode == 1 and bad_utf8.stdout == b"", "text that is not UTF-8")
for args, status in [(("md5",), 2), (("edit-distance", "a"), 2), (("match", "a", "b", "x"), 1), (("click-id", "u"), 2)]:
    got = run(*args)
    check(got.returncode == status and got.stdout == b"", f"{args} exits {got.returncode}, want {status}")

print(f"{0 if failures else 1} passed, {failures} failed")
sys.exit(1 if failures else 0)
