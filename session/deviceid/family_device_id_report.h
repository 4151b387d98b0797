// `KVFamilyDeviceIDReportInternal`: the family device id's backup copy in the program's own
// standard defaults, and the "phoneid_update" events that tell analytics what one process saw.
//
// The backup lets a later process notice that another app overwrote the shared id in the family
// suite. Only the first access of a process is recorded and reported (at most once); every
// server-driven regeneration is reported. All of the reporter's state lives on its queue (the
// family device id's serial queue); callers only take the time on their own thread. Times are
// milliseconds since 1970.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/app/user_defaults.h"
#include "platform/dispatch/queue.h"
#include "platform/objects/object.h"

/// The access report's log block: (event name, payload, extra dictionary or null).
using KVFamilyDeviceIDReportLogBlock = std::function<void(
    const std::string& event, const platform::Ref<platform::Dictionary>& payload,
    const platform::Ref<platform::Dictionary>& extra)>;
/// The analytics log block of a regeneration: (event name, payload).
using KVFamilyDeviceIDAnalyticsLogBlock =
    std::function<void(const std::string& event, const platform::Ref<platform::Dictionary>& payload)>;

inline constexpr const char* kKVFamilyDeviceIDEventName = "phoneid_update";
// Backup keys in the standard defaults: the current pair and two older pairs (read and migrated).
inline constexpr const char* kKVFamilyDeviceIDBackupKey = "kKVFamilyDeviceIDBackupKey";
inline constexpr const char* kKVFamilyDeviceBackupIDTimestampKey = "kKVFamilyDeviceBackupIDTimestampKey";
inline constexpr const char* kKVAnalyticsPhoneIDAppCopyKey = "kKVAnalyticsPhoneIDAppCopyKey";
inline constexpr const char* kKVAnalyticsPhoneIDTimestampKey = "kKVAnalyticsPhoneIDTimestampKey";
inline constexpr const char* kQMAnalyticsPhoneIDBackupKey = "kQMAnalyticsPhoneIDBackupKey";
inline constexpr const char* kQMAnalyticsPhoneIDTimestampKey = "kQMAnalyticsPhoneIDTimestampKey";
/// The backup id when the standard defaults cannot be had (its time is then -1).
inline constexpr const char* kKVUnableToGetBackupID = "kKVUnableToGetBackupID";

/// Where the reporter reaches the outside: the standard defaults (null: cannot be had), the
/// main bundle's identifier, the jailbreak test and the history text (read, then deleted).
/// Defaults are the process's own; tests replace them.
struct KVFamilyDeviceIDReportEnvironment {
  std::function<platform::Ref<platform::UserDefaults>()> standardDefaults;
  std::function<std::optional<std::string>()> bundleIdentifier;
  std::function<bool()> isJailbroken;
  std::function<std::string()> takeHistoryText;
};

/// Seconds since 1970 times 1000, truncated.
[[nodiscard]] int64_t KVFamilyDeviceIDNowMillis();

class KVFamilyDeviceIDReportInternal {
 public:
  /// `initWithQueue:`. Every operation runs on `queue`.
  KVFamilyDeviceIDReportInternal(platform::dispatch::QueuePtr queue, KVFamilyDeviceIDReportEnvironment environment);

  /// `KVFamilyDeviceIDReportRecordAccess`: the first call of the object's life records the ids,
  /// reads the backup (migrating an older pair) and backs up a new non-empty id; later calls do
  /// nothing. The time is taken here, the rest runs on the queue.
  void recordAccess(std::optional<std::string> oldID, std::string newID, std::optional<std::string> appDeviceID,
                    std::optional<std::string> backupAppDeviceID, bool appDeviceIDChanged);
  /// `logAccessActivityWithBlock:`: the access report, once, and only after an access was recorded
  /// (a call before that does not use up the once).
  void logAccessActivity(KVFamilyDeviceIDReportLogBlock block);
  /// `testGeneratePayload:`: the access report without either check.
  void testGeneratePayload(KVFamilyDeviceIDReportLogBlock block);
  /// `KVFamilyDeviceIDReportLogRegenerated` ("regenerate_by_server_detection") and
  /// `KVFamilyDeviceIDReportLogAdopted` ("detect_regen_by_other_app_with_server_response"): reports
  /// the regeneration and backs up the new id. A null block does neither.
  void logRegenerated(std::optional<std::string> oldID, std::string newID, KVFamilyDeviceIDAnalyticsLogBlock block);
  void logAdopted(std::optional<std::string> oldID, std::string newID, KVFamilyDeviceIDAnalyticsLogBlock block);

  /// `inNSUserDefaultsMakeFakeBackupID:backupTimestamp:`: writes both current keys as given.
  void makeFakeBackup(const std::string& backupID, int64_t backupTimestamp);

  [[nodiscard]] const platform::dispatch::QueuePtr& queue() const { return queue_; }

 private:
  void readBackupIDAndTimestamp();
  void writeBackup(const std::optional<std::string>& id, int64_t timestamp);
  void generatePayloadForIDAccessAndLog(const KVFamilyDeviceIDReportLogBlock& block);
  void logRegeneration(const char* type, std::optional<std::string> oldID, std::string newID,
                       KVFamilyDeviceIDAnalyticsLogBlock block);

  platform::dispatch::QueuePtr queue_;
  KVFamilyDeviceIDReportEnvironment environment_;
  // Everything below is touched on queue_ only.
  bool recorded_ = false;
  bool accessReported_ = false;
  std::optional<std::string> oldID_;
  std::string newID_;
  int64_t newTimestamp_ = 0;
  std::optional<std::string> backupID_;
  int64_t backupTimestamp_ = 0;
  std::optional<std::string> appDeviceID_;
  std::optional<std::string> backupAppDeviceID_;
  bool appDeviceIDChanged_ = false;
};
