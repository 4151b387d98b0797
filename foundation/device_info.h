// Which hardware and software the process runs on: the hardware model identifier with its
// numeric platform code and device family, the operating system's build, the application's build
// number, and the dictionary of build and device facts handed to plug-ins. The web-view
// user-agent observer reports changes of the stored user-agent override.
//
// The hardware identifier and the OS build are read once per process; the application build
// number is read until one is found and then kept. On this host the hardware identifier is the
// machine name (e.g. "x86_64") unless platform::Device is given a product name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objects/object.h"

namespace foundation {

/// Device families (`deviceFamily`).
enum KVDeviceFamily : int64_t {
  KVDeviceFamilyiPhone = 0,
  KVDeviceFamilyiPod = 1,
  KVDeviceFamilyiPad = 2,
  KVDeviceFamilyAppleTV = 3,
  KVDeviceFamilyUnknown = 4,
};

/// The method group `UIDevice(Hardware)`.
struct UIDeviceHardware {
  /// The hardware model identifier: the product name (e.g. "iPhone14,2"), else the machine
  /// (e.g. "x86_64"). Read once per process.
  [[nodiscard]] static std::string platform();
  /// 0 (unknown) to 106 for `platform()`; see platformTypeForIdentifier.
  [[nodiscard]] static int64_t platformType();
  /// The family of `platform()` for the current device model.
  [[nodiscard]] static int64_t deviceFamily();

  /// The code of the first table key that matches `identifier`, 0 when none does: keys marked
  /// exact match only an identical identifier, the others any identifier starting with them.
  /// 1-47 iPhone, 48-54 iPod, 55-95 iPad, 96-101 Apple TV, 102-105 other iPhone, iPod, iPad and
  /// Apple TV, 106 "iFPGA".
  [[nodiscard]] static int64_t platformTypeForIdentifier(std::string_view identifier);
  /// By prefix: "iPhone" 0, "iPod" 1, "iPad" 2, "AppleTV" 3; a simulator identifier ("x86_64" or
  /// ending in "86") 2 when `model` starts with "iPad", else 0; anything else 4.
  [[nodiscard]] static int64_t deviceFamilyForIdentifier(std::string_view identifier, std::string_view model);
};

/// The operating system's build code, or nullopt when the system gives none. Read once.
[[nodiscard]] std::optional<std::string> KVOperatingSystemBuild();

/// The main bundle's "CFBundleVersion", or nullopt when it has none. Kept once found; until
/// then every call reads the Info.plist again.
[[nodiscard]] std::optional<std::string> KVBundleVersionString();

/// File name of the build-number history in the Documents directory.
inline constexpr const char* kVersionHistoryFileName = "version_history.plist";
/// Most build numbers the history keeps.
inline constexpr size_t kVersionHistoryLimit = 5;

/// The build-number history in the property-list file at `path` (an array of strings, newest
/// first), brought up to date with `currentBuild`: unchanged when `currentBuild` is already
/// first; otherwise `currentBuild` goes in front, the list is cut to the newest five, and the
/// file is rewritten atomically (its directory is created when missing). A missing or corrupt
/// file, or entries that are not strings, read as no history. Returns the history.
std::vector<std::string> KVUpdateBuildNumberHistory(const std::string& path, const std::string& currentBuild);

/// Fills `info` with the build and device facts (the first argument is ignored; the function is
/// handed to plug-ins through the registry's function table), after updating the history in
/// Documents/version_history.plist:
///   "branch_name" "dev"; "build_number_history" the history joined with ", "; "bundle_id";
///   "ios_build_number" and "m_os_build_version" (left out when the system gives no build);
///   "m_target_sdk_version" "18.4.0"; "ios_version"; "device" ("iPhone", "iPad" or "Unknown"
///   from the interface idiom); "device_platform"; "device_model"; "locale".
/// Without an application build number the stored history is reported unchanged.
void KVFillBuildAndDeviceInfo(const platform::Id& ignored, platform::MutableDictionary& info);

/// Observer of the standard user defaults' "UserAgent" key. On a change it posts
/// "KORUWKWebViewUserAgentOverrideDidChangeNotification" on the default notification center,
/// with user info {"UserAgent": the stored web user agent} when there is one and none otherwise,
/// unless the calling thread has suppressed it (a web view that writes the key itself does so).
class KORUWKWVUAUDObsrvr {
 public:
  static constexpr const char* kNotificationName = "KORUWKWebViewUserAgentOverrideDidChangeNotification";
  static constexpr const char* kUserAgentKey = "UserAgent";

  /// `storedUserAgent` reads the stored web user agent (networking's reader of "UserAgent");
  /// null reads as none.
  explicit KORUWKWVUAUDObsrvr(std::function<platform::Ref<platform::String>()> storedUserAgent);

  /// The user-defaults change callback (`observeValueForKeyPath:ofObject:change:context:`).
  void observeValueForKeyPath(std::string_view keyPath, const platform::Id& object,
                              const platform::Ref<platform::Dictionary>& change, void* context) const;

  /// While alive, changes observed on this thread post nothing. Nests.
  class SuppressionScope {
   public:
    SuppressionScope();
    ~SuppressionScope();
    SuppressionScope(const SuppressionScope&) = delete;
    SuppressionScope& operator=(const SuppressionScope&) = delete;

   private:
    bool previous_;
  };

 private:
  std::function<platform::Ref<platform::String>()> storedUserAgent_;
};

}  // namespace foundation
