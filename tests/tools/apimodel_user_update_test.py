#!/usr/bin/env python3
"""apimodel user-update from the outside: dictionaries applied in order to one fresh user, the
conversions of each field type, the prepared storable fields, error codes by key, an identifier
that names another user, and input that is not a JSON object.

Usage: apimodel_user_update_test.py <apimodel>
"""
import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]
failures = []
WORK = tempfile.mkdtemp(prefix="apimodel-user-")
atexit.register(shutil.rmtree, WORK, ignore_errors=True)  # however the run ends
counter = [0]


def write(text):
    counter[0] += 1
    path = os.path.join(WORK, f"u{counter[0]}.json")
    with open(path, "w") as f:
        f.write(text if isinstance(text, str) else json.dumps(text))
    return path


def update(*dicts, pk=None):
    args = [TOOL, "user-update"] + (["--pk", pk] if pk is not None else []) + [write(d) for d in dicts]
    r = subprocess.run(args, capture_output=True, text=True)
    return r, (json.loads(r.stdout) if r.returncode == 0 else None)


def check(what, condition, detail=""):
    if not condition:
        failures.append(f"{what}: {detail}")


# (dictionaries applied in order, the fields read afterwards, the errors of the last update)
CASES = [
    ("empty", [{}], {}, {}),
    ("bool true", [{"is_private": True}], {"_private_isPrivate": True}, {}),
    ("bool null clears", [{"is_private": True}, {"is_private": None}], {}, {}),
    ("bool string clears", [{"is_private": True}, {"is_private": "yes"}], {}, {}),
    ("bool from a number", [{"has_acrs": 1}], {"hasAcrs": True}, {}),
    ("int from a real", [{"follower_count": 12.7}], {"followerCount": 12}, {}),
    ("int beyond 32 bits reads 0", [{"follower_count": 2 ** 40}], {"followerCount": 0}, {}),
    ("long beyond 32 bits", [{"latest_reel_media": 2 ** 40}], {"_private_latestReelMedia": 2 ** 40}, {}),
    ("long within 32 bits", [{"latest_reel_media": 5}], {"_private_latestReelMedia": 5}, {}),
    ("float", [{"latitude": 1.5, "closeness_score": 2}], {"_private_latitude": 1.5, "closenessScore": 2}, {}),
    ("string from a number", [{"biography": 42}], {"biography": "42"}, {}),
    ("string from an object clears", [{"biography": "b"}, {"biography": {}}], {}, {}),
    ("id is the identity field", [{"id": "77", "username": "u"}], {"_private_graphQLID": "77", "username": "u"}, {}),
    ("int list keeps numbers", [{"account_badges": [1, "2", 3]}], {"accountBadges": [1, 3]}, {}),
    ("string list coerces", [{"pronouns": ["a", 5, {}]}], {"pronouns": ["a", "5"]}, {}),
    ("string list from a non-array", [{"pronouns": ["a"]}, {"pronouns": "a"}], {}, {}),
    ("upcoming events null clears", [{"upcoming_events": [{"id": "e1"}]}, {"upcoming_events": None}], {}, {}),
    ("upcoming events empty", [{"upcoming_events": []}], {"upcomingEvents": []}, {}),
    ("upcoming events", [{"upcoming_events": [{"id": "e1"}, 3, {"pk": 9}]}],
     {"upcomingEvents": [{"pk": "e1"}, {"pk": "9"}]}, {}),
    ("chaining suggestions", [{"chaining_suggestions": [{"pk": "5"}, {}]}],
     {"_private_chainingSuggestions": [{"pk": "5"}]}, {}),
    ("value from a list fails", [{"channels_info": []}], {}, {"channels_info": [7]}),
    ("value", [{"channels_info": {"comments_toggle_default_on": True}}],
     {"channelsInfo": {"commentsToggleDefaultOn": True}}, {}),
    ("value error leaves nil", [{"channels_info": {"comments_toggle_default_on": True}},
                                {"channels_info": {"comments_toggle_default_on": 3}}], {}, {"channels_info": [7]}),
    ("value list keeps the valid element", [{"bio_links": [{"url": "https://a"}, {"url": 5}]}],
     {"bioLinks": [{"url": "https://a"}]}, {"bio_links": [7]}),
    ("value list from a non-array", [{"bio_links": [{"url": "https://a"}]}, {"bio_links": {}}], {}, {}),
    ("upsell cards in the first phase", [{"chaining_upsell_cards": [{"upsell_title": "t"}, {"upsell_title": 1}]}],
     {"_private_chainingUpsellCards": [{"upsellTitle": "t"}]}, {"chaining_upsell_cards": [7]}),
    ("expiring discount error", [{"expiring_discount": {"end_time": "soon"}}], {}, {"expiring_discount": [7]}),
    ("expiring discount", [{"expiring_discount": {"end_time": 1700000000123}}],
     {"expiringDiscount": {"endTime": 1700000000123}}, {}),
    ("a missing key leaves the field", [{"biography": "a", "follower_count": 3}, {"follower_count": 4}],
     {"biography": "a", "followerCount": 4}, {}),
    ("errors are the last update's", [{"channels_info": []}, {"biography": "x"}], {"biography": "x"}, {}),
]

for name, dicts, fields, errors in CASES:
    r, out = update(*dicts)
    if out is None:
        check(name, False, f"exit {r.returncode}: {r.stderr.strip()}")
        continue
    check(name + " fields", out["fields"] == fields, out["fields"])
    check(name + " errors", out["errors"] == errors, out["errors"])

# The user's pk: the dictionaries must name it (or name nobody).
r, out = update({"id": "12", "username": "a"}, {"pk": 12, "username": "b"})
check("same user by id and pk", r.returncode == 0 and out["fields"].get("username") == "b", r.stderr)
r, out = update({"id": "12", "username": "a"}, pk="12")
check("--pk", r.returncode == 0 and out["fields"] == {"_private_graphQLID": "12", "username": "a"}, r.stdout + r.stderr)
r, _ = update({"id": "13", "username": "a"}, pk="12")
check("another user is refused", r.returncode == 1 and "13" in r.stderr, r.stderr)

# Bad input and usage.
for text in ["[1, 2]", "not json", "\"text\""]:
    r, _ = update(text)
    check(f"not an object {text!r}", r.returncode == 1 and r.stderr.startswith("apimodel: "), r.stderr)
r = subprocess.run([TOOL, "user-update"], capture_output=True, text=True)
check("no file", r.returncode == 2, r.stderr)
r = subprocess.run([TOOL, "user-update", "--pk"], capture_output=True, text=True)
check("--pk without a value", r.returncode == 2, r.stderr)
r = subprocess.run([TOOL, "user-update", os.path.join(WORK, "missing.json")], capture_output=True, text=True)
check("missing file", r.returncode == 1 and r.stderr.count("\n") == 1 and "missing.json: No such file" in r.stderr,
      r.stderr)

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
