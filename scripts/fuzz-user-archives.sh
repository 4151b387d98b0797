#!/usr/bin/env bash
# Fuzzes the unarchiving of user models (the user's keyed archive), status models and the
# fundraiser and broadcast-chat models from keyed-archive bytes with libFuzzer for a bounded time.
#
#   scripts/fuzz-user-archives.sh [SECONDS]     default: $FUZZ_SECONDS, else 60
#
# Configures a clang build in build-fuzz/userarchives (address and undefined-behaviour
# sanitizers, every library instrumented for coverage), builds user_archive_fuzz, seeds the corpus
# with archives the apimodel tool of build/ writes (when built) and runs the target. A crash stops the
# script with a non-zero status and leaves the input in build-fuzz/userarchives/crash-*. The
# corpus is kept between runs.
# Needs clang and libclang-rt-dev (listed in scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-60}}"
out=build-fuzz/userarchives
mkdir -p "$out/corpus"
jobs="${FUZZ_BUILD_JOBS:-4}"

cmake -S . -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=asan \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DKV_BUILD_BENCH=OFF -DKV_FUZZ_USER_ARCHIVES=ON > "$out/configure.log"
cmake --build "$out/build" -j "$jobs" --target user_archive_fuzz

# Seeds come from the apimodel tool of the regular build (build/), when there is one.
tool=build/tools/apimodel/apimodel
if [ -z "$(ls -A "$out/corpus")" ] && [ -x "$tool" ]; then
  i=0
  for entry in \
    '{"username":"u","biography":"b","is_private":true,"friendship_status":{"following":true,"muting":true}}' \
    '{"account_type":2,"external_url":"https://example.org","latest_reel_media":1700000000,"media_count":3}' \
    '{"account_type":2,"public_email":"e@example.org","latitude":1.5,"longitude":2.5,"gating":{"title":"t"},"fan_club_info":{"fan_club_id":"f"},"avatar_status":{"has_avatar":true}}'; do
    printf '%s' "$entry" > "$out/seed.json"
    "$tool" user-archive --pk "$((100 + i))" --dict "$out/seed.json" -o "$out/corpus/seed$i"
    i=$((i + 1))
  done
  rm -f "$out/seed.json"
fi

# Seeds of the status and profile models, written as keyed archives by hand.
if [ ! -e "$out/corpus/models0" ]; then
  python3 - "$out/corpus" <<'PY'
import plistlib, sys

def archive(objects):
    """A tuple ("cls", {key: value}) is an object of class cls, ("num", n) a number object; plain
    booleans and integers are scalars stored inline, other values objects."""
    table = ["$null"]
    classes = {}

    def add(value):
        if isinstance(value, tuple) and value[0] == "num":
            table.append(value[1])
            return plistlib.UID(len(table) - 1)
        if isinstance(value, tuple):
            cls, fields = value
            index = len(table)
            table.append(None)
            entry = {k: add(v) for k, v in fields.items()}
            if cls not in classes:
                classes[cls] = len(table)
                table.append({"$classname": cls, "$classes": [cls, "NSObject"]})
            entry["$class"] = plistlib.UID(classes[cls])
            table[index] = entry
            return plistlib.UID(index)
        if isinstance(value, (bool, int)):
            return value
        table.append(value)
        return plistlib.UID(len(table) - 1)

    root = add(objects)
    return plistlib.dumps({"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": root},
                           "$objects": table}, fmt=plistlib.FMT_BINARY)

music = ("WXMusicStatusDataModel", {"NSString*musicTitle": "t", "NSString*displayArtist": "a",
                                    "NSString*audioClusterId": "1"})
seeds = [
    ("WXStatus", {"NSString*emoji": "x", "NSString*text": "away", "NSString*pk": "s1",
                  "NSDate*expiration": ("NSDate", {"NS.time": 700000000.0}), "BOOLshowNotificationIndicator": True,
                  "WXStatusCreationType*statusCreationType":
                      ("WXStatusCreationType", {"CODED_SUBTYPE": "SUBTYPE_MUSIC", "MUSIC_DATA_MODEL": music})}),
    ("WXStatusCreationType", {"CODED_SUBTYPE": "SUBTYPE_QUIET_MODE"}),
    ("QMFundraiserProfileModel", {"NSString*fundraiserId": "f1", "NSNumber*percentRaised": ("num", 20),
                                  "QMFundraiserUserRoleuserRole": 1, "BOOLcanViewerDonate": True}),
    ("QMBroadcastChatPreferences", {"subscriptionStatus": 2, "statusCode": "200", "isBroadcastChannelCreator": True}),
]
for i, seed in enumerate(seeds):
    with open(f"{sys.argv[1]}/models{i}", "wb") as f:
        f.write(archive(seed))
PY
fi

"$out/build/tests/apimodels/user/user_archive_fuzz" -max_total_time="$seconds" -max_len=8192 \
  -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
