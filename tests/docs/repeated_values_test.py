#!/usr/bin/env python3
"""A value option given twice, in every program and tool: each value is checked and of good ones
the last wins.

    repeated_values_test.py --reading TABLE --samples SAMPLES_DIR NAME=PROGRAM...

TABLE is the parser's reading of every usage (tests/tools/usage_reading.tsv). Each row of ROWS
names a command, one of its value options and values for it; the option is given twice at the end
of the command line:

- "--option A --option B" must show what B does (MARK, in standard output or error, or the file B
  made and A not), so a command that takes the first value is caught;
- "--option BAD --option B" must be refused: exit 2, one line on standard error quoting BAD and
  ending "see 'NAME --help'", so a command that checks only the last value is caught.

Every value option of every program and tool (by name, whatever command takes it) has a row, or a
reason in UNSWEPT ("NAME --option" or, for every program, "--option"); "--container-root" is swept in every program and tool that takes it (an empty
value first is refused in the one wording of the container root). The runs go one at a time (CTest runs
other tests beside), each in an empty working folder with its own container root; CTest runs one program a test.
"""
import argparse
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import usage_promise_test  # noqa: E402  (its run(): one way every sweep starts a program)
from usage_reading import read_table  # noqa: E402  (the parser's reading of each usage)

def gradient(rgb):
    """A gradient of one colour, "r,g,b", opaque."""
    return '{"colors":[[%s,1],[%s,1]],"locations":[0,1],"start":[0,0],"end":[1,1]}' % (rgb, rgb)


