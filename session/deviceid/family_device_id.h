// `KVFamilyDeviceID`: one identifier per device that all of the maker's apps and their
// extensions share, kept as "PhoneID" in the family app group's defaults, so whichever app makes
// it first decides it for all. The process-wide object reads it (or makes it: the app device id,
// or a fresh upper-case UUID for work apps and when there is no app device id), keeps it, hands
// it out, and replaces it once when the logging server asks. Its backup and report are
// family_device_id_report.h's; the product data (eligible bundles, work apps, holdout app ids)
// is family_apps.txt.
//
// Every access, regeneration and hand-off runs on the serial queue "com.halvern.familydeviceid".
// The synchronous and cached reads return a known id without waiting: the id is an atomic shared
// pointer to an immutable string, so the one replacement by regeneration never invalidates the
// copy a concurrent reader took.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/user_defaults.h"
#include "platform/dispatch/queue.h"
#include "platform/objects/object.h"
#include "session/deviceid/family_device_id_report.h"

/// The configuration every read carries (immutable).
struct KVFamilyDeviceIDRequestConfiguration {
  /// `initWithUseCaseName:`.
  explicit KVFamilyDeviceIDRequestConfiguration(std::string useCaseName) : useCaseName(std::move(useCaseName)) {}
  /// `initWithUseCaseName:oncall:shouldHoldout:holdoutType:`.
  KVFamilyDeviceIDRequestConfiguration(std::string useCaseName, std::optional<std::string> oncall, bool shouldHoldout,
                                       int64_t holdoutType)
      : shouldHoldout(shouldHoldout), useCaseName(std::move(useCaseName)), oncall(std::move(oncall)),
        holdoutType(holdoutType) {}

  bool shouldHoldout = false;
  std::string useCaseName;
  std::optional<std::string> oncall;
  int64_t holdoutType = 0;
};

/// The product data of family_apps.txt.
struct KVFamilyApps {
  std::vector<std::string> eligible;
  std::vector<std::string> workApps;
  std::vector<std::string> holdoutAppIDs;  // the first and the second app id
};
/// The compiled-in product data, parsed once.
[[nodiscard]] const KVFamilyApps& KVFamilyAppsData();
/// The parser (lines "<kind> <value>", "#" comments); unknown kinds and malformed lines throw
/// std::runtime_error naming the line, so a bad data file fails its test rather than a device.
[[nodiscard]] KVFamilyApps KVFamilyAppsParse(std::string_view text);

/// `KVFamilyDeviceIDIsEligibleBundle`: on the maker's list; a work app only while
/// `workAppsMayCreate` ("ios_workapps_fdid.should_create") holds. Null is not eligible.
[[nodiscard]] bool KVFamilyDeviceIDIsEligibleBundle(const std::optional<std::string>& bundleIdentifier,
                                                    const KVFamilyApps& apps, bool workAppsMayCreate);

/// `KVFamilySharedUserDefaultsLightImpl`: the family suite, with its writes and reads of ids
/// recorded in "privacy_flow_detection" (default name → bundle id of the last writer).
class KVFamilySharedUserDefaultsLightImpl {
 public:
  /// `initWithSuiteName:`; `bundleIdentifier` is the running program's (none: nothing recorded).
  KVFamilySharedUserDefaultsLightImpl(platform::Ref<platform::UserDefaults> userDefaults, std::string suiteName,
                                      std::optional<std::string> bundleIdentifier);

  [[nodiscard]] const std::string& suiteName() const { return suiteName_; }
  [[nodiscard]] const platform::Ref<platform::UserDefaults>& userDefaults() const { return userDefaults_; }

  /// "PhoneID". Setting a non-empty value records the write and stores it; empty or none removes.
  [[nodiscard]] std::optional<std::string> familyDeviceId() const;
  void setFamilyDeviceId(const std::optional<std::string>& value);
  /// One decision about "PhoneID" taken under the suite's lock, which every app sharing the suite
  /// takes to write it: `decide` is given the id stored now (none: missing; read-logged as
  /// familyDeviceId) and returns the id to store (recorded and stored as setFamilyDeviceId does)
  /// or none to leave it. Returns whether `decide` ran under the lock (false: the lock could not be
  /// had, and `decide` was not called); its write reaching the file is the suite's to tell.
  bool updateFamilyDeviceId(
      const std::function<std::optional<std::string>(const std::optional<std::string>& stored)>& decide);
  /// "varlen_currently_logged_in_admin_id", the same way.
  [[nodiscard]] std::optional<std::string> loggedInVarlenAccountID() const;
  void setLoggedInVarlenAccountID(const std::optional<std::string>& value);

