// Content dedup history in the app group's user defaults; contract in the header.
#include "notificationservice/notification_dedup_tracker.h"

#include <limits>

#include "foundation/timestamp.h"
#include "platform/app/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "session/app_group_identifier.h"

using platform::Dictionary;
using platform::Id;
using platform::Number;
using platform::Ref;

namespace {

double nowSeconds() { return platform::wallSeconds(); }

int64_t nowMilliseconds() {
  return foundation::millisecondsSince1970(*platform::Date::withTimeIntervalSince1970(nowSeconds()));
}

// The suite is opened afresh on each call so another process's writes are seen. A suite that
// cannot be opened falls back to the standard defaults: dedup then works within this program.
Ref<platform::UserDefaults> sharedDefaults() {
  auto defaults = platform::UserDefaults::suite(mainAppGroupIdentifier());
  return defaults ? defaults : platform::UserDefaults::standard();
}

void restart(platform::MutableDictionary& suite, const std::string& contentHash, double sendTimeInSeconds) {
  suite.setObject(platform::dict({{contentHash, sendTimeInSeconds}}), QMNotificationDedupTracker::kEntriesKey);
  suite.setObject(platform::num(nowSeconds()), QMNotificationDedupTracker::kLastClearTimeKey);
}

int64_t saturatingSubtract(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

int64_t saturatingTimesThousand(int64_t seconds) {
  int64_t out;
  if (__builtin_mul_overflow(seconds, int64_t{1000}, &out)) {
    return seconds < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

}  // namespace

bool QMNotificationDedupTracker::handleContentDedupAndReturnIfDuplicateWithContentHash(
    const std::string& contentHash, double sendTimeInSeconds, int64_t lookbackWindowInMs) {
  // One read-modify-write under the suite's lock: extensions handling notifications at once each
  // add their entry to the entries the last one stored.
  bool duplicate = false;
  (void)sharedDefaults()->update([&](platform::MutableDictionary& suite) {
    Ref<Dictionary> entries = platform::cast<Dictionary>(suite.objectForKey(kEntriesKey));
    if (!entries) {
      restart(suite, contentHash, sendTimeInSeconds);
      return;
    }

    bool pruned = false;
    if (shouldClearExpiredEntriesWithLastClearTimeInSeconds(suite.objectForKey(kLastClearTimeKey))) {
      entries = clearExpiredContentDedupWithStoredEntries(*entries);
      suite.setObject(platform::num(nowSeconds()), kLastClearTimeKey);
      pruned = true;  // the pruned dictionary is written below, with or without the new entry
    }

    if (entries->count() >= kMaxEntries) {
      restart(suite, contentHash, sendTimeInSeconds);
      return;
    }

    if (hasEligibleDuplicateWithContentHash(contentHash, lookbackWindowInMs, *entries)) {
      // The first notification's send time stays, so the window keeps ending at the original.
      if (pruned) suite.setObject(entries, kEntriesKey);
      duplicate = true;
      return;
    }
    suite.setObject(addNewContentDedupWithEntries(*entries, contentHash, sendTimeInSeconds), kEntriesKey);
  });
  return duplicate;
}

bool QMNotificationDedupTracker::hasEligibleDuplicateWithContentHash(const std::string& contentHash,
                                                                     int64_t incomingLookbackWindowInMs,
                                                                     const Dictionary& storedEntries) {
  auto stored = platform::cast<Number>(storedEntries.objectForKey(contentHash));
  if (!stored) return false;
  int64_t windowStart = saturatingSubtract(nowMilliseconds(), incomingLookbackWindowInMs);
  return windowStart < saturatingTimesThousand(stored->longLongValue());
}

Ref<Dictionary> QMNotificationDedupTracker::addNewContentDedupWithEntries(const Dictionary& entries,
                                                                          const std::string& contentHash,
                                                                          double sendTimeInSeconds) {
  auto updated = platform::MutableDictionary::make(entries.entries());
  updated->setObject(platform::num(sendTimeInSeconds), contentHash);
  return platform::cast<Dictionary>(updated->copy());
}

Ref<Dictionary> QMNotificationDedupTracker::clearExpiredContentDedupWithStoredEntries(
    const Dictionary& storedEntries) {
  double now = nowSeconds();
  Dictionary::Entries kept;
  storedEntries.enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
    auto sendTime = platform::cast<Number>(value);
    if (sendTime && now - sendTime->doubleValue() < kExpiryAgeSeconds) kept.emplace_back(key, value);
  });
  return Dictionary::make(kept);
}

bool QMNotificationDedupTracker::shouldClearExpiredEntriesWithLastClearTimeInSeconds(
    const Id& lastClearTimeInSeconds) {
  if (!lastClearTimeInSeconds) return true;
  // A value of another type cannot say when the last prune was: prune now.
  auto last = platform::cast<Number>(lastClearTimeInSeconds);
  if (!last) return true;
  return nowSeconds() - last->doubleValue() >= kExpiryAgeSeconds;
}
