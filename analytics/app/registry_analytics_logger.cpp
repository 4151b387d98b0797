// The registry's deferred analytics logger; contract in registry_analytics_logger.h.
#include "analytics/app/registry_analytics_logger.h"

#include "registry/socket_records.h"

std::shared_ptr<QMAnalyticsEventLoggingProtocol> QMAnalyticsDeferredLoggerFromRegistry() {
  return QMAnalyticsDeferredLogger::shared();
}

std::shared_ptr<QMAnalyticsEventLoggingProtocol> QMRegistryAnalyticsLogger() {
  const auto records = socketRecords<FunctionRecord>(949426413);
  // A first record whose function is -1 counts as no logger and yields null, as an empty socket
  // does; only that first record is consulted, so later records have no effect.
  if (records.empty() || records.front().function == -1) return nullptr;
  return XPluginsInvokeFunctionIndex<QMRegistryAnalyticsLoggerFunction>(records.front().function);
}