# (name, command words and operands, option, A, B, MARK, BAD[, {"after": WORDS, "folders": NAMES}]):
# MARK None when nothing a run shows tells A from B (a time, a text no output repeats), "file:" a
# file named B made in the working folder (and none named A; "file:PATH" the file PATH with B, not A,
# for its "{}"), "names:" the failure to read B named (and A not: both files missing); BAD None when
# every text is a good value; with "after", MARK is looked for in what that command of the same
# program, run next with the same container root, prints; "folders" are made in the working folder
# first. {samples}, {fixtures} and {missing} (no such folder) stand for those folders.
ROWS = [
    ("kvlocale", ["context", "en"], "--region", "US", "GB", '"identifier":"en-GB"', None),
    ("kvlocale", ["context", "en"], "--script", "Latn", "Cyrl", '"identifier":"en-Cyrl"', None),
    ("kvlocale", ["bundle", "en"], "--bundle", "{fixtures}/no-bundle", "{fixtures}/bundle", "bundle/en.lproj", None),
    ("widgetkit", ["pixel-align", "round", "1.3"], "--scale", "2", "3", "1.3333333333333333", "x"),
    ("widgetkit", ["query-pair", "a", "b"], "--after", "x", "y", "y&a=b", None),
    ("widgetkit", ["reldate", "100000"], "--mode", "full", "shortened", "1d", "bogus"),
    ("widgetkit", ["absdate", "0"], "--style", "full", "time", "12:00", "bogus"),
    ("widgetkit", ["count", "abbreviated", "1234567"], "--language", "de", "ja", "ten-thousand", ""),
    ("widgetkit", ["reldate", "100000"], "--options", "0", "1", None, "2"),
    ("widgetkit", ["badge", "track"], "--badge", "1", "2", '"last_set_application_badge":2', "x"),
    ("widgetkit", ["badge", "track", "--badge", "1"], "--payload", '{"a":1}', '{"b":2}', None, "[1]"),
    ("widgetkit", ["badge", "set", "3"], "--os", "17.1", "15.0", None, "x"),
    ("widgetkit", ["badge", "set", "3"], "--os-build", "20A362", "21B74", None, "x"),
    ("widgetkit", ["gradient-config", '{"colors":[[1,0,0,1],[0,0,1,1]],"locations":[0,1],"start":[0,0],"end":[1,1]}'],
     "--archive", "a.plist", "b.plist", "file:", None),
    ("kvanalytics", ["event", "ev"], "--tag", "1", "7", '"tags":7', "x"),
    ("kvanalytics", ["event", "ev"], "--rate", "1", "9", '"sampling_rate":9', "x"),
    ("kvanalytics", ["event", "ev"], "--time", "5", "1000", '"time":1000', "x"),
    ("kvanalytics", ["event", "ev"], "--privacy", '{"ipf_product":1}', '{"ipf_product":7}', '"ipf_product":7', "[1]"),
    ("kvanalytics", ["event", "ev"], "--payload", '{"a":1}', '{"b":2}', '"extra":"{\\"b\\":2}"', "[1]"),
    ("kvanalytics", ["identity"], "--set-logged-in", '{"uid":"1","account_id":"1"}', '{"uid":"2","account_id":"2"}',
     '"request_identity":{"uid":"2"}', "[1]"),
    ("kvanalytics", ["env"], "--locale", "de_DE", "fr_FR", '"language_identifiers":["fr"]', ""),
    ("kvanalytics", ["store", "insert", "ev"], "--latency", "1", "2.5", None, "x"),
    ("kvanalytics", ["store", "insert", "ev"], "--identities", "a,b,c", "d,e,f", None, "x"),
    ("kvanalytics", ["log"], "--count", "1", "2", None, "x"),
    ("kvanalytics", ["log", "--count", "1"], "--sync-every", "1", "2", None, "x"),
    ("kvanalytics", ["log", "--count", "1"], "--first-seq", "1", "2", None, "x"),
    ("kvanalytics", ["log", "--count", "1"], "--payload-bytes", "1", "2", None, "67108865"),
    ("kvanalytics", ["log", "--count", "1"], "--name", "a", "b", None, ""),
    ("kvanalytics", ["upload"], "--wait", "0", "0", None, "x"),
    ("kvanalytics", ["app-log", "n"], "--extra", '{"a":1}', '{"b":2}', None, "[1]"),
    ("kvanalytics", ["counters", "c.bin", "--version", "1"], "--counters", "2", "3", None, "x"),
    ("kvanalytics", ["counters", "c.bin", "--counters", "2"], "--version", "1", "2", None, "x"),
    ("crashreport", ["pending"], "--wait", "0", "0", None, "x"),
    ("crashreport", ["pending"], "--host", "a.example.com", "b.example.com", None, "bad host"),
    ("gqlmodel", ["json", "--model", "{fixtures}/missing.json", "x"], "--options", "1", "2", None, "9"),
    ("kvsession", ["sessiondata", "read"], "--kind", "1", "2", None, "x"),
    ("kvmarkers", ["run", "/dev/null"], "--listen", "1", "2", None, "x"),
    ("tessel", ["script", "/dev/null"], "--min-fields", "1", "2", None, "x"),
    ("tessel", ["script", "/dev/null", "--service"], "--latency-ms", "1", "2", None, "-1"),
    ("tessel", ["script", "/dev/null", "--service"], "--prune-interval", "1", "2", None, "x"),
    ("kvkeychain", ["add", "--server", "h"], "--port", "1", "2", '"port":2', "x", {"after": ["list"]}),
    ("kvkeychain", ["add", "--server", "h"], "--protocol", "HTTP", "HTTPS", '"protocol":"HTTPS"', "x", {"after": ["list"]}),
    ("kvkeychain", ["add", "--server", "h"], "--auth-type", "NTLM", "HTMLForm", '"authenticationType":"HTMLForm"', "x",
     {"after": ["list"]}),
    ("kvkeychain", ["add", "--service", "s"], "--accessible", "AfterFirstUnlock", "WhenUnlocked",
     '"accessible":"WhenUnlocked"', "x", {"after": ["list"]}),
    ("pushmend", ["{samples}/push.json"], "--budget", "30", "20", None, "-5"),
    ("pushmend", ["{samples}/push.json"], "--grace", "3", "2", None, "0"),
    ("pushmend", ["{samples}/push.json"], "--identifier", "a", "b", None, ""),
    ("sharewell", [], "--budget", "30", "20", None, "x"),
    ("kvsession", ["access", "queries", "--types", "1"], "--apps", "1", "2", '"corvane.deviceid"', "x"),
    ("kvsession", ["access", "queries", "--apps", "1"], "--types", "1", "2", '"tamsin.mid"', "x"),
    ("kvsession", ["access", "queries", "--apps", "1", "--user", "u"], "--credentials", "1", "2",
     '"tamsin.inactiveloggedinaccounts"', "x"),
    ("kvsession", ["access", "queries", "--apps", "1", "--credentials", "1"], "--user", "a", "b", '"account": "b"', ""),
    ("kvsession", ["keychain-item", "load"], "--service", "graph", "com.halvern.deviceid",
     "serviceID: com.halvern.deviceid", None),
    ("kvsession", ["keychain-item", "save", "--service", "com.halvern.deviceid"], "--user", "a", "b", "userID: b", "",
     {"after": ["keychain-item", "load", "--service", "com.halvern.deviceid"]}),
    ("kvsession", ["keychain-item", "save", "--service", "com.halvern.deviceid"], "--generic", '{"a":1}', '{"b":2}',
     "b = 2", "[1]", {"after": ["keychain-item", "load", "--service", "com.halvern.deviceid"]}),
    ("kvkeychain", ["add", "--service", "s"], "--label", "a", "bb", '"label":"bb"', None, {"after": ["list"]}),
    ("kvkeychain", ["add", "--service", "s"], "--comment", "a", "bb", '"comment":"bb"', None, {"after": ["list"]}),
    ("kvkeychain", ["add", "--service", "s"], "--account", "a", "bb", '"account":"bb"', None, {"after": ["list"]}),
    ("kvkeychain", ["add", "--service", "s"], "--group", "a", "bb", '"group":"bb"', None, {"after": ["list"]}),
    ("kvkeychain", ["add"], "--service", "a", "bb", '"service":"bb"', None, {"after": ["list"]}),
    ("kvkeychain", ["add"], "--server", "a", "bb", '"server":"bb"', None, {"after": ["list"]}),
    ("glancewell", ["ring", "--gradient", "corvane", "--progress", "0.5"], "-o", "a.png", "b.png", "file:", None),
    ("glancewell", ["ring", "--progress", "0.5", "-o", "r.png"], "--gradient", "corvane", "tamsin", None, "x"),
    ("glancewell", ["ring", "--gradient", "corvane", "-o", "r.png"], "--progress", "0.1", "0.5", None, "x"),
    ("glancewell", ["ring", "--gradient", "corvane", "--progress", "0.5", "-o", "r.png"], "--style", "compact",
     "expanded", None, "x"),
    ("glancewell", ["render", "{samples}/glancewell/uploading.json", "--out", "o", "--presentation", "lock-screen"],
     "--scale", "2", "3", '"scale":3', "7"),
    ("glancewell", ["render", "{samples}/glancewell/uploading.json", "--out", "o"], "--presentation", "lock-screen",
     "island-minimal", '"presentation":"island-minimal"', "x"),
    ("glancewell", ["render", "{samples}/glancewell/uploading.json", "--out", "o", "--presentation", "lock-screen"],
     "--device", "iphone-6.1", "iphone-6.7", '"points":[392', "x"),
    ("glancewell", ["render", "{samples}/glancewell/uploading.json", "--out", "o", "--presentation", "lock-screen"],
     "--progress", "0.1", "0.9", '"text":"90"', "x"),
    ("glancewell", ["render", "{samples}/glancewell/uploading.json", "--out", "o", "--presentation", "lock-screen"],
     "--appearance", "light", "dark", None, "dim"),
    ("glancewell", ["render", "{samples}/glancewell/uploading.json", "--presentation", "lock-screen"], "--out", "a", "b",
     "file:", None),
    ("glancewell", ["thumbnail", "{samples}/glancewell/uploading.json", "--style", "compact"], "-o", "a.png", "b.png",
     "file:", None),
    ("apimodel", ["user-archive", "--pk", "1"], "-o", "a.plist", "b.plist", "file:", None),
    ("kvsession", ["access", "fetch-accounts", "--apps", "1", "--credentials", "1", "--events"], "--caller", "a", "bbb",
     "'bbb'", None),
    ("kvanalytics", ["app-log", "n", "--immediate"], "--module", "a", "bbb", '"quorl_reserved_keyword_module":"bbb"', None,
     {"after": ["dump", "--unified"]}),
    # The transfer program's limits: each value checked (what a limit does needs a server: the URL
    # session's tests drive it).
    ("url-transfer", ["--url", "file:///nowhere", "--total-seconds", "1", "--max-bytes", "1", "--max-redirects", "0"], "--idle-seconds", "1", "2", None, "0"),
    ("url-transfer", ["--url", "file:///nowhere", "--idle-seconds", "1", "--max-bytes", "1", "--max-redirects", "0"], "--total-seconds", "1", "2", None, "x"),
    ("url-transfer", ["--url", "file:///nowhere", "--idle-seconds", "1", "--total-seconds", "1", "--max-redirects", "0"], "--max-bytes", "1", "2", None, "x"),
    ("url-transfer", ["--url", "file:///nowhere", "--idle-seconds", "1", "--total-seconds", "1", "--max-bytes", "1"], "--max-redirects", "0", "1", None, "x"),
    ("url-transfer", ["--url", "file:///nowhere", "--idle-seconds", "1", "--total-seconds", "1", "--max-bytes", "1", "--max-redirects", "0"],
     "--body-fd", "3", "4", None, "x"),
    # A file the command reads, both missing: the failure names the one taken.
    ("cdnkey", ["--parse"], "--config", "{missing}/a", "{missing}/b", "names:", None),
    # What is coded shows no value but in the file's pictures: each value checked.
    ("heif-encode", ["{missing}/s", "1", "1", "o.heic"], "--bits", "8", "10", None, "9"),
    ("heif-encode", ["{missing}/s", "1", "1", "o.heic"], "--orientation", "1", "6", None, "9"),
    ("heif-encode", ["{missing}/s", "1", "1", "o.heic"], "--quality", "50", "60", None, "0"),
    ("gqlmodel", ["json", "x"], "--model", "{missing}/a", "{missing}/b", "names:", None),
    ("gqlmodel", ["normalise", "--type", "T", "in.json"], "--schemas", "{missing}/a", "{missing}/b", "names:", None),
    ("kvanalytics", ["dump"], "--settings", "{missing}/a", "{missing}/b", "names:", None),
    ("kvmarkers", ["resolve", "1"], "--policy", "{missing}/a", "{missing}/b", "names:", None),
    ("rvz-store", ["get", "{missing}/f", "--as", "int64", "--overrides", "{missing}/o", "1", "5"], "--map", "{missing}/a",
     "{missing}/b", "names:", None),
    ("sharewell", [], "--manifest", "{missing}/a", "{missing}/b", "names:", None),
    ("glancewell", ["decode", "--state", "{missing}/s"], "--attributes", "{missing}/a", "{missing}/b", "names:", None),
    ("glancewell", ["decode", "--attributes", "{samples}/glancewell/paused.json"], "--state", "{missing}/a",
     "{missing}/b", "names:", None),
    ("kvnet", ["send", "file:///nowhere"], "--body-file", "{missing}/a", "{missing}/b", "names:", None),
    ("kvsession", ["keychain-item", "load"], "--bundle", "main", "app", None, "x"),
    ("widgetkit", ["tint", "{samples}/profile.png", "--gradient",
                   '{"colors":[[1,0,0,1],[0,0,1,1]],"locations":[0,1],"start":[0,0],"end":[1,1]}'],
     "-o", "a.png", "b.png", "file:", None),
    ("kvnet", ["send", "file:///nowhere"], "--method", "0", "1", None, "x"),
    ("kvnet", ["send", "file:///nowhere"], "--timeout", "1", "2", None, "0"),
    ("kvnet", ["send", "file:///nowhere"], "--cancel-after-ms", "1", "2", None, "-1"),
    ("rvz-store", ["get", "/nonexistent", "1", "5"], "--as", "int64", "double", None, "x"),
    ("rvz-store", ["get", "{missing}/f", "--as", "int64", "--map", "{fixtures}/map.txt", "1", "5"], "--overrides",
     "{missing}/a", "{missing}/b", "names:", None),
    ("gqlmodel", ["build", "--model", "{fixtures}/model.json", 'setStrongId:="u1"'], "-o", "a.blob", "b.blob", "file:",
     None),
    ("gqlmodel", ["build", "--model", "{fixtures}/model.json", 'setStrongId:="u1"', "-o", "o.blob"], "--from",
     "{missing}/a", "{missing}/b", "names:", None),
    ("gqlmodel", ["normalise", "--schemas", "{fixtures}/schemas.json", "{fixtures}/in.json"], "--type", "Nope", "Gone",
     "names:", None),
    # Only the French pack holds the text, so "Bonjour" is French taken.
    ("kvlocale", ["render", "--bundle", "{fixtures}/packs", "Hello", "1"], "--lang", "de", "fr", "Bonjour", None),
    # A gradient of one colour: the tinted shape's pixel shows which one was taken.
    ("widgetkit", ["tint", "{samples}/profile.png", "-o", "t.png"], "--gradient", gradient("1,0,0"),
     gradient("0,0,1"), '"red": 0, "green": 0, "blue": 1', "[1]", {"after": ["pixel", "t.png", "0", "0"]}),
    ("glancewell", ["webp-info", "{fixtures}/still.webp"], "--frames-dir", "{missing}/a", "{missing}/b", "names:", ""),
    # The signal's record is left in folders that are there already.
    ("kvmarkers", ["signal", "--session-id", "s", "SEGV"], "--dir", "a", "b", "file:{}/Signal/s", None,
     {"folders": ["a", "b"]}),
    ("kvmarkers", ["signal", "--dir", "d", "SEGV"], "--session-id", "a", "b", "file:d/Signal/{}", None,
     {"folders": ["d"]}),
    ("apimodel", ["user-archive", "-o", "u.plist"], "--pk", "111", "222", '"pk":"222"', "",
     {"after": ["user-unarchive", "u.plist"]}),
    # An item of group g is added only where g is one of the access groups.
    ("kvkeychain", ["add", "--service", "s", "--group", "g"], "--access-groups", "x", "g", '"group":"g"', "",
     {"after": ["list", "--access-groups", "g"]}),
    ("kvsession", ["access", "fetch-devices", "--apps", "64", "--types", "1", "--events"], "--context", "a", "b",
     '"location": "b"', None),
]

