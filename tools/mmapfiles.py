#!/usr/bin/env python3
"""Reads the memory-mapped files that the extensions leave behind, with nothing but `struct`.

    mmapfiles.py pages FILE      the reliability page file, as one JSON object:
                                 {"page_size": 4096, "pages": N, "entries": {key: value, ...}}
    mmapfiles.py counters FILE   a counter file, as one JSON object:
                                 {"version": V, "counters": [[primary, secondary, value], ...]}
    mmapfiles.py cuckoo FILE     a crash-resilient record file ("_cuckoohashfile.bin"):
                                 {"version": 1, "slots_per_table": N, "records": [{"table", "slot",
                                 "marker_id", "instance_key", "sequence", "attachment_count"}, ...]}
    mmapfiles.py ring FILE       a crash-resilient ring-buffer file ("_ringbuffer.bin"):
                                 {"version": 3, "capacity", "head", "tail", "entry_count",
                                 "bytes_written", "entries": [{"sequence", "annotations":
                                 [[key, text], ...]} or {"length": L} for an entry too short]}
    mmapfiles.py critical FILE   a critical marker file ("_critical.bin", the built-in schema):
                                 {"schema_hash", "markers": [{"marker_id", "active_instances",
                                 "peak_instances", "slots": [{"slot", "instance_key",
                                 "fields": {key: text or integer}}]}]}
    mmapfiles.py inflight FILE   the in-flight counter file ("_memmappedfile.bin"): {"in_flight": n}

Page file: page 0 holds b"rs01" and the page size (little-endian uint32, 4096 only); every later
page holds one key (bytes 0-255, ending at the first zero), its type at byte 256 (0 none, 1 string,
2 number) and its value from byte 257 (UTF-8 up to the first zero, or a little-endian double). A
later page of the same key wins; a type-0 page, or a string that is not UTF-8, removes the key. The
records end at the first page whose first byte is 0 or at the end of the file.

Counter file: a little-endian int32 version, then records of three int32 (primary id, secondary
id, value); records whose primary id is 0 are free and not listed.

Record file: 'D', 'L', uint16 version 1, then two tables of N slots of 24 bytes: int64 key (0:
empty), int32 marker id, uint32 instance key, int32 sequence, uint8 reserved, int8 attachment
count, 2 padding bytes. The file must be 4 + 48 x N bytes.

Ring-buffer file: "MRINGB", uint16 version 3, uint32 head, tail, entry count and bytes written,
then a data area of C = size - 24 bytes (size a multiple of 4). Entries from head to tail: uint32
length L, L payload bytes (wrapping at the end of the area), padded to 4. Payload: 8 reserved
bytes, int32 sequence, uint8 n, n pairs of uint8 key length, uint8 value length, key, value. The
chain of lengths must arrive exactly at tail.

Critical file: uint64 schema hash, per marker int16 active and peak instances, then per marker its
slots: presence bits (most significant bit first; bit 0 in use, bit i + 1 field i set), uint32
instance key, text fields of maxLength + 1 bytes and int64 fields. The size and the hash must be
those of the built-in schema.

Texts that are not UTF-8 are printed with U+FFFD in place of the bad bytes.

Exit status: 0 printed; 1 a file it refuses (one line on standard error says why); 2 bad arguments.
"""

import argparse
import json
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "lib"))
import kvscript  # noqa: E402  (the shared one-line usage error)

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


def text(raw):
    return raw.decode("utf-8", errors="replace")


def read_cuckoo(data):
    if len(data) < 52 or (len(data) - 4) % 48 != 0:
        raise Refused("size %d is not 4 + 48 x N bytes" % len(data))
    if data[:2] != b"DL":
        raise Refused("not a record file (no DL magic)")
    (version,) = struct.unpack_from("<H", data, 2)
    if version != 1:
        raise Refused("version %d, not 1" % version)
    slots = (len(data) - 4) // 48
    records = []
    for index in range(2 * slots):
        key, marker_id, instance_key, sequence, _, attachments = struct.unpack_from("<qiIiBb", data, 4 + index * 24)
        if key != 0:
            records.append({"table": index // slots, "slot": index % slots, "marker_id": marker_id,
                            "instance_key": instance_key, "sequence": sequence, "attachment_count": attachments})
    return {"version": version, "slots_per_table": slots, "records": records}


