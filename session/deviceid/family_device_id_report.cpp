// The family device id's backup and report; contract in family_device_id_report.h.
#include "session/deviceid/family_device_id_report.h"

#include <cmath>
#include <utility>

namespace {

using platform::Dictionary;
using platform::MutableDictionary;
using platform::Ref;
using platform::str;

// A stored time read as a double and truncated; a value that no 64-bit integer holds (NaN, out
// of range, written by a damaged or foreign copy) reads as no time rather than an undefined cast.
int64_t readMillis(const platform::UserDefaults& defaults, const char* key) {
  const double value = defaults.doubleForKey(key);
  // int64_t tops out near 9.223e18, so the 9.2e18 bounds sit just inside its range. The 0 returned
  // here makes readBackupIDAndTimestamp pass over the pair, as a missing time would.
  if (!std::isfinite(value) || value >= 9.2e18 || value <= -9.2e18) return 0;
  return static_cast<int64_t>(value);
}

// Keeps a missing key (nullopt) apart from a stored empty string.
std::optional<std::string> readString(const platform::UserDefaults& defaults, const char* key) {
  if (auto value = defaults.stringForKey(key)) return value->utf8();
  return std::nullopt;
}

Ref<platform::Number> int64Number(int64_t value) { return platform::Number::withLongLong(value); }

}  // namespace

int64_t KVFamilyDeviceIDNowMillis() {
  return static_cast<int64_t>(platform::Date::now()->timeIntervalSince1970() * 1000.0);
}

KVFamilyDeviceIDReportInternal::KVFamilyDeviceIDReportInternal(platform::dispatch::QueuePtr queue,
                                                               KVFamilyDeviceIDReportEnvironment environment)
    : queue_(std::move(queue)), environment_(std::move(environment)) {}

void KVFamilyDeviceIDReportInternal::recordAccess(std::optional<std::string> oldID, std::string newID,
                                                  std::optional<std::string> appDeviceID,
                                                  std::optional<std::string> backupAppDeviceID,
                                                  bool appDeviceIDChanged) {
  const int64_t now = KVFamilyDeviceIDNowMillis();
  // The block holds a bare `this`, so the reporter has to outlive whatever is still queued. The
  // time was taken before queueing, so a busy queue does not shift it.
  queue_->async([this, oldID = std::move(oldID), newID = std::move(newID), appDeviceID = std::move(appDeviceID),
                 backupAppDeviceID = std::move(backupAppDeviceID), appDeviceIDChanged, now] {
    if (recorded_) return;
    recorded_ = true;
    oldID_ = oldID;
    newID_ = newID;
    appDeviceID_ = appDeviceID;
    backupAppDeviceID_ = backupAppDeviceID;
    newTimestamp_ = now;
    appDeviceIDChanged_ = appDeviceIDChanged;
    // The read comes before the write: backupID_ and backupTimestamp_ must keep the backup as it
    // was before this access, since the access report compares against them. writeBackup changes
    // the defaults and leaves these members alone.
    readBackupIDAndTimestamp();
    // A null backupID_ compares unequal, so a first run stores its id. When the id matches,
    // nothing is written and the backup keeps its earlier time.
    if (!newID_.empty() && newID_ != backupID_) writeBackup(newID_, newTimestamp_);
  });
}

void KVFamilyDeviceIDReportInternal::logAccessActivity(KVFamilyDeviceIDReportLogBlock block) {
  queue_->async([this, block = std::move(block)] {
    if (!recorded_ || accessReported_) return;
    // Set before the payload is built, so a null block or a report that finds nothing to tell
    // still uses up the one chance.
    accessReported_ = true;
    generatePayloadForIDAccessAndLog(block);
  });
}

void KVFamilyDeviceIDReportInternal::testGeneratePayload(KVFamilyDeviceIDReportLogBlock block) {
  // Leaves accessReported_ as it is. With no access recorded, the members still have their
  // defaults and the event is an "initial_create" with empty ids.
  queue_->async([this, block = std::move(block)] { generatePayloadForIDAccessAndLog(block); });
}

