// Where analytics uploads go and what they are signed with: the logging and health-counter
// endpoints (hosts named by the main bundle's Info.plist, never built in), the client token, the
// uptime sent with every upload, and the settings both upload roads read.
//
// Rules every upload holds to:
// - No Info.plist host, no upload: nothing is sent and the events stay where they are.
// - Only https, except the test override below, which may name a loopback address only.
// - A per-domain host from the settings is taken only when it is a valid host name inside the
//   default host's domain, so a settings file cannot send events to a stranger.
// - Under tests (`foundation::KVIsRunningTests()`) the environment variable
//   "USER_DEFAULT_KVSandboxSubdomain" may hold "127.0.0.1:<port>" or "localhost:<port>" (requests
//   then go to http:// that address) or a sandbox subdomain put in front of the default host
//   (https). Outside tests the variable is ignored.
// - The client token is a secret: it travels only in "Authorization" or "access_token" and is
//   never logged or described.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/objects/object.h"
#include "platform/url/url.h"

/// Info.plist keys naming the hosts.
inline constexpr const char* kKVAnalyticsLoggingHostKey = "KVAnalyticsLoggingHost";
inline constexpr const char* kKVAnalyticsHealthCountersHostKey = "KVAnalyticsHealthCountersHost";
/// The paths on those hosts.
inline constexpr const char* kKVAnalyticsLoggingPath = "/logging_client_events";
inline constexpr const char* kKVAnalyticsHealthCountersPath = "/quorl_health_metrics";

enum class KVAnalyticsEndpointKind { Logging, HealthCounters };

/// The URL one upload goes to.
struct KVAnalyticsEndpoint {
  platform::Ref<platform::URL> url;
  /// True for the test override's plain-http loopback address.
  bool loopback = false;
};

/// The endpoint for `path` on the kind's host (or on `domainHost` when it passes the domain rule);
/// nullopt when no upload may be sent.
[[nodiscard]] std::optional<KVAnalyticsEndpoint> KVAnalyticsEndpointFor(KVAnalyticsEndpointKind kind,
                                                                       std::string_view path,
                                                                       const std::optional<std::string>& domainHost = {});

namespace detail {
/// The rule behind `KVAnalyticsEndpointFor`, with its inputs explicit: the Info.plist host (empty
/// when none), whether tests run, the override variable (nullopt when unset).
[[nodiscard]] std::optional<KVAnalyticsEndpoint> analyticsEndpoint(const std::string& defaultHost, std::string_view path,
                                                                   const std::optional<std::string>& domainHost,
                                                                   bool runningTests,
                                                                   const std::optional<std::string>& sandbox);
/// A DNS host name: dot-separated labels of letters, digits and inner hyphens, 1 to 63 bytes each,
/// at most 253 in all.
[[nodiscard]] bool isHostName(std::string_view host);
/// `host` is `domain` or ends with "." + `domain` (ASCII case ignored), where `domain` is
/// `defaultHost` less its first label when it has three or more.
[[nodiscard]] bool isInsideDomainOf(std::string_view host, std::string_view defaultHost);
}  // namespace detail

/// Signature of the client-token plug-in of socket 0x08833C6D.
using KVAnalyticsClientTokenFunction = platform::Id();
/// Once per process: the client token from the plug-in of socket 0x08833C6D (the Info.plist
/// "HalvernClientToken" in the product); nullopt when the socket is empty or the plug-in gives no
/// non-empty text. Without a token nothing is uploaded (no placeholder token is ever sent).
[[nodiscard]] std::optional<std::string> KVAnalyticsClientToken();

/// Seconds since boot: now in whole seconds minus the kernel's boot time; -1 when that is
/// unknown or 0.
[[nodiscard]] int64_t KVAnalyticsSystemUptime();
