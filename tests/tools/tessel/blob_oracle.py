#!/usr/bin/env python3
"""An independent reader and writer of the node-store byte format (Python's struct, written from the
format's tables), used to check the tessel tool from outside:

  blob_oracle.py check TESSEL WORKDIR   runs every check against the tessel program; prints
                                        "N passed, M failed" and exits 1 on any failure
  blob_oracle.py seeds DIR              writes seed blobs for the reader's fuzz target

Format: little-endian; string = u64 length + bytes; key = u64 id.
  blob: u32 version | u64 root id | section;  persistence file: u32 version | section
  section: u64 N | N records;  record: [u64 id, version 4] u64 F | F x (string name, u8 tag, payload)
  payloads: n/E none, b u8, i i32, l i64, d f64, s string, r u64,
            B/I/L/D/S/R: u64 count + items (bools one byte each)
Version 3 records carry no id: the 'l' field "__primary_key__" is the id and is not kept.
"""
import json
import math
import os
import resource
import struct
import subprocess
import sys

MASK = (1 << 64) - 1
SC_CONST = 0xDEADBEEFDEADBEEF
SEP = "\x1f"

# ---- SpookyHash V2, 64 bits, seed 0 (the short path: key texts below 192 bytes) -------------


def _rot(x, k):
    return ((x << k) | (x >> (64 - k))) & MASK


def _short_mix(h):
    for (i, j, k, r) in ((2, 3, 0, 50), (3, 0, 1, 52), (0, 1, 2, 30), (1, 2, 3, 41),
                         (2, 3, 0, 54), (3, 0, 1, 48), (0, 1, 2, 38), (1, 2, 3, 37),
                         (2, 3, 0, 62), (3, 0, 1, 34), (0, 1, 2, 5), (1, 2, 3, 36)):
        h[i] = _rot(h[i], r)
        h[i] = (h[i] + h[j]) & MASK
        h[k] ^= h[i]


def _short_end(h):
    for (i, j, r) in ((3, 2, 15), (0, 3, 52), (1, 0, 26), (2, 1, 51), (3, 2, 28), (0, 3, 9),
                      (1, 0, 47), (2, 1, 54), (3, 2, 32), (0, 3, 25), (1, 0, 63)):
        h[i] ^= h[j]
        h[j] = _rot(h[j], r)
        h[i] = (h[i] + h[j]) & MASK


def spooky64(data):
    if isinstance(data, str):
        data = data.encode()
    assert len(data) < 192, "only the short path is implemented"
    length = len(data)
    h = [0, 0, SC_CONST, SC_CONST]
    pos = 0
    while length - pos >= 32:
        w = struct.unpack_from("<4Q", data, pos)
        h[2] = (h[2] + w[0]) & MASK
        h[3] = (h[3] + w[1]) & MASK
        _short_mix(h)
        h[0] = (h[0] + w[2]) & MASK
        h[1] = (h[1] + w[3]) & MASK
        pos += 32
    if length - pos >= 16:
        w = struct.unpack_from("<2Q", data, pos)
        h[2] = (h[2] + w[0]) & MASK
        h[3] = (h[3] + w[1]) & MASK
        _short_mix(h)
        pos += 16
    rest = data[pos:]
    h[3] = (h[3] + ((length << 56) & MASK)) & MASK
    if not rest:
        h[2] = (h[2] + SC_CONST) & MASK
        h[3] = (h[3] + SC_CONST) & MASK
    elif len(rest) >= 8:
        h[2] = (h[2] + int.from_bytes(rest[:8], "little")) & MASK
        h[3] = (h[3] + int.from_bytes(rest[8:], "little")) & MASK
    else:
        h[2] = (h[2] + int.from_bytes(rest, "little")) & MASK
    _short_end(h)
    return h[0]


# ---- Writer ------------------------------------------------------------------------------------


def s(text):
    b = text.encode() if isinstance(text, str) else text
    return struct.pack("<Q", len(b)) + b