void KVFamilyDeviceIDReportInternal::logRegenerated(std::optional<std::string> oldID, std::string newID,
                                                    KVFamilyDeviceIDAnalyticsLogBlock block) {
  logRegeneration("regenerate_by_server_detection", std::move(oldID), std::move(newID), std::move(block));
}

void KVFamilyDeviceIDReportInternal::logAdopted(std::optional<std::string> oldID, std::string newID,
                                                KVFamilyDeviceIDAnalyticsLogBlock block) {
  logRegeneration("detect_regen_by_other_app_with_server_response", std::move(oldID), std::move(newID),
                  std::move(block));
}

// Runs on the caller's thread, not on the queue, and touches the defaults but no members. To
// influence a report, it must finish before recordAccess's block reads the backup.
void KVFamilyDeviceIDReportInternal::makeFakeBackup(const std::string& backupID, int64_t backupTimestamp) {
  auto defaults = environment_.standardDefaults();
  if (!defaults) return;
  defaults->setString(backupID, kKVFamilyDeviceIDBackupKey);
  defaults->setObject(int64Number(backupTimestamp), kKVFamilyDeviceBackupIDTimestampKey);
}

void KVFamilyDeviceIDReportInternal::readBackupIDAndTimestamp() {
  auto defaults = environment_.standardDefaults();
  if (!defaults) {
    // The marker goes out as the event's backup_id, while the time of -1 keeps
    // generatePayloadForIDAccessAndLog from claiming an overwrite.
    backupID_ = kKVUnableToGetBackupID;
    backupTimestamp_ = -1;
    return;
  }
  // Order is priority, and index 0 must stay the current pair: the migration below relies on it.
  static constexpr std::pair<const char*, const char*> kPairs[] = {
      {kKVFamilyDeviceIDBackupKey, kKVFamilyDeviceBackupIDTimestampKey},
      {kKVAnalyticsPhoneIDAppCopyKey, kKVAnalyticsPhoneIDTimestampKey},
      {kQMAnalyticsPhoneIDBackupKey, kQMAnalyticsPhoneIDTimestampKey},
  };
  size_t found = std::size(kPairs);
  for (size_t i = 0; i < std::size(kPairs); ++i) {
    backupID_ = readString(*defaults, kPairs[i].first);
    backupTimestamp_ = readMillis(*defaults, kPairs[i].second);
    // An id without a time does not count as a backup; the search moves on to the next pair.
    if (backupID_ && !backupID_->empty() && backupTimestamp_ != 0) {
      found = i;
      break;
    }
  }
  if (found == 0 || found == std::size(kPairs)) return;
  // Found under an older pair: it becomes the current backup and the older keys go.
  writeBackup(backupID_, backupTimestamp_);
  // Starts at 1 to spare the pair just written. A hit at index 1 also drops pair 2 unread, because
  // the higher-priority pair has won.
  for (size_t i = 1; i < std::size(kPairs); ++i) {
    defaults->removeObjectForKey(kPairs[i].first);
    defaults->removeObjectForKey(kPairs[i].second);
  }
}

void KVFamilyDeviceIDReportInternal::writeBackup(const std::optional<std::string>& id, int64_t timestamp) {
  // Refuses times of 0 and -1, which stand for no backup. An empty id is not stopped here;
  // recordAccess checks for that itself.
  if (!id || timestamp < 1) return;
  auto defaults = environment_.standardDefaults();
  if (!defaults) return;
  defaults->setString(*id, kKVFamilyDeviceIDBackupKey);
  defaults->setObject(int64Number(timestamp), kKVFamilyDeviceBackupIDTimestampKey);
}

