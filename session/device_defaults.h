// The key-value settings the programs share with the host app, over user defaults:
//
// - `QMSharedStorage`: the app group's user defaults (group "app"), shared by the process.
// - `QMScopedDefaults` and its kinds: `QMDeviceDefaults` stores keys unchanged; `QMUserDefaults`
//   stores the keys of one user as "<user id>-<key>". Both have the surface of user defaults
//   (`foundation::KVUserDefaultsInterface`).
//
// A scoped-defaults object over the standard or the app-group defaults reads and writes through a
// caching container (`QMCairnMakeUserDefaultsCachingContainer`), one per suite and key for the
// life of the process: reads come from memory, writes land in memory at once and in user defaults
// in call order on the container's serial queue. The cache is seeded from a snapshot of the suite
// taken once, at the first container built for it: a user's container takes the entries whose
// keys start with "<user id>-", the device container the entries whose keys are not user-scoped
// (digits, "-", at least one more character), or the whole snapshot when the RezadiVuzizu switch
// "qm_ios_cairn_user_defaults_caching_v2.device_defaults_include_user_scoped_keys" is on. What
// another process writes later is not seen through a container. Scoped defaults over any other
// defaults object, and the uncached forms, use user defaults directly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/user_defaults_interface.h"
#include "platform/app/user_defaults.h"
#include "platform/objects/object.h"
#include "session/cairn/cairn_container.h"

/// `QMSharedStorage`: the app group's user defaults, shared by the process.
class QMSharedStorage {
 public:
  /// Made once; null when the app group has no user defaults (no host-app identity).
  [[nodiscard]] static std::shared_ptr<QMSharedStorage> sharedInstance();

  explicit QMSharedStorage(platform::Ref<platform::UserDefaults> sharedDefaults)
      : sharedDefaults_(std::move(sharedDefaults)) {}
  /// Never null.
  [[nodiscard]] const platform::Ref<platform::UserDefaults>& sharedDefaults() const { return sharedDefaults_; }

 private:
  platform::Ref<platform::UserDefaults> sharedDefaults_;
};

/// `QMScopedDefaults`: user defaults seen through a key scope. Usable from any thread.
class QMScopedDefaults : public foundation::KVUserDefaultsInterface {
 public:
  /// `initWithUserDefaults:userDefaultsContainer:`; `container` may be null (direct access).
  QMScopedDefaults(platform::Ref<platform::UserDefaults> userDefaults,
                   platform::Ref<QMCairnWritableKeyedContainer> container);

  /// The stored key of a local key.
  [[nodiscard]] virtual std::string globalKeyForLocalKey(std::string_view key) const = 0;

  [[nodiscard]] const platform::Ref<platform::UserDefaults>& internalUserDefaults() const { return userDefaults_; }
  /// The caching container, or null when the object uses user defaults directly.
  [[nodiscard]] const platform::Ref<QMCairnWritableKeyedContainer>& userDefaultsContainer() const { return container_; }

  /// The stored value; null when absent (or when the container's read fails).
  [[nodiscard]] platform::Id objectForKey(std::string_view key) const override;
  /// A null value removes the key. Throws `platform::Exception` (kInvalidArgumentException) for a
  /// value that is not a property list, before anything (a container's cache included) holds it.
  void setObject(const platform::Id& value, std::string_view key) override;
  void removeObjectForKey(std::string_view key) override { setObject(nullptr, key); }
  /// Every stored entry of the container (or of user defaults without one), under global keys.
  [[nodiscard]] platform::Ref<platform::Dictionary> dictionaryRepresentation() const override;
  /// YES, doing nothing: writes reach user defaults on their own.
  bool synchronize() override { return true; }
  /// Waits until every write made so far through the container reached user defaults (at once
  /// without a container); false when that took longer than `timeoutNanos` or a write failed. For
  /// tools and tests that end or look at the file right after writing.
  bool waitForQueuedWrites(uint64_t timeoutNanos) const;

