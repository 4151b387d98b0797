// The host app's record of the accounts logged in on the device (`QMSessionData`), archived in
// the app group's user defaults under a key that depends on the host-app kind, and the shared
// storage whose defaults hold it (`QMSharedStorage`). The host app writes it; the extensions read
// it to tell whether a push is addressed to a logged-in account.
//
// Archive: a keyed archive whose root object is of class "QMSessionData" with the keys "users"
// (the users in order, distinct) and "halvernID" (text or absent). The users are archived as an
// array (the keyed archiver has no ordered-set form); reading also takes a set.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apimodels/qm_user.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/core/object.h"
#include "platform/core/user_defaults.h"

/// `QMSessionData`. Thread-safe: the users are read and changed under the object's lock.
class QMSessionData final : public platform::Object, public platform::Coding {
 public:
  /// `new`/`init`: no users.
  QMSessionData() = default;
  /// `initWithUsers:`: the users in order, a repeated key kept once.
  explicit QMSessionData(const std::vector<platform::Ref<QMUser>>& users, std::string halvernID = {});

  [[nodiscard]] std::vector<platform::Ref<QMUser>> users() const;
  /// Empty when none.
  [[nodiscard]] std::string halvernID() const;
  void removeUser(const platform::Ref<QMUser>& user);

  /// Registers "QMSessionData" and "QMUser" with the keyed unarchiver (once; any thread).
  static void registerCodingClasses();

  [[nodiscard]] std::string classForCoder() const override { return "QMSessionData"; }
  void encodeWithCoder(platform::Coder& coder) const override;
  [[nodiscard]] std::string className() const override { return "QMSessionData"; }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::Ref<QMUser>> users_;  // guarded by mutex_
  std::string halvernID_;                     // guarded by mutex_
};

/// The defaults key of the session data for a host-app kind: "com.lumora.", "com.dravik.tamsin.",
/// "com.dravik.orvish." or "com.halvern.playground." (kinds 1 to 4) followed by
/// "usersession.sessiondata"; "com.corvane.usersession.sessiondata" for every other kind.
[[nodiscard]] std::string QMSessionDataKeyForAppKind(long appKind);

/// `readSessionDataForAppType:` of `NSUserDefaults(QMAuthStoreType)`: the session data stored in
/// `defaults` for the kind, or null when none is stored or it does not decode as session data.
[[nodiscard]] platform::Ref<QMSessionData> readSessionDataForAppType(const platform::Ref<platform::UserDefaults>& defaults,
                                                                     long appKind);
/// `writeSessionData:extras:` for `appKind`: stores the archive (removes the key when it cannot be
/// built) and returns the archive's length in bytes ("serial_size"; 0 when nothing was stored).
size_t writeSessionData(const platform::Ref<platform::UserDefaults>& defaults, const QMSessionData& sessionData,
                        long appKind);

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
