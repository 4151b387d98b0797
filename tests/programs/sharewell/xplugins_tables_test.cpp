// Sharewell's registry: the self-description socket resolves plug-in calls, and every socket the
// shared core it links looks up is present (without plug-ins), so no lookup ends the process.
#include <gtest/gtest.h>

#include "registry/xplugins.h"
#include "registry/xplugins_tables.h"

namespace {

TEST(SharewellSocketTable, HoldsTheSharedCoresKeysWithoutPlugins) {
  // The keys foundation looks up: bundle helpers, the app id, the timer's application object and
  // background task groups; and a sample of the shared list taken from Pushmend's manifest.
  for (int32_t key : {0x1F6763EE, 0x30B1EC22, 0x1941D302, 0x49C3E1C6, 0x00EA21B6, 0x7E09800B}) {
    XPluginsSocketGetter getter = XPluginsGetDataPair(key);
    ASSERT_NE(getter, nullptr) << std::hex << key;
    EXPECT_EQ(getter().count, 0) << std::hex << key;
  }
  for (size_t i = 1; i < XPluginsSocketTableCount; ++i) {
    EXPECT_LT(XPluginsSocketTable[i - 1].key, XPluginsSocketTable[i].key) << "row " << i;
  }
}

TEST(SharewellSocketTable, PluginCallsResolveThroughTheSelfDescription) {
  EXPECT_NE(XPluginsLookupDataPair(0x4CCFDBF5), nullptr);
  EXPECT_NE(XPluginsLookupFuncPtr(1, 0), nullptr);
  EXPECT_EQ(XPluginsGetFuncPtr(2), nullptr);
  EXPECT_EQ(XPluginsGetDataPair(0x63B46E71), nullptr) << "no content mutators in Sharewell";
}

// No function of the table aborts when called: the table holds no placeholder (the build refuses
// one in a program's manifest) and every index resolves.
TEST(SharewellFunctionTable, HoldsNoPlaceholder) {
  EXPECT_TRUE(xplugins::placeholderFunctions().empty());
  for (size_t index = 0; index < XPluginsFunctionTableCount; ++index) {
    EXPECT_NE(XPluginsGetFuncPtr(static_cast<uint32_t>(index)), nullptr) << index;
  }
}

}  // namespace