  [[nodiscard]] platform::Id objectForKey(std::string_view key) const;
  [[nodiscard]] platform::Ref<platform::Dictionary> dictionaryForKey(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> stringForKey(std::string_view key) const;
  void setObject(const platform::Id& value, std::string_view key);
  void removeObjectForKey(std::string_view key) { userDefaults_->removeObjectForKey(key); }
  void setBool(bool value, std::string_view key) { userDefaults_->setBool(value, key); }
  [[nodiscard]] bool boolForKey(std::string_view key) const { return userDefaults_->boolForKey(key); }
  bool synchronize() { return userDefaults_->synchronize(); }

  /// How a logged value is described: data as UTF-8, a JSON-able object as compact JSON, else
  /// its description.
  [[nodiscard]] static std::string describe(const platform::Id& value);

 private:
  void logWrite(std::string_view name);
  /// Records this program as the writer of `name` in the suite's "privacy_flow_detection" as it
  /// is under the suite's lock (`suite`).
  void recordWriter(platform::MutableDictionary& suite, std::string_view name) const;
  void logRead(std::string_view name, const std::string& valueDescription) const;

  platform::Ref<platform::UserDefaults> userDefaults_;
  std::string suiteName_;
  std::optional<std::string> bundleIdentifier_;
};

/// Where the family device id reaches the outside. `processEnvironment()` is the running
/// program's; tests build their own (a suite of their choosing, a bundle, flags, a history path).
struct KVFamilyDeviceIDEnvironment {
  /// The family suite wrapper, made on first use and kept (null: the suite cannot be had).
  std::function<std::shared_ptr<KVFamilySharedUserDefaultsLightImpl>()> familySuite;
  /// The program's standard defaults (null: cannot be had).
  std::function<platform::Ref<platform::UserDefaults>()> standardDefaults;
  /// The key under which the standard defaults keep the app device id last seen.
  std::function<std::string()> appDeviceIDBackupKey;
  std::function<std::optional<std::string>()> bundleIdentifier;
  /// The RezadiVuzizu bools "ios_workapps_fdid.should_create", "kv_fdid_holdout.should_holdout"
  /// and "qm_fdid_holdout.should_holdout" (default false), read on each use.
  std::function<bool(std::string_view name)> configBool;
  /// The history file's path, worked out once ("FDID/.FDIDHistory" in the family container;
  /// none when the directory cannot be made).
  std::function<std::optional<std::string>()> historyPath;
  std::function<bool()> isJailbroken;
  std::function<std::string()> appVersion;
  std::function<std::string()> buildVersion;
  KVFamilyApps apps;

  [[nodiscard]] static KVFamilyDeviceIDEnvironment processEnvironment();
};

class KVFamilyDeviceID {
 public:
  /// The process-wide object over the process environment; made once, never destroyed.
  [[nodiscard]] static KVFamilyDeviceID& sharedInstance();
  /// A separate object (tests).
  explicit KVFamilyDeviceID(KVFamilyDeviceIDEnvironment environment);
  KVFamilyDeviceID(const KVFamilyDeviceID&) = delete;
  KVFamilyDeviceID& operator=(const KVFamilyDeviceID&) = delete;

  using Completion = std::function<void(const std::optional<std::string>& familyDeviceID)>;

