#!/usr/bin/env python3
"""Glancewell's decode command end to end: the payload's edge cases, the tap URLs and the exit
statuses, as a host app's payloads reach the widget.

    glancewell_e2e_test.py <path of glancewell>
"""
import json
import os
import subprocess
import sys
import tempfile
import urllib.parse

GLANCEWELL = sys.argv[1]
failures = []
passes = 0


def check(condition, what):
    global passes
    passes += 1 if condition else 0
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def attributes(post_type=0, background_style=1, creation=786_000_000.123456, gradient=None):
    return {"postType": post_type, "postId": "p/1", "creationDate": creation,
            "gradientStyle": gradient or {"corvane": {}}, "backgroundStyle": background_style,
            "backgroundOpacity": 0.5}


def run(*args, stdin=None):
    done = subprocess.run([GLANCEWELL, *args], input=stdin, capture_output=True, text=True, timeout=30)
    return done.returncode, done.stdout, done.stderr


def decode(document):
    return run("decode", stdin=json.dumps(document))


# Rejected payloads: exit 1 and one line naming the kind, the coding path and the description.
rejected = [
    ({"status": {}}, "glancewell: typeMismatch at contentState.status: Invalid number of keys found, expected one."),
    ({"status": {"failed": {}, "completed": {}}},
     "glancewell: typeMismatch at contentState.status: Invalid number of keys found, expected one."),
    ({"status": {"uploading": {}}}, 'glancewell: keyNotFound at contentState.status.uploading.progress: '
                                    'No value associated with key "progress".'),
    ({"status": {"failed": None}}, "glancewell: valueNotFound at contentState.status.failed: "
                                   "Cannot get keyed decoding container -- found null value instead."),
]
for state, line in rejected:
    code, out, err = decode({"attributes": attributes(), "contentState": state})
    check(code == 1 and out == "" and err == line + "\n", f"{state}: {code} {err!r}")

for post_type, background, key in [(5, 0, "postType"), (-1, 0, "postType"), (0, 3, "backgroundStyle")]:
    code, _, err = decode({"attributes": attributes(post_type, background), "contentState": {"status": {"completed": {}}}})
    check(code == 1 and err.startswith(f"glancewell: dataCorrupted at attributes.{key}: ") and err.count("\n") == 1,
          f"{key} {post_type}/{background}: {code} {err!r}")

# Accepted payloads re-encode; optional keys stay absent; the date stays seconds since 2001.
code, out, err = decode({"attributes": attributes(), "contentState": {"status": {"completed": {}, "later": 1}}})
check(code == 0, f"a key that names no case is ignored: {code} {err!r}")
printed = json.loads(out) if code == 0 else {}
check(printed.get("contentState") == {"status": {"completed": {}}}, f"re-encoded state without optionals: {out}")
check(printed.get("widgetURL", "missing") is None, "completed gives no URL")
check(printed.get("attributes", {}).get("creationDate") == 786_000_000.123456, "creationDate survives")
check(printed.get("attributes") == attributes(), f"attributes re-encoded: {printed.get('attributes')}")

color = {"components": {"red": 1, "green": 0.5, "blue": 0, "alpha": 1, "darkRed": 0.25, "darkGreen": 0,
                        "darkBlue": 1, "darkAlpha": 0.75}, "colorSpaceString": "kCGColorSpaceDisplayP3"}
full_state = {"status": {"uploading": {"progress": 0.42}}, "thumbnailURL": "file:///tmp/t.jpg", "customText": "hi"}
code, out, _ = decode({"attributes": attributes(gradient={"mainColor": {"_0": color}}), "contentState": full_state})
check(code == 0 and json.loads(out)["contentState"] == full_state, f"full state: {out}")
check(code == 0 and json.loads(out)["attributes"]["gradientStyle"] == {"mainColor": {"_0": color}}, "main colour")


def tap_url(post_type, status):
    code, out, err = decode({"attributes": attributes(post_type), "contentState": {"status": status}})
    check(code == 0, f"tap URL payload {post_type} {status}: {err!r}")
    return json.loads(out)["widgetURL"] if code == 0 else "failed"


with_id = lambda media_id: {"completedWithMediaId": {"_0": media_id}}
check(tap_url(0, with_id("123_456")) == "corvane://videos_home?media_id=123_456&source=upload_status_live_activity",
      "short video URL")
lumora = urllib.parse.urlsplit(tap_url(3, with_id("789")))
check((lumora.scheme, lumora.netloc, urllib.parse.parse_qs(lumora.query)) == ("lumora", "media", {"id": ["789"]}),
      f"feed post URL {lumora}")
check(tap_url(0, {"completed": {}}) is None, "completed: no URL")
check(tap_url(1, with_id("1")) is None, "stories: no URL")
check(tap_url(4, with_id("1")) is None, "direct: no URL")
hostile = urllib.parse.urlsplit(tap_url(0, with_id("9&source=x#f")))
query = urllib.parse.parse_qs(hostile.query)
check(query == {"media_id": ["9&source=x#f"], "source": ["upload_status_live_activity"]} and hostile.fragment == "",
      f"a media id stays one query value: {hostile}")

# Separate attributes and state files; usage and unreadable files exit 2.
with tempfile.TemporaryDirectory() as tmp:
    a_path, s_path, doc_path = (os.path.join(tmp, n) for n in ("a.json", "s.json", "doc.json"))
    with open(a_path, "w") as f:
        json.dump(attributes(3), f)
    with open(s_path, "w") as f:
        json.dump({"status": with_id("42")}, f)
    with open(doc_path, "w") as f:
        json.dump({"attributes": attributes(3), "contentState": {"status": with_id("42")}}, f)
    code, out, _ = run("decode", "--attributes", a_path, "--state", s_path)
    check(code == 0 and json.loads(out)["widgetURL"] == "lumora://media?id=42", f"two files: {code} {out}")
    code, out2, _ = run("decode", doc_path)
    check(code == 0 and out2 == out, "a document file prints as the two files do")
    # Of --attributes or --state given twice, the last wins: the first file is never read.
    code, out3, err = run("decode", "--attributes", os.path.join(tmp, "missing.json"), "--state", doc_path,
                          "--attributes", a_path, "--state", s_path)
    check(code == 0 and out3 == out, f"the last --attributes and --state win: {code} {err!r}")
    with open(s_path, "w") as f:
        f.write("{\"status\":")
    code, _, err = run("decode", "--attributes", a_path, "--state", s_path)
    check(code == 1 and err.startswith("glancewell: dataCorrupted at contentState: "), f"broken JSON: {err!r}")
    for args in (["decode", os.path.join(tmp, "missing.json")], ["decode", "--attributes", a_path],
                 ["decode", "--bogus"], ["frobnicate"], [], ["decode", doc_path, "--attributes", a_path, "--state", s_path]):
        code, out, err = run(*args)
        # One line that names the problem (and, for a usage error, points to --help), not the
        # whole usage again.
        usage_error = not any(arg.endswith("missing.json") for arg in args)
        check(code == (2 if usage_error else 1) and out == "" and err.startswith("glancewell: ") and err.count("\n") == 1
              and err.rstrip().endswith("see 'glancewell --help'") == usage_error, f"{args}: {code} {err!r}")
code, out, _ = run("--help")
check(code == 0 and out.startswith("usage: glancewell decode"), "--help")

print(f"{passes} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
