#!/usr/bin/env python3
"""apimodel model from the outside: each hand-written model read from JSON and printed, the reader's
refusals as "apimodel: QMJSONCodingErrorDomain <code> <property>" with exit 1, and usage errors.

Usage: apimodel_model_test.py <apimodel>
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
WORK = tempfile.mkdtemp(prefix="apimodel-model-")
atexit.register(shutil.rmtree, WORK, ignore_errors=True)  # however the run ends
counter = [0]


def run(kind, value, raw=False):
    counter[0] += 1
    path = os.path.join(WORK, f"m{counter[0]}.json")
    with open(path, "w") as f:
        f.write(value if raw else json.dumps(value))
    return subprocess.run([TOOL, "model", kind, path], capture_output=True, text=True)


FUNDRAISER = {"fundraiser_id": "f1", "fundraiser_title": "Trees", "formatted_goal_amount": "$100",
              "formatted_fundraiser_progress_info_text": "$20 raised", "percent_raised": 20,
              "owner_username": "lena", "user_role": "OWNER",
              "fundraiser_visibility_status_on_user_profile": "SHOWN", "end_time": 1700000000,
              "can_viewer_donate": True}


def changed(**fields):
    d = dict(FUNDRAISER)
    for k, v in fields.items():
        if v is None:
            d.pop(k, None)
        else:
            d[k] = v
    return d


# (what, kind, input, expected printed subset or None, expected error line or None)
CASES = [
    ("fundraiser", "fundraiser", FUNDRAISER,
     {"fundraiserId": "f1", "userRole": 0, "fundraiserVisibilityOnProfileStatus": 1, "endTime": 1700000000,
      "canViewerDonate": True, "percentRaised": 20}, None),
    ("no user role", "fundraiser", changed(user_role=None), None, "QMJSONCodingErrorDomain 1 userRole"),
    ("unknown role", "fundraiser", changed(user_role="PATRON"), {"userRole": 4}, None),
    ("percent as text", "fundraiser", changed(percent_raised="20"), None, "QMJSONCodingErrorDomain 0 percentRaised"),
    ("numeric id", "fundraiser", changed(fundraiser_id=77), {"fundraiserId": "77"}, None),
    ("list", "active-fundraisers", {"fundraisers": [FUNDRAISER], "total_count": 3}, {"totalCount": 3}, None),
    ("list with one bad element", "active-fundraisers",
     {"fundraisers": [FUNDRAISER, {"fundraiser_id": "x"}], "total_count": 2}, None,
     "QMJSONCodingErrorDomain 2 fundraisers"),
    ("kve", "kve", {"kve_label": "Book", "kve_url": "https://k.example"},
     {"kveLabel": "Book", "kveUrl": "https://k.example"}, None),
    ("kve without a label", "kve", {"kve_url": "u"}, None, "QMJSONCodingErrorDomain 0 kveLabel"),
    ("broadcast", "broadcast-prefs", {"notification_setting_type": 1, "status_code": "200"},
     {"subscriptionStatus": 1, "statusCode": "200", "isBroadcastChannelCreator": False}, None),
    ("setting type 3", "broadcast-prefs", {"notification_setting_type": 3, "status_code": "200"}, None,
     "QMJSONCodingErrorDomain 2 subscriptionStatus"),
]
for kind in ("fundraiser", "active-fundraisers", "kve", "broadcast-prefs"):
    CASES.append((f"array into {kind}", kind, [FUNDRAISER], None, "QMJSONCodingErrorDomain 4 dictionary"))

for what, kind, value, want, error in CASES:
    r = run(kind, value)
    if error:
        if r.returncode != 1 or r.stderr.strip() != f"apimodel: {error}" or r.stdout:
            failures.append(f"{what}: exit {r.returncode}, stderr {r.stderr.strip()!r}, stdout {r.stdout!r}")
        continue
    if r.returncode != 0:
        failures.append(f"{what}: exit {r.returncode}: {r.stderr.strip()}")
        continue
    got = json.loads(r.stdout)
    for k, v in want.items():
        if got.get(k) != v:
            failures.append(f"{what}: {k} is {got.get(k)!r}, want {v!r}")
    if kind == "active-fundraisers" and [f.get("fundraiserId") for f in got.get("fundraisers", [])] != ["f1"]:
        failures.append(f"{what}: fundraisers {got.get('fundraisers')!r}")

# Input that is not JSON, an unknown kind and a missing file.
r = run("kve", "{not json", raw=True)
if r.returncode != 1:
    failures.append(f"not JSON: exit {r.returncode}")
for args in (["model", "bogus", "x.json"], ["model", "kve"]):
    r = subprocess.run([TOOL, *args], capture_output=True, text=True)
    if r.returncode != 2 or "apimodel --help" not in r.stderr:
        failures.append(f"{args}: exit {r.returncode}, stderr {r.stderr.strip()!r}")
# A missing input file is no usage error: one line naming it, exit 1.
missing = os.path.join(WORK, "missing.json")
r = subprocess.run([TOOL, "model", "kve", missing], capture_output=True, text=True)
if r.returncode != 1 or r.stderr.count("\n") != 1 or missing not in r.stderr:
    failures.append(f"missing file: exit {r.returncode}, stderr {r.stderr.strip()!r}")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
