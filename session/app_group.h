// App groups: the shared container and user defaults that the host app and its extensions use.
// Only the host app's own group (key "app") is known here; its identifier is
// `mainAppGroupIdentifier` (app_group_identifier.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/object.h"
#include "platform/core/user_defaults.h"

/// The app-group key of the host app's own group.
inline constexpr const char* kKORUAppGroupKeyApp = "app";

class KORUAppGroup {
 public:
  /// The group for `key`; null for an unknown key, and when the group's container or user defaults
  /// cannot be had.
  [[nodiscard]] static std::shared_ptr<KORUAppGroup> create(std::string_view key);

  [[nodiscard]] const std::string& identifier() const { return identifier_; }
  /// Never null.
  [[nodiscard]] const platform::Ref<platform::UserDefaults>& userDefaults() const { return userDefaults_; }
  [[nodiscard]] const std::string& containerPath() const { return containerPath_; }

  KORUAppGroup(std::string identifier, platform::Ref<platform::UserDefaults> userDefaults, std::string containerPath)
      : identifier_(std::move(identifier)), userDefaults_(std::move(userDefaults)), containerPath_(std::move(containerPath)) {}

 private:
  std::string identifier_;
  platform::Ref<platform::UserDefaults> userDefaults_;
  std::string containerPath_;
};

/// The user defaults of the group "app", else the standard user defaults. Never null.
[[nodiscard]] platform::Ref<platform::UserDefaults> KORUAppGroupUserDefaultsOrStandard();
