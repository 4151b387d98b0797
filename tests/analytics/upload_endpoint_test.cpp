// Where uploads may go: the Info.plist host, the per-domain host inside its domain, and the test
// override (loopback over http, or a sandbox subdomain) only under the test switch.
#include "analytics/upload_endpoint.h"

#include <gtest/gtest.h>

namespace {

// A row gives the inputs of analyticsEndpoint and the complete URL it must build, path included.
TEST(UploadEndpoint, HostRules) {
  struct Case {
    const char* name;
    std::string defaultHost;
    std::optional<std::string> domainHost;
    bool testing;
    std::optional<std::string> sandbox;
    const char* expected;  // null: nothing is sent
  };
  // A domain host that is refused falls back to the default host, whereas a refused sandbox value
  // gives no endpoint, even with a good default host. The domain of logs.example.test is
  // example.test, so eu.example.test is inside it; evilexample.test ends in the same letters but
  // not after a dot, so it is outside. Without the test switch the sandbox value is ignored and
  // the default host decides. Port 70000 fails because ports end at 65535.
  const Case cases[] = {
      {"Info.plist host", "logs.example.test", {}, false, {}, "https://logs.example.test/logging_client_events"},
      {"no host", "", {}, false, {}, nullptr},
      {"host that is not a host name", "logs.example.test/evil", {}, false, {}, nullptr},
      {"domain host inside the domain", "logs.example.test", "eu.example.test", false, {},
       "https://eu.example.test/logging_client_events"},
      {"domain host outside the domain", "logs.example.test", "collector.attacker.test", false, {},
       "https://logs.example.test/logging_client_events"},
      {"domain host that only ends alike", "logs.example.test", "evilexample.test", false, {},
       "https://logs.example.test/logging_client_events"},
      {"domain host with a path", "logs.example.test", "eu.example.test/x", false, {},
       "https://logs.example.test/logging_client_events"},
      {"loopback override under tests", "", {}, true, "127.0.0.1:8123", "http://127.0.0.1:8123/logging_client_events"},
      {"localhost override under tests", "logs.example.test", {}, true, "localhost:9", "http://localhost:9/logging_client_events"},
      {"IPv6 loopback override under tests", "", {}, true, "[::1]:8123", "http://[::1]:8123/logging_client_events"},
      {"upper-case localhost override under tests", "", {}, true, "LOCALHOST:9", "http://LOCALHOST:9/logging_client_events"},
      {"loopback override outside tests", "", {}, false, "127.0.0.1:8123", nullptr},
      {"loopback override outside tests, with a host", "logs.example.test", {}, false, "127.0.0.1:8123",
       "https://logs.example.test/logging_client_events"},
      {"sandbox subdomain", "logs.example.test", {}, true, "sb42", "https://sb42.logs.example.test/logging_client_events"},
      {"sandbox subdomain without a host", "", {}, true, "sb42", nullptr},
      {"sandbox value that is no label", "logs.example.test", {}, true, "a/b@c", nullptr},
      {"another address", "", {}, true, "10.0.0.1:80", nullptr},
      {"port out of range", "", {}, true, "127.0.0.1:70000", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto endpoint = detail::analyticsEndpoint(c.defaultHost, kKVAnalyticsLoggingPath, c.domainHost, c.testing, c.sandbox);
    if (!c.expected) {
      EXPECT_FALSE(endpoint.has_value());
      // Without an endpoint there is no URL to read, so the remaining checks are skipped.
      continue;
    }
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(endpoint->url->absoluteString(), c.expected);
    EXPECT_EQ(endpoint->loopback, std::string(c.expected).rfind("http://", 0) == 0);
  }
}

}  // namespace
