// QMNotificationDedupTracker: tells whether an incoming notification repeats the content of one
// received shortly before. Callers key each notification by a content hash of their choosing;
// the tracker keeps hash → send time in the app group's user defaults, so every process of the
// group shares one history, and forgets entries after 22 hours. The product mutator keeps its
// own received-notification list and does not use this class.
//
// Stored state (suite `mainAppGroupIdentifier()`, or the standard defaults when there is no app
// group; reread on every call):
//   "QMNotificationTrackerContentDedupEntriesKey"  dictionary: hash → send time (seconds since
//                                                  1970, a double Number)
//   "kContentDedupExpiredEntriesClearTimeKey"      double Number: when the dictionary was last
//                                                  pruned or restarted (seconds since 1970)
// The prune time is written on every prune and every restart, never otherwise.
//
// Each call is an unlocked read-modify-write of the shared defaults: two concurrent callers can
// overwrite each other's addition (a missed duplicate, never a lost notification). "Now" is the
// platform wall clock, which tests drive with platform::VirtualClock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/objects/object.h"

class QMNotificationDedupTracker {
 public:
  static constexpr const char* kEntriesKey = "QMNotificationTrackerContentDedupEntriesKey";
  static constexpr const char* kLastClearTimeKey = "kContentDedupExpiredEntriesClearTimeKey";
  /// An entry this old (now − send time, seconds) or older expires; pruning runs at most once
  /// per this period.
  static constexpr double kExpiryAgeSeconds = 79200;  // 22 hours
  /// A history still holding this many entries after pruning restarts with the incoming entry.
  static constexpr size_t kMaxEntries = 100;

  QMNotificationDedupTracker() = delete;  // class methods only, no state of its own

  /// The single call: YES when a notification with `contentHash` was recorded with a send time
  /// inside the lookback window ending now (the stored send time is then kept, not replaced);
  /// otherwise records hash → `sendTimeInSeconds` and answers NO. Prunes expired entries when
  /// the last prune is 22 hours old (or unknown), and restarts a history of 100 or more entries.
  static bool handleContentDedupAndReturnIfDuplicateWithContentHash(const std::string& contentHash,
                                                                    double sendTimeInSeconds,
                                                                    int64_t lookbackWindowInMs);

  /// Whether `storedEntries` holds `contentHash` with a send time, truncated to whole seconds,
  /// inside the lookback window: now (ms) − window < stored seconds × 1000. A send time later
  /// than now is inside every window that is not negative. A value that is not a Number counts
  /// as absent. The arithmetic saturates, so extreme windows or times cannot overflow.
  static bool hasEligibleDuplicateWithContentHash(const std::string& contentHash,
                                                  int64_t incomingLookbackWindowInMs,
                                                  const platform::Dictionary& storedEntries);

  /// A new immutable dictionary: `entries` with `contentHash` set to `sendTimeInSeconds`.
  [[nodiscard]] static platform::Ref<platform::Dictionary> addNewContentDedupWithEntries(
      const platform::Dictionary& entries, const std::string& contentHash, double sendTimeInSeconds);

  /// A new immutable dictionary of the entries younger than 22 hours. Entries whose value is not
  /// a Number cannot be aged and are dropped too.
  [[nodiscard]] static platform::Ref<platform::Dictionary> clearExpiredContentDedupWithStoredEntries(
      const platform::Dictionary& storedEntries);

  /// YES when `lastClearTimeInSeconds` is null (never pruned) or 22 hours or more ago.
  static bool shouldClearExpiredEntriesWithLastClearTimeInSeconds(const platform::Id& lastClearTimeInSeconds);
};