# Value options no row sweeps, by name, and why.
EACH_COUNTS = "marked '...': each value counts, none wins"
UNSWEPT = {
    "--var": EACH_COUNTS, "--item": EACH_COUNTS, "--upload": EACH_COUNTS, "--key": EACH_COUNTS,
    "--annotate": EACH_COUNTS, "--metadata": EACH_COUNTS, "--delegate": EACH_COUNTS, "--header": EACH_COUNTS,
    "--multipart": EACH_COUNTS, "--param": EACH_COUNTS, "--file": EACH_COUNTS, "--event": EACH_COUNTS,
    "--set": EACH_COUNTS, "--dict": EACH_COUNTS, "--friendship": EACH_COUNTS,
    "--container-root": "swept in every program and tool that takes it (check_container_root)",
    # Any text is a good value, and no output of the command shows which one it took.
    "kvanalytics --sub-event": "stored with the event, shown by no command",
    "kvmarkers --owner": "no output names the owner",
    "kvnet --body-text": "a body sent, no server here", "kvnet --form": "a body sent, no server here",
    "url-transfer --url": "any URL is a good value; the fetch it names needs a server",
}


def run(program, args, cwd):
    """A run as the usage sweep makes one, its container root and home folder inside `cwd`."""
    return usage_promise_test.run(program, args, cwd, cwd)


