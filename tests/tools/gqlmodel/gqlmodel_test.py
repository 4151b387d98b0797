#!/usr/bin/env python3
"""gqlmodel from outside: `hash` against an independent hash, `json` and `get` through a model
described in JSON over a blob of the independent writer, `build` read back by the independent
reader, `reachable`, and the exit statuses.

  gqlmodel_test.py GQLMODEL WORKDIR    prints "N passed, M failed"; exits 1 on any failure
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tessel"))
from blob_oracle import Checks, blob, field, hexid, read_blob, record, spooky64  # noqa: E402

ROOT, FRIEND, PAL = 1, 2, 3


def selector_hash(name):
    h = 0
    for byte in name.encode():
        h = (h * 31 + (byte - 256 if byte >= 128 else byte)) & 0xFFFFFFFF
    return h - (1 << 32) if h >= (1 << 31) else h


def form_and_base(name):
    for suffix, form in (("Value", 1), ("IsNonNull", 0)):
        if name.endswith(suffix):
            return form, selector_hash(name[: len(name) - len(suffix)])
    return 2, 0


def sample():
    root = record(4, ROOT, [
        field("__typename", "s", "User"), field("strong_id__", "s", "u1"),
        field("name", "s", "ada"), field("count", "i", 5), field("big", "l", 5), field("score", "d", 1.5),
        field("flag", "b", True), field("nothing", "n"), field("when", "l", 90),
        field("statusValue", "s", "ok"), field("hidden", "i", 9),
        field("friend", "r", FRIEND), field("pals", "R", [FRIEND, PAL]),
    ])
    friend = record(4, FRIEND, [field("__typename", "s", "User"), field("strong_id__", "s", "u2"),
                                field("name", "s", "bo")])
    pal = record(4, PAL, [field("name", "s", "cy")])
    return blob(4, ROOT, [root, friend, pal])


MODEL = {
    "name": "User",
    "fields": [
        {"key": "name", "kind": 1}, {"key": "count", "kind": 2}, {"key": "big", "kind": 3},
        {"key": "score", "kind": 4}, {"key": "flag", "kind": 0}, {"key": "nothing", "kind": 2},
        {"key": "missing", "kind": 2}, {"key": "when", "kind": 6}, {"key": "statusValue", "kind": 1},
        {"key": "hidden", "kind": 2, "condition": {"variable": "show", "type": 1}},
        {"key": "friend", "kind": 5, "model": "User", "to": [{"name": "Person", "conversion": "Person"}]},
        {"key": "pals", "kind": 5, "list": True, "model": "User"},
    ],
    "conversions": [{"name": "Person", "typeCondition": "User",
                     "model": {"name": "Person", "fields": [{"key": "strong_id__", "selector": "strongId", "kind": 1}]}}],
}

BUILD_MODEL = {
    "name": "User",
    "fields": [
        {"key": "strong_id__", "selector": "strongId", "kind": 1}, {"key": "username", "kind": 1},
        {"key": "age", "kind": 2}, {"key": "tags", "kind": 1, "list": True}, {"key": "scores", "kind": 4, "list": True},
        {"key": "friend", "kind": 5, "model": "User"},
        {"key": "pals", "kind": 5, "list": True, "model": "User"},
        {"key": "secret", "kind": 1, "condition": {"variable": "show", "type": 1}},
    ],
    "conversions": [{"name": "Extra", "model": {"name": "Extra", "fields": [{"key": "extra", "kind": 1}]}}],
}


def key_id(type_name, strong_id):
    return spooky64((type_name + "\x1f" + strong_id).encode())


SCHEMAS = {
    "QMAPIUserDict": {"type": "XDTUserDict", "strongIdField": "id", "requiresStrongId": True, "entries": [
        {"json": "id", "key": "id", "kind": 3, "nullable": False, "class": None},
        {"json": "username", "key": "username", "kind": 7, "nullable": True, "class": None},
        {"json": "bio", "key": "bio", "kind": 7, "nullable": True, "class": None},
        {"json": "name", "key": "name", "kind": 7, "nullable": False, "class": None},
        {"json": "badge", "key": "badge", "kind": 1, "nullable": True, "class": "QMAPIBadge"},
        {"json": "badges", "key": "badges", "kind": 10, "nullable": True, "class": "QMAPIBadge"},
        {"json": "tags", "key": "tags", "kind": 16, "nullable": True, "class": None},
        {"json": "n", "key": "n", "kind": 4, "nullable": True, "class": None},
        {"json": "k", "key": "k", "kind": 13, "nullable": True, "class": None},
        {"json": "flags", "key": "flags", "kind": 11, "nullable": True, "class": None},
        {"json": "ids", "key": "ids", "kind": 12, "nullable": True, "class": None},
        {"json": "longs", "key": "longs", "kind": 14, "nullable": True, "class": None},
        {"json": "scores", "key": "scores", "kind": 15, "nullable": True, "class": None},
        {"json": "friend", "key": "friend", "kind": 0, "nullable": True, "class": "QMAPIUserDict"}]},
    "QMAPIBadge": {"type": "XDTBadge", "strongIdField": None, "requiresStrongId": False, "entries": [
        {"json": "label", "key": "label", "kind": 7, "nullable": False, "class": None}]},
}


def check_normalise(checks):
    """The schema walk: keys against the independent hash, field kinds, and failures."""
    run, expect = checks.run, checks.expect
    schemas = checks.write("schemas.json", json.dumps(SCHEMAS).encode())

    def normalise(doc):
        return run("normalise", "--schemas", schemas, "--type", "QMAPIUserDict",
                   checks.write("in.json", json.dumps(doc).encode()))

    p = normalise({"id": 7, "name": "a", "bio": None, "badge": {"label": "b"}, "tags": [],
                   "badges": [{"label": "x"}, {"label": "y"}, {"label": "z"}], "friend": {"id": "9", "name": "bo"}})
    expect("normalise status", p.returncode == 0 and not p.stderr, p.stderr.decode())
    doc = json.loads(p.stdout) if p.returncode == 0 else {"root": "", "nodes": {}}
    root_text = "XDTUserDict\x1f7"
    root = doc["nodes"].get(doc["root"], {})
    expect("root keyed by type and id (number 7 as \"7\")",
           doc["root"] == hexid(spooky64(root_text.encode())) and root.get("id") == ["s", "7"], repr(doc)[:200])
    expect("nested value keyed by the record's text and field",
           root.get("badge") == ["r", hexid(spooky64((root_text + "\x1fbadge").encode()))], repr(root))
    badges = root.get("badges", ["R", []])[1]
    expect("third element keyed by the field path and 2",
           len(badges) == 3 and badges[2] == hexid(spooky64((root_text + "\x1fbadges\x1f2").encode())), repr(badges))
    friend = hexid(key_id("XDTUserDict", "9"))
    expect("storable becomes a node with its type", root.get("friend") == ["r", friend] and
           doc["nodes"].get(friend, {}).get("__typename") == ["s", "XDTUserDict"], repr(doc)[:300])
    expect("null and empty list", root.get("bio") == ["n", None] and root.get("tags") == ["E", None], repr(root))
    p = normalise({"id": "1", "name": "a", "n": 7, "k": [1, 2]})
    root = json.loads(p.stdout)["nodes"] if p.returncode == 0 else {}
    root = next(iter(v for v in root.values() if "n" in v), {})
    expect("kinds 4 and 13 are 64-bit", (root.get("n"), root.get("k")) == (["l", 7], ["L", [1, 2]]), repr(root))
    for doc, line in [
        ({"id": "1", "name": 7}, b"gqlmodel: 11 expected a string for name\n"),
        ({"id": "1", "name": None}, b"gqlmodel: 10 expected a non-null value for name\n"),
        ({"name": "x"}, b"gqlmodel: 8 nil value for strong field id\n"),
        ({"id": "1", "name": "x", "friend": {"name": "y"}}, b"gqlmodel: 8 nil value for strong field id\n"),
        ({"id": "1", "name": "x", "badges": {}}, b"gqlmodel: 20 expected an array for badges\n"),
        # A list element of the wrong kind: the element kind's code; 20 is for "not an array".
        ({"id": "1", "name": "x", "scores": 0.5}, b"gqlmodel: 20 expected an array for scores\n"),
        ({"id": "1", "name": "x", "scores": [0.5, "a"]}, b"gqlmodel: 16 expected a double for scores\n"),
        ({"id": "1", "name": "x", "k": [1, "a"]}, b"gqlmodel: 14 expected an int for k\n"),
        ({"id": "1", "name": "x", "flags": [True, "yes"]}, b"gqlmodel: 17 expected a bool for flags\n"),
        ({"id": "1", "name": "x", "tags": ["t", 3]}, b"gqlmodel: 11 expected a string for tags\n"),
        # ID and long lists fail on such an element without a code of their own.
        ({"id": "1", "name": "x", "ids": ["a", 1.5]}, b"gqlmodel: the walk failed\n"),
        ({"id": "1", "name": "x", "longs": [1, "a"]}, b"gqlmodel: the walk failed\n"),
    ]:
        p = normalise(doc)
        expect("normalise of %s fails" % json.dumps(doc), p.returncode == 1 and not p.stdout and p.stderr == line,
               "%d %r %r" % (p.returncode, p.stdout, p.stderr))
    for args in (["normalise", "--schemas", schemas, checks.path("in.json")],
                 ["normalise", "--type", "QMAPIUserDict", checks.path("in.json")]):
        expect("usage of %s" % " ".join(args), run(*args).returncode == 2)
    p = run("normalise", "--schemas", schemas, "--type", "Nope", checks.path("in.json"))
    expect("unknown class", p.returncode == 1 and b"Nope" in p.stderr, repr(p.stderr))
    dangling = dict(SCHEMAS)
    del dangling["QMAPIBadge"]
    p = run("normalise", "--schemas", checks.write("dangling.json", json.dumps(dangling).encode()),
            "--type", "QMAPIUserDict", checks.path("in.json"))
    expect("a nested class without schema", p.returncode == 1 and not p.stdout and b"badge" in p.stderr,
           repr(p.stderr))


def check_build_and_reachable(checks):
    run, expect = checks.run, checks.expect
    model = checks.write("build.json", json.dumps(BUILD_MODEL).encode())
    out = checks.path("built.blob")
    p = run("build", "--model", model, 'setStrongId:="u1"', 'setUsername:="ann"', 'setUsername:="maren"',
            "setAge:=41", "setTags:=[]", "setScores:=null",
            'setFriend:={"setStrongId:":"u2","setUsername:":"bo"}', "-o", out)
    expect("build status", p.returncode == 0, p.stderr.decode())
    version, root, nodes = read_blob(open(out, "rb").read())
    u1, u2 = key_id("User", "u1"), key_id("User", "u2")
    fields = nodes.get(root, {})
    expect("build root identity", root == u1, hexid(root))
    expect("build last value kept", fields.get("username") == ("s", "maren"), repr(fields))
    expect("build integer", fields.get("age") == ("i", 41), repr(fields))
    expect("build empty array", fields.get("tags") == ("E", None), repr(fields))
    expect("build null array", fields.get("scores") == ("n", None), repr(fields))
    expect("build nested edge", fields.get("friend") == ("r", u2) and nodes.get(u2, {}).get("username") == ("s", "bo"),
           repr(nodes))

    copy = checks.path("copy.blob")
    p = run("build", "--model", model, "--from", out, 'setUsername:="zed"', 'setStrongId:="other"', "-o", copy)
    expect("copy build status", p.returncode == 0, p.stderr.decode())
    _, copy_root, copy_nodes = read_blob(open(copy, "rb").read())
    expect("copy keeps the root and its identity", copy_root == u1 and copy_nodes[u1].get("strong_id__") == ("s", "u1"),
           repr(copy_nodes))
    expect("copy sets the field", copy_nodes[u1].get("username") == ("s", "zed") and u2 in copy_nodes, repr(copy_nodes))

    # Root 1 {friend -> 2, pals -> [2, 3], extra, secret?}; 2 {}; 3 {pals -> [1]}; 4 unreachable.
    walk = checks.write("walk.blob", blob(4, 1, [
        record(4, 1, [field("friend", "r", 2), field("pals", "R", [2, 3]), field("extra", "s", "x")]),
        record(4, 2, [field("username", "s", "bo")]),
        record(4, 3, [field("pals", "R", [1])]),
        record(4, 4, [field("username", "s", "lost")]),
    ]))
    dangling = checks.write("dangling.blob", blob(4, 1, [
        record(4, 1, [field("friend", "r", 2), field("pals", "R", [2, 9])]), record(4, 2, [])]))

    def reachable(*args):
        p = run("reachable", "--model", model, *args)
        expect("reachable %s status" % " ".join(args), p.returncode == 0, p.stderr.decode())
        return p.stdout.decode().split("\n")[:-1]

    expect("reachable ids sorted, once each", reachable(walk) == [hexid(1), hexid(2), hexid(3), "true"],
           repr(reachable(walk)))
    expect("require stops at a missing field", reachable(walk, "--require")[-1] == "false")
    lines = reachable(dangling)
    expect("missing target fails the walk, collected nodes stay", lines == [hexid(2), "false"], repr(lines))

    for args, status in [
        (["build", "--model", model, 'setusername:="x"', "-o", checks.path("x.blob")], 1),
        (["build", "--model", model, "setPosts:=1", "-o", checks.path("x.blob")], 1),
        (["build", "--model", model, 'setUsername:="x"'], 2),
        (["build", "--model", model, "setUsername:=nojson", "-o", checks.path("x.blob")], 2),
        (["build", "--model", model, "--from", checks.path("absent"), 'setUsername:="x"', "-o", checks.path("x.blob")], 1),
        (["reachable", "--model", model, walk, "--var", "show=yes"], 2),
        (["reachable", "--model", model], 2),
    ]:
        p = run(*args)
        expect("status of %s" % " ".join(args), p.returncode == status and p.stderr.startswith(b"gqlmodel: "),
               "%d %r" % (p.returncode, p.stderr))


def check_without_json_form(checks):
    """A model that names itself over two users whose edges point at each other, and a model over
    a NaN, have no JSON form: json and get end with status 1 and one line, not a crash."""
    run, expect = checks.run, checks.expect
    model = checks.write("mutual.json", json.dumps({"name": "User", "fields": [
        {"key": "name", "kind": 1}, {"key": "score", "kind": 4}, {"key": "friend", "kind": 5, "model": "User"},
        {"key": "pals", "kind": 5, "list": True, "model": "User"}]}).encode())
    users = [record(4, i, [field("name", "s", "u%d" % i), field("friend", "r", 3 - i)]) for i in (1, 2)]
    mutual = checks.write("mutual.blob", blob(4, 1, users))
    listed = checks.write("listed.blob", blob(4, 1, [record(4, 1, [field("pals", "R", [2])]),
                                                      record(4, 2, [field("pals", "R", [1])])]))
    nan = checks.write("nan.blob", blob(4, 1, [record(4, 1, [field("score", "d", float("nan")),
                                                               field("friend", "r", 2)]),
                                                record(4, 2, [field("score", "d", float("inf"))])]))
    for what, args in (("json of mutual edges", ["json", "--model", model, mutual]),
                       ("json of mutual edge lists", ["json", "--model", model, listed]),
                       ("get of mutual edges", ["get", "--model", model, mutual, "friend"]),
                       ("get of mutual edge lists", ["get", "--model", model, listed, "pals"]),
                       ("json of a NaN", ["json", "--model", model, nan]),
                       ("get of a nested model holding infinity", ["get", "--model", model, nan, "friend"]),
                       ("get of a NaN", ["get", "--model", model, nan, "scoreValue"])):
        p = run(*args)
        expect(what + " exits 1 with one line", p.returncode == 1 and p.stdout == b""
               and p.stderr.startswith(b"gqlmodel: ") and p.stderr.count(b"\n") == 1 and b"JSON form" in p.stderr,
               "%d %r" % (p.returncode, p.stderr[:200]))
    # A scalar that is not finite is no JSON either; the finite fields of the same blob still read.
    p = run("get", "--model", model, nan, "name")
    expect("get of a finite field next to a NaN", p.returncode == 0 and p.stdout == b"null\n", repr(p.stdout))


def main():
    checks = Checks(sys.argv[1], sys.argv[2])
    run, expect = checks.run, checks.expect

    names = ["", "a", "ab", "\u00c3", "countValue", "countIsNonNull", "Value", "IsNonNull", "statusValueValue"]
    p = run("hash", *names)
    lines = p.stdout.decode().split("\n")[:-1]
    expect("hash status", p.returncode == 0 and len(lines) == len(names), p.stderr.decode())
    for name, line in zip(names, lines):
        form, base = form_and_base(name)
        want = "%s %d %d %d" % (name, form, base, selector_hash(name))
        expect("hash %r" % name, line == want, "%r != %r" % (line, want))
    expect("hash of a, ab", lines[1].endswith(" 97") and lines[2].endswith(" 3105"))
    expect("0xC3 adds -61", lines[3] == "\u00c3 2 0 %d" % ((-61 * 31 + (0x83 - 256))))

    blob_path = checks.write("user.blob", sample())
    model_path = checks.write("model.json", json.dumps(MODEL).encode())

    def model_json(*args):
        p = run("json", "--model", model_path, *args, blob_path)
        expect("json %s status" % " ".join(args), p.returncode == 0, p.stderr.decode())
        return p.stdout.decode()

    plain = json.loads(model_json())
    expect("64-bit as a number", plain["big"] == 5 and plain["count"] == 5)
    expect("null field as null", "nothing" in plain and plain["nothing"] is None)
    expect("unset field absent", "missing" not in plain)
    expect("conversion merged", plain["strong_id__"] == "u1" and plain["__typename"] == "User")
    expect("nested and lists", plain["friend"]["name"] == "bo" and [m["name"] for m in plain["pals"]] == ["bo", "cy"])
    longs = json.loads(model_json("--options", "2"))
    expect("option 2", longs["big"] == "5" and longs["count"] == 5 and longs["when"] == "90", repr(longs))
    text = model_json("--options", "1")
    parsed = json.loads(text)
    expect("option 1 sorts keys", list(parsed) == sorted(parsed) and list(parsed["friend"]) == sorted(parsed["friend"]))
    wrapped = json.loads(model_json("--options", "4"))
    expect("option 4", wrapped["type"] == "User" and wrapped["fields"]["name"] == "ada", repr(wrapped))
    untyped = [m for m in wrapped["fields"]["pals"] if m["type"] == "UnknownType"]
    expect("UnknownType without a type name", len(untyped) == 1 and untyped[0]["fields"] == {"name": "cy"}, repr(untyped))

    cases = [
        ("name", "ada"), ("countValue", 5), ("bigValue", 5), ("scoreValue", 1.5), ("flagValue", True),
        ("countIsNonNull", True), ("nothingIsNonNull", False), ("nothingValue", 0), ("missing", None),
        ("hiddenValue", 0), ("when", 90), ("statusValue", "ok"), ("asPerson", {"strong_id__": "u1"}),
        ("toPerson", {"strong_id__": "u2"}), ("friend", {"__typename": "User", "name": "bo", "strong_id__": "u2"}),
        ("pals", [{"__typename": "User", "name": "bo", "strong_id__": "u2"}, {"name": "cy"}]),
    ]
    p = run("get", "--model", model_path, blob_path, *[c[0] for c in cases])
    got = [json.loads(line) for line in p.stdout.decode().split("\n")[:-1]]
    expect("get status", p.returncode == 0 and len(got) == len(cases), p.stderr.decode())
    for (selector, want), value in zip(cases, got):
        expect("get %s" % selector, value == want and type(value) is type(want), "%r != %r" % (value, want))
    p = run("get", "--model", model_path, "--var", "show=true", blob_path, "hiddenValue")
    expect("condition variable", p.stdout == b"9\n", repr(p.stdout))

    absent_model = checks.write("bad.json", b'{"name":"M","fields":[{"key":"k","kind":9}]}')
    rootless = checks.write("rootless.blob", blob(4, 7, [record(4, ROOT, [field("name", "s", "x")])]))
    for args, status in [
        (["get", "--model", model_path, blob_path, "as"], 1), (["get", "--model", model_path, blob_path, "to"], 1),
        (["get", "--model", model_path, blob_path, "nameValue"], 1),
        (["json", "--model", absent_model, blob_path], 1), (["json", "--model", model_path, checks.path("absent")], 1),
        (["json", "--model", model_path, rootless], 1), (["json", blob_path], 2), (["json", "--model", model_path, "--options", "x", blob_path], 2),
        (["get", "--model", model_path, blob_path], 2), (["hash"], 2), (["bogus"], 2), ([], 2),
    ]:
        p = run(*args)
        expect("status of %s" % " ".join(args), p.returncode == status and p.stderr.startswith(b"gqlmodel: "),
               "%d %r" % (p.returncode, p.stderr))
    p = run("get", "--model", model_path, blob_path, "bogus")
    expect("unrecognized selector named", b"unrecognized selector" in p.stderr, repr(p.stderr))
    expect("--help", run("--help").returncode == 0)
    check_build_and_reachable(checks)
    check_normalise(checks)
    check_without_json_form(checks)

    print("%d passed, %d failed" % (checks.passed, checks.failed))
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
