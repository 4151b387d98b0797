#!/usr/bin/env python3
"""apimodel from the outside: the class list, the media schema and parse results and error chains
as a user sees them, equality, copies, JSON forms and archives, with exit statuses.

Usage: apimodel_test.py <apimodel>
"""
import atexit
import json
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile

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

# Equality, copies, JSON forms and archives, through files as a user passes them.
work = tempfile.mkdtemp(prefix="apimodel_test_")
atexit.register(shutil.rmtree, work, ignore_errors=True)  # however the run ends


def doc(name, value):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(value if isinstance(value, str) else json.dumps(value))
    return path


media_a = doc("a.json", {"strong_id__": "1", "code": "c", "like_count": 2, "user": {"strong_id__": "9"}})
media_b = doc("b.json", {"user": {"strong_id__": "9"}, "like_count": 2, "code": "c", "strong_id__": "1"})
media_c = doc("c.json", {"user": {"strong_id__": "9"}, "like_count": 2, "code": "c", "strong_id__": "2"})
for other, expected in ((media_b, "true"), (media_c, "false")):
    r = run("equal", "QMAPIMediaDict", media_a, other)
    check(f"equal {other}", r.returncode == 0 and r.stdout.strip() == expected, r.stdout + r.stderr)

theme = doc("theme.json", {"theme_id": "t", "theme_type": 2, "gradient_colors": ["a"]})
r = run("copy", "QMAPIMediaDict", media_a)
r2 = run("parse", "QMAPIMediaDict", media_a)
check("copy without changes", r.returncode == 0 and r.stdout == r2.stdout, r.stdout + r.stderr)
r = run("copy", "QMAPIProfileTheme", theme, "--set", "themeId=null", "--set", "themeType=7", "--tojson")
check("copy to null", r.returncode == 0 and json.loads(r.stdout) == {"theme_id": None, "theme_type": 7,
                                                                      "gradient_colors": ["a"]}, r.stdout + r.stderr)
r = run("copy", "QMAPIUserDict", doc("u.json", {"id": "9"}), "--set", 'friendshipStatus={"following": true}')
check("copy nested", r.returncode == 0 and json.loads(r.stdout)["friendshipStatus"] == {"following": True},
      r.stdout + r.stderr)
r = run("copy", "QMAPITextEntityRange", doc("r.json", {"offset": 1, "entity": {"id": "a"}}), "--set",
        'entity={"id": "b", "url": "u"}', "--tojson")
check("copy nested without strong ids", r.returncode == 0 and json.loads(r.stdout) == {
    "offset": 1, "entity": {"id": "b", "url": "u"}}, r.stdout + r.stderr)
r = run("copy", "QMAPIProfileTheme", theme, "--set", 'themeType="x"')
check("copy that does not validate", r.returncode == 1 and r.stderr.startswith("apimodel: "), r.stderr)
for bad in (["--set", "nope=1"], ["--set", "themeId"], ["--set", "themeId=[1"]):
    r = run("copy", "QMAPIProfileTheme", theme, *bad)
    check(f"copy {bad}", r.returncode == 2 and r.stderr.startswith("apimodel: "), r.stderr)

r = run("tojson", "QMAPIMediaDict", media_a)
check("tojson of media", r.returncode == 1 and r.stdout == "" and r.stderr.startswith(
    "apimodel: 22 coversion to JSON is not supported for storable objects in field "), r.stderr)
r = run("tojson", "QMAPIProfileTheme", theme)
check("tojson", r.returncode == 0 and json.loads(r.stdout) == json.load(open(theme)), r.stdout + r.stderr)

archive = os.path.join(work, "a.plist")
r = run("archive", "QMAPIMediaDict", media_a, "-o", archive)
check("archive", r.returncode == 0 and os.path.getsize(archive) > 0, r.stderr)
# An output in a missing folder: one line naming the target and the reason, never the temporary.
unwritable = os.path.join(work, "missing", "x.plist")
r = run("archive", "QMAPIMediaDict", media_a, "-o", unwritable)
lines = r.stderr.strip().splitlines()
check("archive into a missing folder", r.returncode == 1 and len(lines) == 1 and "No such file or directory" in lines[0]
      and "tmp-" not in lines[0] and lines[0].count(unwritable) >= 1, r.stderr)
r = run("unarchive", "QMAPIMediaDict", archive)
check("unarchive", r.returncode == 0 and r.stdout == run("parse", "QMAPIMediaDict", media_a).stdout, r.stdout + r.stderr)
with open(archive, "rb") as f:
    plist = plistlib.load(f)
objects = plist["$objects"]
root = objects[plist["$top"]["root"].data]
check("archive keys", "__Tessel_Tree__" in root and "__Storable_Object_Map__" in root, sorted(root))
tree = objects[root["__Tessel_Tree__"].data]
check("tree bytes version 4", isinstance(tree, bytes) and tree[:4] == b"\x04\0\0\0", tree[:8])
objects[root["__Tessel_Tree__"].data] = b"\x05\0\0\0" + tree[4:]
version5 = os.path.join(work, "v5.plist")
with open(version5, "wb") as f:
    plistlib.dump(plist, f, fmt=plistlib.FMT_BINARY)
r = run("unarchive", "QMAPIMediaDict", version5)
check("version 5 gives nil", r.returncode == 1 and r.stdout == "" and len(r.stderr.strip().splitlines()) == 1,
      r.stdout + r.stderr)
for path in (theme, os.path.join(work, "missing.plist")):
    r = run("unarchive", "QMAPIMediaDict", path)
    check(f"unarchive {path}", r.returncode in (1, 2) and r.stderr.startswith("apimodel: "), r.stderr)
r = run("unarchive", "QMAPIProfileTheme", archive)
check("archive of another class", r.returncode == 1, r.stdout + r.stderr)
r = run("archive", "QMAPIMediaDict", media_a)
check("archive without -o", r.returncode == 2, r.stderr)

for args, what in ((["parse", "QMAPINope"], "unknown class"), (["bogus"], "unknown command"), ([], "no command"),
                   (["parse"], "no class")):
    r = run(*args)
    check(what, r.returncode == 2 and r.stderr.startswith("apimodel: "), f"{r.returncode} {r.stderr}")
r = run("parse", "QMAPIAvatarStatus", "/nonexistent/file")
check("unreadable file", r.returncode == 1 and r.stderr == "apimodel: cannot open /nonexistent/file: No such file or directory\n",
      f"{r.returncode} {r.stderr}")
r = run("--help")
check("help", r.returncode == 0 and "usage: apimodel" in r.stdout)

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
