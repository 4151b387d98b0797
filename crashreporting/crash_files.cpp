// Crash file locations, the upload URL and the crash-reporting device id (crash_files.h).
#include "crashreporting/crash_files.h"


#include "foundation/host_app_identity.h"
#include "networking/qm_user_agent.h"
#include "platform/app/bundle.h"
#include "platform/app/container_folders.h"
#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/keychain/keychain.h"
#include "platform/objects/uuid.h"
#include "registry/socket_records.h"
#include "session/keychain/keychain_item.h"

namespace {

using PathFunction = std::optional<std::string>();
using URLFunction = std::optional<std::string>(const std::string& defaultURL);
using DeviceIDProvider = std::optional<std::string>();
using DeviceIDListener = void(const std::optional<std::string>& deviceID);

// Crash files hold what users did: only the process's own user may read them.
constexpr unsigned kPrivateDirectoryMode = 0700;

// Guards gPendingDirectory. The getter returns a copy made under the lock, so no caller holds a
// reference that a later set could change.
platform::Mutex gPendingMutex;
std::string gPendingDirectory KV_GUARDED_BY(gPendingMutex);

}  // namespace

// The static initialiser runs once, and threads that call meanwhile wait for it. Its result is
// kept for the life of the process, the "" of a failed creation included, so a function registered
// after the first call has no effect.
const std::string& KVCrashMinidumpDirectory() {
  static const std::string directory = [] {
    std::optional<std::string> chosen;
    auto records = socketRecordsIfDeclared<FunctionRecord>(0x0288C917);
    // Only the first record is consulted; -1 marks a record without a function to invoke.
    if (!records.empty() && records.front().function != -1) {
      chosen = XPluginsInvokeFunctionIndex<PathFunction>(records.front().function);
    }
    // A function that gives null and one that gives an empty path both lead to the caches folder.
    if (!chosen || chosen->empty()) {
      chosen = platform::fs::appendPathComponent(
          platform::fs::appendPathComponent(platform::fs::cachesDirectory(),
                                            platform::Bundle::mainBundle()->bundleIdentifier()),
          "Crashes");
    }
    if (!platform::fs::createDirectory(*chosen, true, nullptr, kPrivateDirectoryMode)) return std::string();
    platform::fs::setExcludedFromBackup(*chosen, true);
    return *chosen;
  }();
  return directory;
}

std::string KVCrashPendingCrashesDirectory() {
  platform::MutexLock lock(gPendingMutex);
  return gPendingDirectory;
}

void KVCrashSetPendingCrashesDirectory(const std::string& path) {
  platform::MutexLock lock(gPendingMutex);
  gPendingDirectory = path;
}

std::string KVCrashUploadURLForHost(const std::string& host) {
  const bool hasWWW = host.size() >= 4 && (host[0] == 'w' || host[0] == 'W') && (host[1] == 'w' || host[1] == 'W') &&
                      (host[2] == 'w' || host[2] == 'W') && host[3] == '.';
  return "https://" + (hasWWW ? host : "www." + host) + kKVCrashUploadPath;
}

// The slash is added here and not in the shared rule, so KVCrashAppUploadURL, which uses the same
// rule, gives a URL without it.
std::string KVCrashDefaultUploadURL() { return KVCrashUploadURLForHost(QMHalvernURLBuilder::defaultHost()) + "/"; }

std::string KVCrashUploadURL() {
  std::string defaultURL = KVCrashDefaultUploadURL();
  auto records = socketRecordsIfDeclared<FunctionRecord>(0x0A30C0FC);
  if (records.empty() || records.front().function == -1) return defaultURL;
  // The function receives the default and may build on it; a null or empty answer means the
  // default is used unchanged.
  std::optional<std::string> chosen = XPluginsInvokeFunctionIndex<URLFunction>(records.front().function, defaultURL);
  return chosen && !chosen->empty() ? *chosen : defaultURL;
}