def field(name, tag, value=None):
    """One field record; value as Python data (ids for 'r'/'R')."""
    out = s(name) + tag.encode()
    if tag in ("n", "E"):
        return out
    single = {"b": "<B", "i": "<i", "l": "<q", "d": "<d", "r": "<Q"}
    if tag in single:
        return out + struct.pack(single[tag], int(value) if tag == "b" else value)
    if tag == "s":
        return out + s(value)
    items = {"B": "<B", "I": "<i", "L": "<q", "D": "<d", "R": "<Q"}
    out += struct.pack("<Q", len(value))
    if tag == "S":
        return out + b"".join(s(v) for v in value)
    return out + b"".join(struct.pack(items[tag], int(v) if tag == "B" else v) for v in value)


def record(version, node_id, fields):
    head = struct.pack("<Q", node_id) if version == 4 else b""
    return head + struct.pack("<Q", len(fields)) + b"".join(fields)


def blob(version, root, records):
    return struct.pack("<IQQ", version, root, len(records)) + b"".join(records)


def store_file(version, records):
    return struct.pack("<IQ", version, len(records)) + b"".join(records)


# ---- Reader ------------------------------------------------------------------------------------


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, fmt):
        v = struct.unpack_from(fmt, self.data, self.pos)[0]
        self.pos += struct.calcsize(fmt)
        return v

    def string(self):
        n = self.take("<Q")
        raw = self.data[self.pos:self.pos + n]
        assert len(raw) == n, "early end"
        self.pos += n
        return raw.decode("utf-8", "surrogateescape")  # all n bytes, zero bytes included


def read_section(r, version):
    nodes = {}
    for _ in range(r.take("<Q")):
        node_id = r.take("<Q") if version == 4 else None
        fields = {}
        for _ in range(r.take("<Q")):
            name = r.string()
            tag = chr(r.take("<B"))
            single = {"b": "<B", "i": "<i", "l": "<q", "d": "<d", "r": "<Q"}
            if tag in ("n", "E"):
                value = None
            elif tag in single:
                value = r.take(single[tag])
                if tag == "b":
                    value = value != 0
                if tag == "l" and version == 3 and name == "__primary_key__":
                    node_id = value & MASK
                    continue
            elif tag == "s":
                value = r.string()
            elif tag in "BILDRS":
                count = r.take("<Q")
                if tag == "S":
                    value = [r.string() for _ in range(count)]
                else:
                    fmt = {"B": "<B", "I": "<i", "L": "<q", "D": "<d", "R": "<Q"}[tag]
                    value = [r.take(fmt) for _ in range(count)]
                    if tag == "B":
                        value = [v != 0 for v in value]
                if count == 0:
                    tag, value = "E", None
            else:
                continue  # unknown tags carry no payload
            fields[name] = (tag, value)
        nodes[node_id] = fields
    return nodes


def read_blob(data):
    r = Reader(data)
    version, root = r.take("<I"), r.take("<Q")
    return version, root, read_section(r, version)


# ---- The tool's JSON form ---------------------------------------------------------------------


def strict_json(data):
    """Parses `data` as strict JSON: UTF-8, and no NaN or Infinity literals."""
    def refuse(name):
        raise ValueError("non-standard literal " + name)
    return json.loads(data.decode("utf-8"), parse_constant=refuse)


def hexid(i):
    return "%016x" % i


def text_form(text):
    """A text as the dump writes it: UTF-8 not led by a zero byte as it is, anything else as a
    zero character and the hexadecimal digits of its bytes."""
    raw = text.encode("utf-8", "surrogateescape")
    try:
        if not raw.startswith(b"\0"):
            return raw.decode("utf-8")
    except UnicodeDecodeError:
        pass
    return "\0" + raw.hex()


def double_form(value):
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "Infinity" if value > 0 else "-Infinity"
    return value


def as_dump(version, root, nodes):
    """What `tessel dump` prints for these nodes, as Python data."""
    out = {"version": version}
    if root is not None:
        out["root"] = hexid(root)
    form = {}
    for node_id, fields in nodes.items():
        f = {}
        for name, (tag, value) in fields.items():
            if tag == "r":
                value = hexid(value)
            elif tag == "R":
                value = [hexid(v) for v in value]
            elif tag == "s":
                value = text_form(value)
            elif tag == "S":
                value = [text_form(v) for v in value]
            elif tag == "d":
                value = double_form(value)
            elif tag == "D":
                value = [double_form(v) for v in value]
            f[text_form(name)] = [tag, value]
        form[hexid(node_id)] = f
    out["nodes"] = form
    return out


