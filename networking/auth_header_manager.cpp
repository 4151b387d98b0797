// Auth-header stores and the session's auth-header manager; contracts in auth_header_manager.h.
#include "networking/auth_header_manager.h"

#include "foundation/host_app_identity.h"
#include "platform/base/mutex.h"
#include "platform/codable/codable.h"
#include "platform/dispatch/queue.h"
#include "platform/formats/json.h"
#include "platform/process/diagnostics.h"
#include "rezadivuzizu/launcher_set.h"
#include "session/accesslibrary/access_library.h"
#include "session/accesslibrary/access_logger.h"
#include "session/scoped_objects.h"
#include "session/shared_feature_sets.h"

namespace {

using platform::keychain::SecretBytes;

constexpr uint64_t kAccessLibraryCopySpecifier = 0x2041000000020002;
constexpr int64_t kKeychainSaveLoggerFlow = 4;
constexpr const char* kKeychainSaveLogLocation = "QMAuthHeaderStore::_saveAuthHeadersToKeychain";
constexpr const char* kAccessLibrarySaveLogLocation = "QMAuthHeaderStore::SaveAuthHeaderInAccessLibrary";
// What the access library's records say about the keychain write and the copy.
constexpr int64_t kLegacyAppSource = 1, kLegacyCredentialSource = 3;
constexpr int64_t kCopyAppSource = 2, kCopyCredentialSource = 2;

bool accessLibrarySwitchOn() {
  return rezadiVuzizuBoolWithoutLogging(QMSharedLauncherSet(), true, false, kAccessLibraryCopySpecifier);
}

// The stored item: a JSON object of texts. Values of any other kind are left out.
std::shared_ptr<QMAuthHeaderStore::Headers> headersOf(const platform::Ref<platform::Data>& data) {
  auto headers = std::make_shared<QMAuthHeaderStore::Headers>();
  if (!data) return headers;
  auto dictionary = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(*data));
  if (!dictionary) return headers;
  dictionary->enumerateKeysAndObjects([&](const platform::Id& k, const platform::Id& v, bool&) {
    auto pk = platform::cast<platform::String>(k);
    auto value = platform::cast<platform::String>(v);
    if (pk && value) headers->emplace(pk->utf8(), SecretBytes(value->utf8()));
  });
  return headers;
}

// The dictionary as compact JSON; false when a text is not UTF-8. `out` is the caller's to clear.
bool writeHeaders(const QMAuthHeaderStore::Headers& headers, std::string& out) {
  try {
    out.push_back('{');
    bool first = true;
    for (const auto& [pk, value] : headers) {
      if (!first) out.push_back(',');
      first = false;
      platform::JSONSerialization::appendStringLiteral(out, pk);
      out.push_back(':');
      platform::JSONSerialization::appendStringLiteral(out, value.view());
    }
    out.push_back('}');
    return true;
  } catch (const platform::Exception&) {
    return false;
  }
}

constexpr const char* kAuthHeadersStoreName = "authheaders";
constexpr const char* kLoggingClaimsStoreName = "loggingclaims";

std::shared_ptr<QMAuthHeaderStore> makeAuthHeadersStore(const std::shared_ptr<QMDeviceScopedObjects>&) {
  return QMMakeAuthHeaderStore(foundation::QMBundleHostAppKind(), kAuthHeadersStoreName);
}

std::shared_ptr<QMAuthHeaderStore> makeLoggingClaimsStore(const std::shared_ptr<QMDeviceScopedObjects>&) {
  return QMMakeAuthHeaderStore(foundation::QMBundleHostAppKind(), kLoggingClaimsStoreName);
}

std::shared_ptr<QMUserAuthHeaderManager> makeAuthHeaderManager(const std::shared_ptr<QMUserSession>& session) {
  std::shared_ptr<QMAuthHeaderStore> authHeaders;
  std::shared_ptr<QMAuthHeaderStore> loggingClaims;
  if (const auto& device = session->deviceSession()) {
    authHeaders = device->valueWithInitializer(&makeAuthHeadersStore);
    loggingClaims = device->valueWithInitializer(&makeLoggingClaimsStore);
  }
  return std::make_shared<QMUserAuthHeaderManager>(session->pk(), std::move(authHeaders), std::move(loggingClaims));
}

// The value's copy as the user's account item of the parent product, through the access library.
void saveAccountCopy(FXAccessLibrary& library, const SecretBytes& value, const std::string& pk) {
  auto query = std::make_shared<FXAccountRequestQuery>(kCopyAppSource, kCopyCredentialSource, pk);
  auto request = std::make_shared<FXSaveRequest>(
      query,
      [token = value](const platform::Id& current) -> platform::Id {
        auto item = platform::cast<FXAccountItem>(current);
        if (item) item->setAuthToken(token);
        return item;
      },
      kAccessLibrarySaveLogLocation);
  library.save(request, [](const platform::Ref<platform::Error>& error) {
    // The library's texts name rules and codes, never the value. Its rule that an app writes only
    // its own account type refuses the copy in every app but the parent product's: that is where
    // the copy is kept, and elsewhere there is nothing to tell.
    if (error && !(error->domain() == FXAccessLibraryErrorDomain && error->code() == FXAccessLibraryErrorWriteToOtherApp)) {
      platform::reportDiagnostic("auth headers: the access library did not keep the account copy (" + error->domain() +
                                 " " + std::to_string(error->code()) + ")");
    }
  });
}

}  // namespace

