// The family device id; contract in family_device_id.h.
#include "session/deviceid/family_device_id.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "foundation/host_app_identity.h"
#include "foundation/process_environment.h"
#include "platform/app/bundle.h"
#include "platform/app/container_stores.h"
#include "platform/app/device.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "platform/objects/uuid.h"
#include "platform/process/diagnostics.h"
#include "registry/socket_records.h"
#include "rezadivuzizu/startup_configs.h"
#include "session/deviceid/family_apps.h"  // generated from family_apps.txt

namespace {

using platform::Dictionary;
using platform::Id;
using platform::Ref;
using platform::str;

constexpr const char* kPhoneIDKey = "PhoneID";
constexpr const char* kVarlenAccountKey = "varlen_currently_logged_in_admin_id";
constexpr const char* kPrivacyFlowDetectionKey = "privacy_flow_detection";
constexpr const char* kNoPluginSuiteName = "NO PLUGIN FOR KV_FAMILY_DEVICE_ID_APP_GROUP_SOCKET";
constexpr const char* kDefaultAppDeviceIDBackupKey = "com.halvern.familydeviceid.backup.appdeviceid";
constexpr const char* kAppDeviceIDBackupKeyV2 = "com.halvern.familydeviceid.backup.appdeviceid.v2";
constexpr const char* kAnalyticsSourceFile = "Libraries/KVFamilyDeviceID/KVFamilyDeviceID/KVFamilyDeviceID";
constexpr long kAnalyticsSourceLine = 773;

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::optional<std::string> nonEmpty(std::string value) {
  if (value.empty()) return std::nullopt;
  return value;
}

std::string stringOf(const Ref<platform::String>& value) { return value ? value->utf8() : std::string(); }

std::optional<std::string> mainBundleIdentifier() {
  auto bundle = platform::Bundle::mainBundle();
  if (!bundle) return std::nullopt;
  return nonEmpty(bundle->bundleIdentifier());
}

// The suite name of socket 0x1B0F750F's plug-in, else the literal that says there is none. Read only
// where declared: the other programs that link this library (and tests) do not declare the socket.
std::string familySuiteName() {
  auto records = socketRecordsIfDeclared<FunctionRecord>(0x1B0F750F);
  if (records.empty() || records.front().function == -1) return kNoPluginSuiteName;
  auto name = platform::cast<platform::String>(XPluginsInvokeFunctionIndex<Id()>(records.front().function));
  return name ? name->utf8() : std::string(kNoPluginSuiteName);
}

std::string appDeviceIDBackupKeyFromRegistry() {
  auto records = socketRecordsIfDeclared<FunctionRecord>(0x09277742);
  if (records.empty() || records.front().function == -1) return kDefaultAppDeviceIDBackupKey;
  auto key = platform::cast<platform::String>(XPluginsInvokeFunctionIndex<Id()>(records.front().function));
  return key ? key->utf8() : std::string(kDefaultAppDeviceIDBackupKey);
}

// "FDID/.FDIDHistory" in the family group's container, worked out once: the directory is made
// (and excluded from backup) when missing; no container or no directory means no history file.
std::optional<std::string> processHistoryPath() {
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    auto group = foundation::KORUAppGroupCreate(foundation::kKORUAppGroupKeyFamily);
    if (!group || group->containerPath().empty()) return std::nullopt;
    const std::string directory = platform::fs::appendPathComponent(group->containerPath(), "FDID");
    bool isDirectory = false;
    if (!platform::fs::fileExists(directory, &isDirectory) || !isDirectory) {
      if (!platform::fs::createDirectory(directory, true)) return std::nullopt;
      platform::fs::setExcludedFromBackup(directory, true);
    }
    return platform::fs::appendPathComponent(directory, ".FDIDHistory");
  }();
  return path;
}

