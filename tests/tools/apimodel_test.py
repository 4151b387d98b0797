#!/usr/bin/env python3
"""apimodel from the outside: the class list, the media schema and parse results and error chains
as a user sees them, with exit statuses.

Usage: apimodel_test.py <apimodel>
"""
import json
import subprocess
import sys

TOOL = sys.argv[1]
failures = []


def run(*args, stdin=""):
    return subprocess.run([TOOL, *args], input=stdin, capture_output=True, text=True)


def check(what, condition, detail=""):
    if not condition:
        failures.append(f"{what}: {detail}")


r = run("classes")
classes = json.loads(r.stdout)
check("classes", r.returncode == 0 and len(classes) == 74, r.stdout[:200])
check("classes in strcmp order", classes == sorted(classes, key=lambda s: s.encode()))

r = run("schema", "QMAPIMediaDict")
schema = json.loads(r.stdout)
keys = [f["jsonKey"] for f in schema["fields"]]
check("media fields", len(keys) == 530, len(keys))
check("byte order", keys == sorted(keys, key=lambda s: s.encode()))
i = keys.index("strong_id__")
check("strong_id__ place", keys[i - 1:i + 2] == ["storylines_participants", "strong_id__", "subscribe_cta_visible"],
      keys[i - 1:i + 2])
getters = {f["jsonKey"]: f["getterName"] for f in schema["fields"]}
check("renamed getters", getters["strong_id__"] == "graphQLID" and getters["iTunesItem"] == "itunesItem")
check("schema flags", schema["typeName"] == "XDTMediaDict" and schema["strongIdName"] == "id"
      and schema["requiresStrongId"] and schema["containsStorableObjects"])
gating = {f["jsonKey"]: f["getterName"] for f in json.loads(run("schema", "QMAPIGatingDict").stdout)["fields"]}
check("gating getters", gating["description"] == "descriptionText" and gating["buttons"] == "buttonsValue")

ROOT = "apimodel: 7 root object failed to parse <- "
ERRORS = [
    ("QMAPIProfilePicUrlInfo", '{"height": 1, "width": 2}', "10 expected a non-null value for url"),
    ("QMAPIProfilePicUrlInfo", '{"height": 1, "width": 2, "url": 3}', "11 expected a string for url"),
    ("QMAPIGatingDict", '{"gating_type": 1}', "12 expected a string for enum key gating_type"),
    ("QMAPIBCAdsPermission", '{"bc_ads_permission_id": true}', "13 expected an ID (string or int) for bc_ads_permission_id"),
    ("QMAPIProfilePicUrlInfo", '{"height": 1.5, "width": 2, "url": "u"}', "14 expected an int for height"),
    ("QMAPIExpiringDiscountDict", '{"end_time": "soon"}', "15 expected a long for end_time"),
    ("QMAPIUserDict", '{"latitude": false}', "16 expected a double for latitude"),
    ("QMAPIAvatarStatus", '{"has_avatar": 0}', "17 expected a bool for has_avatar"),
    ("QMAPIAvatarStatus", '[]', "2 NSDictionary was not passed in as JSON"),
    ("QMAPIMediaDict", '{"caption_is_edited": true}', "8 nil value for strong field id"),
    ("QMAPIMediaDict", '{"strong_id__": 12}', "9 expected a string for strong field id"),
]
for cls, doc, inner in ERRORS:
    r = run("parse", cls, "-", stdin=doc)
    check(f"parse {cls} {doc}", r.returncode == 1 and r.stderr.strip() == ROOT + inner and r.stdout == "",
          f"{r.returncode} {r.stderr.strip()}")

r = run("parse", "QMAPIProfilePicUrlInfo", stdin='{"height": 2147483648, "width": 2, "url": "u"}')
check("64-bit int", r.returncode == 0 and json.loads(r.stdout) == {"height": 2147483648, "url": "u", "width": 2},
      r.stdout)
r = run("parse", "QMAPIMediaDict", stdin='{"id": "m", "achievements_info": {"x": 1}, "user": {"id": "9"}, "caption": null}')
value = json.loads(r.stdout) if r.returncode == 0 else {}
check("outside class reads as nothing", "achievementsInfo" not in value and value.get("user") == {"pk": "9"}
      and value.get("graphQLID") == "m" and "caption" not in value, r.stdout + r.stderr)
r = run("parse", "QMAPIUserDict", "--strict", stdin='{"id": "u", "bio_links": [{"url": "a"}]}')
check("strict", r.returncode == 0 and json.loads(r.stdout)["bioLinks"] == [{"url": "a"}], r.stdout + r.stderr)

for args, what in ((["parse", "QMAPINope"], "unknown class"), (["bogus"], "unknown command"), ([], "no command"),
                   (["parse"], "no class"), (["parse", "QMAPIAvatarStatus", "/nonexistent/file"], "unreadable file")):
    r = run(*args)
    check(what, r.returncode == 2 and r.stderr.startswith("apimodel: "), f"{r.returncode} {r.stderr}")
r = run("--help")
check("help", r.returncode == 0 and "usage: apimodel" in r.stdout)

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
