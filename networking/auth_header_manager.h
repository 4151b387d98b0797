// A user session's auth-header manager and the device's two keychain-backed stores it is made
// with ("authheaders" and "loggingclaims"). Only what a session needs to make them is here: the
// stores keep their keychain entry, name and key, and the manager its user and stores; reading,
// writing and signing requests with the headers are not part of this build yet.
#pragma once

#include <memory>
#include <string>

#include "foundation/queue_scheduler.h"
#include "platform/core/object.h"
#include "session/keychain/key_coffer.h"

class QMUserSession;

/// `QMUserScopedServiceName`: the bundle-identifier prefix of the host-app kind, ".users." and
/// the store name (e.g. "com.dravik.lumora.users.authheaders").
[[nodiscard]] std::string QMUserScopedServiceName(long hostAppKind, const std::string& storeName);

/// `QMAuthHeaderStore`: one keychain entry of a device, written through its scheduler.
class QMAuthHeaderStore final : public platform::Object {
 public:
  /// `initWithKeyChainStore:storeName:keychainKey:scheduler:`.
  QMAuthHeaderStore(std::shared_ptr<KeyCoffer> keychainStore, std::string storeName, std::string keychainKey,
                    std::shared_ptr<QMScheduler> scheduler)
      : keychainStore_(std::move(keychainStore)),
        storeName_(std::move(storeName)),
        keychainKey_(std::move(keychainKey)),
        scheduler_(std::move(scheduler)) {}

  [[nodiscard]] const std::shared_ptr<KeyCoffer>& keychainStore() const { return keychainStore_; }
  [[nodiscard]] const std::string& storeName() const { return storeName_; }
  [[nodiscard]] const std::string& keychainKey() const { return keychainKey_; }
  [[nodiscard]] const std::shared_ptr<QMScheduler>& scheduler() const { return scheduler_; }
  [[nodiscard]] std::string className() const override { return "QMAuthHeaderStore"; }

 private:
  const std::shared_ptr<KeyCoffer> keychainStore_;
  const std::string storeName_;
  const std::string keychainKey_;
  const std::shared_ptr<QMScheduler> scheduler_;
};

/// `QMMakeAuthHeaderStore`: a store over the `KeyCoffer` of service "<user-scoped name>.service"
/// with the user-scoped name as keychain key, written on the default-priority global queue.
[[nodiscard]] std::shared_ptr<QMAuthHeaderStore> QMMakeAuthHeaderStore(long hostAppKind, const std::string& storeName);

/// `QMUserAuthHeaderManager`: a user's auth headers over the device's stores (either may be null).
class QMUserAuthHeaderManager final : public platform::Object {
 public:
  /// `initWithUserPk:authHeaderStore:loggingClaimStore:`.
  QMUserAuthHeaderManager(std::string userPK, std::shared_ptr<QMAuthHeaderStore> authHeaderStore,
                          std::shared_ptr<QMAuthHeaderStore> loggingClaimStore)
      : userPK_(std::move(userPK)),
        authHeaderStore_(std::move(authHeaderStore)),
        loggingClaimStore_(std::move(loggingClaimStore)) {}

  [[nodiscard]] const std::string& userPK() const { return userPK_; }
  [[nodiscard]] const std::shared_ptr<QMAuthHeaderStore>& authHeaderStore() const { return authHeaderStore_; }
  [[nodiscard]] const std::shared_ptr<QMAuthHeaderStore>& loggingClaimStore() const { return loggingClaimStore_; }
  [[nodiscard]] std::string className() const override { return "QMUserAuthHeaderManager"; }

 private:
  const std::string userPK_;
  const std::shared_ptr<QMAuthHeaderStore> authHeaderStore_;
  const std::shared_ptr<QMAuthHeaderStore> loggingClaimStore_;
};

/// The session's `authHeaderManager`: made once per session from its user id and its device
/// session's "authheaders" and "loggingclaims" stores (one of each per device session; null for
/// both when the session has no device session).
[[nodiscard]] std::shared_ptr<QMUserAuthHeaderManager> QMUserSessionAuthHeaderManager(
    const std::shared_ptr<QMUserSession>& session);
