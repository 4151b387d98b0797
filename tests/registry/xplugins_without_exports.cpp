// The client layer in an executable that carries registry tables but does not export them (built
// without ENABLE_EXPORTS): lookups by name find nothing, and the abort paths end the process.
#include <gtest/gtest.h>

#include "registry/xplugins.h"
#include "registry/xplugins_tables.h"

namespace {

TEST(XPluginsWithoutExports, LookupsByNameFindNothingAlthoughTheTablesAreLinked) {
  ASSERT_NE(XPluginsGetDataPair(0x22222222), nullptr);
  EXPECT_EQ(XPluginsLookupDataPair(0x22222222), nullptr);
  // The function side is looked for again on every call; it stays missing.
  EXPECT_EQ(XPluginsLookupFuncPtrExport(0), nullptr);
  EXPECT_EQ(XPluginsLookupFuncPtrExport(0), nullptr);
}

TEST(XPluginsWithoutExportsDeathTest, TheAbortPathsEndTheProcess) {
  EXPECT_DEATH((void)XPluginsLookupDataPairOrAbort(0x22222222), "");
  EXPECT_DEATH(XPluginsInvokeFunctionIndex<int32_t()>(0), "");
}

}  // namespace