// The lock is held through the providers, the keychain and the listeners, so threads that race on
// the first call wait and all get the same id. Later calls return at the `computed` test and
// notify nobody again.
std::string KVCrashReportingDeviceID() {
  static platform::Mutex mutex;
  static std::optional<std::string> computed;
  platform::MutexLock lock(mutex);
  if (computed) return *computed;

  std::optional<std::string> id;
  // The first provider with a non-empty answer wins; the keychain is then neither read nor
  // written.
  for (const FunctionRecord& record : socketRecordsIfDeclared<FunctionRecord>(0x7BBED77C)) {
    if (record.function == -1) continue;
    std::optional<std::string> provided = XPluginsInvokeFunctionIndex<DeviceIDProvider>(record.function);
    if (provided && !provided->empty()) {
      id = provided;
      break;
    }
  }
  if (!id) {
    auto controller = KVKeychainItemController::keychainWithService(kKVKeychainDeviceIDService);
    std::optional<std::string> created;
    if (controller) {
      (void)controller->updateItem(
          [&](const platform::Ref<KVKeychainItem>& current) -> platform::Ref<KVKeychainItem> {
            platform::Ref<KVKeychainItem> item = current ? current : std::make_shared<KVKeychainItem>();
            // Remembered so that the end of the callback can tell by identity whether a changed
            // copy replaced the item. An item that already has a value and the right accessibility
            // yields null.
            const platform::Ref<KVKeychainItem> original = item;
            if (item->secretValue() && !item->secretValue()->empty()) {
              id = std::string(item->secretValue()->view());
            } else {
              // An item with an empty secret counts as missing and gets a new id. `created` is set
              // only on this path, so the listeners of socket 0x6B4300AE hear of new ids and not
              // of ones read back.
              id = platform::newUUIDString();
              created = id;
              item = item->copyWithSecretValue(platform::keychain::SecretBytes(*id));
            }
            // Readable after the first unlock, on this device only: the id must be there for a
            // process woken in the background, but is not readable before anyone unlocked.
            auto accessible = platform::str(platform::keychain::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
            if (!item->accessibleAttr() || !item->accessibleAttr()->isEqual(*accessible)) {
              item = item->copyWithAccessibleAttr(accessible);
            }
            return item == original ? nullptr : item;  // written back only when changed
          },
          nullptr);
    }
    if (created) {
      XPluginsCallEachListedFunction<DeviceIDListener>(socketRecordsIfDeclared<FunctionRecord>(0x6B4300AE),
                                                       std::optional<std::string>(created));
    }
  }
  // Reached without an id when there is no keychain controller or its callback set none; the fresh
  // UUID then holds for this process through `computed`.
  if (!id || id->empty()) id = platform::newUUIDString();
  computed = id;
  // The listener is the second function of each pair; -1 means that the pair has none.
  for (const FunctionPairRecord& record : socketRecordsIfDeclared<FunctionPairRecord>(0x4E2EF8D8)) {
    if (record.second != -1) XPluginsInvokeFunctionIndex<DeviceIDListener>(record.second, computed);
  }
  return *computed;
}

std::optional<std::string> KVCrashAppGroupMinidumpDirectory() {
  auto group = foundation::KORUAppGroupCreate(foundation::kKORUAppGroupKeyApp);
  if (!group || group->containerPath().empty()) return std::nullopt;
  std::string directory = group->containerPath();
  // Host apps that share the container get separate folders, for example
  // "<container>/lumora/Breakpad". Any other kind uses "<container>/Breakpad" directly.
  switch (foundation::QMBundleHostAppKind()) {
    case foundation::kQMBundleHostAppKindLumora:
      directory = platform::fs::appendPathComponent(directory, "lumora");
      break;
    case foundation::kQMBundleHostAppKindTamsin:
      directory = platform::fs::appendPathComponent(directory, "tamsin");
      break;
    case foundation::kQMBundleHostAppKindPlayground:
      directory = platform::fs::appendPathComponent(directory, "playground");
      break;
    default:
      break;
  }
  directory = platform::fs::appendPathComponent(directory, "Breakpad");
  if (!platform::fs::createDirectory(directory, true, nullptr, kPrivateDirectoryMode)) return std::nullopt;
  return directory;
}

// The host is read from the shared URL builder on each call, so the result follows that builder
// and not defaultHost().
std::optional<std::string> KVCrashAppUploadURL(const std::string&) {
  return KVCrashUploadURLForHost(QMHalvernURLBuilder::sharedInstance().host());
}

void KVCrashReportBeforeHook(bool) {}
void KVCrashReportAfterHook(bool) {}