def language_pack(key, text):
    """A language pack of one resource, the text `text` under the hash key `key`: the smallest
    FlatBuffer of the pack's schema (a root table with the ids and values vectors, one node)."""
    def string(t):
        b = t.encode() + b"\0"
        return struct.pack("<I", len(b) - 1) + b + b"\0" * (-len(b) % 4)
    key_string = string(key)
    out = struct.pack("<I", 32) + struct.pack("<14H", 28, 12, *([0] * 10), 4, 8)  # 0: root; 4: the pack's vtable
    out += struct.pack("<iII", 28, 44 - 36, 52 - 40)       # 32: the pack: ids at 44, values at 52
    out += struct.pack("<II", 1, 104 - 48)                 # 44: the ids: the key at 104
    out += struct.pack("<II", 1, 96 - 56)                  # 52: the values: the node at 96
    out += struct.pack("<18H", 36, 8, *([0] * 15), 4)      # 60: the node's vtable (field 15, its text)
    out += struct.pack("<iI", 36, 104 + len(key_string) - 100)  # 96: the node: its text after the key
    return out + key_string + string(text)


def make_fixtures(folder):
    bundle = os.path.join(folder, "bundle")
    for language, text in (("en", "Hello"), ("de", "Hallo")):
        os.makedirs(os.path.join(bundle, f"{language}.lproj"))
        with open(os.path.join(bundle, f"{language}.lproj", "Localizable.strings"), "w", encoding="utf-8") as f:
            f.write(f'"hello" = "{text}";\n')
    os.makedirs(os.path.join(folder, "packs", "fr.lproj"))
    files = {
        "packs/fr.lproj/kvt_language_pack.bin": language_pack("1", "Bonjour"),  # hash 1's key is "1"
        "map.txt": b"",
        "model.json": b'{"name":"User","fields":[{"key":"strong_id__","selector":"strongId","kind":1}]}',
        "schemas.json": b"{}",
        "in.json": b"{}",
        # An 8x8 lossless WebP of one frame.
        "still.webp": bytes.fromhex("524946461e000000574542505650384c110000002f07c001100f10f31f03188c3e44f43f0000"),
    }
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def shown(line):
    return line if len(line) < 300 else line[:300] + "..."