// --- QMAuthHeaderStore ----------------------------------------------------------------------------

QMAuthHeaderStore::QMAuthHeaderStore(std::shared_ptr<KeyCoffer> keychainStore, std::string storeName,
                                     std::string keychainKey, std::shared_ptr<QMScheduler> scheduler)
    : keychainStore_(std::move(keychainStore)),
      storeName_(std::move(storeName)),
      keychainKey_(std::move(keychainKey)),
      scheduler_(std::move(scheduler)) {
  authHeaders_ = keychainStore_ ? headersOf(keychainStore_->dataForKey(keychainKey_)) : std::make_shared<const Headers>();
}

std::shared_ptr<const QMAuthHeaderStore::Headers> QMAuthHeaderStore::authHeaders() const {
  platform::MutexLock lock(mutex_);
  return authHeaders_;
}

std::optional<SecretBytes> QMAuthHeaderStore::authHeaderForUserPk(const std::string& pk) const {
  auto headers = authHeaders();
  const auto found = headers->find(pk);
  if (found == headers->end()) return std::nullopt;
  return found->second;
}

void QMAuthHeaderStore::setAccessLibraryForTesting(std::shared_ptr<FXAccessLibrary> library) {
  platform::MutexLock lock(mutex_);
  accessLibrary_ = std::move(library);
}

std::shared_ptr<FXAccessLibrary> QMAuthHeaderStore::accessLibrary() const {
  {
    platform::MutexLock lock(mutex_);
    if (accessLibrary_) return accessLibrary_;
  }
  return FXAccessLibrary::sharedInstance();
}

void QMAuthHeaderStore::setAuthHeader(const std::optional<SecretBytes>& value, const std::string& pk,
                                      bool saveInAccessLibrary) {
  std::shared_ptr<const Headers> updated;
  {
    // This process's readers see the change at once; whether it changes anything is decided on
    // the stored item under its update lock, below, never on this copy: another process may have
    // set or removed the value since this one read the item.
    platform::MutexLock lock(mutex_);
    auto copy = std::make_shared<Headers>(*authHeaders_);
    if (value) {
      (*copy)[pk] = *value;
    } else {
      copy->erase(pk);
    }
    authHeaders_ = copy;
    updated = std::move(copy);
  }

  // Written on the queue as one change of the item's value as it is then, under its update lock:
  // another process's users, stored since this one read the item, stay, and a value already
  // stored (or a user already missing) writes nothing, logs nothing and asks for no copy.
  scheduler_->schedule([keychain = keychainStore_, key = keychainKey_, storeName = storeName_,
                        weak = weak_from_this(), library = accessLibrary(), value, pk, updated, saveInAccessLibrary] {
    const auto logger = library ? library->logger() : nullptr;
    auto logData = std::make_shared<FXAccessLibraryLogData>(kKeychainSaveLoggerFlow, kKeychainSaveLogLocation);
    logData->setInitiatorAccountID(pk);
    logData->setTargetAccountID(pk);
    const bool switchOn = accessLibrarySwitchOn();
    bool changed = false;
    platform::Ref<platform::Error> error;
    std::shared_ptr<const Headers> stored;
    std::shared_ptr<platform::MutableData> bytes;  // cleared once written
    bool convertible = true;
    const bool saved = keychain && keychain->updateData(key, [&](const platform::Ref<platform::Data>& current) {
      auto headers = headersOf(current);
      stored = headers;
      const auto found = headers->find(pk);
      const bool present = found != headers->end();
      if (value ? (present && found->second == *value) : !present) return current;  // already so
      if (value) {
        (*headers)[pk] = *value;
      } else {
        headers->erase(pk);
      }
      std::string json;
      convertible = writeHeaders(*headers, json);
      if (!convertible) {
        platform::keychain::clearBuffer(json);
        return current;  // the keychain keeps the values it has
      }
      changed = true;
      if (logger) {
        logger->logAccessLibraryEventWithEventV2(FXEventV2SaveStarted, kLegacyAppSource, kLegacyCredentialSource, 0, 0,
                                                 logData);
        logger->logAccessLibraryEventWithEventV2(FXEventV2SavePerformed, kLegacyAppSource, kLegacyCredentialSource, 0, 0,
                                                 logData);
        if (!switchOn) {
          logger->mrkLogStartWithEvent(FXMarkerEvent::save, pk, logData, kCopyAppSource, kCopyCredentialSource, true, true);
        }
      }
      bytes = std::make_shared<platform::MutableData>();
      bytes->mutableBytes().assign(json.begin(), json.end());
      platform::keychain::clearBuffer(json);
      stored = std::move(headers);
      return platform::Ref<platform::Data>(bytes);
    }, &error);
    if (bytes) platform::keychain::clearBuffer(bytes->mutableBytes());
    if (!convertible) {
      platform::reportDiagnostic("auth headers: a value is not text; the keychain keeps the previous values");
    } else if (!saved) {
      platform::reportDiagnostic("auth headers: the keychain write failed" +
                                 (error ? " (" + error->localizedDescription() + ")" : std::string()));
    }
    if (auto self = std::static_pointer_cast<QMAuthHeaderStore>(weak.lock())) {
      platform::MutexLock lock(self->mutex_);
      if (!saved || !convertible) ++self->failedKeychainWrites_;
      // What is stored is this process's copy, unless a later change of its own is under way.
      if (saved && stored && self->authHeaders_ == updated) self->authHeaders_ = std::move(stored);
    }
    if (!changed) return;
    if (logger) {
      logger->logAccessLibraryEventWithEventV2(saved ? FXEventV2SaveSucceeded : FXEventV2SaveFailed, kLegacyAppSource,
                                               kLegacyCredentialSource, 0, 0, logData);
      if (!switchOn) logger->mrkLogEndWithEvent(FXMarkerEvent::save, logData, saved);
    }
    if (storeName == kAuthHeadersStoreName && saveInAccessLibrary && value && !value->empty() && !pk.empty() &&
        switchOn && library) {
      saveAccountCopy(*library, *value, pk);
    }
  });
}

