#!/usr/bin/env python3
"""Writes a twitter-like JSON document (a search result of statuses with users, entities, texts in
several scripts, escapes, integers, doubles, booleans and nulls) for the JSON benchmarks.

The output is the same for the same arguments (fixed random seed).
"""
import json
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import kvscript  # noqa: E402

_parser = kvscript.parser(__doc__)
_parser.add_argument("out", nargs="?", metavar="OUT", default="build/bench/twitter_like.json",
                     type=kvscript.output_file,
                     help="the file to write (default build/bench/twitter_like.json)")
_parser.add_argument("count", nargs="?", type=kvscript.whole(1), default=1500, metavar="STATUSES",
                     help="how many statuses (default 1500, about 4 MB)")
_args = _parser.parse_args()
out, count = _args.out, _args.count
rng = random.Random(20261212)

WORDS = ["hello", "world", "photo", "today", "great", "news", "check", "this", "out", "lumora",
         "\u3053\u3093\u306b\u3061\u306f", "\u4e16\u754c", "\u00e9t\u00e9", "caf\u00e9",
         "\U0001F600", "\U0001F389", "\u0645\u0631\u062d\u0628\u0627", "\"quoted\"", "back\\slash",
         "tab\there", "line\nbreak", "http://t.co/abc123"]


def text(n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def user(i):
    return {
        "id": 100000000 + i * 7919,
        "id_str": str(100000000 + i * 7919),
        "name": text(2),
        "screen_name": "user_%d" % i,
        "location": rng.choice(["", "Tokyo", "Paris", "S\u00e3o Paulo", None]),
        "description": text(rng.randint(0, 20)),
        "url": None if rng.random() < 0.5 else "http://example.com/u/%d" % i,
        "protected": rng.random() < 0.1,
        "followers_count": rng.randint(0, 5000000),
        "friends_count": rng.randint(0, 5000),
        "listed_count": rng.randint(0, 1000),
        "created_at": "Sun Aug 31 00:%02d:%02d +0000 2014" % (rng.randint(0, 59), rng.randint(0, 59)),
        "favourites_count": rng.randint(0, 100000),
        "utc_offset": rng.choice([None, 32400, -18000, 3600]),
        "verified": rng.random() < 0.05,
        "statuses_count": rng.randint(0, 200000),
        "lang": rng.choice(["ja", "en", "fr", "pt", "ar"]),
        "profile_background_color": "%06X" % rng.randint(0, 0xFFFFFF),
        "profile_image_url": "http://pbs.example.com/profile_images/%d/a_normal.jpeg" % i,
        "default_profile": rng.random() < 0.5,
        "following": False,
        "notifications": False,
    }


def status(i):
    hashtags = [{"text": rng.choice(WORDS), "indices": [rng.randint(0, 50), rng.randint(51, 140)]}
                for _ in range(rng.randint(0, 3))]
    mentions = [{"screen_name": "user_%d" % rng.randint(0, 9999), "name": text(2),
                 "id": rng.randint(1, 2**40), "indices": [rng.randint(0, 50), rng.randint(51, 140)]}
                for _ in range(rng.randint(0, 2))]
    return {
        "metadata": {"result_type": "recent", "iso_language_code": rng.choice(["ja", "en", "fr"])},
        "created_at": "Sun Aug 31 00:29:%02d +0000 2014" % rng.randint(0, 59),
        "id": 505874924095815681 + i,
        "id_str": str(505874924095815681 + i),
        "text": text(rng.randint(3, 25)),
        "source": "<a href=\"http://example.com/app\" rel=\"nofollow\">App</a>",
        "truncated": False,
        "in_reply_to_status_id": None if rng.random() < 0.7 else 505874924095815000 + i,
        "in_reply_to_screen_name": None,
        "user": user(i),
        "geo": None,
        "coordinates": None if rng.random() < 0.9 else
        {"type": "Point", "coordinates": [rng.uniform(-180, 180), rng.uniform(-90, 90)]},
        "retweet_count": rng.randint(0, 10000),
        "favorite_count": rng.randint(0, 10000),
        "entities": {"hashtags": hashtags, "symbols": [], "urls": [], "user_mentions": mentions},
        "favorited": False,
        "retweeted": rng.random() < 0.2,
        "possibly_sensitive": rng.random() < 0.01,
        "lang": rng.choice(["ja", "en", "fr", "und"]),
        "score": rng.random() * 100,
    }


statuses = [status(i) for i in range(count)]
search_metadata = {"completed_in": 0.087, "max_id": 505874924095815681, "query": "%E4%B8%80",
                   "refresh_url": "?since_id=505874924095815681&q=%E4%B8%80&include_entities=1",
                   "count": count, "since_id": 0}

with open(out, "w", encoding="utf-8") as f:
    # Every other status keeps its non-ASCII text raw (UTF-8), the others as \u escapes (with
    # surrogate pairs); indent adds the white space of a pretty-printed response.
    f.write('{"statuses": [\n')
    f.write(",\n".join(json.dumps(s, ensure_ascii=(i % 2 == 0), indent=1)
                        for i, s in enumerate(statuses)))
    f.write('],\n"search_metadata": ')
    f.write(json.dumps(search_metadata, indent=1))
    f.write("}\n")
print(out, os.path.getsize(out), "bytes")