def sweep_row(row, programs, places):
    """The failures of one row: its last-wins run and its bad-first run."""
    name, words, option, first, last, mark, bad = row[:7]
    after = row[7].get("after") if len(row) > 7 else None
    folders = row[7].get("folders", []) if len(row) > 7 else []
    def placed(word):
        for name, folder in places.items():
            word = word.replace("{" + name + "}", folder)
        return word
    words, first, last = [placed(w) for w in words], placed(first), placed(last)
    failures = []
    what = f"{name} {' '.join(words)} {option}"
    if mark is not None:
        with tempfile.TemporaryDirectory() as cwd:
            for folder in folders:
                os.makedirs(os.path.join(cwd, folder))
            result = run(programs[name], words + [option, first, option, last], cwd)
            output = result.stdout + result.stderr
            if after and result.returncode == 0:
                output = "\n".join((lambda shown: [shown.stdout, shown.stderr])(run(programs[name], after, cwd)))
            if mark.startswith("file:"):
                made = os.path.join(cwd, mark[len("file:"):] or "{}")
                took_last = os.path.exists(made.replace("{}", last)) and not os.path.exists(made.replace("{}", first))
            elif mark == "names:":  # a file read, both missing: the line names the one taken
                took_last = last in output and first not in output
            else:
                took_last = mark in output
            if result.returncode in (-1, 2) or not took_last:
                failures.append(f"{what} {first!r} then {last!r}: exit {result.returncode}, not what {last!r} "
                                f"makes ({mark!r}): {shown(output)!r}")
    if bad is not None:
        with tempfile.TemporaryDirectory() as cwd:
            for folder in folders:
                os.makedirs(os.path.join(cwd, folder))
            result = run(programs[name], words + [f"{option}={bad}", option, last], cwd)
            lines = result.stderr.strip().splitlines()
            quoted = bool(lines) and f"'{bad}'" in lines[0]
            if result.returncode != 2 or len(lines) != 1 or not quoted or \
                    not lines[0].endswith(f"; see '{os.path.basename(name)} --help'"):
                failures.append(f"{what} {bad!r} then {last!r}: exit {result.returncode} (wanted 2, one line "
                                f"quoting {bad!r}), stderr {[shown(line) for line in lines[:3]]!r}")
    return failures


