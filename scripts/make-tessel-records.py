#!/usr/bin/env python3
"""Writes a GraphQL-shaped feed of nested records for the tree-store benchmark (tessel_bench):
6,000 media records by default, each with its author (one of 500 users, so most users are met
many times and normalise to one node), nested objects without an identity, lists of objects,
strings, integers, doubles, booleans and nulls.

The output is the same for the same arguments (fixed random seed).
"""
import json
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import kvscript  # noqa: E402

_parser = kvscript.parser(__doc__)
_parser.add_argument("out", nargs="?", metavar="OUT", default="build/bench/tessel_records.json",
                     type=kvscript.output_file,
                     help="the file to write (default build/bench/tessel_records.json)")
_parser.add_argument("count", nargs="?", type=kvscript.whole(1), default=6000, metavar="RECORDS",
                     help="how many media records (default 6000)")
_args = _parser.parse_args()
out, count = _args.out, _args.count
rng = random.Random(20261212)
WORDS = ["sunset", "coffee", "friends", "caf\u00e9", "\u6771\u4eac", "weekend", "\U0001F305", "trip",
         "run", "city", "\"quoted\"", "line\nbreak"]


def text(n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def user(i):
    return {"__typename": "XDTUserDict", "strong_id__": str(1000 + i), "username": "user_%d" % i,
            "full_name": text(2), "is_verified": i % 17 == 0, "follower_count": rng.randint(0, 10**7),
            "profile_pic_url": "https://cdn.example.com/p/%d.jpg" % i}


def media(i):
    return {
        "__typename": "XDTMediaDict",
        "strong_id__": "%d_%d" % (3000000000 + i, 1000 + i % 500),
        "caption": {"text": text(rng.randint(3, 12)), "created_at": 1700000000 + i},
        "like_count": rng.randint(0, 100000),
        "taken_at": 1700000000 + i * 37,
        "original_aspect_ratio": round(rng.uniform(0.5, 2.0), 4),
        "has_liked": rng.random() < 0.3,
        "location": None if rng.random() < 0.6 else {"name": text(2), "lat": rng.uniform(-90, 90),
                                                        "lng": rng.uniform(-180, 180)},
        "user": user(rng.randrange(500)),
        "image_versions2": {"candidates": [{"url": "https://cdn.example.com/m/%d_%d.jpg" % (i, w),
                                            "width": w, "height": w} for w in (1080, 640, 320)]},
        "usertags": [user(rng.randrange(500)) for _ in range(rng.randint(0, 2))],
        "hashtags": [rng.choice(WORDS) for _ in range(rng.randint(0, 4))],
        "video_durations": [round(rng.uniform(1, 60), 2) for _ in range(rng.randint(0, 2))],
        "comment_ids": [rng.randint(1, 2**40) for _ in range(rng.randint(0, 3))],
    }


doc = {"__typename": "Query", "feed": {"more_available": True, "items": [media(i) for i in range(count)]}}
with open(out, "w") as f:
    json.dump(doc, f, ensure_ascii=False, separators=(",", ":"))
