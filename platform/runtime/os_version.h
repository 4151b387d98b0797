// The operating-system version that the system's code branches on. The stand-in has no real
// phone OS under it, so the version is a process-wide setting: programs may set it at start-up,
// tests set it to reach every branch. URL parsing (foundation/url_from_string.h) is the main reader.
#pragma once

namespace platform {

struct OperatingSystemVersion {
  int majorVersion = 0;
  int minorVersion = 0;
  int patchVersion = 0;
};

/// Version this stand-in reports until `setOperatingSystemVersion` is called.
inline constexpr OperatingSystemVersion kDefaultOperatingSystemVersion{17, 0, 0};

/// The current version; safe to call from any thread.
[[nodiscard]] OperatingSystemVersion operatingSystemVersion();
/// Changes the reported version for the whole process (any thread, takes effect at once).
void setOperatingSystemVersion(OperatingSystemVersion version);
/// True when the current version is `version` or later (compared field by field).
[[nodiscard]] bool isOperatingSystemAtLeastVersion(OperatingSystemVersion version);

}  // namespace platform
