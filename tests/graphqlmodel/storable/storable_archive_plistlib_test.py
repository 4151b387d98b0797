#!/usr/bin/env python3
"""A storable object's keyed archive read by Python's plistlib: one coded object with "pk" alone.

  storable_archive_plistlib_test.py TESTS WORKDIR    prints "N passed, M failed"
"""
import os
import plistlib
import subprocess
import sys


def main():
    tests, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    out = os.path.join(work, "storable.plist")
    env = dict(os.environ, KV_STORABLE_ARCHIVE_OUT=out)
    subprocess.run([tests, "--gtest_filter=StorableObject.ArchivesOnlyItsPk*"], env=env, check=True,
                   capture_output=True, timeout=60)
    with open(out, "rb") as f:
        archive = plistlib.load(f)
    objects = archive["$objects"]
    coded = [o for o in objects if isinstance(o, dict) and "$class" in o]
    passed = failed = 0
    for what, ok in [("archiver", archive.get("$archiver") == "NSKeyedArchiver"),
                     ("one coded object", len(coded) == 1),
                     ("pk alone", len(coded) == 1 and sorted(coded[0]) == ["$class", "pk"]),
                     ("pk text", len(coded) == 1 and objects[coded[0]["pk"].data] == "42")]:
        if ok:
            passed += 1
        else:
            failed += 1
            print("FAILED:", what, archive)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