size_t QMAuthHeaderStore::failedKeychainWrites() const {
  platform::MutexLock lock(mutex_);
  return failedKeychainWrites_;
}

std::string QMAuthHeaderStore::descriptionWithIndent(unsigned) const {
  return "<QMAuthHeaderStore: " + storeName_ + ", " + std::to_string(authHeaders()->size()) + " values>";
}

// --- QMUserAuthHeaderManager -------------------------------------------------------------------

std::optional<SecretBytes> QMUserAuthHeaderManager::authHeader() const {
  return authHeaderStore_ ? authHeaderStore_->authHeaderForUserPk(userPK_) : std::nullopt;
}

void QMUserAuthHeaderManager::updateAuthHeader(const std::optional<SecretBytes>& value) {
  if (authHeaderStore_) authHeaderStore_->setAuthHeader(value, userPK_, true);
}

std::optional<SecretBytes> QMUserAuthHeaderManager::loggingClaimHeader() const {
  return loggingClaimStore_ ? loggingClaimStore_->authHeaderForUserPk(userPK_) : std::nullopt;
}

void QMUserAuthHeaderManager::updateLoggingClaimHeader(const std::optional<SecretBytes>& value) {
  if (loggingClaimStore_) loggingClaimStore_->setAuthHeader(value, userPK_, true);
}

bool QMUserAuthHeaderManager::hasAuthHeader() const {
  const auto header = authHeader();
  return header && !header->empty();
}

SecretBytes QMUserAuthHeaderManager::authToken() const {
  const auto header = authHeader();
  std::string json = "{\"sessionid\":\"\",\"authorization\":";
  platform::JSONSerialization::appendStringLiteral(json, header ? header->view() : std::string_view());
  json.push_back('}');
  std::vector<uint8_t> bytes(json.begin(), json.end());
  platform::keychain::clearBuffer(json);
  std::string encoded = platform::base64Encode(bytes);
  platform::keychain::clearBuffer(bytes);
  SecretBytes token(encoded);
  platform::keychain::clearBuffer(encoded);
  return token;
}

SecretBytes QMUserAuthHeaderManager::joinedAuthHeaderForOtherUsers(const std::vector<std::string>& userPks) const {
  if (!authHeaderStore_) return SecretBytes();
  const auto headers = authHeaderStore_->authHeaders();
  std::string joined;
  for (const auto& pk : userPks) {
    const auto found = headers->find(pk);
    if (found == headers->end() || found->second.empty()) continue;  // as `hasAuthHeader`: empty is none
    if (!joined.empty()) joined.push_back(',');
    joined.append(found->second.view());
  }
  SecretBytes result(joined);
  platform::keychain::clearBuffer(joined);
  return result;
}

// --- Construction --------------------------------------------------------------------------------

std::string QMUserScopedServiceName(long hostAppKind, const std::string& storeName) {
  return std::string(foundation::QMBundleHostAppKindPrefix(hostAppKind)) + ".users." + storeName;
}

std::shared_ptr<QMAuthHeaderStore> QMMakeAuthHeaderStore(long hostAppKind, const std::string& storeName) {
  const std::string scopedName = QMUserScopedServiceName(hostAppKind, storeName);
  // A serial queue: the keychain must end with the last update's dictionary.
  return std::make_shared<QMAuthHeaderStore>(
      KeyCoffer::keyChainStoreWithService(scopedName + ".service"), storeName, scopedName,
      makeQMQueueScheduler(platform::dispatch::Queue::createSerial(
          "com.corvane.authheaderstore." + storeName, platform::dispatch::globalQueue(platform::dispatch::QoS::Default))));
}

std::shared_ptr<QMUserAuthHeaderManager> QMUserSessionAuthHeaderManager(const std::shared_ptr<QMUserSession>& session) {
  return session->valueWithInitializer(&makeAuthHeaderManager);
}
