// `QMAuthStoreType`: where the host app's session data is written. The shared store is the app
// group's user defaults under the key of the bundle's host-app kind (session_data.h).
#pragma once

#include <memory>
#include <string>

#include "platform/app/user_defaults.h"
#include "platform/objects/object.h"
#include "session/session_data.h"

class QMAuthStoreType {
 public:
  virtual ~QMAuthStoreType() = default;
  /// `writeSessionData:extras:`: YES on success; may add diagnostic entries to `extras`.
  virtual bool writeSessionData(const QMSessionData& sessionData, platform::MutableDictionary* extras) = 0;
  /// The store's class name, which failure reports carry.
  [[nodiscard]] virtual std::string storeClassName() const = 0;
};

/// Session data kept in a user-defaults suite for one host-app kind.
class QMUserDefaultsAuthStore final : public QMAuthStoreType {
 public:
  QMUserDefaultsAuthStore(platform::Ref<platform::UserDefaults> defaults, long appKind)
      : defaults_(std::move(defaults)), appKind_(appKind) {}

  bool writeSessionData(const QMSessionData& sessionData, platform::MutableDictionary* extras) override {
    return ::writeSessionData(defaults_, sessionData, extras, appKind_);
  }
  /// The class of the user defaults the store writes to.
  [[nodiscard]] std::string storeClassName() const override { return "UserDefaults"; }

 private:
  const platform::Ref<platform::UserDefaults> defaults_;
  const long appKind_;
};

/// The shared auth store: the app group's defaults for the bundle's host-app kind; made once,
/// null when there is no shared storage.
[[nodiscard]] std::shared_ptr<QMAuthStoreType> QMSharedAuthStore();