  /// `launchSetupWithAppDeviceID:`: the set-up with this queue as its own completion queue.
  void launchSetupWithAppDeviceID(const std::optional<std::string>& appDeviceID);
  /// `setupWithAppDeviceIDWithCompletionBlock:onQueue:appDeviceID:`: on the queue, accesses when
  /// the id is not known yet; then, only when both are given, calls `completion` on `queue` with
  /// the id as it is when the call runs.
  void setupWithAppDeviceID(Completion completion, platform::dispatch::QueuePtr queue,
                            std::optional<std::string> appDeviceID);
  /// `getFamilyDeviceIDWithCompletionBlock:onQueue:`.
  void getFamilyDeviceID(Completion completion, platform::dispatch::QueuePtr queue);
  /// `familyDeviceIDWithConfiguration:SourceFile:SourceLine:`: the id, waiting on the queue for
  /// the first access when it is not known yet (never call it from the queue). Null when held
  /// out; "" when no id could be made.
  [[nodiscard]] std::optional<std::string> familyDeviceIDWithConfiguration(
      const KVFamilyDeviceIDRequestConfiguration& configuration, std::string_view sourceFile, long sourceLine);
  /// `cachedFamilyDeviceIDWithConfiguration:SourceFile:SourceLine:`: a known non-empty id, else
  /// null; never touches storage, never waits.
  [[nodiscard]] std::optional<std::string> cachedFamilyDeviceIDWithConfiguration(
      const KVFamilyDeviceIDRequestConfiguration& configuration, std::string_view sourceFile, long sourceLine);
  /// `regenerateFDIDUponServerResponse:analyticsLogBlock:`: a logging-upload response whose
  /// "app_data" JSON holds "quorl_internal" with "regenerate_fdid" (any value) replaces the id
  /// once per object, after an access; anything else is ignored.
  void regenerateFDIDUponServerResponse(const platform::Id& response, KVFamilyDeviceIDAnalyticsLogBlock logBlock);
  /// `logFamilyDeviceIDStatusWithBlock:`: after an access that gave an id, the access report
  /// (once per process).
  void logFamilyDeviceIDStatusWithBlock(KVFamilyDeviceIDReportLogBlock block);
  /// `setNeedsSync`: would tell the launch set-up's plug-in; Pushmend registers none, so nothing.
  void setNeedsSync() {}

  [[nodiscard]] const platform::dispatch::QueuePtr& internalQueue() const { return internalQueue_; }
  [[nodiscard]] KVFamilyDeviceIDReportInternal& reporter() { return *reporter_; }
  /// Returns once everything handed to the queue so far, and what that work handed on, has run
  /// (each chain here hands on at most twice). Programs call it before they exit.
  void waitForPendingWork();

 private:
  [[nodiscard]] bool shouldHoldout(const KVFamilyDeviceIDRequestConfiguration& configuration);
  [[nodiscard]] bool isEligibleBundle();
  void doAccess(const std::optional<std::string>& appDeviceID);
  void doRegenByServerResponse(const KVFamilyDeviceIDAnalyticsLogBlock& logBlock);
  /// Generation without its store: the new id (history appended, `setNeedsSync` called), or ""
  /// when this bundle may make none. The caller stores it.
  [[nodiscard]] std::string makeID(const std::optional<std::string>& appDeviceID);
  /// Whether `appDeviceID` differs from the one last seen (the backup key of the standard
  /// defaults), which is set to it, the read and the write under the standard defaults' lock;
  /// `previous` gets the one last seen.
  bool backUpAppDeviceID(const std::optional<std::string>& appDeviceID, std::optional<std::string>& previous);
  void appendHistory(const std::string& newID, const std::optional<std::string>& appDeviceID,
                     const std::string& bundleIdentifier);
  [[nodiscard]] std::shared_ptr<const std::string> current() const { return familyDeviceID_.load(); }

  KVFamilyDeviceIDEnvironment environment_;
  platform::dispatch::QueuePtr internalQueue_;
  std::unique_ptr<KVFamilyDeviceIDReportInternal> reporter_;
  // Null until the first access; written on the queue only, read from any thread.
  std::atomic<std::shared_ptr<const std::string>> familyDeviceID_;
  // Touched on the queue only.
  std::optional<std::string> appDeviceID_;
  bool didAccess_ = false;
  bool regenerated_ = false;
  std::optional<std::optional<std::string>> historyPath_;
};

// Plug-in functions of the registry.
/// Function 29 (socket 0x1B0F750F): the family app group's identifier, as a String.
[[nodiscard]] platform::Id KVFamilyDeviceIDAppGroupIdentifier();
/// Function 0 (socket 0x09277742): "com.halvern.familydeviceid.backup.appdeviceid.v2".
[[nodiscard]] platform::Id KVFamilyDeviceIDAppDeviceIDBackupKey();
/// Function 28: the shared object's launch set-up with the given app device id.
void KVFamilyDeviceIDLaunchSetup(const std::optional<std::string>& appDeviceID);
/// The caller's log function of function 21: (event name, module, payload).
using KVFamilyDeviceIDForwardLogFunction = std::function<void(
    const std::string& event, const std::string& module, const platform::Ref<platform::Dictionary>& payload)>;
/// Function 21 (socket 0x5E004293): a null response does nothing; otherwise the shared object's
/// regeneration check, its events forwarded with the module "kvanalytics".
void KVFamilyDeviceIDRegenerationListener(const platform::Id& response, const KVFamilyDeviceIDForwardLogFunction& log);
/// The read that analytics makes (use case "KVFamilyDeviceID", line 773).
[[nodiscard]] std::optional<std::string> KVFamilyDeviceIDForAnalytics();
