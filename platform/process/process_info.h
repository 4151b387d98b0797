// Process facts (`NSProcessInfo`): environment, process id and name, and the stand-in
// operating system's version and low-power flag, which code branches on and tests set.
//
// The operating-system version starts from the environment variable KV_OS_VERSION
// ("major[.minor[.patch]]") or kDefaultOperatingSystemVersion; the low-power flag starts from
// KV_LOW_POWER_MODE (true when its text reads as true), else off. Both are settable at any time
// and safe to read from any thread.
#pragma once

#include <string>

#include "platform/objects/object.h"

namespace platform {

struct OperatingSystemVersion {
  long long majorVersion = 0;
  long long minorVersion = 0;
  long long patchVersion = 0;
  friend bool operator==(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

class ProcessInfo {
 public:
  static constexpr OperatingSystemVersion kDefaultOperatingSystemVersion{17, 0, 0};

  [[nodiscard]] static OperatingSystemVersion operatingSystemVersion();
  static void setOperatingSystemVersion(OperatingSystemVersion version);
  [[nodiscard]] static bool isOperatingSystemAtLeastVersion(OperatingSystemVersion version);
  /// "17.0.0" form of the version.
  [[nodiscard]] static std::string operatingSystemVersionString();
  /// Parses "17", "17.4" or "17.4.1" into `out`; false (out unchanged) on other text.
  [[nodiscard]] static bool parseVersion(std::string_view text, OperatingSystemVersion& out);

  [[nodiscard]] static bool isLowPowerModeEnabled();
  static void setLowPowerModeEnabled(bool enabled);

  /// The environment as read now: String keys to String values.
  [[nodiscard]] static Ref<Dictionary> environment();
  /// Whether `environment` marks a test run: one of IS_TESTING, IS_QUENNET_TESTING and
  /// IS_BRISAL_TESTING (in that order) holds text that reads as true.
  [[nodiscard]] static bool isTestingEnvironment(const Dictionary& environment);
  /// The same for the environment as read now, without making its dictionary.
  [[nodiscard]] static bool isTestingEnvironment();
  /// The value of `name` in the environment as read now (as environment() would hold it), or null.
  [[nodiscard]] static Ref<String> environmentValue(std::string_view name);
  [[nodiscard]] static int processIdentifier();
  /// The processors this process may run on (its affinity mask), at least 1.
  [[nodiscard]] static int activeProcessorCount();
  /// The executable's file name.
  [[nodiscard]] static std::string processName();
};

}  // namespace platform