/// Tells that a lock of the family id's stores could not be had, unless the container root cannot
/// be used: then the root's own line says why every store in it failed, and this one would only
/// repeat it.
void reportLockNotHad(const std::string& line) {
  if (!platform::unusableContainerRootLine()) platform::reportDiagnostic(line);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Product data

KVFamilyApps KVFamilyAppsParse(std::string_view text) {
  KVFamilyApps apps;
  size_t lineNumber = 0;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    ++lineNumber;
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty()) continue;
    const size_t space = line.find(' ');
    const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    const std::string_view kind = line.substr(0, space);
    if (value.empty() || value.find_first_of(" \t") != std::string_view::npos) {
      throw std::runtime_error("family apps line " + std::to_string(lineNumber) + ": expected \"<kind> <value>\"");
    }
    if (kind == "eligible") {
      apps.eligible.emplace_back(value);
    } else if (kind == "workapp") {
      apps.workApps.emplace_back(value);
    } else if (kind == "holdout") {
      apps.holdoutAppIDs.emplace_back(value);
    } else {
      throw std::runtime_error("family apps line " + std::to_string(lineNumber) + ": unknown kind \"" +
                               std::string(kind) + "\"");
    }
  }
  return apps;
}

const KVFamilyApps& KVFamilyAppsData() {
  static const KVFamilyApps apps = KVFamilyAppsParse(kKVFamilyAppsData);
  return apps;
}

bool KVFamilyDeviceIDIsEligibleBundle(const std::optional<std::string>& bundleIdentifier, const KVFamilyApps& apps,
                                      bool workAppsMayCreate) {
  if (!bundleIdentifier) return false;
  if (contains(apps.eligible, *bundleIdentifier)) return true;
  return workAppsMayCreate && contains(apps.workApps, *bundleIdentifier);
}

// ---------------------------------------------------------------------------------------------
// The family suite wrapper

KVFamilySharedUserDefaultsLightImpl::KVFamilySharedUserDefaultsLightImpl(platform::Ref<platform::UserDefaults> userDefaults,
                                                                         std::string suiteName,
                                                                         std::optional<std::string> bundleIdentifier)
    : userDefaults_(std::move(userDefaults)), suiteName_(std::move(suiteName)),
      bundleIdentifier_(std::move(bundleIdentifier)) {}

std::string KVFamilySharedUserDefaultsLightImpl::describe(const Id& value) {
  if (!value) return {};
  if (auto data = platform::cast<platform::Data>(value)) {
    std::string_view bytes(reinterpret_cast<const char*>(data->bytes().data()), data->bytes().size());
    return platform::isValidUTF8(bytes) ? std::string(bytes) : std::string();
  }
  if (platform::JSONSerialization::isValidJSONObject(value)) {
    try {
      return platform::JSONSerialization::stringWithJSONObject(value);
    } catch (const std::exception&) {
      return {};
    }
  }
  if (auto text = platform::cast<platform::String>(value)) return text->utf8();
  return value->description();
}

std::optional<std::string> KVFamilySharedUserDefaultsLightImpl::familyDeviceId() const { return stringForKey(kPhoneIDKey); }

void KVFamilySharedUserDefaultsLightImpl::setFamilyDeviceId(const std::optional<std::string>& value) {
  if (!value || value->empty()) {
    userDefaults_->removeObjectForKey(kPhoneIDKey);
    return;
  }
  setObject(str(*value), kPhoneIDKey);
}

std::optional<std::string> KVFamilySharedUserDefaultsLightImpl::loggedInVarlenAccountID() const {
  return stringForKey(kVarlenAccountKey);
}

bool KVFamilySharedUserDefaultsLightImpl::updateFamilyDeviceId(
    const std::function<std::optional<std::string>(const std::optional<std::string>& stored)>& decide) {
  bool decided = false;
  (void)userDefaults_->update([&](platform::MutableDictionary& suite) {
    decided = true;
    std::optional<std::string> stored;
    if (auto text = platform::cast<platform::String>(suite.objectForKey(kPhoneIDKey))) {
      stored = text->utf8();
      logRead(kPhoneIDKey, *stored);
    }
    const std::optional<std::string> made = decide(stored);
    if (!made) return;
    if (made->empty()) {
      suite.removeObjectForKey(kPhoneIDKey);
      return;
    }
    recordWriter(suite, kPhoneIDKey);
    suite.setObject(str(*made), kPhoneIDKey);
  });
  return decided;
}

