// `KVFamilyDeviceID`: the device id shared by the maker's apps. Only the two calls the app device
// id makes are here so far, and they do nothing: the family id's creation, checks, backup and
// server-driven regeneration are not part of this build.
#pragma once

#include <optional>
#include <string>

class KVFamilyDeviceID {
 public:
  /// Made once, never destroyed.
  [[nodiscard]] static KVFamilyDeviceID& sharedInstance();

  /// `launchSetupWithAppDeviceID:`: creates or checks the family id, asynchronously. nullopt when
  /// this process has no stored app device id to seed it with.
  void launchSetupWithAppDeviceID(const std::optional<std::string>& appDeviceID);
  /// `setNeedsSync`: a new app device id was made; the family id is to be synchronised.
  void setNeedsSync();
};