 private:
  const platform::Ref<platform::UserDefaults> userDefaults_;
  const platform::Ref<QMCairnWritableKeyedContainer> container_;
};

/// Device-wide keys, stored unchanged.
class QMDeviceDefaults final : public QMScopedDefaults {
 public:
  using QMScopedDefaults::QMScopedDefaults;

  /// `initWithUserDefaults:`: through the device container of `userDefaults` when it has one.
  [[nodiscard]] static std::shared_ptr<QMDeviceDefaults> initWithUserDefaults(
      const platform::Ref<platform::UserDefaults>& userDefaults);
  /// `initUncachedWithUserDefaults:`: user defaults directly.
  [[nodiscard]] static std::shared_ptr<QMDeviceDefaults> initUncachedWithUserDefaults(
      const platform::Ref<platform::UserDefaults>& userDefaults);

  /// Made once each. Over the app group's defaults (null when there is no shared storage), cached
  /// and uncached, and over the standard defaults.
  [[nodiscard]] static std::shared_ptr<QMDeviceDefaults> sharedDeviceDefaults();
  [[nodiscard]] static std::shared_ptr<QMDeviceDefaults> sharedUncachedDeviceDefaults();
  [[nodiscard]] static std::shared_ptr<QMDeviceDefaults> sharedStandardDeviceDefaults();

  [[nodiscard]] std::string globalKeyForLocalKey(std::string_view key) const override { return std::string(key); }
};

/// The keys of one user, stored as "<user id>-<key>" ("(null)" for no user).
class QMUserDefaults final : public QMScopedDefaults {
 public:
  QMUserDefaults(std::optional<std::string> userPK, platform::Ref<platform::UserDefaults> userDefaults,
                 platform::Ref<QMCairnWritableKeyedContainer> container);

  /// `initWithUserPK:`: runs the one-time migration of user-scoped keys, then the app group's
  /// defaults (with the user's container). Null when there is no shared storage.
  [[nodiscard]] static std::shared_ptr<QMUserDefaults> initWithUserPK(const std::optional<std::string>& userPK);
  /// `initWithUserPk:userDefaults:`: through the user's container of `userDefaults` when it has one.
  [[nodiscard]] static std::shared_ptr<QMUserDefaults> initWithUserPK(const std::optional<std::string>& userPK,
                                                                      const platform::Ref<platform::UserDefaults>& userDefaults);
  /// `initUncachedWithUserPk:userDefaults:`: user defaults directly.
  [[nodiscard]] static std::shared_ptr<QMUserDefaults> initUncachedWithUserPK(
      const std::optional<std::string>& userPK, const platform::Ref<platform::UserDefaults>& userDefaults);

  [[nodiscard]] const std::optional<std::string>& userPK() const { return userPK_; }
  [[nodiscard]] std::string globalKeyForLocalKey(std::string_view key) const override;

 private:
  const std::optional<std::string> userPK_;
};

/// The caching container of `userDefaults` for a user (`key`) or the device (null key); null when
/// `userDefaults` is neither the standard nor the app group's defaults, or for a null user whose
/// RezadiVuzizu switch "qm_ios_cairn_user_defaults_caching_v2.enable_container_for_nil_user" is
/// off. Built on the first call for a suite and key, then the same container.
[[nodiscard]] platform::Ref<QMCairnWritableKeyedContainer> QMCairnUserDefaultsCachingContainer(
    const platform::Ref<platform::UserDefaults>& userDefaults, const std::optional<std::string>& key, bool forUser);

/// The one-time per-user key migration (first `initWithUserPK:` of the process): unless the standard
/// defaults' "migration-completed" is set, copies every standard-defaults entry whose whole key
/// matches "\d{1,}-[A-Za-z_-]{1,}" into the app group's defaults, then sets the flag. Without
/// shared storage nothing is copied and the flag stays unset.
void QMUserDefaultsMigrateUserScopedKeysOnce();

/// Whether `key` is user-scoped: one or more decimal digits, "-", at least one more character.
[[nodiscard]] bool QMIsUserScopedKey(std::string_view key);