void KVFamilySharedUserDefaultsLightImpl::setLoggedInVarlenAccountID(const std::optional<std::string>& value) {
  if (!value || value->empty()) {
    userDefaults_->removeObjectForKey(kVarlenAccountKey);
    return;
  }
  setObject(str(*value), kVarlenAccountKey);
}

Id KVFamilySharedUserDefaultsLightImpl::objectForKey(std::string_view key) const {
  Id value = userDefaults_->objectForKey(key);
  if (value) logRead(key, describe(value));
  return value;
}

Ref<Dictionary> KVFamilySharedUserDefaultsLightImpl::dictionaryForKey(std::string_view key) const {
  auto value = platform::cast<Dictionary>(userDefaults_->objectForKey(key));
  if (value) logRead(key, describe(value));
  return value;
}

std::optional<std::string> KVFamilySharedUserDefaultsLightImpl::stringForKey(std::string_view key) const {
  auto value = userDefaults_->stringForKey(key);
  if (!value) return std::nullopt;
  logRead(key, value->utf8());
  return value->utf8();
}

void KVFamilySharedUserDefaultsLightImpl::setObject(const Id& value, std::string_view key) {
  logWrite(key);
  userDefaults_->setObject(value, key);
}

void KVFamilySharedUserDefaultsLightImpl::logWrite(std::string_view name) {
  if (!bundleIdentifier_) return;
  // Already recorded as this app's (the common case): no lock taken, nothing read again.
  if (auto recorded = platform::cast<Dictionary>(userDefaults_->objectForKey(kPrivacyFlowDetectionKey))) {
    auto writer = platform::cast<platform::String>(recorded->objectForKey(name));
    if (writer && writer->utf8() == *bundleIdentifier_) return;
  }
  // The record as stored now, read and written under the suite's lock: what other apps recorded
  // for other names meanwhile stays.
  (void)userDefaults_->update([&](platform::MutableDictionary& suite) { recordWriter(suite, name); });
}

void KVFamilySharedUserDefaultsLightImpl::recordWriter(platform::MutableDictionary& suite, std::string_view name) const {
  if (!bundleIdentifier_) return;
  auto recorded = platform::cast<Dictionary>(suite.objectForKey(kPrivacyFlowDetectionKey));
  if (!recorded) {
    suite.setObject(Dictionary::make({{str(std::string(name)), str(*bundleIdentifier_)}}), kPrivacyFlowDetectionKey);
    return;
  }
  auto writer = platform::cast<platform::String>(recorded->objectForKey(name));
  if (writer && writer->utf8() == *bundleIdentifier_) return;
  auto updated = platform::cast<platform::MutableDictionary>(recorded->mutableCopy());
  updated->setObject(str(*bundleIdentifier_), name);
  suite.setObject(updated, kPrivacyFlowDetectionKey);
}

void KVFamilySharedUserDefaultsLightImpl::logRead(std::string_view name, const std::string& valueDescription) const {
  // Another writer than this program is what socket 0x37BAD395's plug-in would hear of; Pushmend
  // registers none there, so the check ends here.
  if (valueDescription.empty()) return;
  (void)name;
}

// ---------------------------------------------------------------------------------------------
// The process environment

