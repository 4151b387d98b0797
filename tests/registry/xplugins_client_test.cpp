// The registry's client layer over a small test registry (xplugins_test.manifest) that this test
// executable carries and exports: plug-in calls, the current plug-in index, call-each, the
// socket accessors and the paths that end the process.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "registry/socket_records.h"
#include "registry/xplugins.h"
#include "registry/xplugins_shared.h"
#include "registry/xplugins_test_plugins.h"

namespace {

// The two macros define accessors of different shape. The getter form returns the socket's getter,
// so its result has to be called once more, as in XPluginsDataForSocket11111111()(); the data form
// returns the pair at once.
XPLUGINS_SOCKET_GETTER_ACCESSOR(11111111)
XPLUGINS_SOCKET_DATA_ACCESSOR(22222222)
XPLUGINS_SOCKET_DATA_ACCESSOR(33333333)
XPLUGINS_SOCKET_DATA_ACCESSOR(0BADF00D)  // not in the table

TEST(XPluginsCurrentPluginIndex, IsMinusOneOnEveryThreadOutsidePluginCalls) {
  EXPECT_EQ(XPluginsCurrentPluginIndex, -1);
  // Starting from 0 makes sure that the -1 was read on the new thread.
  int32_t seen = 0;
  std::thread([&] { seen = XPluginsCurrentPluginIndex; }).join();
  EXPECT_EQ(seen, -1);
}

TEST(XPluginsInvokeFunctionIndex, SetsTheIndexForTheCallAndRestoresItAfterwards) {
  // Function 0 returns the index it runs under. The outer 77 differs from both 0 and -1, so a call
  // that merely reset the index to -1 would be noticed.
  XPluginsCurrentPluginIndexScope outer(77);
  EXPECT_EQ(XPluginsInvokeFunctionIndex<int32_t()>(0), 0);
  EXPECT_EQ(XPluginsCurrentPluginIndex, 77);
}

TEST(XPluginsInvokeFunctionIndex, RestoresTheIndexWhenAnExceptionPassesThrough) {
  XPluginsCurrentPluginIndexScope outer(77);
  try {
    // Function 1 throws its current index as text, so one throw shows both that the index was set
    // and, after the catch, that unwinding restored it.
    XPluginsInvokeFunctionIndex<int32_t()>(1);
    FAIL() << "the plug-in's exception must reach the caller";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "1");  // the index the function ran under
  }
  EXPECT_EQ(XPluginsCurrentPluginIndex, 77);
}

TEST(XPluginsInvokeFunctionIndex, ANestedCallRestoresTheCallersIndex) {
  // The pair holds the index seen in the nested call and the one seen after it: 0 inside, then 2
  // again, not -1.
  auto [inner, afterInner] = XPluginsInvokeFunctionIndex<std::pair<int32_t, int32_t>()>(2);
  EXPECT_EQ(inner, 0);
  EXPECT_EQ(afterInner, 2);
  EXPECT_EQ(XPluginsCurrentPluginIndex, -1);
}

TEST(XPluginsInvokeFunctionIndex, ConcurrentCallsOnOtherThreadsDoNotInterfere) {
  XPluginsCurrentPluginIndexScope outer(5);
  std::vector<int32_t> seen(4, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      XPluginsCurrentPluginIndexScope scope(static_cast<int32_t>(100 + i));
      // The nested call contributes 0, and the thread's own index is added to it after the call,
      // so thread 3 stores 0 + 103. An index shared between threads could let another thread's
      // value show up here. Each thread writes only its own element, so the vector needs no lock.
      seen[i] = XPluginsInvokeFunctionIndex<std::pair<int32_t, int32_t>()>(2).first +
                XPluginsCurrentPluginIndex;
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int32_t>(100 + i));
  EXPECT_EQ(XPluginsCurrentPluginIndex, 5);
}

TEST(XPluginsInvokeFunctionIndex, PassesArgumentsAndTheResultThrough) {
  auto owned = std::make_unique<int>(42);
  std::string result =
      XPluginsInvokeFunctionIndex<std::string(const std::string&, int64_t, std::unique_ptr<int>)>(
          5, std::string("text"), int64_t{-3}, std::move(owned));
  EXPECT_EQ(result, "text/-3/42");
}

