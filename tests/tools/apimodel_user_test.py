#!/usr/bin/env python3
"""apimodel user from the outside: follow status with and without relationship information,
client overlays, friendship responses (privacy from text, blocking written without an
announcement, one update when batched), blocking announced once, the account-type correction of
updates, adapters (mention option, account type 7, the location text cut at a whole character)
and usage errors.

Usage: apimodel_user_test.py <apimodel>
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
WORK = tempfile.mkdtemp(prefix="apimodel-usermodel-")
atexit.register(shutil.rmtree, WORK, ignore_errors=True)  # however the run ends
counter = [0]


def write(value):
    counter[0] += 1
    path = os.path.join(WORK, f"d{counter[0]}.json")
    with open(path, "w") as f:
        f.write(json.dumps(value))
    return path


def user(*steps, flags=()):
    """steps: ("dict", obj) | ("friendship", obj) | ("set", "NAME=VALUE"), applied in order."""
    args = [TOOL, "user", "--pk", "5", *flags]
    for kind, value in steps:
        args += [f"--{kind}", write(value) if kind != "set" else value]
    r = subprocess.run(args, capture_output=True, text=True)
    if r.returncode != 0:
        failures.append(f"{steps}: exit {r.returncode}: {r.stderr.strip()}")
        return {}
    return json.loads(r.stdout)


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


KEYS = ["followStatus", "lastFollowStatus", "subscribedStatus", "privacyStatus", "blocking",
        "isMessagingOnlyBlocking", "isGroupCreationReachable", "accountType", "isBusiness", "hasBusinessTools",
        "accountTypeString", "mentionOption", "allowedCommenterTypeEnum", "storyArchiveAutoSaveStatus",
        "formattedLocationName", "publishedUpdates", "blockingAnnouncements"]

fresh = user()
check("printed keys", list(fresh), KEYS)
check("no relationship", fresh.get("followStatus"), 0)
check("no subscription information", fresh.get("subscribedStatus"), 0)
check("reachable without relationship", fresh.get("isGroupCreationReachable"), True)
check("relationship without following", user(("dict", {"friendship_status": {"incoming_request": False}}))["followStatus"], 2)

# (what, steps, flags, expected subset)
CASES = [
    ("pending overlay", [("set", "followStatus=5")], (), {"followStatus": 5, "publishedUpdates": 0}),
    ("overlay replaced", [("set", "followStatus=5"), ("set", "followStatus=3")], (), {"followStatus": 3}),
    ("update clears the overlay", [("set", "followStatus=6"), ("dict", {"friendship_status": {"following": False}})],
     (), {"followStatus": 2, "lastFollowStatus": 2}),
    ("update without friendship keeps the overlay", [("set", "followStatus=6"), ("dict", {"username": "a"})], (),
     {"followStatus": 6}),
    ("privacy from text", [("friendship", {"is_private": "1"})], (), {"privacyStatus": 2}),
    ("public from text", [("friendship", {"is_private": "0"})], (), {"privacyStatus": 1}),
    ("blocking in a response is not announced", [("friendship", {"blocking": 1})], (),
     {"blocking": True, "blockingAnnouncements": 0, "followStatus": 2}),
    ("blocking set twice announces once", [("set", "blocking=true"), ("set", "blocking=true")], (),
     {"blocking": True, "blockingAnnouncements": 1}),
    ("interop user blocks messaging only", [("set", "interopUserType=1"), ("set", "blocking=true")], (),
     {"blocking": True, "isMessagingOnlyBlocking": True, "blockingAnnouncements": 1}),
    ("subscription eligible", [("set", "subscribedStatus=4")], (), {"subscribedStatus": 4}),
    ("subscription 0 removes both", [("set", "subscribedStatus=4"), ("set", "subscribedStatus=0")], (),
     {"subscribedStatus": 0}),
    ("subscription in progress", [("set", "subscribedStatus=5")], (), {"subscribedStatus": 5, "publishedUpdates": 0}),
    ("business keeps its type", [("dict", {"account_type": 2}), ("dict", {"username": "b"})], (), {"accountType": 2}),
    ("plain becomes personal", [("dict", {"username": "p"})], (), {"accountType": 1, "accountTypeString": "PERSONAL"}),
    ("is_business counts as business", [("dict", {"is_business": True})], (), {"accountType": 2, "isBusiness": True}),
    ("simple rule ignores is_business", [("dict", {"is_business": True})], ("--simple-business",),
     {"accountType": 1, "isBusiness": False}),
    ("mention option", [("dict", {"allow_mention_setting": "people_you_follow"})], (), {"mentionOption": 2}),
    ("mention 0 reads back 0", [("set", "mentionOption=0")], (), {"mentionOption": 0}),
    ("commenter 1 reads back 2", [("set", "allowedCommenterTypeEnum=1")], (), {"allowedCommenterTypeEnum": 2}),
    ("archive 2 reads back 0", [("set", "storyArchiveAutoSaveStatus=2")], (), {"storyArchiveAutoSaveStatus": 0}),
    ("account type 7", [("set", "accountType=7")], (), {"accountTypeString": "PERSONAL", "hasBusinessTools": True}),
    ("no location without business tools", [("set", "cityName=Paris")], (), {"formattedLocationName": None}),
    ("city alone", [("set", "accountType=2"), ("set", "cityName=Paris")], (), {"formattedLocationName": "Paris"}),
    ("short street", [("set", "accountType=2"), ("set", "addressStreet= 1 Rue "), ("set", "cityName=Paris")], (),
     {"formattedLocationName": " 1 Rue , Paris"}),
    ("long street", [("set", "accountType=2"), ("set", "addressStreet=" + "a" * 120), ("set", "cityName=Paris")], (),
     {"formattedLocationName": "a" * 99 + "\u2026, Paris"}),
    ("emoji across the cut", [("set", "accountType=2"), ("set", "addressStreet=" + "a" * 98 + "\U0001F600" + "b" * 30),
                              ("set", "cityName=Paris")], (), {"formattedLocationName": "a" * 98 + "\u2026, Paris"}),
]
for what, steps, flags, want in CASES:
    got = user(*steps, flags=flags)
    check(what, {k: got.get(k) for k in want}, want)

dozen = {"following": True, "followed_by": True, "is_blocking_reel": False, "incoming_request": True,
         "is_unavailable": False, "muting": True, "is_muting_notes": True, "is_muting_reel": False,
         "is_feed_favorite": True, "is_restricted": False, "blocking": 0, "is_private": True}
check("batched response", user(("friendship", dozen), flags=("--batch",)).get("publishedUpdates"), 1)
check("unbatched response", user(("friendship", dozen)).get("publishedUpdates") > 1, True)
check("batched dictionary", user(("dict", {"username": "x", "full_name": "y", "friendship_status": {"following": True}}))
      .get("publishedUpdates"), 1)

for args, status in [(["user"], 2), (["user", "--pk", "5", "--set", "nope=1"], 2),
                     (["user", "--pk", "5", "--set", "followStatus=x"], 2), (["user", "--pk", "5", "--dict"], 2),
                     (["user", "--pk", "5", "--dict", write([1])], 1),
                     (["user", "--pk", "5", "--dict", write({"pk": "6"})], 1)]:
    r = subprocess.run([TOOL, *args], capture_output=True, text=True)
    check(f"exit of {args}", r.returncode, status)
    check(f"one error line for {args}", r.stderr.count("\n") >= 1, True)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
