"""widgetkit's date, count and distance commands from the outside: the texts a caller reads in
the POSIX locale (English), in German (LC_ALL) and with Japanese units (--language ja), refusals
(exit 1, nothing on stdout) and usage errors (exit 2)."""
import os
import subprocess
import sys

TOOL = sys.argv[1]
failures = 0


def run(args, env_extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k != "LANG"}
    env["TZ"] = "UTC"
    env.update(env_extra or {})
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, env=env)


def expect(args, status, stdout=None, env=None):
    global failures
    result = run(args, env)
    text = result.stdout.decode("utf-8", "replace").rstrip("\n")
    problems = []
    if result.returncode != status:
        problems.append(f"status {result.returncode}, wanted {status} ({result.stderr!r})")
    if status != 0 and text:
        problems.append(f"printed {text!r} on a failure")
    if stdout is not None and text != stdout:
        problems.append(f"printed {text!r}, wanted {stdout!r}")
    if problems:
        failures += 1
        print("FAIL:", args, env or "", "; ".join(problems))


DAY = 86400
cases = [
    # Shortened relative dates with the default options, then weeks and years.
    *[(["reldate", s, "--mode", "shortened", "--options", "0"], t) for s, t in [
        (59, "59s"), (60, "1m"), (89, "1m"), (90, "2m"), (3569, "59m"), (3570, "1h"), (84599, "23h"),
        (84600, "1d")]],
    (["reldate", 13 * DAY, "--mode", "shortened"], "1w"),
    (["reldate", 13 * DAY, "--mode", "shortened", "--include-years"], "2w"),
    (["reldate", 13 * DAY, "--mode", "shortened", "--include-years", "--floor"], "1w"),
    (["reldate", 364 * DAY, "--mode", "shortened", "--include-years"], "1y"),
    (["reldate", 104 * 7 * DAY, "--mode", "shortened", "--include-years"], "2y"),
    (["reldate", 700 * DAY, "--mode", "shortened"], "100w"),
    (["reldate", int(1.9 * DAY), "--floor"], "1 day ago"),
    (["reldate", 0, "--mode", "shortened"], "now"),
    (["reldate", 0], "just now"),
    (["reldate", 30, "--hide-seconds", "--mode", "partial"], "now"),
    (["reldate", 30, "--hide-seconds", "--just-now", "--mode", "shortened"], "just now"),
    (["reldate", 300], "5 minutes ago"),
    (["reldate", 3600], "1 hour ago"),
    (["reldate", 300, "--mode", "partial"], "5m ago"),
    (["reldate", -600, "--mode", "shortened"], "10m"),
    (["timer", 59], "00:59"), (["timer", 3600], "01:00:00"), (["timer", 90000], "25:00:00"),
    (["format-key", 3445180098], "3L9CIW"), (["format-key", 0], "0"), (["format-key", 62], "10"),
    (["count", "followers", 9999], "9,999"), (["count", "followers", 10000], "10K"),
    (["count", "followers", 12345], "12.3K"), (["count", "followers", 1550000], "1.5M"),
    (["count", "follower", -3], "0"),
    (["count", "reminders", 1050], "1K"), (["count", "reminders", 1150], "1.1K"),
    (["count", "abbreviated", 12345678], "12M"), (["count", "abbreviated", 1234567890], "1B"),
    (["count", "abbreviated", 9200000000000000000], "9200000000B"),
    (["count", "follower", 12345, "--language", "ja"], "1.2 ten-thousand"),
    (["count", "like-bucket-cjk", 1234, "--language", "ja"], "1 thousand"),
    (["count", "followers-phrase", 1000], "1K followers"),
    (["count", "public-posts", 99], "99 public posts"),
    (["distance", 100, "--imperial"], "328 feet"), (["distance", 5000, "--imperial"], "3.1 miles"),
    (["distance", 9500, "--metric"], "9.5 kilometers"), (["distance", 12000, "--metric"], "12 kilometers"),
    (["absdate", 1735560000, "--style", "short-month"], "Dec 30, 2024"),
    (["absdate", 1735560000, "--style", "mdy"], "12/30/24"),
    (["absdate", 1735560000, "--style", "full"], "December 30, 2024"),
]
for args, text in cases:
    expect(args, 0, text)

# The locale follows LC_ALL: German groups with "." and writes "," before the tenth.
expect(["count", "followers", 9999], 0, "9.999", {"LC_ALL": "de_DE.UTF-8"})
expect(["count", "followers", 12345], 0, "12,3K", {"LC_ALL": "de_DE.UTF-8"})

# The colour distance keeps its own form.
expect(["distance", 0, 0, 0, 1, 0, 0, 0, 1], 0, "0")

for args in (["count", "follower", "12x"], ["count", "follower", "99999999999999999999"],
             ["reldate", "soon"], ["timer", "nan"], ["format-key", 4294967296], ["format-key", -1],
             ["distance", "far", "--metric"], ["absdate", "yesterday", "--style", "long"]):
    expect(args, 1)
for args in (["count", "nosuch", 5], ["count", "follower"], ["reldate", 5, "--mode", "tiny"],
             ["reldate", 5, "--options", "2"], ["reldate"], ["timer"], ["absdate", 5], ["absdate", 5, "--style", "odd"],
             ["count", "follower", 5, "--language"]):
    expect(args, 2)

print(f"{len(cases)} texts checked, {failures} failures")
sys.exit(1 if failures else 0)
