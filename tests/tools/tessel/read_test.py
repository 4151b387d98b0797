#!/usr/bin/env python3
"""`tessel read` and `tessel canonical` from outside: blobs written by the independent writer of
blob_oracle.py, read back by path as JSON, with dangling edges, partly missing edge lists, '$'
names and query variables, and the error statuses.

  read_test.py TESSEL WORKDIR    prints "N passed, M failed"; exits 1 on any failure
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blob_oracle import blob, field, record  # noqa: E402

ROOT, OWNER, F1, F2, F3, ABSENT = 1, 2, 3, 4, 5, 99


def sample():
    root = record(4, ROOT, [
        field("caption", "s", "h\u00e9 \"q\""),
        field("count", "i", -7),
        field("big", "l", 9000000000),
        field("ratio", "d", 0.25),
        field("flag", "b", True),
        field("gone", "r", ABSENT),
        field("nothing", "n"),
        field("none", "E"),
        field("owner", "r", OWNER),
        field("scores", "L", [1, 2]),
        field("user(id:10)", "r", OWNER),
        field("user(id:def)", "s", "no variable"),
    ])
    owner = record(4, OWNER, [
        field("name", "s", "ada"),
        field("friends", "R", [F1, F2, F3]),
        field("partly", "R", [F1, ABSENT, F3]),
    ])
    friends = [record(4, i, [field("name", "s", n)]) for i, n in ((F1, "bo"), (F2, "cy"), (F3, "di"))]
    return blob(4, ROOT, [root, owner] + friends)


def main():
    tool, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, "read.blob")
    with open(path, "wb") as f:
        f.write(sample())
    passed = failed = 0

    def expect(what, ok, detail=""):
        nonlocal passed, failed
        if ok:
            passed += 1
        else:
            failed += 1
            print("FAILED: %s %s" % (what, detail))

    def run(*args):
        return subprocess.run([tool, *args], capture_output=True, timeout=60)

    cases = [
        ("caption", "h\u00e9 \"q\""), ("count", -7), ("big", 9000000000), ("ratio", 0.25), ("flag", True),
        ("gone", None), ("gone.name", None), ("nothing", None), ("none", []), ("missing", None),
        ("owner", {"id": OWNER}), ("owner.name", "ada"), ("scores", [1, 2]), ("scores[1]", 2), ("scores[5]", None),
        ("owner.friends", [{"id": F1}, {"id": F2}, {"id": F3}]), ("owner.friends[2].name", "di"),
        ("owner.friends[1]", {"id": F2}), ("owner.friends[3].name", None),
        ("owner.partly", None), ("owner.partly[0].name", None),
        ("user(id:$uid).name", None), ("user(id:10).name", "ada"),
    ]
    p = run("read", path, *[c[0] for c in cases])
    lines = p.stdout.decode().splitlines()
    expect("read exit status", p.returncode == 0, p.stderr.decode())
    expect("one line per path", len(lines) == len(cases), str(lines))
    for (name, want), line in zip(cases, lines):
        got = json.loads(line)
        expect("read " + name, got == want and type(got) is type(want), "%r != %r" % (got, want))

    p = run("read", path, "user(id:$uid).name", "--var", "uid=10")
    expect("a variable picks the canonical field", p.stdout.decode().split() == ['"ada"'], p.stdout.decode())

    canonical = [
        (["f"], "f"),
        (["f(a:$x)"], "f(a:def)"),
        (["f(a:$x,b:\"$x, [y]\")", "--var", "x=5"], "f(a:5,b:\"$x, [y]\")"),
        (["f(a:[$x,{k:$y}])", "--var", "x=1", "--var", "y=\"z\""], "f(a:[1,{k:\"z\"}])"),
    ]
    for args, want in canonical:
        p = run("canonical", *args)
        expect("canonical %s" % args, p.returncode == 0 and p.stdout.decode() == want + "\n", p.stdout.decode())

    for args, status in ((["read", path], 2), (["read", path, "a..b"], 2), (["read", path, "x[q]"], 2),
                         (["read", path, "x", "--var", "novalue"], 2), (["canonical"], 2),
                         (["read", os.path.join(work, "absent.blob"), "x"], 1)):
        p = run(*args)
        expect("status of %s" % args, p.returncode == status and p.stderr.startswith(b"tessel: "),
               "%d %s" % (p.returncode, p.stderr))

    with open(path, "wb") as f:
        f.write(blob(4, ABSENT, [record(4, ROOT, [])]))
    p = run("read", path, "x")
    expect("a blob without its root fails with the reader's text",
           p.returncode == 1 and b"Root node key not found" in p.stderr, p.stderr)

    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