KVFamilyDeviceIDEnvironment KVFamilyDeviceIDEnvironment::processEnvironment() {
  KVFamilyDeviceIDEnvironment environment;
  environment.familySuite = [] {
    static const std::shared_ptr<KVFamilySharedUserDefaultsLightImpl> suite =
        []() -> std::shared_ptr<KVFamilySharedUserDefaultsLightImpl> {
      const std::string name = familySuiteName();
      auto defaults = platform::UserDefaults::suite(name);
      if (!defaults) return nullptr;
      return std::make_shared<KVFamilySharedUserDefaultsLightImpl>(std::move(defaults), name, mainBundleIdentifier());
    }();
    return suite;
  };
  environment.standardDefaults = [] { return platform::UserDefaults::standard(); };
  environment.appDeviceIDBackupKey = appDeviceIDBackupKeyFromRegistry;
  environment.bundleIdentifier = mainBundleIdentifier;
  environment.configBool = [](std::string_view name) {
    auto configs = KVRezadiVuzizuStartupConfigs::getInstance();
    return configs && configs->getBool_XStackIncompatibleButUsedAcrossKVAndQM(name, false);
  };
  environment.historyPath = processHistoryPath;
  environment.isJailbroken = [] { return platform::Device::isJailbroken(); };
  environment.appVersion = [] { return stringOf(foundation::KVAppVersionString()); };
  environment.buildVersion = [] { return stringOf(foundation::QMMainBundleVersion()); };
  environment.apps = KVFamilyAppsData();
  return environment;
}

// ---------------------------------------------------------------------------------------------
// KVFamilyDeviceID

KVFamilyDeviceID& KVFamilyDeviceID::sharedInstance() {
  static auto* instance = new KVFamilyDeviceID(KVFamilyDeviceIDEnvironment::processEnvironment());
  return *instance;
}

KVFamilyDeviceID::KVFamilyDeviceID(KVFamilyDeviceIDEnvironment environment)
    : environment_(std::move(environment)),
      internalQueue_(platform::dispatch::Queue::create(
          "com.halvern.familydeviceid", platform::dispatch::QueueAttributes::serial(platform::dispatch::QoS::UserInitiated))) {
  KVFamilyDeviceIDReportEnvironment reportEnvironment;
  reportEnvironment.standardDefaults = environment_.standardDefaults;
  reportEnvironment.bundleIdentifier = environment_.bundleIdentifier;
  reportEnvironment.isJailbroken = environment_.isJailbroken;
  reportEnvironment.takeHistoryText = [this]() -> std::string {
    auto path = environment_.historyPath();
    if (!path) return {};
    // A few lines of earlier ids; a larger file is refused (and still removed).
    constexpr uint64_t kMaxHistoryFileBytes = 1 << 20;
    platform::Ref<platform::Error> readError;
    auto bytes = platform::fs::readFile(
        *path, {.maxBytes = kMaxHistoryFileBytes, .finalLink = platform::fs::FinalLink::refuse}, &readError);
    if (!bytes) platform::reportRefusedRead(*path, readError);
    (void)platform::fs::removeItem(*path);
    if (!bytes || !platform::isValidUTF8(*bytes)) return {};
    return *bytes;
  };
  reporter_ = std::make_unique<KVFamilyDeviceIDReportInternal>(internalQueue_, std::move(reportEnvironment));
}

void KVFamilyDeviceID::launchSetupWithAppDeviceID(const std::optional<std::string>& appDeviceID) {
  // The completion would hand (family id, app device id) to socket 0x5D6C999B's plug-in, which
  // Pushmend does not register; the set-up still delivers to this queue as the contract says.
  setupWithAppDeviceID([](const std::optional<std::string>&) {}, internalQueue_, appDeviceID);
}

void KVFamilyDeviceID::setupWithAppDeviceID(Completion completion, platform::dispatch::QueuePtr queue,
                                            std::optional<std::string> appDeviceID) {
  internalQueue_->async([this, completion = std::move(completion), queue = std::move(queue),
                         appDeviceID = std::move(appDeviceID)] {
    if (!current()) doAccess(appDeviceID);
    if (completion && queue) {
      queue->async([this, completion] {
        auto id = current();
        completion(id ? std::optional<std::string>(*id) : std::nullopt);
      });
    }
  });
}