TEST(XPluginsCallEachListedFunction, CallsEveryListedFunctionInOrderAndSkipsNone) {
  std::vector<int32_t> seen;
  XPluginsCallEachListedFunction<void(std::vector<int32_t>&)>(
      XPluginsRecords<FunctionRecord>(XPluginsDataForSocket11111111()()), seen);
  // The socket has three records, as the accessor test below checks, yet only 3 and 4 are noted,
  // in that order.
  EXPECT_EQ(seen, (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(XPluginsCurrentPluginIndex, -1);
}

TEST(XPluginsCallEachListedFunction, AnEmptySocketCallsNothing) {
  std::vector<int32_t> seen;
  XPluginsCallEachListedFunction<void(std::vector<int32_t>&)>(
      XPluginsRecords<FunctionRecord>(XPluginsDataForSocket33333333()), seen);
  EXPECT_TRUE(seen.empty());
}

TEST(XPluginsCallSocket1941D302, CallsTheListedFunctionUnderItsIndexAndReturnsItsObject) {
  auto object = platform::cast<platform::Number>(XPluginsCallSocket1941D302());
  ASSERT_NE(object, nullptr);
  // 9 is the last index that resolves in this test registry; 10 is the first that does not.
  EXPECT_EQ(object->intValue(), 9);
  EXPECT_EQ(XPluginsCurrentPluginIndex, -1);
}

TEST(XPluginsSocketAccessors, EachShapeReachesTheSameRecords) {
  XPluginsDataPair pair = XPluginsDataForSocket22222222();
  ASSERT_EQ(pair.count, 1);
  // The socket has one record of three words. The pair's count of 1 is replaced by 3 because the
  // record type here is a single word.
  auto words = XPluginsRecords<int32_t>({pair.data, 3});
  EXPECT_EQ(std::vector<int32_t>(words.begin(), words.end()), (std::vector<int32_t>{0, 1, 2}));

  XPluginsSocketGetter getter = XPluginsDataForSocket11111111();
  ASSERT_NE(getter, nullptr);
  EXPECT_EQ(getter().count, 3);

  auto self = socketRecords<FunctionPairRecord>(0x4CCFDBF5);
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(self[0].first, 7);   // the function-information query
  EXPECT_EQ(self[0].second, 8);  // the resolver

  XPluginsDataPair empty = XPluginsDataForSocket33333333();
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.count, 0);
  EXPECT_TRUE(XPluginsRecords<int32_t>(empty).empty());
}

TEST(XPluginsLookups, ResolveThroughTheExportsFoundByName) {
  EXPECT_NE(XPluginsLookupDataPair(0x22222222), nullptr);
  EXPECT_EQ(XPluginsLookupDataPair(0x0BADF00D), nullptr);
  EXPECT_EQ(XPluginsLookupDataPair(0), nullptr);
  EXPECT_EQ(XPluginsLookupFuncPtrExport(8),
            reinterpret_cast<XPluginsFunctionPtr>(&XPluginsGetFuncPtr));
  EXPECT_EQ(XPluginsLookupFuncPtr(0, 0), XPluginsGetFuncPtr(0));
  // The lookup only reports null for an index that does not resolve. Invoking the same index ends
  // the process, as the test further down expects.
  EXPECT_EQ(XPluginsLookupFuncPtr(10, 0), nullptr);
  EXPECT_EQ(XPluginsLookupFuncPtr(0xFFFFFFFFu, 0), nullptr);
}

TEST(XPluginsLookupsDeathTest, AnUnknownKeyEndsTheProcess) {
  EXPECT_DEATH((void)XPluginsDataForSocket0BADF00D(), "");
}

TEST(XPluginsLookupsDeathTest, AnUnresolvableFunctionIndexEndsTheProcessAtTheCall) {
  // Nothing was written for these two indexes that the pattern could rely on, so it is empty and
  // only the exit counts.
  EXPECT_DEATH(XPluginsInvokeFunctionIndex<void()>(10), "");
  EXPECT_DEATH(XPluginsInvokeFunctionIndex<void()>(-1), "");
}

TEST(XPluginsLookupsDeathTest, APlaceholderReportsItsIndexAndSubsystem) {
  // A placeholder has a valid index and fails only when it is called. The pattern is matched
  // against standard error, so the wording, the index and the subsystem name are all part of what
  // is checked.
  EXPECT_DEATH(XPluginsInvokeFunctionIndex<void()>(6),
               "plug-in function 6 is a placeholder: subsystem \"analytics\"");
}

}  // namespace
