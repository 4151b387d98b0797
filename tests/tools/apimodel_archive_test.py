#!/usr/bin/env python3
"""apimodel on archives edited from outside with plistlib: values whose tree holds numbers that
are not finite, text with zero bytes, storable maps holding other objects, and user archives whose
lists hold elements of other (or unknown) classes. Each run ends with status 0 or 1 and a message,
never a crash, and what the archive holds whole comes back whole.

Usage: apimodel_archive_test.py <apimodel>
"""
import atexit
import json
import os
import plistlib
import shutil
import struct
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]
failures = []
work = tempfile.mkdtemp(prefix="apimodel_archive_test_")
atexit.register(shutil.rmtree, work, ignore_errors=True)  # however the run ends


def run(*args):
    return subprocess.run([TOOL, *args], capture_output=True)


def check(what, condition, detail=""):
    if not condition:
        failures.append(f"{what}: {detail}")


def clean_failure(p):
    """Status 1 and one line "apimodel: ..." on standard error, nothing on standard output."""
    return p.returncode == 1 and p.stdout == b"" and p.stderr.startswith(b"apimodel: ") and p.stderr.count(b"\n") == 1


def path(name):
    return os.path.join(work, name)


def archive(command, *args):
    out = path("%s-%d.plist" % (command, len(os.listdir(work))))
    p = run(command, *args, "-o", out)
    check(f"{command} {args}", p.returncode == 0, p.stderr)
    with open(out, "rb") as f:
        return plistlib.load(f)


def doc(name, value):
    with open(path(name), "w") as f:
        json.dump(value, f)
    return path(name)


def save(plist, name):
    with open(path(name), "wb") as f:
        plistlib.dump(plist, f, fmt=plistlib.FMT_BINARY)
    return path(name)


def root_of(plist):
    return plist["$objects"][plist["$top"]["root"].data]


def add(plist, obj):
    plist["$objects"].append(obj)
    return plistlib.UID(len(plist["$objects"]) - 1)


def instance(plist, class_name, **fields):
    cls = add(plist, {"$classname": class_name, "$classes": [class_name, "NSObject"]})
    return add(plist, {"$class": cls, **fields})


def entry(plist, dictionary, key):
    """The index into NS.objects of `key` in an archived dictionary object."""
    objects = plist["$objects"]
    keys = [objects[k.data] for k in dictionary["NS.keys"]]
    return keys.index(key)


# ---- Values whose tree holds a NaN or an infinity ------------------------------------------------

user_doc = doc("user.json", {"id": "9", "latitude": 1.5, "username": "ann"})
plain = archive("archive", "QMAPIUserDict", user_doc)
tree_ref = root_of(plain)["__Tessel_Tree__"].data
tree = plain["$objects"][tree_ref]
check("the double is in the tree bytes", tree.count(struct.pack("<d", 1.5)) == 1)
for name, value in (("nan", float("nan")), ("inf", float("inf")), ("-inf", -float("inf"))):
    plain["$objects"][tree_ref] = tree.replace(struct.pack("<d", 1.5), struct.pack("<d", value))
    p = run("unarchive", "QMAPIUserDict", save(plain, f"{name}.plist"))
    check(f"unarchive of a {name} latitude fails cleanly", clean_failure(p) and b"no JSON form" in p.stderr,
          f"{p.returncode} {p.stderr!r}")

# ---- Zero bytes in text come back whole ----------------------------------------------------------

nul_doc = doc("nul.json", {"id": "9", "username": "a\u0000b", "pronouns": ["x\u0000y", "\u0000"]})
p = run("parse", "QMAPIUserDict", nul_doc)
parsed = json.loads(p.stdout) if p.returncode == 0 else {}
check("parse keeps a zero byte", parsed.get("username") == "a\u0000b", p.stdout + p.stderr)
nul = archive("archive", "QMAPIUserDict", nul_doc)
p = run("unarchive", "QMAPIUserDict", save(nul, "nul.plist"))
back = json.loads(p.stdout) if p.returncode == 0 else {}
check("the NUL username round-trips whole", p.returncode == 0 and back.get("username") == "a\u0000b", p.stdout + p.stderr)
check("list elements with zero bytes round-trip whole", back.get("pronouns") == ["x\u0000y", "\u0000"], back)

# ---- The storable map holds what is no storable object -------------------------------------------

media_doc = doc("media.json", {"strong_id__": "1", "code": "c", "user": {"strong_id__": "9"}})
p = run("parse", "QMAPIMediaDict", media_doc)
check("media parses with its user", p.returncode == 0 and json.loads(p.stdout).get("user") == {"pk": "9"}, p.stdout)
for what in ("a string", "an array of strings", "a dictionary"):
    media = archive("archive", "QMAPIMediaDict", media_doc)
    objects = media["$objects"]
    outer = objects[root_of(media)["__Storable_Object_Map__"].data]
    inner = objects[outer["NS.objects"][0].data]
    text = add(media, "not a user")
    if what == "a string":
        replacement = text
    elif what == "an array of strings":
        replacement = instance(media, "NSArray", **{"NS.objects": [text]})
    else:
        replacement = instance(media, "NSDictionary", **{"NS.keys": [text], "NS.objects": [text]})
    inner["NS.objects"][entry(media, inner, "user")] = replacement
    p = run("unarchive", "QMAPIMediaDict", save(media, "map.plist"))
    value = json.loads(p.stdout) if p.returncode == 0 else None
    check(f"{what} in place of the storable user reads as no user",
          value is not None and "user" not in value and value.get("code") == "c", p.stdout + p.stderr)

# ---- User archives with list elements of other classes -------------------------------------------

profile = doc("profile.json", {"pk": "1", "username": "ann", "pronouns": ["she", "her"], "account_badges": [1, 2]})
user = archive("user-archive", "--pk", "1", "--dict", profile)
p = run("user-unarchive", save(user, "user.plist"))
check("user archive reads", p.returncode == 0, p.stderr)
whole = json.loads(p.stdout)["toUserDict"] if p.returncode == 0 else {}
check("badges in the dictionary", whole.get("account_badges") == [1, 2], whole)

top = root_of(user)
objects = user["$objects"]
pronouns = objects[top["pronouns"].data]
pronouns["NS.objects"][0] = instance(user, "KVUnknownThing", title=add(user, "t"))  # a class nobody registered
p = run("user-unarchive", save(user, "stray.plist"))
check("a list element of an unregistered class loses nothing else", p.returncode == 0, p.stderr)
stray = json.loads(p.stdout)["toUserDict"] if p.returncode == 0 else {}
check("the user is still read", stray.get("username") == "ann" and stray.get("account_badges") == [1, 2], stray)

user = archive("user-archive", "--pk", "1", "--dict", profile)
badges = user["$objects"][root_of(user)["account_badges"].data]
badges["NS.objects"] = [add(user, "x")]  # a string where the numbers belong
p = run("user-unarchive", save(user, "badges.plist"))
stray = json.loads(p.stdout)["toUserDict"] if p.returncode == 0 else {}
check("a list left with nothing reads as absent, not as zeros", p.returncode == 0 and "account_badges" not in stray
      and stray.get("username") == "ann", p.stdout + p.stderr)

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