void KVFamilyDeviceID::getFamilyDeviceID(Completion completion, platform::dispatch::QueuePtr queue) {
  internalQueue_->async([this, completion = std::move(completion), queue = std::move(queue)]() mutable {
    if (!current()) {
      setupWithAppDeviceID(std::move(completion), std::move(queue), std::nullopt);
      return;
    }
    if (completion && queue) {
      queue->async([id = *current(), completion] { completion(id); });
    }
  });
}

bool KVFamilyDeviceID::shouldHoldout(const KVFamilyDeviceIDRequestConfiguration& configuration) {
  const bool heldOut = environment_.configBool("kv_fdid_holdout.should_holdout") ||
                       environment_.configBool("qm_fdid_holdout.should_holdout");
  return heldOut && configuration.shouldHoldout;
}

std::optional<std::string> KVFamilyDeviceID::familyDeviceIDWithConfiguration(
    const KVFamilyDeviceIDRequestConfiguration& configuration, std::string_view, long) {
  // The usage log and the held-out value come from plug-ins chosen by the app id (sockets
  // 0x2A032854 / 0x63115934 and 0x494BD701 / 0x3C91E270); Pushmend registers none, so a held-out
  // read is null and nothing is logged.
  if (shouldHoldout(configuration)) return std::nullopt;
  if (auto id = current()) return *id;
  std::optional<std::string> result;
  internalQueue_->sync([this, &result] {
    if (!current()) doAccess(std::nullopt);
    result = *current();
  });
  return result;
}

std::optional<std::string> KVFamilyDeviceID::cachedFamilyDeviceIDWithConfiguration(
    const KVFamilyDeviceIDRequestConfiguration& configuration, std::string_view, long) {
  if (shouldHoldout(configuration)) return std::nullopt;
  auto id = current();
  if (!id || id->empty()) return std::nullopt;
  return *id;
}

void KVFamilyDeviceID::logFamilyDeviceIDStatusWithBlock(KVFamilyDeviceIDReportLogBlock block) {
  if (!block) return;
  internalQueue_->async([this, block = std::move(block)]() mutable {
    if (didAccess_) reporter_->logAccessActivity(std::move(block));
  });
}

bool KVFamilyDeviceID::isEligibleBundle() {
  const auto bundle = environment_.bundleIdentifier();
  // The work-app switch is read only for a work app, whose answer depends on it.
  const bool workApp = bundle && contains(environment_.apps.workApps, *bundle);
  return KVFamilyDeviceIDIsEligibleBundle(bundle, environment_.apps,
                                          workApp && environment_.configBool("ios_workapps_fdid.should_create"));
}

bool KVFamilyDeviceID::backUpAppDeviceID(const std::optional<std::string>& appDeviceID,
                                         std::optional<std::string>& previous) {
  auto standard = environment_.standardDefaults();
  if (!standard) return false;
  const std::string backupKey = environment_.appDeviceIDBackupKey();
  const bool hasApp = appDeviceID && !appDeviceID->empty();
  const auto decide = [&](const Ref<platform::String>& stored) {
    if (stored) previous = stored->utf8();
    return hasApp && appDeviceID != previous;
  };
  // Read and written under the standard defaults' lock: every process of this program that finds
  // the id new finds it so against the same backup, and only the first one that takes the lock.
  bool ran = false;
  (void)standard->update([&](platform::MutableDictionary& defaults) {
    ran = true;
    previous.reset();
    if (decide(platform::cast<platform::String>(defaults.objectForKey(backupKey)))) {
      defaults.setObject(str(*appDeviceID), backupKey);
    }
  });
  if (!ran) {
    // The lock could not be had: nothing is decided on the defaults as this process sees them
    // (another process may be changing them); the next process decides under the lock. The
    // defaults' own line, naming their lock, is the one line that tells it.
    previous.reset();
    return false;
  }
  return hasApp && previous && !previous->empty() && *appDeviceID != *previous;
}