void KVFamilyDeviceIDReportInternal::generatePayloadForIDAccessAndLog(const KVFamilyDeviceIDReportLogBlock& block) {
  if (!block) return;
  const std::string bundleID = environment_.bundleIdentifier().value_or("");
  const bool jailbroken = environment_.isJailbroken();
  auto text = [](const std::optional<std::string>& value) { return str(value.value_or("")); };

  Ref<Dictionary> extra;
  // An overwrite can be judged only against a real backup, and only if the app device id stayed
  // the same.
  if (!appDeviceIDChanged_ && backupTimestamp_ != 0 && backupTimestamp_ != -1) {
    // The id found still matches the backup, so the whole report is dropped, not just the extra.
    // The history text is then left untaken.
    if (oldID_ == backupID_) return;
    // Here "old" is the backup and "new" is the id the access found. With backup A at 1000 and B
    // found, old_id is A, old_ts 1000 and new_id B; new_ts is when the access was recorded, not
    // when the overwrite happened.
    extra = Dictionary::make({
        {str("old_id"), text(backupID_)},
        {str("old_ts"), int64Number(backupTimestamp_)},
        {str("new_id"), text(oldID_)},
        {str("new_ts"), int64Number(newTimestamp_)},
        {str("backup_id"), text(backupID_)},
        {str("backup_ts"), int64Number(backupTimestamp_)},
        {str("id_in_keychain"), text(appDeviceID_)},
        {str("bundle_id"), str(bundleID)},
        {str("type"), str("detect_overwritten")},
        {str("jailbroken"), platform::num(jailbroken ? 1 : 0)},
        {str("fdid_history"), str(environment_.takeHistoryText())},
    });
  }

  auto payload = MutableDictionary::make({
      {str("new_id"), str(newID_)},
      {str("new_ts"), int64Number(newTimestamp_)},
      {str("backup_id"), text(backupID_)},
      {str("backup_ts"), int64Number(backupTimestamp_)},
      {str("id_in_keychain"), text(appDeviceID_)},
      {str("bundle_id"), str(bundleID)},
      {str("jailbroken"), platform::num(jailbroken ? 1 : 0)},
  });
  if (appDeviceIDChanged_) {
    // The id outlived the change of app device id, so there is nothing to report. A null oldID_
    // counts as different and is sent as "".
    if (newID_ == oldID_) return;
    payload->setObject(text(oldID_), "old_id");
    payload->setObject(text(backupAppDeviceID_), "backup_app_device_id");
    payload->setObject(str("regenerate_by_client_detection"), "type");
  } else {
    // Tests presence, not content: an empty but present oldID_ gives "global_sync".
    payload->setObject(str(oldID_ ? "global_sync" : "initial_create"), "type");
  }
  block(kKVFamilyDeviceIDEventName, payload, extra);
}

void KVFamilyDeviceIDReportInternal::logRegeneration(const char* type, std::optional<std::string> oldID,
                                                     std::string newID, KVFamilyDeviceIDAnalyticsLogBlock block) {
  const int64_t now = KVFamilyDeviceIDNowMillis();
  // `type` is captured as a bare pointer, so callers must pass a string literal or something else
  // that outlives the block.
  queue_->async([this, type, oldID = std::move(oldID), newID = std::move(newID), block = std::move(block), now] {
    if (!block) return;
    std::optional<std::string> backupID;
    int64_t backupTimestamp = 0;
    // Read afresh because the members hold the backup from before the access, which recordAccess
    // may have replaced since. Without defaults the time stays 0 here, not -1.
    if (auto defaults = environment_.standardDefaults()) {
      backupID = readString(*defaults, kKVFamilyDeviceIDBackupKey);
      backupTimestamp = readMillis(*defaults, kKVFamilyDeviceBackupIDTimestampKey);
    }
    auto payload = Dictionary::make({
        {str("old_id"), str(oldID.value_or(""))},
        {str("new_id"), str(newID)},
        {str("new_ts"), int64Number(now)},
        {str("backup_id"), str(backupID.value_or(""))},
        {str("backup_ts"), int64Number(backupTimestamp)},
        {str("id_in_keychain"), str(appDeviceID_.value_or(""))},
        {str("backup_app_device_id"), str(backupAppDeviceID_.value_or(""))},
        {str("bundle_id"), str(environment_.bundleIdentifier().value_or(""))},
        {str("type"), str(type)},
        {str("jailbroken"), platform::num(environment_.isJailbroken() ? 1 : 0)},
    });
    // Must follow the read above, or the event would give the new id as its own backup. With A at
    // 1000 backed up and B made at 5000, the event carries backup_id A and backup_ts 1000, and the
    // defaults then hold B and 5000.
    writeBackup(newID, now);
    block(kKVFamilyDeviceIDEventName, payload);
  });
}