def ring_entries(data, capacity, head, tail):
    area = data[24:]
    distance = (tail - head) % capacity
    travelled, position, entries = 0, head, []
    while travelled < distance:
        (length,) = struct.unpack_from("<I", area, position)
        if length + 4 > capacity:
            raise Refused("entry at %d is longer than the data area" % position)
        step = (length + 7) & ~3
        if travelled + step > distance:
            raise Refused("entry at %d runs past tail" % position)
        start = (position + 4) % capacity
        payload = (area[start:] + area[:start])[:length]
        entries.append(payload)
        travelled += step
        position = (position + step) % capacity
    return entries


def attachment(payload):
    if len(payload) <= 12:
        return {"length": len(payload)}
    (sequence,) = struct.unpack_from("<i", payload, 8)
    pairs, at = [], 13
    for _ in range(payload[12]):
        if at + 2 > len(payload):
            break
        k, v = payload[at], payload[at + 1]
        at += 2
        if at + k + v > len(payload):
            continue
        pairs.append([text(payload[at:at + k]), text(payload[at + k:at + k + v])])
        at += k + v
    return {"sequence": sequence, "annotations": pairs}


def read_ring(data):
    if len(data) < 24 or len(data) % 4 != 0 or len(data) > 0x40000018:
        raise Refused("size %d is not a multiple of 4 from 24 to 0x40000018" % len(data))
    if data[:6] != b"MRINGB":
        raise Refused("not a ring-buffer file (no MRINGB magic)")
    version, head, tail, count, written = struct.unpack_from("<HIIII", data, 6)
    if version != 3:
        raise Refused("version %d, not 3" % version)
    capacity = len(data) - 24
    if capacity == 0:
        if head or tail:
            raise Refused("head or tail in an empty data area")
        entries = []
    else:
        if head >= capacity or tail >= capacity or head % 4 or tail % 4:
            raise Refused("head %d or tail %d outside the data area or unaligned" % (head, tail))
        if tail != 0 and head == tail:
            raise Refused("head equals tail %d" % tail)
        entries = ring_entries(data, capacity, head, tail)
    return {"version": version, "capacity": capacity, "head": head, "tail": tail, "entry_count": count,
            "bytes_written": written, "entries": [attachment(e) for e in entries]}


# The built-in schema of the critical file: (marker id, slots, [(key, type, maxLength)]), type 1
# text, 2 integer.
CRITICAL_SCHEMA = [(0x089835C4, 4, [("localCallId", 1, 36), ("signaling_id", 1, 10), ("shared_call_id", 1, 80),
                                    ("call_trigger", 1, 60), ("is_connected", 1, 1), ("isOutgoing", 2, 1),
                                    ("is_first_call_after_initialization", 2, 1)])]


def crc_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    return table


CRC_TABLE = crc_table()


def combine(x, y):
    """zlib's crc32_combine(x, y, 1): x run on over one zero byte, without inversions, XOR y."""
    return y ^ CRC_TABLE[x & 0xFF] ^ (x >> 8)


def entry_hash(marker_id, fields):
    h = zlib.crc32(struct.pack("<i", marker_id))
    for key, kind, max_length in fields:
        k = zlib.crc32(key.encode())
        m = combine(k, zlib.crc32(struct.pack("<i", max_length)))
        h = combine(h, combine(m, zlib.crc32(bytes([kind]))))
    return h


def schema_hash():
    h = 0
    for marker_id, slots, fields in CRITICAL_SCHEMA:
        h = combine(h, zlib.crc32(struct.pack("<i", slots)))
        h = combine(h, entry_hash(marker_id, fields))
    return h