void KVFamilyDeviceID::doAccess(const std::optional<std::string>& appDeviceID) {
  appDeviceID_ = appDeviceID;
  std::optional<std::string> previousAppDeviceID;
  std::optional<std::string> previousFamilyID;
  bool changed = false;
  std::string result;
  // Kept when stored (and the app device id is the one last seen); else made, and stored.
  const auto decide = [&](const std::optional<std::string>& stored) -> std::optional<std::string> {
    previousFamilyID = stored;
    if (stored && !stored->empty() && !changed) {
      result = *stored;
      return std::nullopt;
    }
    result = makeID(appDeviceID);
    return result.empty() ? std::nullopt : std::optional<std::string>(result);
  };
  auto suite = environment_.familySuite();
  if (!suite) {
    changed = backUpAppDeviceID(appDeviceID, previousAppDeviceID);
  } else {
    // The decision and the store under the family suite's lock, which every app sharing the id
    // takes to write it, and the backup's under it too: processes of any of these apps at once all
    // end with the id the first one found or made.
    const bool decided = suite->updateFamilyDeviceId([&](const std::optional<std::string>& stored) {
      changed = backUpAppDeviceID(appDeviceID, previousAppDeviceID);
      return decide(stored);
    });
    // The suite's lock could not be had: nothing is decided or written on the suite as this
    // process sees it (a write handed to it could land over another app's id later), nor is the
    // backup moved on; this process goes on with the id it sees stored, if any (none: an empty
    // id), and the next process decides under the lock. The suite's own line, naming its lock, is
    // the one line that tells it.
    if (!decided) {
      const std::optional<std::string> seen = suite->familyDeviceId();
      previousFamilyID = seen;
      if (seen && !seen->empty()) result = *seen;
    }
  }
  familyDeviceID_.store(std::make_shared<const std::string>(result));
  if (result.empty()) return;
  didAccess_ = true;
  reporter_->recordAccess(previousFamilyID, result, appDeviceID, previousAppDeviceID, changed);
}

std::string KVFamilyDeviceID::makeID(const std::optional<std::string>& appDeviceID) {
  const auto bundle = environment_.bundleIdentifier();
  if (!isEligibleBundle()) return {};
  const bool fresh = !appDeviceID || appDeviceID->empty() || contains(environment_.apps.workApps, *bundle);
  std::string made = fresh ? platform::newUUIDString() : *appDeviceID;  // upper-case
  appendHistory(made, appDeviceID, *bundle);
  setNeedsSync();
  return made;
}

void KVFamilyDeviceID::appendHistory(const std::string& newID, const std::optional<std::string>& appDeviceID,
                                     const std::string& bundleIdentifier) {
  if (!historyPath_) historyPath_ = environment_.historyPath();
  if (!*historyPath_) return;
  const std::string& path = **historyPath_;
  if (!platform::fs::fileExists(path) && !platform::fs::writeFile(path, "", false)) {
    *historyPath_ = std::nullopt;  // cannot be created: no history for the rest of the process
    return;
  }
  auto record = Dictionary::make({
      {str("new_fdid"), str(newID)},
      {str("device_id"), str(appDeviceID.value_or(""))},
      {str("bundle_Id"), str(bundleIdentifier)},
      {str("app_version"), str(environment_.appVersion())},
      {str("build_version"), str(environment_.buildVersion())},
  });
  std::string text;
  try {
    text = platform::JSONSerialization::stringWithJSONObject(record, platform::JSONSerialization::kWritingPrettyPrinted);
  } catch (const std::exception&) {
    return;  // a value that is not UTF-8 cannot be written; the history is a diagnostic only
  }
  (void)platform::fs::appendRecord(path, text);
}

