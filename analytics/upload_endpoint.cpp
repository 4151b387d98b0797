/*
 * Builds the analytics endpoint URLs for the logging and health-counter hosts, and supplies the
 * client token and the system uptime. `KVAnalyticsEndpointFor` gathers the inputs, the hosts from
 * the Info.plist and, under tests, a sandbox name from the environment, and
 * `detail::analyticsEndpoint` decides from its arguments alone. The result is https on the default
 * host, on a host inside its domain, or on a sandbox subdomain of either; plain http is left to a
 * loopback address under tests.
 */
#include "analytics/upload_endpoint.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>

#include "foundation/process_environment.h"
#include "platform/app/bundle.h"
#include "platform/dispatch/clock.h"
#include "platform/objects/text_trim.h"
#include "registry/socket_records.h"

namespace {

using platform::Ref;

/// "<loopback host>:<port>" (platform::isLoopbackHost: "127.0.0.1", "localhost", "[::1]") with a
/// port from 1 to 65535.
bool isLoopbackAddress(std::string_view value) {
  // The last colon is the separator, since "[::1]:8080" has others inside the host.
  const size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = value.substr(0, colon);
  const std::string_view port = value.substr(colon + 1);
  if (!platform::isLoopbackHost(host)) return false;
  // Five digits at most keep the number within `unsigned`; 99999 still parses and fails the 65535
  // test below.
  if (port.empty() || port.size() > 5) return false;
  unsigned number = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  return error == std::errc() && end == port.data() + port.size() && number >= 1 && number <= 65535;
}

// A non-empty `path` is appended as it stands and has to begin with "/", or it would run into the
// host name.
std::optional<KVAnalyticsEndpoint> endpointAt(const std::string& scheme, const std::string& authority,
                                              std::string_view path, bool loopback) {
  auto url = platform::URL::withString(scheme + "://" + authority + std::string(path));
  if (!url) return std::nullopt;
  return KVAnalyticsEndpoint{url, loopback};
}

std::string infoPlistText(const char* key) {
  auto bundle = platform::Bundle::mainBundle();
  if (!bundle) return {};
  auto value = platform::cast<platform::String>(bundle->objectForInfoDictionaryKey(key));
  return value ? value->utf8() : std::string();
}

}  // namespace

namespace detail {

bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  // The `<=` lets the loop see the empty label after a trailing dot, so "a." is refused.
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    start = dot + 1;
    if (dot == host.size()) break;
  }
  return true;
}

bool isInsideDomainOf(std::string_view host, std::string_view defaultHost) {
  std::string_view domain = defaultHost;
  // With two dots or more the first label is dropped: "a.example.com" gives "example.com", while
  // "example.com" stays whole instead of shrinking to "com".
  const size_t firstDot = defaultHost.find('.');
  if (firstDot != std::string_view::npos && defaultHost.find('.', firstDot + 1) != std::string_view::npos) {
    domain = defaultHost.substr(firstDot + 1);
  }
  if (domain.empty()) return false;
  if (platform::equalsIgnoringASCIICase(host, domain)) return true;
  // The dot required before the suffix keeps "badexample.com" out of "example.com".
  return host.size() > domain.size() + 1 && host[host.size() - domain.size() - 1] == '.' &&
         platform::equalsIgnoringASCIICase(host.substr(host.size() - domain.size()), domain);
}

std::optional<KVAnalyticsEndpoint> analyticsEndpoint(const std::string& defaultHost, std::string_view path,
                                                     const std::optional<std::string>& domainHost, bool runningTests,
                                                     const std::optional<std::string>& sandbox) {
  // Comes before the host check, so a local test server works without a configured host.
  if (runningTests && sandbox && isLoopbackAddress(*sandbox)) return endpointAt("http", *sandbox, path, true);
  if (!isHostName(defaultHost)) return std::nullopt;
  std::string host = defaultHost;
  if (domainHost && !domainHost->empty() && isHostName(*domainHost) && isInsideDomainOf(*domainHost, defaultHost)) {
    host = *domainHost;
  }
  if (runningTests && sandbox && !sandbox->empty()) {
    const std::string sandboxHost = *sandbox + "." + host;
    // There is no fallback to the host without the sandbox: a malformed name ends in no endpoint.
    if (!isHostName(sandboxHost)) return std::nullopt;
    host = sandboxHost;
  }
  return endpointAt("https", host, path, false);
}

}  // namespace detail

std::optional<KVAnalyticsEndpoint> KVAnalyticsEndpointFor(KVAnalyticsEndpointKind kind, std::string_view path,
                                                         const std::optional<std::string>& domainHost) {
  // Both hosts are read on the first call and kept for the process; a missing key gives an empty
  // string, which `isHostName` refuses.
  static const std::string loggingHost = infoPlistText(kKVAnalyticsLoggingHostKey);
  static const std::string healthHost = infoPlistText(kKVAnalyticsHealthCountersHostKey);
  const bool runningTests = foundation::KVIsRunningTests();
  std::optional<std::string> sandbox;
  if (runningTests) {
    auto environment = foundation::KVProcessEnvironment();
    if (auto value = platform::cast<platform::String>(environment->objectForKey("USER_DEFAULT_KVSandboxSubdomain"))) {
      sandbox = value->utf8();
    }
  }
  return detail::analyticsEndpoint(kind == KVAnalyticsEndpointKind::Logging ? loggingHost : healthHost, path,
                                   domainHost, runningTests, sandbox);
}

std::optional<std::string> KVAnalyticsClientToken() {
  // The first call's outcome is kept, nullopt included, so later calls do not invoke the function
  // again.
  static const std::optional<std::string> token = []() -> std::optional<std::string> {
    auto records = socketRecordsIfDeclared<FunctionRecord>(0x08833C6D);
    if (records.empty()) return std::nullopt;
    auto value = platform::cast<platform::String>(
        XPluginsInvokeFunctionIndex<KVAnalyticsClientTokenFunction>(records.front().function));
    if (!value || value->empty()) return std::nullopt;
    return value->utf8();
  }();
  return token;
}

int64_t KVAnalyticsSystemUptime() {
  const std::optional<int64_t> boot = platform::bootTimeSeconds();
  // A boot time of 0 counts as unknown, like no answer.
  if (!boot || *boot == 0) return -1;
  return static_cast<int64_t>(std::time(nullptr)) - *boot;
}