def field_size(kind, max_length):
    return 8 if kind == 2 else max_length + 1


def read_critical(data):
    slot_sizes = [(len(f) + 8) // 8 + 4 + sum(field_size(k, m) for _, k, m in f) for _, _, f in CRITICAL_SCHEMA]
    size = 8 + 4 * len(CRITICAL_SCHEMA) + sum(s * n for s, (_, n, _) in zip(slot_sizes, CRITICAL_SCHEMA))
    if len(data) != size:
        raise Refused("size %d, not %d" % (len(data), size))
    (stored,) = struct.unpack_from("<Q", data, 0)
    if stored != schema_hash():
        raise Refused("schema hash %d, not %d" % (stored, schema_hash()))
    markers = []
    at = 8 + 4 * len(CRITICAL_SCHEMA)
    for index, ((marker_id, count, fields), slot_size) in enumerate(zip(CRITICAL_SCHEMA, slot_sizes)):
        active, peak = struct.unpack_from("<hh", data, 8 + 4 * index)
        presence = (len(fields) + 8) // 8
        slots = []
        for number in range(count):
            slot = data[at + number * slot_size:at + (number + 1) * slot_size]
            bit = lambda b: slot[b // 8] & (0x80 >> (b % 8))
            if not bit(0):
                continue
            (instance_key,) = struct.unpack_from("<I", slot, presence)
            values, offset = {}, presence + 4
            for i, (key, kind, max_length) in enumerate(fields):
                if bit(i + 1):
                    if kind == 2:
                        (values[key],) = struct.unpack_from("<q", slot, offset)
                    else:
                        values[key] = text(slot[offset:offset + max_length].split(b"\0", 1)[0])
                offset += field_size(kind, max_length)
            slots.append({"slot": number, "instance_key": instance_key, "fields": values})
        at += count * slot_size
        markers.append({"marker_id": marker_id, "active_instances": active, "peak_instances": peak, "slots": slots})
    return {"schema_hash": stored, "markers": markers}


def read_inflight(data):
    if len(data) != 4:
        raise Refused("size %d, not 4" % len(data))
    return {"in_flight": struct.unpack("<I", data)[0]}


READERS = {"pages": read_pages, "counters": read_counters, "cuckoo": read_cuckoo, "ring": read_ring,
           "critical": read_critical, "inflight": read_inflight}


def main(argv):
    # "--" ends the options: the words after it are operands (a file named "-x"), "--help" too.
    # Of "--help" and an option it does not take, the first decides.
    ends = argv.index("--") if "--" in argv else len(argv)
    for arg in argv[:ends]:
        if arg in ("-h", "--help"):
            sys.stdout.write(__doc__)
            return 0
        if kvscript.is_option_word(arg):
            kvscript.usage_error("mmapfiles.py", kvscript.option_refusal(arg))
    argv = argv[:ends] + argv[ends + 1:]
    if not argv or argv[0] not in READERS:
        kvscript.usage_error("mmapfiles.py", "the first argument must be one of %s, not %s"
                             % ("|".join(READERS), "'%s'" % argv[0] if argv else "nothing"))
    if len(argv) != 2:
        kvscript.usage_error("mmapfiles.py", "%s takes one FILE" % argv[0])
    command, path = argv
    try:
        kvscript.input_file(path)
        with open(path, "rb") as f:
            data = f.read()
    except argparse.ArgumentTypeError as error:
        sys.stderr.write("mmapfiles: %s\n" % error)
        return 1
    except OSError as error:
        sys.stderr.write("mmapfiles: %s: %s\n" % (path, error.strerror))
        return 1
    try:
        result = READERS[command](data)
    except Refused as reason:
        sys.stderr.write("mmapfiles: %s: %s\n" % (path, reason))
        return 1
    sys.stdout.write(json.dumps(result, ensure_ascii=False) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
