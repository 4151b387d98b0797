#!/usr/bin/env python3
"""Reads the memory-mapped files that the extensions leave behind, with nothing but `struct`.

    mmapfiles.py pages FILE      the reliability page file, as one JSON object:
                                 {"page_size": 4096, "pages": N, "entries": {key: value, ...}}
    mmapfiles.py counters FILE   a counter file, as one JSON object:
                                 {"version": V, "counters": [[primary, secondary, value], ...]}

Page file: page 0 holds b"rs01" and the page size (little-endian uint32, 4096 only); every later
page holds one key (bytes 0-255, ending at the first zero), its type at byte 256 (0 none, 1 string,
2 number) and its value from byte 257 (UTF-8 up to the first zero, or a little-endian double). A
later page of the same key wins; a type-0 page, or a string that is not UTF-8, removes the key. The
records end at the first page whose first byte is 0 or at the end of the file.

Counter file: a little-endian int32 version, then records of three int32 (primary id, secondary
id, value); records whose primary id is 0 are free and not listed.

Exit status: 0 printed; 1 a file it refuses (one line on standard error says why); 2 bad arguments.
"""

import json
import struct
import sys

PAGE_SIZE = 4096
KEY_BYTES = 256
VALUE_OFFSET = 257


class Refused(Exception):
    pass


def read_pages(data):
    if len(data) < 8:
        raise Refused("too short for a page file header")
    if data[:4] != b"rs01":
        raise Refused("not a page file (no rs01 magic)")
    (page_size,) = struct.unpack_from("<I", data, 4)
    if page_size != PAGE_SIZE:
        raise Refused("page size %d, not %d" % (page_size, PAGE_SIZE))
    entries = {}
    position = page_size
    while position < len(data):
        page = data[position:position + page_size]
        if page[0] == 0:
            break
        if len(page) < VALUE_OFFSET:
            raise Refused("page at offset %d is cut short" % position)
        raw_key = page[:KEY_BYTES].split(b"\0", 1)[0]
        try:
            key = raw_key.decode("utf-8")
        except UnicodeDecodeError:
            raise Refused("key at offset %d is not UTF-8" % position)
        kind = page[KEY_BYTES]
        if kind == 2:
            if len(page) < VALUE_OFFSET + 8:
                raise Refused("number at offset %d is cut short" % position)
            (entries[key],) = struct.unpack_from("<d", page, VALUE_OFFSET)
        elif kind == 1:
            if len(page) < page_size:
                raise Refused("string at offset %d is cut short" % position)
            try:
                entries[key] = page[VALUE_OFFSET:].split(b"\0", 1)[0].decode("utf-8")
            except UnicodeDecodeError:
                entries.pop(key, None)
        elif kind == 0:
            entries.pop(key, None)
        else:
            raise Refused("unknown value type %d at offset %d" % (kind, position))
        position += page_size
    pages = (len(data) + page_size - 1) // page_size
    return {"page_size": page_size, "pages": pages, "entries": entries}


def read_counters(data):
    if len(data) < 4 or (len(data) - 4) % 12 != 0:
        raise Refused("size %d is not 4 + 12 x n bytes" % len(data))
    (version,) = struct.unpack_from("<i", data, 0)
    counters = []
    for offset in range(4, len(data), 12):
        record = list(struct.unpack_from("<iii", data, offset))
        if record[0] != 0:
            counters.append(record)
    return {"version": version, "counters": counters}


def main(argv):
    if any(arg in ("-h", "--help") for arg in argv):
        sys.stdout.write(__doc__)
        return 0
    if len(argv) != 2 or argv[0] not in ("pages", "counters"):
        sys.stderr.write("mmapfiles: usage: mmapfiles.py pages FILE | counters FILE (--help for more)\n")
        return 2
    command, path = argv
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as error:
        sys.stderr.write("mmapfiles: %s: %s\n" % (path, error.strerror))
        return 1
    try:
        result = read_pages(data) if command == "pages" else read_counters(data)
    except Refused as reason:
        sys.stderr.write("mmapfiles: %s: %s\n" % (path, reason))
        return 1
    sys.stdout.write(json.dumps(result, ensure_ascii=False) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
