/*
 * Builds session configurations from fixed strings and the user key, ignoring the launcher set,
 * and counts the calls so tests can tell a reused object from a new one.
 */
#include "analytics/app/analytics_app_test_plugins.h"

#include <atomic>

namespace analytics_app_test {

namespace {
std::atomic<int> calls{0};
}

std::shared_ptr<QMAnalyticsGenericConfiguration> sessionConfiguration(const std::string& userKey,
                                                                      const std::shared_ptr<QMLauncherSet>&) {
  ++calls;
  return std::make_shared<QMAnalyticsGenericConfiguration>("token", "app", "device", "app-" + userKey, false, false);
}

int sessionConfigurationCalls() { return calls.load(); }

}  // namespace analytics_app_test