def check_container_root(name, program, reading):
    """An empty --container-root before a good one is refused in the one wording."""
    commands = [command for command, options in sorted(reading.items()) if "--container-root" in options]
    if not commands:
        return []
    with tempfile.TemporaryDirectory() as cwd:
        good = os.path.join(cwd, "named")
        result = run(program, list(commands[0]) + ["--container-root=", "--container-root", good], cwd)
        lines = result.stderr.strip().splitlines()
        wanted = f"{os.path.basename(name)}: --container-root needs a folder's path, not ''; see '{os.path.basename(name)} --help'"
        if result.returncode != 2 or lines != [wanted] or os.path.exists(good):
            return [f"{name} {' '.join(commands[0])} --container-root= --container-root DIR: exit "
                    f"{result.returncode}, stderr {lines[:3]!r}, the later root made: {os.path.exists(good)}"]
    return []


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reading", required=True)
    parser.add_argument("--samples", required=True)
    parser.add_argument("programs", nargs="+", metavar="NAME=PROGRAM")
    args = parser.parse_args()
    programs = dict(pair.split("=", 1) for pair in args.programs)
    table = read_table(args.reading)
    failures = []
    swept = {(row[0], row[2]) for row in ROWS}
    for name in sorted(programs):
        for command, options in sorted(table.get(name, {}).items()):
            for option, (takes, _) in sorted(options.items()):
                if takes == "value" and (name, option) not in swept and option not in UNSWEPT and \
                        f"{name} {option}" not in UNSWEPT:
                    failures.append(f"{name} {option}: no row sweeps it, and no reason is given (UNSWEPT)")
    failures = sorted(set(failures))
    with tempfile.TemporaryDirectory() as fixtures:
        make_fixtures(fixtures)
        places = {"samples": args.samples, "fixtures": fixtures, "missing": os.path.join(fixtures, "missing")}
        rows = [row for row in ROWS if row[0] in programs]
        for row in rows:
            failures += sweep_row(row, programs, places)
        for name in sorted(programs):
            failures += check_container_root(name, programs[name], table.get(name, {}))
    for failure in failures:
        print(f"FAIL: {failure}")
    print(f"{len(rows)} rows, {len(programs)} programs: {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
