// The deferred analytics logger as the plug-in registry hands it out: a program whose socket
// 949426413 names the logger function (Glancewell) gives every asker the one process-wide
// deferred logger. In Pushmend that socket names analytics' unit-test detection, a function of
// another signature, so nothing in Pushmend asks for the logger through the registry.
#pragma once

#include <memory>

#include "analytics/app/application_analytics.h"

/// Signature of the logger function of socket 949426413.
using QMRegistryAnalyticsLoggerFunction = std::shared_ptr<QMAnalyticsEventLoggingProtocol>();

/// The logger function: the process-wide `QMAnalyticsDeferredLogger`, made on the first call.
[[nodiscard]] std::shared_ptr<QMAnalyticsEventLoggingProtocol> QMAnalyticsDeferredLoggerFromRegistry();

/// `QMRegistryAnalyticsLogger`: the object of the first record's function of socket 949426413;
/// null when the socket is empty.
[[nodiscard]] std::shared_ptr<QMAnalyticsEventLoggingProtocol> QMRegistryAnalyticsLogger();
