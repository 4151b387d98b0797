#!/usr/bin/env python3
"""`tessel get` and `tessel blocklist` from outside: tree-wrapper getters on a blob written by the
independent writer of blob_oracle.py, block-list tries of text forms, and the error statuses.

  get_test.py TESSEL WORKDIR    prints "N passed, M failed"; exits 1 on any failure
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blob_oracle import Checks, blob, field, record  # noqa: E402

ROOT, OWNER, F1, ABSENT = 1, 2, 3, 99


def sample():
    root = record(4, ROOT, [
        field("nothing", "n"),
        field("none", "E"),
        field("count", "i", 7),
        field("digits", "s", "12"),
        field("decimal", "s", "-2.5"),
        field("letters", "s", "abc"),
        field("ratio", "d", 0.5),
        field("owner", "r", OWNER),
        field("gone", "r", ABSENT),
        field("friends", "R", [OWNER, F1]),
        field("partly", "R", [OWNER, ABSENT]),
        field("scores", "L", [1, 2]),
        field("tags", "S", ["a", "12"]),
        field("user(id:10)", "s", "ten"),
    ])
    owner = record(4, OWNER, [field("name", "s", "ada")])
    friend = record(4, F1, [field("name", "s", "bo")])
    return blob(4, ROOT, [root, owner, friend])


def main():
    checks = Checks(sys.argv[1], sys.argv[2])
    run, expect = checks.run, checks.expect
    path = checks.write("get.blob", sample())

    cases = [
        # A null field is set, has no value and reads nil; a missing one is not set.
        ("field", "nothing", [], None), ("isSet", "nothing", [], True), ("hasFieldValue", "nothing", [], False),
        ("isSet", "missing", [], False), ("hasFieldValue", "count", [], True),
        # An empty list reads as an empty array, and so does a scalar's arrayField.
        ("field", "none", [], []), ("arrayField", "none", [], []), ("arrayField", "count", [], []),
        ("arrayField", "scores", [], [1, 2]),
        ("numberField", "digits", [], 12), ("numberField", "decimal", [], -2.5), ("numberField", "letters", [], None),
        ("numberField", "ratio", [], 0.5), ("numberField", "owner", [], None),
        ("numberArrayField", "tags", [], [12]), ("numberArrayField", "scores", [], [1, 2]),
        ("numberArrayField", "count", [], []),
        ("stringField", "letters", [], "abc"), ("stringField", "count", [], None),
        # Edges as {"id":ID}; an edge to an absent node, or a list with one, reads nil and is not set.
        ("field", "owner", [], {"id": OWNER}), ("field", "friends", [], [{"id": OWNER}, {"id": F1}]),
        ("field", "gone", [], None), ("isSet", "gone", [], False), ("field", "partly", [], None),
        ("booleanVariable", "on", ["--var", "on=true"], True), ("booleanVariable", "on", ["--var", "on=True"], False),
        ("booleanVariable", "on", ["--var", "on=TRUE"], False), ("booleanVariable", "on", [], False),
        ("resolveField", "user(id:$uid)", ["--var", "uid=10"], "user(id:10)"),
        ("resolveField", "user(id:$uid)", [], "user(id:def)"), ("resolveField", "plain", [], "plain"),
        ("field", "user(id:$uid)", ["--var", "uid=10"], "ten"),
    ]
    for getter, key, variables, want in cases:
        p = run("get", path, getter, key, *variables)
        what = "get %s %s %s" % (getter, key, " ".join(variables))
        expect(what + " status", p.returncode == 0, p.stderr.decode())
        try:
            got = json.loads(p.stdout.decode())
        except ValueError:
            got = "<not JSON: %r>" % p.stdout
        expect(what, got == want and type(got) is type(want), "%r != %r" % (got, want))

    tries = [
        ("XDTUserDict.profile_pic_url,XDTSuggestedUser.profile_pic_url",
         {"XDTSuggestedUser": {"profile_pic_url": {}}, "XDTUserDict": {"profile_pic_url": {}}}),
        ("User", {}),
        ("", {}),
        ("T.a.z,T.a.b,T.a", {"T": {"a": {"b": {}, "z": {}}}}),
        ("a..b", {"a": {"": {"b": {}}}}),
        (" T . x", {" T ": {" x": {}}}),
    ]
    for text, want in tries:
        p = run("blocklist", text)
        got = json.loads(p.stdout.decode()) if p.returncode == 0 else p.stderr.decode()
        expect("blocklist %r" % text, got == want, "%r != %r" % (got, want))
    p = run("blocklist", "T.b,T.a")
    expect("children in byte order", p.stdout.decode().strip() == '{"T":{"a":{},"b":{}}}', p.stdout.decode())

    for args, status in [(["get", path, "bogus", "x"], 2), (["get", path, "field"], 2),
                         (["get", path, "field", "x", "--var", "novalue"], 2),
                         (["get", checks.path("absent.blob"), "field", "x"], 1),
                         (["blocklist"], 2), (["blocklist", "a", "b"], 2)]:
        p = run(*args)
        expect("status of %s" % " ".join(args[:1] + args[2:]), p.returncode == status and p.stderr.startswith(b"tessel: "),
               "%d %r" % (p.returncode, p.stderr))

    print("%d passed, %d failed" % (checks.passed, checks.failed))
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
