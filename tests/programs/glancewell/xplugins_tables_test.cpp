// Glancewell's registry: the self-description socket resolves plug-in calls, Glancewell's own
// records are in place, the sockets the widget reads without records are present and empty, and
// every socket the shared core looks up is there too, so no lookup ends the process.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "apimodels/generated/api_types.h"
#include "foundation/host_app_identity.h"
#include "registry/socket_records.h"
#include "registry/xplugins.h"
#include "registry/xplugins_tables.h"

namespace {

TEST(GlancewellSocketTable, SocketsAnsweredEmptyAndTheSharedCoresKeys) {
  // Widget asset override, colour tokens, design object, EDR multiplier, web user agent, the
  // Tessel switch, implementation providers; and a sample of the shared list taken from
  // Pushmend's manifest.
  for (int32_t key : {423478029, 2004574209, 1411725784, 132368873, 1768411195, 1057794736, 319061844, 2116280261,
                      1968263825, 0x1F6763EE, 0x30B1EC22, 0x1941D302, 0x49C3E1C6, 0x00EA21B6, 0x7E09800B}) {
    XPluginsSocketGetter getter = XPluginsGetDataPair(key);
    ASSERT_NE(getter, nullptr) << std::hex << key;
    EXPECT_EQ(getter().count, 0) << std::hex << key;
  }
  for (size_t i = 1; i < XPluginsSocketTableCount; ++i) {
    EXPECT_LT(XPluginsSocketTable[i - 1].key, XPluginsSocketTable[i].key) << "row " << i;
  }
  EXPECT_EQ(XPluginsGetDataPair(0x63B46E71), nullptr) << "no content mutators in Glancewell";
}

TEST(GlancewellSocketTable, OwnRecords) {
  XPluginsSocketGetter logger = XPluginsGetDataPair(949426413);
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger().count, 1);
  auto hooks = socketRecords<BackgroundTaskListenerRecord>(0x0972D6A8);
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].expired, 3);
  EXPECT_EQ(hooks[0].started, 6);
  EXPECT_NE(XPluginsLookupDataPair(0x4CCFDBF5), nullptr);
  EXPECT_NE(XPluginsLookupFuncPtr(1, 0), nullptr);
  EXPECT_EQ(XPluginsGetFuncPtr(82), nullptr);
  const auto creators = socketRecords<ModelClassRecord>(523230685);
  ASSERT_EQ(creators.size(), 1u);
  EXPECT_STREQ(creators[0].name, "QMAPIUserDict");
  EXPECT_EQ(creators[0].function, 81);
}

TEST(GlancewellSocketRecords, ModelClassTableMatchesTheGeneratedClasses) {
  const auto records = socketRecords<ModelClassRecord>(0x30627313);
  const auto classes = QMAPIGeneratedModelClasses();
  ASSERT_EQ(records.size(), classes.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_STREQ(records[i].name, classes[i]->name);
    EXPECT_EQ(QMModelClassForName(records[i].name), classes[i]);
  }
}

// No function of the table aborts when called: the table holds no placeholder (the build refuses
// one in a program's manifest) and every index resolves.
TEST(GlancewellFunctionTable, HoldsNoPlaceholder) {
  EXPECT_TRUE(xplugins::placeholderFunctions().empty());
  for (size_t index = 0; index < XPluginsFunctionTableCount; ++index) {
    EXPECT_NE(XPluginsGetFuncPtr(static_cast<uint32_t>(index)), nullptr) << index;
  }
}

TEST(GlancewellBundle, SharesTheHostAppsGroup) {
  EXPECT_EQ(foundation::detail::appGroupIdentifierForHostApp("com.dravik.lumora.Glancewell", true, false, false),
            "group.com.dravik.lumora");
}

}  // namespace
