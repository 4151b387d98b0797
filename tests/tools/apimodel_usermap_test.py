#!/usr/bin/env python3
"""apimodel usermap from the outside: dictionaries naming one account by "id", "pk" or
"external_id" give one user, dictionaries without an identifier give none and are not announced,
and input that is not an array of objects is refused.

Usage: apimodel_usermap_test.py <apimodel>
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
WORK = tempfile.mkdtemp(prefix="apimodel-usermap-")
atexit.register(shutil.rmtree, WORK, ignore_errors=True)  # however the run ends


# The runs' temporary folder: each run's container is made in it, and gone when the run ends.
TEMPORARY = os.path.join(WORK, "tmp")
os.mkdir(TEMPORARY)


def run(payload):
    path = os.path.join(WORK, "users.json")
    with open(path, "w") as f:
        f.write(payload if isinstance(payload, str) else json.dumps(payload))
    result = subprocess.run([TOOL, "usermap", path], capture_output=True, text=True,
                            env=dict(os.environ, TMPDIR=TEMPORARY))
    left = os.listdir(TEMPORARY)
    if left:
        failures.append(f"{payload!r}: the run left {left} in its temporary folder")
        for name in left:
            shutil.rmtree(os.path.join(TEMPORARY, name), ignore_errors=True)
    return result


# (array of dictionaries, expected output)
CASES = [
    ([{"id": "7", "username": "a"}, {"pk": 7}, {"external_id": "7"}],
     {"users": 1, "pks": ["7"], "announced": 3}),
    ([{"username": "nobody"}, {"full_name": "x"}], {"users": 0, "pks": [], "announced": 0}),
    ([{"pk": "9"}, {"username": "nobody"}, {"id": 8}, {"pk": "9", "username": "nine"}],
     {"users": 2, "pks": ["9", "8"], "announced": 3}),
    # "id" wins over "pk": the dictionary names account 5, not 6.
    ([{"id": "5", "pk": "6"}, {"pk": "5"}], {"users": 1, "pks": ["5"], "announced": 2}),
    ([], {"users": 0, "pks": [], "announced": 0}),
]
for dictionaries, expected in CASES:
    r = run(dictionaries)
    if r.returncode != 0 or json.loads(r.stdout) != expected or r.stderr:
        failures.append(f"{dictionaries}: status {r.returncode}, {r.stdout!r}, {r.stderr!r}; want {expected}")

# The session's set-up hands a write into the container to another thread: a run that does not
# wait for it leaves its container behind, made again by that write, most often when it has no
# user to parse; five runs so.
for _ in range(5):
    r = run([])
    if r.returncode != 0 or r.stderr:
        failures.append(f"[] again: status {r.returncode}, {r.stdout!r}, {r.stderr!r}")

# Refusals: not an array, an element that is no object, no JSON at all; and usage errors.
for payload in ['{"pk": "1"}', '[{"pk": "1"}, 2]', "[{"]:
    r = run(payload)
    if r.returncode != 1 or not r.stderr.startswith("apimodel: ") or r.stdout:
        failures.append(f"{payload!r}: status {r.returncode}, {r.stdout!r}, {r.stderr!r}")
# A temporary folder that is a file: the folder and the reason, on one line.
not_a_folder = os.path.join(WORK, "file")
open(not_a_folder, "w").close()
users = os.path.join(WORK, "users.json")
with open(users, "w") as f:
    f.write('[{"pk": "1"}]')
r = subprocess.run([TOOL, "usermap", users], capture_output=True, text=True, env=dict(os.environ, TMPDIR=not_a_folder))
if (r.returncode, r.stdout, r.stderr) != (1, "", f"apimodel: cannot make a temporary container in {not_a_folder}: "
                                                 "Not a directory\n"):
    failures.append(f"TMPDIR a file: status {r.returncode}, {r.stdout!r}, {r.stderr!r}")
for args in (["usermap"], ["usermap", "a", "b"]):
    r = subprocess.run([TOOL] + args, capture_output=True, text=True)
    if r.returncode != 2:
        failures.append(f"{args}: status {r.returncode}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
