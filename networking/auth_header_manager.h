// The header values that requests on a logged-in user's behalf carry: the device's two
// keychain-backed stores ("authheaders" and "loggingclaims"), each one dictionary of every user's
// value, and a user session's manager over them. The values are issued by the server and only
// stored, compared and handed out here; they leave the process only in request headers.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/queue_scheduler.h"
#include "platform/base/mutex.h"
#include "platform/keychain/keychain.h"
#include "platform/objects/object.h"
#include "session/keychain/key_coffer.h"

class FXAccessLibrary;
class QMUserSession;

/// `QMUserScopedServiceName`: the bundle-identifier prefix of the host-app kind, ".users." and
/// the store name (e.g. "com.dravik.lumora.users.authheaders").
[[nodiscard]] std::string QMUserScopedServiceName(long hostAppKind, const std::string& storeName);

/// `QMAuthHeaderStore`: the header values of every user of the device (user pk → value), kept as
/// JSON in one keychain item. The dictionary is replaced as a whole (readers always see a whole
/// one); keychain writes run later on the scheduler, in the order the updates were made.
///
/// The values are credentials: they are held in `SecretBytes` (cleared when dropped), the buffers
/// the JSON is built in are cleared once written, and the description names only the store and
/// how many values it holds.
class QMAuthHeaderStore final : public platform::Object {
 public:
  using Headers = std::map<std::string, platform::keychain::SecretBytes>;

  /// `initWithKeyChainStore:storeName:keychainKey:scheduler:`: reads the item under `keychainKey`
  /// as a JSON object of texts; an absent or unreadable item (or one that is no such object) gives
  /// no values. The scheduler should be serial, or later writes may land before earlier ones.
  QMAuthHeaderStore(std::shared_ptr<KeyCoffer> keychainStore, std::string storeName, std::string keychainKey,
                    std::shared_ptr<QMScheduler> scheduler);

  [[nodiscard]] const std::shared_ptr<KeyCoffer>& keychainStore() const { return keychainStore_; }
  [[nodiscard]] const std::string& storeName() const { return storeName_; }
  [[nodiscard]] const std::string& keychainKey() const { return keychainKey_; }
  [[nodiscard]] const std::shared_ptr<QMScheduler>& scheduler() const { return scheduler_; }

  /// The whole dictionary as it is now; never null.
  [[nodiscard]] std::shared_ptr<const Headers> authHeaders() const;
  /// `authHeaderForUserPk:`: the value for `pk`, or none.
  [[nodiscard]] std::optional<platform::keychain::SecretBytes> authHeaderForUserPk(const std::string& pk) const;

  /// `setAuthHeader`: stores `value` for `pk` (none removes it). This process's dictionary has the
  /// change at once; the keychain write is scheduled, and made under the item's update lock on
  /// the item as it is then: a value already stored there (a user already missing, for a removal)
  /// changes nothing. A change that is made is logged to the access library's logger and, for the
  /// "authheaders" store with `saveInAccessLibrary`, a non-empty value and pk and the
  /// access-library switch on, copied as the pk's account item through the shared access library.
  void setAuthHeader(const std::optional<platform::keychain::SecretBytes>& value, const std::string& pk,
                     bool saveInAccessLibrary);

  /// How many of this store's keychain writes failed so far (each told on its own diagnostic
  /// line); a change found already stored is no failure.
  [[nodiscard]] size_t failedKeychainWrites() const;

  /// The access library the store logs to and copies into; the shared one unless set (tests).
  void setAccessLibraryForTesting(std::shared_ptr<FXAccessLibrary> library);

  [[nodiscard]] std::string className() const override { return "QMAuthHeaderStore"; }
  /// "<QMAuthHeaderStore: NAME, N values>": never a value.
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;

 private:
  [[nodiscard]] std::shared_ptr<FXAccessLibrary> accessLibrary() const;

  const std::shared_ptr<KeyCoffer> keychainStore_;
  const std::string storeName_;
  const std::string keychainKey_;
  const std::shared_ptr<QMScheduler> scheduler_;
  mutable platform::Mutex mutex_;
  std::shared_ptr<const Headers> authHeaders_ KV_GUARDED_BY(mutex_);
  std::shared_ptr<FXAccessLibrary> accessLibrary_ KV_GUARDED_BY(mutex_);  // null: the shared one
  size_t failedKeychainWrites_ KV_GUARDED_BY(mutex_) = 0;
};

/// `QMMakeAuthHeaderStore`: a store over the `KeyCoffer` of service "<user-scoped name>.service"
/// with the user-scoped name as keychain key, written in order on a serial queue that runs on the
/// default-priority global queue.
[[nodiscard]] std::shared_ptr<QMAuthHeaderStore> QMMakeAuthHeaderStore(long hostAppKind, const std::string& storeName);

/// `QMUserAuthHeaderManager`: a user's header values in the device's stores (either may be null,
/// and then reads give nothing and updates do nothing).
class QMUserAuthHeaderManager final : public platform::Object {
 public:
  using SecretBytes = platform::keychain::SecretBytes;

  /// `initWithUserPk:authHeaderStore:loggingClaimStore:`.
  QMUserAuthHeaderManager(std::string userPK, std::shared_ptr<QMAuthHeaderStore> authHeaderStore,
                          std::shared_ptr<QMAuthHeaderStore> loggingClaimStore)
      : userPK_(std::move(userPK)),
        authHeaderStore_(std::move(authHeaderStore)),
        loggingClaimStore_(std::move(loggingClaimStore)) {}

  [[nodiscard]] const std::string& userPK() const { return userPK_; }
  [[nodiscard]] const std::shared_ptr<QMAuthHeaderStore>& authHeaderStore() const { return authHeaderStore_; }
  [[nodiscard]] const std::shared_ptr<QMAuthHeaderStore>& loggingClaimStore() const { return loggingClaimStore_; }

  [[nodiscard]] std::optional<SecretBytes> authHeader() const;
  /// Asks for the access-library copy.
  void updateAuthHeader(const std::optional<SecretBytes>& value);
  [[nodiscard]] std::optional<SecretBytes> loggingClaimHeader() const;
  void updateLoggingClaimHeader(const std::optional<SecretBytes>& value);
  /// A non-empty auth header exists.
  [[nodiscard]] bool hasAuthHeader() const;
  /// Base64 (standard, no line breaks) of {"sessionid":"","authorization":<the auth header, or "">}.
  [[nodiscard]] SecretBytes authToken() const;
  /// The auth headers of those of `userPks` that have a non-empty one, in order, joined with ",";
  /// "" when none.
  [[nodiscard]] SecretBytes joinedAuthHeaderForOtherUsers(const std::vector<std::string>& userPks) const;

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
