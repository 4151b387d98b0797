// The debug-session switchboard; contract in tarnel.h.
#include "session/tarnel.h"

#include "analytics/debuglog/debug_log.h"
#include "foundation/process_environment.h"
#include "platform/app/bundle.h"
#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/files/locked_change.h"
#include "platform/formats/property_list.h"
#include "platform/keychain/keychain.h"
#include "platform/process/diagnostics.h"

namespace kc = platform::keychain;
using platform::Ref;

namespace {

// The file holds two booleans; anything much larger is not ours.
constexpr uint64_t kMaxConfigFileBytes = 64 * 1024;
constexpr const char* kStartedKey = "isSessionStarted";
constexpr const char* kRTUploadKey = "isRTUploadEnabled";

bool boolEntry(const platform::Dictionary& config, std::string_view key) {
  auto number = platform::cast<platform::Number>(config.objectForKey(key));
  return number && number->boolValue();
}

void clearToken(std::optional<std::string>& token) {
  if (token) kc::clearBuffer(*token);
  token.reset();
}

// Stores `token` in the keychain, or removes the keychain's when there is none.
bool storeToken(const std::optional<std::string>& token) {
  const std::string group = kc::defaultAccessGroup();
  kc::OSStatus status = kc::errSecSuccess;
  if (token) {
    kc::GenericPasswordItem item;
    item.service = kTarnelKeychainService;
    item.account = kTarnelKeychainAccount;
    item.accessible = kc::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly;
    item.value = kc::SecretBytes(*token);
    status = kc::save(group, item);
  } else {
    status = kc::remove(group, kc::Query{kTarnelKeychainService, kTarnelKeychainAccount});
    if (status == kc::errSecItemNotFound) status = kc::errSecSuccess;
  }
  if (status != kc::errSecSuccess) {
    platform::reportDiagnostic("tarnel: the keychain refused the session token (status " + std::to_string(status) + ")");
    return false;
  }
  return true;
}

// The file's dictionary, or null for no file or one that is no dictionary.
Ref<platform::Dictionary> configOf(std::optional<std::string> bytes) {
  if (!bytes) return nullptr;
  auto config = platform::cast<platform::Dictionary>(platform::PropertyListSerialization::propertyListWithData(*bytes));
  kc::clearBuffer(*bytes);  // an older file may hold the token
  return config;
}

}  // namespace

Tarnel& Tarnel::shared() {
  static auto* instance =
      new Tarnel(platform::fs::appendPathComponent(KVAnalyticsDirectoryPath(), kTarnelConfigFileName));
  return *instance;
}

Tarnel::Tarnel(std::string configFilePath) : configFilePath_(std::move(configFilePath)) {
  platform::MutexLock lock(apiMutex_);
  if (!restoreConfig()) {
    isSessionStarted_ = false;
    isRTUploadEnabled_ = false;
  }
  endToEndTest_ = enableForEndToEndTest();
  if (endToEndTest_) {
    // The token of end-to-end runs is a setting of the bundle under test, not a constant here.
    auto token = platform::cast<platform::String>(
        platform::Bundle::mainBundle()->objectForInfoDictionaryKey(kTarnelEndToEndTestTokenInfoKey));
    if (token && !token->utf8().empty()) token_ = token->utf8();
  }
}

bool Tarnel::enableForEndToEndTest() {
  if (!foundation::KVIsRunningTests()) return false;
  auto value = foundation::KVTestEnvironmentValueForKey("ENABLE_TARNEL");
  return value && value->utf8() == "true";
}

bool Tarnel::isSessionStarted() const {
  platform::MutexLock lock(apiMutex_);
  return isSessionStarted_ || endToEndTest_;
}

bool Tarnel::isRTUploadEnabled() const {
  platform::MutexLock lock(apiMutex_);
  return isRTUploadEnabled_ || endToEndTest_;
}

std::optional<std::string> Tarnel::getToken() const {
  platform::MutexLock lock(apiMutex_);
  return token_;
}

bool Tarnel::shouldRequestDebugConfig() const {
  platform::MutexLock lock(apiMutex_);
  return shouldRequestDebugConfig_;
}

bool Tarnel::startSessionWithToken(std::string token) {
  platform::MutexLock lock(apiMutex_);
  isSessionStarted_ = true;
  clearToken(token_);
  token_ = std::move(token);
  // The token first, and the file only once the token is stored: a file that says "started"
  // always has its token, so a later process never runs a session without one.
  return persistConfig(kStartedKey, &token_);
}

bool Tarnel::stopSession() {
  platform::MutexLock lock(apiMutex_);
  isSessionStarted_ = false;
  clearToken(token_);
  return persistConfig(kStartedKey, &token_);
}

bool Tarnel::enableRTUpload() {
  platform::MutexLock lock(apiMutex_);
  isRTUploadEnabled_ = true;
  return persistConfig(kRTUploadKey);
}

