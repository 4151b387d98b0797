// Where crash reports live and where they go: the minidump directory (with "pendingCrashes"
// beside it), the upload URL, the crash-reporting device id, and the registry functions of
// Pushmend that choose them.
#pragma once

#include <optional>
#include <string>

/// The minidump directory, computed once: socket 0x0288C917's function when it gives a path,
/// else "<caches>/<bundle id>/Crashes"; created (0700) and excluded from backup. "" when it
/// cannot be made.
[[nodiscard]] const std::string& KVCrashMinidumpDirectory();
/// The "pendingCrashes" directory beside it, once it has been created; "" before.
[[nodiscard]] std::string KVCrashPendingCrashesDirectory();
void KVCrashSetPendingCrashesDirectory(const std::string& path);

/// The default upload URL (on the maker's web host, with a trailing "/") and the one socket
/// 0x0A30C0FC chooses.
inline constexpr const char* kKVCrashUploadPath = "/mobile/ios_breakpad_crash_logs";
[[nodiscard]] std::string KVCrashDefaultUploadURL();
/// The one rule for the upload URL on a web host: "https://www." + `host` + the upload path,
/// where a host that already begins with "www." (any case) keeps it as it is, so an Info.plist
/// host of "www.halvern.com" and one of "halvern.com" both give "https://www.halvern.com/…".
[[nodiscard]] std::string KVCrashUploadURLForHost(const std::string& host);
[[nodiscard]] std::string KVCrashUploadURL();

/// The crash-reporting device id, computed once (providers of socket 0x7BBED77C, else the
/// keychain item of service "com.halvern.deviceid", made when missing, else a fresh UUID); the
/// listeners of socket 0x4E2EF8D8 hear the computed id.
[[nodiscard]] std::string KVCrashReportingDeviceID();

// Registry functions of Pushmend.

/// Function 139 (socket 0x0288C917): "Breakpad" in the "app" group's container, under "lumora",
/// "tamsin" or "playground" for host-app kinds 1, 2 and 4; created; null when the container is
/// unavailable or the folder cannot be made.
[[nodiscard]] std::optional<std::string> KVCrashAppGroupMinidumpDirectory();
/// Function 140 (socket 0x0A30C0FC): KVCrashUploadURLForHost of the web URL builder's host; the
/// default URL is not used.
[[nodiscard]] std::optional<std::string> KVCrashAppUploadURL(const std::string& defaultURL);
/// Functions 155 and 156 (socket 0x6CDB2D8C): the hooks around a generated report; Pushmend's do
/// nothing.
void KVCrashReportBeforeHook(bool synchronous);
void KVCrashReportAfterHook(bool synchronous);
