// `KVAnalyticsSharedLoggers`: the shared logger getters over the registry.
#include "analytics/corelogger/core_logger.h"
#include "registry/socket_records.h"

namespace {

// Function `which` (0-based) of socket 0x24E2E671's first record, called once by the caller's
// cache; null when the socket is empty.
platform::Id callSharedGetter(int which) {
  // An undeclared socket reads as empty here, so a program without these loggers gets null from
  // the getters.
  auto records = socketRecordsIfDeclared<FunctionQuadRecord>(0x24E2E671);
  if (records.empty()) return nullptr;
  const FunctionQuadRecord& record = records.front();
  const int32_t index = which == 0 ? record.first : which == 1 ? record.second : which == 2 ? record.third : record.fourth;
  // -1 marks a slot of the record that has no function; it must not reach the plug-in call.
  if (index == -1) return nullptr;
  return XPluginsInvokeFunctionIndex<KVAnalyticsSharedLoggers::SharedLoggerFunction>(index);
}

// Unlike the shared getters nothing is cached, since the answer depends on `identity`: each use
// reads the record and calls the factory again. An empty socket or a slot of -1 gives null.
platform::Id callIdentityFactory(int which, const platform::Id& identity) {
  auto records = socketRecordsIfDeclared<FunctionTripleRecord>(0x7F487375);
  if (records.empty()) return nullptr;
  const FunctionTripleRecord& record = records.front();
  const int32_t index = which == 0 ? record.first : which == 1 ? record.second : record.third;
  if (index == -1) return nullptr;
  return XPluginsInvokeFunctionIndex<KVAnalyticsSharedLoggers::IdentityLoggerFunction>(index, identity);
}

}  // namespace

platform::Id KVAnalyticsSharedLoggers::sharedAnalytics() {
  // The first caller runs the function while other threads wait, so that function must not call
  // this getter again. A null answer is cached too, for the life of the process. The holder is
  // never deleted, which keeps it usable during static destruction.
  static const auto* cached = new platform::Id(callSharedGetter(0));
  return *cached;
}

platform::Id KVAnalyticsSharedLoggers::sharedLogger() {
  static const auto* cached = new platform::Id(callSharedGetter(1));
  return *cached;
}

platform::Id KVAnalyticsSharedLoggers::sharedStructuredLogger() { return sharedLogger(); }

platform::Id KVAnalyticsSharedLoggers::sharedShimLogger() {
  static const auto* cached = new platform::Id(callSharedGetter(3));
  return *cached;
}

platform::Id KVAnalyticsSharedLoggers::sharedShimLoggerForAnonymousUser() {
  // A cache of its own beside `sharedShimLogger`'s: the record's fourth function runs once for
  // each of the two getters.
  static const auto* cached = new platform::Id(callSharedGetter(3));
  return *cached;
}

platform::Id KVAnalyticsSharedLoggers::loggerForIdentity(const platform::Id& identity) {
  return callIdentityFactory(0, identity);
}

platform::Id KVAnalyticsSharedLoggers::shimLoggerForIdentity(const platform::Id& identity) {
  return callIdentityFactory(1, identity);
}

platform::Id KVAnalyticsSharedLoggers::unifiedLoggerForIdentity(const platform::Id& identity) {
  return callIdentityFactory(2, identity);
}
