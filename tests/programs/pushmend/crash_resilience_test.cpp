// Pushmend's crash-resilient marker storage: socket 0x09F981DF is empty, so the listener's shared
// storage is a proxy without a target and nothing is written; the allow-list functions stand at
// 39 to 43.
#include <gtest/gtest.h>

#include "perfmarkers/crash_resilient_storage.h"
#include "registry/socket_records.h"

namespace {

using namespace halvern::perflogger;

TEST(PushmendCrashResilience, SharedStorageIsAProxyWithoutTarget) {
  EXPECT_TRUE(socketRecords<CrashResilienceRecord>(0x09F981DF).empty());
  EXPECT_TRUE(socketRecords<FunctionRecord>(0x71837B5E).empty());
  auto proxy = std::dynamic_pointer_cast<MRKResilientMarkerStorageProxy>(resilience::mrkSharedResilientMarkerStorage());
  ASSERT_TRUE(proxy);
  EXPECT_FALSE(proxy->hasTarget());
}

TEST(PushmendCrashResilience, AllowListAndCriticalWrappersStandAtTheirIndexes) {
  auto fn = [](auto* function) { return reinterpret_cast<XPluginsFunctionPtr>(function); };
  const auto lists = socketRecords<FunctionTripleRecord>(0x04DB31C1);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(XPluginsGetFuncPtr(lists[0].first), fn(&resilience::mrkCrashResilientAllowListMarkerIds));
  EXPECT_EQ(XPluginsGetFuncPtr(lists[0].second), fn(&resilience::mrkCrashResilientAllowListHasField));
  EXPECT_EQ(XPluginsGetFuncPtr(lists[0].third), fn(&resilience::mrkCrashResilientAllowListHasMarker));
  const auto wrappers = socketRecords<FunctionPairRecord>(0x3CB9B8F8);
  ASSERT_EQ(wrappers.size(), 1u);
  EXPECT_EQ(XPluginsGetFuncPtr(wrappers[0].first), fn(&resilience::mrkCrashResilientCriticalCurrentRunStorage));
  EXPECT_EQ(XPluginsGetFuncPtr(wrappers[0].second), fn(&resilience::mrkCrashResilientCriticalPreviousRunStorage));
}

}  // namespace
