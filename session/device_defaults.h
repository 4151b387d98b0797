// Device-wide defaults: the keys of the app group's user defaults that belong to the device
// rather than to one account (the logged-in account list, device experiment values). Keys are
// stored unchanged. Per-user defaults and the layered caching store are not part of this build:
// both shared instances read and write the app group's user defaults directly, which already
// reread storage when another process has written it.
#pragma once

#include <memory>
#include <string_view>

#include "platform/core/object.h"
#include "platform/core/user_defaults.h"

class QMDeviceDefaults {
 public:
  /// The shared device defaults over the app group "app", created once; null when the group has
  /// no user defaults (no host-app identity).
  [[nodiscard]] static std::shared_ptr<QMDeviceDefaults> sharedDeviceDefaults();
  /// The shared instance that rereads storage on every access; null as above.
  [[nodiscard]] static std::shared_ptr<QMDeviceDefaults> sharedUncachedDeviceDefaults();

  explicit QMDeviceDefaults(platform::Ref<platform::UserDefaults> userDefaults);

  /// Never null.
  [[nodiscard]] const platform::Ref<platform::UserDefaults>& userDefaults() const { return userDefaults_; }

  [[nodiscard]] platform::Id objectForKey(std::string_view key) const;
  /// The value when it is an array, else null.
  [[nodiscard]] platform::Ref<platform::Array> arrayForKey(std::string_view key) const;
  /// Stores `value` under `key`; null removes the key.
  void setObject(const platform::Id& value, std::string_view key);

 private:
  platform::Ref<platform::UserDefaults> userDefaults_;
};
