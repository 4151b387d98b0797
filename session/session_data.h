// The host app's record of the accounts logged in on the device (`QMSessionData`), archived in
// the app group's user defaults (`QMSharedStorage`, device_defaults.h) under a key that depends on
// the host-app kind. The host app writes it; the extensions read it to tell whether a push is
// addressed to a logged-in account.
//
// Archive: a keyed archive whose root object is of class "QMSessionData" with the keys "users"
// (the users in order, distinct) and "halvernID" (text or absent). The users are archived as an
// array (the keyed archiver has no ordered-set form); reading also takes a set.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apimodels/qm_user.h"
#include "platform/app/user_defaults.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/base/mutex.h"
#include "platform/objects/object.h"
#include "session/device_defaults.h"

/// `QMSessionData`. Thread-safe: the users are read and changed under the object's lock.
class QMSessionData final : public platform::Object, public platform::Coding {
 public:
  /// `new`/`init`: no users.
  QMSessionData() = default;
  /// `initWithUsers:`: the users in order, a repeated key kept once.
  explicit QMSessionData(const std::vector<platform::Ref<QMUserProviding>>& users, std::string halvernID = {});

  [[nodiscard]] std::vector<platform::Ref<QMUserProviding>> users() const;
  /// Empty when none.
  [[nodiscard]] std::string halvernID() const;
  void removeUser(const platform::Ref<QMUserProviding>& user);
  /// Runs `change` on the users list under the object's lock (it must not call back into this
  /// object). The list is kept as `change` leaves it.
  void modifyUsers(const std::function<void(std::vector<platform::Ref<QMUserProviding>>& users)>& change);

  /// Registers "QMSessionData" with the keyed unarchiver (once; any thread). The users in it decode
  /// as "QMUser", which the user model registers (`QMUser::registerCodingClass`,
  /// apimodels/user/qm_user.h): a reader of session data registers both first.
  static void registerCodingClasses();

  [[nodiscard]] std::string classForCoder() const override { return "QMSessionData"; }
  void encodeWithCoder(platform::Coder& coder) const override;
  [[nodiscard]] std::string className() const override { return "QMSessionData"; }

 private:
  mutable platform::Mutex mutex_;
  std::vector<platform::Ref<QMUserProviding>> users_ KV_GUARDED_BY(mutex_);
  std::string halvernID_ KV_GUARDED_BY(mutex_);
};

/// The defaults key of the session data for a host-app kind: "com.lumora.", "com.dravik.tamsin.",
/// "com.dravik.orvish." or "com.halvern.playground." (kinds 1 to 4) followed by
/// "usersession.sessiondata"; "com.corvane.usersession.sessiondata" for every other kind.
[[nodiscard]] std::string QMSessionDataKeyForAppKind(long appKind);

/// `readSessionDataForAppType:` of `NSUserDefaults(QMAuthStoreType)`: the session data stored in
/// `defaults` for the kind, or null when none is stored or it does not decode as session data. Only
/// the classes of `QMUserDefaultsUnarchivingDelegate` are decoded.
[[nodiscard]] platform::Ref<QMSessionData> readSessionDataForAppType(const platform::Ref<platform::UserDefaults>& defaults,
                                                                     long appKind);
/// The session data of a keyed archive (root object key), decoding only the classes of
/// `QMUserDefaultsUnarchivingDelegate`; null when it is none.
[[nodiscard]] platform::Ref<QMSessionData> QMSessionDataFromArchive(const platform::Data& archive);
/// `writeSessionData:extras:` for `appKind`: stores the archive and sets extras["serial_size"] to its
/// length in bytes. When the archive cannot be built the stored data is kept, "serial_size" is 0
/// and the answer is NO (nothing logged in is never written over a good list by a failure).
bool writeSessionData(const platform::Ref<platform::UserDefaults>& defaults, const QMSessionData& sessionData,
                      platform::MutableDictionary* extras, long appKind);
/// `clearSessionDataWithExtras:` for `appKind`: removes the stored data; YES.
bool clearSessionData(const platform::Ref<platform::UserDefaults>& defaults, platform::MutableDictionary* extras,
                      long appKind);