void KVFamilyDeviceID::regenerateFDIDUponServerResponse(const Id& response, KVFamilyDeviceIDAnalyticsLogBlock logBlock) {
  if (!isEligibleBundle()) return;
  auto dictionary = platform::cast<Dictionary>(response);
  if (!dictionary) return;
  auto appData = platform::cast<platform::String>(dictionary->objectForKey("app_data"));
  if (!appData || appData->utf8().empty()) return;
  Ref<platform::Error> error;
  auto parsed = platform::cast<Dictionary>(platform::JSONSerialization::JSONObjectWithData(appData->utf8(), 0, &error));
  if (error || !parsed) return;
  auto internal = platform::cast<Dictionary>(parsed->objectForKey("quorl_internal"));
  if (!internal || !internal->objectForKey("regenerate_fdid")) return;
  internalQueue_->async([this, logBlock = std::move(logBlock)] {
    if (!didAccess_ || regenerated_) return;
    regenerated_ = true;
    doRegenByServerResponse(logBlock);
  });
}

void KVFamilyDeviceID::doRegenByServerResponse(const KVFamilyDeviceIDAnalyticsLogBlock& logBlock) {
  auto old = current();
  std::optional<std::string> oldID = old ? std::optional<std::string>(*old) : std::nullopt;
  auto suite = environment_.familySuite();
  std::optional<std::string> adopted;
  std::string made;
  // Replaced only while it is still this process's id (or missing), decided under the suite's lock:
  // another app's replacement since is adopted, never replaced again.
  const auto decide = [&](const std::optional<std::string>& stored) -> std::optional<std::string> {
    if (stored && !stored->empty() && stored != oldID) {
      adopted = stored;
      return std::nullopt;
    }
    made = makeID(std::nullopt);
    return made.empty() ? std::nullopt : std::optional<std::string>(made);
  };
  if (suite && !suite->updateFamilyDeviceId(decide)) {
    // The suite's lock could not be had: nothing is replaced on the suite as this process sees it;
    // the id stays as it is until a run that has the lock.
    reportLockNotHad("family device id: not regenerated: the family suite's lock could not be had");
    return;
  }
  if (adopted) {
    familyDeviceID_.store(std::make_shared<const std::string>(*adopted));
    reporter_->logAdopted(oldID, *adopted, logBlock);
  } else {
    familyDeviceID_.store(std::make_shared<const std::string>(made));
    reporter_->logRegenerated(oldID, made, logBlock);
  }
}

void KVFamilyDeviceID::waitForPendingWork() {
  // Each sync returns after everything queued before it, so what that work queued in turn is
  // ahead of the next one; chains here are at most three blocks long.
  for (int round = 0; round < 3; ++round) internalQueue_->sync([] {});
}

// ---------------------------------------------------------------------------------------------
// Plug-in functions

Id KVFamilyDeviceIDAppGroupIdentifier() {
  auto group = foundation::KORUAppGroupCreate(foundation::kKORUAppGroupKeyFamily);
  if (group && !group->identifier().empty()) return str(group->identifier());
  return str(std::string(foundation::kKORUFamilyAppGroupFixedIdentifier));
}

Id KVFamilyDeviceIDAppDeviceIDBackupKey() { return str(kAppDeviceIDBackupKeyV2); }

void KVFamilyDeviceIDLaunchSetup(const std::optional<std::string>& appDeviceID) {
  KVFamilyDeviceID::sharedInstance().launchSetupWithAppDeviceID(appDeviceID);
}

void KVFamilyDeviceIDRegenerationListener(const Id& response, const KVFamilyDeviceIDForwardLogFunction& log) {
  if (!response) return;
  KVFamilyDeviceID::sharedInstance().regenerateFDIDUponServerResponse(
      response, [log](const std::string& event, const Ref<Dictionary>& payload) {
        if (log && !event.empty() && payload) log(event, "kvanalytics", payload);
      });
}

std::optional<std::string> KVFamilyDeviceIDForAnalytics() {
  return KVFamilyDeviceID::sharedInstance().familyDeviceIDWithConfiguration(
      KVFamilyDeviceIDRequestConfiguration("KVFamilyDeviceID"), kAnalyticsSourceFile, kAnalyticsSourceLine);
}