bool Tarnel::disableRTUpload() {
  platform::MutexLock lock(apiMutex_);
  isRTUploadEnabled_ = false;
  return persistConfig(kRTUploadKey);
}

void Tarnel::setRequestDebugConfig(bool request) {
  platform::MutexLock lock(apiMutex_);
  shouldRequestDebugConfig_ = request;
}

Ref<platform::Dictionary> Tarnel::configDictionary() const {
  return configDictionary(isSessionStarted_, isRTUploadEnabled_);
}

Ref<platform::Dictionary> Tarnel::configDictionary(bool sessionStarted, bool rtUploadEnabled) {
  return platform::dict({{kStartedKey, platform::boolean(sessionStarted)},
                         {kRTUploadKey, platform::boolean(rtUploadEnabled)}});
}

bool Tarnel::persistConfig(const char* changed, const std::optional<std::string>* token) {
  Ref<platform::Error> error;
  Ref<platform::Dictionary> config;
  bool tokenChanged = true;
  // The flags this call does not change are taken from the file as it is under its lock, so that
  // another process's switch of them since this one read the file stays. The change runs while
  // apiMutex_ is held (this function requires it), but outside what the compiler can see, so it
  // works on copies that are taken back afterwards.
  bool sessionStarted = isSessionStarted_;
  bool rtUploadEnabled = isRTUploadEnabled_;
  const bool written = platform::fs::changeFile(
      configFilePath_, {.maxBytes = kMaxConfigFileBytes},
      [&](const std::optional<std::string>& current) {
        if (token) {
          tokenChanged = storeToken(*token);
          // A session is never told started without its token; a stop's file is written all the
          // same (the token left behind is removed by the next process that finds it).
          if (!tokenChanged && token->has_value()) return platform::fs::FileChange::keep();
        }
        if (auto stored = configOf(current)) {
          const std::string_view change = changed ? changed : "";
          if (change != kStartedKey) sessionStarted = boolEntry(*stored, kStartedKey);
          if (change != kRTUploadKey) rtUploadEnabled = boolEntry(*stored, kRTUploadKey);
        }
        config = configDictionary(sessionStarted, rtUploadEnabled);
        const Ref<platform::Data> data = platform::PropertyListSerialization::dataWithPropertyList(
            config, platform::PropertyListSerialization::Format::XML, &error);
        if (!data) return platform::fs::FileChange::keep();
        return platform::fs::FileChange::write(
            std::string(reinterpret_cast<const char*>(data->bytes().data()), data->bytes().size()));
      },
      &error) && !error;
  isSessionStarted_ = sessionStarted;
  isRTUploadEnabled_ = rtUploadEnabled;
  if (!written) {
    platform::reportDiagnostic("tarnel: the debug-session configuration was not written" +
                               (error ? " (" + error->localizedDescription() + ")" : std::string()));
  }
  if (config) KVAnalyticsDebugLog([config] { return config; }, false);
  return written && tokenChanged;
}

bool Tarnel::persistToken() { return storeToken(token_); }

Ref<platform::Dictionary> Tarnel::readConfigFile() const {
  return configOf(platform::fs::readFile(configFilePath_, {.maxBytes = kMaxConfigFileBytes}));
}

bool Tarnel::restoreConfig() {
  auto config = readConfigFile();
  if (!config) return false;
  isSessionStarted_ = boolEntry(*config, kStartedKey);
  isRTUploadEnabled_ = boolEntry(*config, kRTUploadKey);

  kc::GenericPasswordItem stored;
  const kc::OSStatus status =
      kc::copyMatching(kc::defaultAccessGroup(), kc::Query{kTarnelKeychainService, kTarnelKeychainAccount}, &stored);
  if (status == kc::errSecSuccess && stored.value) {
    if (isSessionStarted_) {
      token_ = std::string(stored.value->view());
    } else {
      // A stop whose keychain removal failed left the token behind; the session is over, so the
      // credential goes now, unless the file says otherwise under its lock: a start stores its
      // token and then the file under that lock, so one found meanwhile is a start's.
      (void)platform::fs::changeFile(configFilePath_, {.maxBytes = kMaxConfigFileBytes},
                                     [](const std::optional<std::string>& current) {
                                       const auto now = configOf(current);
                                       if (!now || !boolEntry(*now, kStartedKey)) (void)storeToken(std::nullopt);
                                       return platform::fs::FileChange::keep();
                                     });
    }
  }

  // A file from an older version may still hold the token: move it into the keychain, then write
  // the file without it. Until the keychain takes it the file stays as it is.
  if (auto legacy = platform::cast<platform::String>(config->objectForKey("token"))) {
    clearToken(token_);
    token_ = legacy->utf8();
    if (persistToken()) (void)persistConfig();
  }
  KVAnalyticsDebugLog([dictionary = configDictionary()] { return dictionary; }, false);
  return true;
}