# ---- Checks ------------------------------------------------------------------------------------


class Checks:
    def __init__(self, tool, work):
        self.tool, self.work = tool, work
        self.passed = self.failed = 0
        os.makedirs(work, exist_ok=True)

    def path(self, name):
        return os.path.join(self.work, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def run(self, *args, limit_kb=None):
        def limit():
            if limit_kb:
                resource.setrlimit(resource.RLIMIT_AS, (limit_kb * 1024, limit_kb * 1024))
        return subprocess.run([self.tool, *args], capture_output=True, preexec_fn=limit, timeout=60)

    def expect(self, what, ok, detail=""):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print("FAILED: %s %s" % (what, detail))

    def dump(self, data, *flags):
        p = self.run("dump", self.write("in.bin", data), *flags)
        if p.returncode != 0:
            return None, p.stderr.decode(errors="replace")
        return strict_json(p.stdout), ""

    def all_kinds(self):
        fields = [field("B", "B", [True, False]), field("D", "D", [1.5, -0.25]), field("E", "E"),
                  field("I", "I", [-1, 2]), field("L", "L", [2**63 - 1]), field("R", "R", [7, 2**64 - 1]),
                  field("S", "S", ["x", "\u00e9"]), field("b", "b", True), field("d", "d", 0.5),
                  field("i", "i", -(2**31)), field("l", "l", -(2**63)), field("n", "n"),
                  field("r", "r", 5), field("s", "s", "hi \"there\"\n")]
        data = blob(4, 9, [record(4, 9, fields)])
        got, err = self.dump(data)
        want = as_dump(4, 9, read_blob(data)[2])
        self.expect("python blob of every kind dumps as expected", got == want, "%r %s" % (got, err))
        self.expect("every kind is in the dump", got is not None and len(got["nodes"][hexid(9)]) == 14)
        # A single-node store re-encodes byte for byte.
        self.write("form.json", json.dumps(got).encode())
        p = self.run("encode", self.path("form.json"), self.path("again.bin"))
        again = open(self.path("again.bin"), "rb").read() if p.returncode == 0 else b""
        self.expect("single-node blob re-encodes byte for byte", again == data, p.stderr)

    def version3(self):
        fields = [field("__primary_key__", "l", 42), field("a", "s", "v"), field("z", "I", [])]
        data = blob(3, 42, [record(3, None, fields)])
        got, err = self.dump(data)
        self.expect("version 3 takes its id from __primary_key__",
                    got == {"version": 3, "root": hexid(42),
                            "nodes": {hexid(42): {"a": ["s", "v"], "z": ["E", None]}}}, "%r %s" % (got, err))
        # Without the empty list (written 'E' back, not 'I'), the record re-encodes exactly.
        exact = blob(3, 42, [record(3, None, fields[:2])])
        got, _ = self.dump(exact)
        self.write("v3.json", json.dumps(got).encode())
        p = self.run("encode", self.path("v3.json"), self.path("v3.bin"), "--v3")
        self.expect("version 3 single-node blob re-encodes byte for byte",
                    p.returncode == 0 and open(self.path("v3.bin"), "rb").read() == exact, p.stderr)
        # In version 4 the name is an ordinary field.
        got, _ = self.dump(blob(4, 1, [record(4, 1, [field("__primary_key__", "l", 42)])]))
        self.expect("version 4 keeps __primary_key__",
                    got is not None and got["nodes"][hexid(1)] == {"__primary_key__": ["l", 42]})

    def edge_cases(self):
        # Unknown tag with no payload, then a null field.
        data = blob(4, 1, [record(4, 1, [s("odd") + b"x", field("a", "n")])])
        got, err = self.dump(data)
        self.expect("unknown tag consumes nothing", got is not None and got["nodes"][hexid(1)] == {"a": ["n", None]}, err)
        got, err = self.dump(blob(4, 1, [record(4, 1, [s("odd") + b"e", field("a", "n")])]))
        self.expect("'e' is an unknown tag", got is not None and got["nodes"][hexid(1)] == {"a": ["n", None]}, err)
        # Strings are read by their stored length: zero bytes stay.
        got, err = self.dump(blob(4, 1, [record(4, 1, [field(b"na\0me", "s", b"ab\0cd"),
                                                       field("l", "S", [b"x\0y"])])]))
        self.expect("zero bytes are kept",
                    got is not None and got["nodes"][hexid(1)] == {"na\0me": ["s", "ab\0cd"], "l": ["S", ["x\0y"]]},
                    err)
        # Empty lists of each kind read back as 'E'.
        fields = [s(t) + t.encode() + struct.pack("<Q", 0) for t in "BILDSR"]
        got, err = self.dump(blob(4, 1, [record(4, 1, fields)]))
        self.expect("empty lists read as E",
                    got is not None and all(v == ["E", None] for v in got["nodes"][hexid(1)].values())
                    and len(got["nodes"][hexid(1)]) == 6, err)
        # A bool byte other than 0 or 1 is true.
        got, err = self.dump(blob(4, 1, [record(4, 1, [s("b") + b"b\x07"])]))
        self.expect("bool byte 7 is true", got is not None and got["nodes"][hexid(1)] == {"b": ["b", True]}, err)
        # Persistence file.
        got, err = self.dump(store_file(4, [record(4, 3, [field("a", "l", 1)]), record(4, 4, [])]), "--store")
        self.expect("persistence file dumps without a root",
                    got == {"version": 4, "nodes": {hexid(3): {"a": ["l", 1]}, hexid(4): {}}}, "%r %s" % (got, err))

    def strict_forms(self):
        """Non-finite doubles and texts that are not UTF-8 (or begin with a zero byte) dump as strict
        JSON in the documented escaped forms, and encode takes them back byte for byte."""
        odd = [b"\xff", b"a\x80b", b"\0lead", b"\xed\xa0\x80", b"\0"]
        fields = [field(b"\0k", "s", b"\0"), field("D", "D", [float("nan"), float("inf"), -float("inf"), 1.0]),
                  field("S", "S", odd + [b"ok \xc3\xa9"]),
                  field("d", "d", float("inf")), field("e", "d", -float("inf")), field("f", "d", float("nan")),
                  field("z", "s", b"in\0side"), field(b"\xfe name", "s", b"v\xc0")]  # in byte order of the names
        data = blob(4, 9, [record(4, 9, fields)])
        got, err = self.dump(data)
        want = as_dump(4, 9, read_blob(data)[2])
        self.expect("non-finite doubles and raw bytes dump as strict JSON in the escaped forms", got == want,
                    "%r %s" % (got, err))
        if got is None:
            return
        node = got["nodes"][hexid(9)]
        self.expect("escaped forms as documented",
                    node["f"] == ["d", "NaN"] and node["e"] == ["d", "-Infinity"]
                    and node["S"][1][:2] == ["\x00ff", "\x00618062"]
                    and node["\x00fe206e616d65"] == ["s", "\x00" + b"v\xc0".hex()]
                    and node["z"] == ["s", "in\0side"], "%r" % node)
        self.write("strict.json", json.dumps(got).encode())
        p = self.run("encode", self.path("strict.json"), self.path("strict.bin"))
        again = open(self.path("strict.bin"), "rb").read() if p.returncode == 0 else b""
        self.expect("the escaped forms encode back byte for byte", again == data, p.stderr)
        # The literals of older dumps are still read.
        self.write("literals.json", b'{"root":"01","nodes":{"01":{"d":["d",NaN],"D":["D",[Infinity,-Infinity]]}}}')
        p = self.run("encode", self.path("literals.json"), self.path("literals.bin"))
        got, err = self.dump(open(self.path("literals.bin"), "rb").read()) if p.returncode == 0 else (None, p.stderr)
        self.expect("NaN and Infinity literals still encode",
                    got is not None and got["nodes"][hexid(1)] == {
                        "D": ["D", ["Infinity", "-Infinity"]], "d": ["d", "NaN"]}, "%r %s" % (got, err))
        # The plain values of `tessel read` have no escaped form: a NaN is no JSON at all.
        strict_blob = self.write("strict_in.bin", data)
        p = self.run("read", strict_blob, "f")
        self.expect("read of a NaN has no JSON form", p.returncode == 1 and b"no JSON form" in p.stderr
                    and p.stdout == b"", p.stderr)
        p = self.run("read", strict_blob, "z")
        self.expect("read keeps a zero byte", p.returncode == 0 and json.loads(p.stdout) == "in\0side", p.stdout)
        for bad in ('"\\u0000f"', '"\\u00004g"', '"\\u0000ff00x"'):
            self.write("bad_text.json", ('{"root":"01","nodes":{"01":{"s":["s",%s]}}}' % bad).encode())
            p = self.run("encode", self.path("bad_text.json"), self.path("bad_text.bin"))
            self.expect("encode refuses %s" % bad, p.returncode == 1 and p.stderr.startswith(b"tessel: "), p.stderr)

    def failures(self):
        node = lambda n: struct.pack("<IQQQQ", 4, 1, 1, 1, n)  # noqa: E731  one node, field count n
        lst = lambda tag, count: node(1) + s("f") + tag.encode() + struct.pack("<Q", count)  # noqa: E731
        rows = [
            ("version 2", struct.pack("<IQQ", 2, 0, 0), "version 2, where only versions 3 and 4 are read"),
            ("version 5", struct.pack("<IQQ", 5, 0, 0), "version 5, where only versions 3 and 4 are read"),
            ("node count at limit", struct.pack("<IQQ", 4, 1, 131072000),
             "Serialized NodeStore size surpassed max allowed size."),
            ("field count at limit", node(327680000), "fieldCount larger than max allowed size."),
            ("string past limit", node(1) + struct.pack("<Q", 100000001) + b"\0",
             "tessel::serialize::deserializeString: Encountered invalid serialized string size."),
            ("root missing", blob(4, 2, [record(4, 1, [])]), "Root node key not found in deserialized NodeStore."),
        ]
        for tag, largest in (("B", 2**63 - 1), ("I", 2**62 - 1), ("L", 2**61 - 1), ("D", 2**61 - 1),
                             ("R", 2**60 - 1), ("S", 768614336404564650)):
            rows.append(("%s list past limit" % tag, lst(tag, largest + 1),
                         "Serialized vector size surpassed max allowed size."))
        # Each refusal names the file and what it is not, then gives the reader's own text (the
        # version mismatch in the tool's words, with the version found).
        for what, data, message in rows:
            path = self.write("bad.bin", data)
            p = self.run("dump", path)
            self.expect(what, p.returncode == 1 and
                        p.stderr.decode() == "tessel: %s: not an archive blob: %s\n" % (path, message),
                        "%d %r" % (p.returncode, p.stderr))
        # Just under each limit the count passes and the input ends early.
        under = [("node count under limit", struct.pack("<IQQ", 4, 1, 131071999)),
                 ("field count under limit", node(327679999)),
                 ("string at limit", node(1) + struct.pack("<Q", 100000000) + b"\0")]
        under += [("%s list at limit" % t, lst(t, n) + b"0123456789")
                  for t, n in (("B", 2**63 - 1), ("I", 2**62 - 1), ("L", 2**61 - 1), ("D", 2**61 - 1),
                               ("S", 768614336404564650))]
        for what, data in under:
            path = self.write("bad.bin", data)
            p = self.run("dump", path)
            self.expect(what, p.returncode == 1 and p.stderr.decode().startswith(
                "tessel: %s: not an archive blob: Failed to read " % path), p.stderr)
        # A key list of 2^60 - 1 with ten bytes left, and 131,071,999 nodes with none, fail at once
        # within 1,000,000 KB of address space: the counts are checked against the input before
        # anything is reserved for them.
        if self.run("key", "x", limit_kb=1000000).returncode == 0:
            p = self.run("dump", self.write("huge.bin", lst("R", 2**60 - 1) + b"0123456789"), limit_kb=1000000)
            self.expect("2^60-1 key list under ulimit -v 1000000",
                        p.returncode == 1 and b": not an archive blob: Failed to read " in p.stderr, p.stderr)
            p = self.run("dump", self.write("nodes.bin", struct.pack("<IQQ", 4, 1, 131071999)), limit_kb=1000000)
            self.expect("131,071,999 nodes under ulimit -v 1000000",
                        p.returncode == 1 and b": not an archive blob: Failed to read " in p.stderr, p.stderr)
        else:
            print("skipped: the tool cannot start within 1,000,000 KB (sanitizer build)")

    def normalised(self):
        doc = {
            "__typename": "Query",
            "viewer": {"__typename": "XDTUserDict", "strong_id__": "42", "name": "ann", "age": 30,
                       "score": 1.5, "ok": True, "gone": None, "tags": ["a"], "flags": [False],
                       "ints": [1, 2], "reals": [1, 2.5], "none": [],
                       "address": {"city": "Oslo", "geo": {"lat": 59.9}},
                       "best": {"__typename": "XDTUserDict", "strong_id__": "7", "name": "bob"}},
            "feed": [{"__typename": "XDTUserDict", "strong_id__": "7", "bio": "hi"}, {"text": "plain"},
                     {"text": "again", "media": {"url": "u"}}],
        }
        self.write("doc.json", json.dumps(doc).encode())
        p = self.run("normalise", self.path("doc.json"), self.path("doc.bin"))
        self.expect("normalise succeeds", p.returncode == 0, p.stderr)
        if p.returncode != 0:
            return
        version, root, nodes = read_blob(open(self.path("doc.bin"), "rb").read())
        key = lambda *parts: spooky64(SEP.join(parts))  # noqa: E731
        ids = {
            "root": key("ROOT"), "viewer": key("XDTUserDict", "42"), "bob": key("XDTUserDict", "7"),
            "address": key("XDTUserDict", "42", "address"), "geo": key("XDTUserDict", "42", "address", "geo"),
            "feed1": key("ROOT", "feed", "1"), "feed2": key("ROOT", "feed", "2"),
            "media": key("ROOT", "feed", "2", "media"),
        }
        self.expect("normalised blob is version 4 rooted at the top object", version == 4 and root == ids["root"])
        self.expect("every node id is SpookyHash V2 of its key text", set(nodes) == set(ids.values()),
                    "%r" % sorted(nodes))
        if set(nodes) != set(ids.values()):
            return
        bob = nodes[ids["bob"]]
        self.expect("a record met twice is one node with both occurrences' fields",
                    bob.get("name") == ("s", "bob") and bob.get("bio") == ("s", "hi"), "%r" % bob)
        viewer = nodes[ids["viewer"]]
        want = {"__typename": ("s", "XDTUserDict"), "strong_id__": ("s", "42"), "name": ("s", "ann"),
                "age": ("l", 30), "score": ("d", 1.5), "ok": ("b", True), "gone": ("n", None),
                "tags": ("S", ["a"]), "flags": ("B", [False]), "ints": ("L", [1, 2]), "reals": ("D", [1.0, 2.5]),
                "none": ("E", None), "address": ("r", ids["address"]), "best": ("r", ids["bob"])}
        self.expect("field kinds of a normalised record", viewer == want, "%r" % viewer)
        self.expect("list of objects is an edge list",
                    nodes[ids["root"]]["feed"] == ("R", [ids["bob"], ids["feed1"], ids["feed2"]]))
        for text in ("", "ROOT", "a" * 15, "b" * 16, "c" * 31, "d" * 32, "e" * 47, "f" * 191):
            p = self.run("key", text)
            self.expect("tessel key %d bytes" % len(text), p.stdout.decode().strip() == str(spooky64(text)))
        # Of a key repeated within one object only the last occurrence counts: the earlier nested
        # object makes no node, the earlier identity does not key the record. Integers beyond 64 bits
        # are other numbers.
        self.write("repeat.json", b'{"__typename":"T","strong_id__":"1","strong_id__":"2","a":{"x":1},"a":5,'
                                  b'"b":7,"b":{"y":2},"big":18446744073709551616,"top":18446744073709551615}')
        p = self.run("normalise", self.path("repeat.json"), self.path("repeat.bin"))
        self.expect("normalise with repeated keys succeeds", p.returncode == 0, p.stderr)
        if p.returncode == 0:
            _, root, nodes = read_blob(open(self.path("repeat.bin"), "rb").read())
            b = key("T", "2", "b")
            want = {"__typename": ("s", "T"), "strong_id__": ("s", "2"), "a": ("l", 5), "b": ("r", b),
                    "big": ("d", 18446744073709551616.0), "top": ("d", 18446744073709551615.0)}
            self.expect("the last occurrence of a repeated key counts",
                        root == key("T", "2") and set(nodes) == {root, b} and nodes[root] == want,
                        "%r" % nodes)
        # The same in an object of many members.
        many = b",".join(b'"k%d":%d' % (i, i) for i in range(40))
        self.write("many.json", b'{' + many + b',"k5":{"z":1},"k7":"x","k5":-1}')
        p = self.run("normalise", self.path("many.json"), self.path("many.bin"))
        self.expect("normalise of many members succeeds", p.returncode == 0, p.stderr)
        if p.returncode == 0:
            _, root, nodes = read_blob(open(self.path("many.bin"), "rb").read())
            want = {"k%d" % i: ("l", i) for i in range(40)}
            want.update({"k5": ("l", -1), "k7": ("s", "x")})
            self.expect("the last occurrence counts among many members", nodes == {root: want}, "%r" % nodes)
        # A record's fields are stored in byte-wise order of their names, whatever the document's
        # order: names sharing their first eight bytes or more, one the start of another, bytes
        # above 0x7F, a repeated name.
        names = ["zeta", "prefix_long_b", "prefix_long_a", "prefix_l", "prefix_long", "\u00e9t\u00e9", "Z",
                 "prefix_lonG", "a", "ab", "\u6771", "prefix_long_a", ""]
        members = ",".join("%s:%d" % (json.dumps(n, ensure_ascii=False), i) for i, n in enumerate(names))
        self.write("order.json", ("{" + members + "}").encode())
        p = self.run("normalise", self.path("order.json"), self.path("order.bin"))
        self.expect("normalise of unordered names succeeds", p.returncode == 0, p.stderr)
        if p.returncode == 0:
            _, root, nodes = read_blob(open(self.path("order.bin"), "rb").read())
            stored = list(nodes[root])
            want = sorted(set(names), key=lambda n: n.encode("utf-8"))
            self.expect("fields in byte-wise name order", stored == want, "%r" % stored)
            self.expect("the later of a repeated name counts", nodes[root]["prefix_long_a"] == ("l", 11))
        # Mixed lists are refused.
        self.write("mixed.json", b'{"a":[1,"x"]}')
        p = self.run("normalise", self.path("mixed.json"), self.path("mixed.bin"))
        self.expect("mixed list refused", p.returncode == 1 and b'"a"' in p.stderr and p.stderr.count(b"\n") == 1,
                    p.stderr)

    def usage(self):
        self.expect("--help exits 0", self.run("--help").returncode == 0)
        self.expect("no arguments exits 2", self.run().returncode == 2)
        self.expect("unknown command exits 2", self.run("frobnicate").returncode == 2)
        self.expect("missing file exits 1", self.run("dump", self.path("absent.bin")).returncode == 1)


def seeds(directory):
    os.makedirs(directory, exist_ok=True)
    kinds = [field("B", "B", [True]), field("D", "D", [1.5]), field("E", "E"), field("I", "I", [3]),
             field("L", "L", [4]), field("R", "R", [1]), field("S", "S", ["x"]), field("b", "b", True),
             field("d", "d", 0.5), field("i", "i", 1), field("l", "l", 2), field("n", "n"), field("r", "r", 1),
             field("s", "s", "v"), field("strong_id__", "s", "1"), field("__typename", "s", "T")]
    samples = {
        "v4-kinds": blob(4, 1, [record(4, 1, kinds), record(4, 2, [field("a", "n")])]),
        "v3-kinds": blob(3, 1, [record(3, None, [field("__primary_key__", "l", 1)] + kinds)]),
        "v3-keyless": blob(3, 1, [record(3, None, [field("a", "s", "b")])]),
        "store": store_file(4, [record(4, 5, kinds[:4])]),
        "unknown-tag": blob(4, 1, [record(4, 1, [s("x") + b"e", field("a", "n")])]),
    }
    for name, data in samples.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "seeds":
        seeds(sys.argv[2])
        return 0
    if len(sys.argv) != 4 or sys.argv[1] != "check":
        print(__doc__, file=sys.stderr)
        return 2
    checks = Checks(sys.argv[2], sys.argv[3])
    for step in (checks.all_kinds, checks.version3, checks.edge_cases, checks.strict_forms, checks.failures,
                 checks.normalised, checks.usage):
        step()
    print("%d passed, %d failed" % (checks.passed, checks.failed))
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
