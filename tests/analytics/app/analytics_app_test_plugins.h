// The application layer tests' plug-ins.
#pragma once

#include <memory>
#include <string>

#include "analytics/app/application_analytics.h"

namespace analytics_app_test {

/// Function of socket 0x4FE68134: a configuration whose user id is "app-" + the user key; counted.
std::shared_ptr<QMAnalyticsGenericConfiguration> sessionConfiguration(const std::string& userKey,
                                                                      const std::shared_ptr<QMLauncherSet>& launcherSet);
int sessionConfigurationCalls();

}  // namespace analytics_app_test
