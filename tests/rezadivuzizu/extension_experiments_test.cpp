#include "rezadivuzizu/extension_experiments.h"

#include <gtest/gtest.h>

#include "platform/core/temp_root.h"
#include "session/device_defaults.h"

namespace {

class ExtensionExperimentsTest : public platform::testing::TempRootTest {};

TEST_F(ExtensionExperimentsTest, IntegerValueReadsTheProxyKeyOfTheScope) {
  auto scope = std::make_shared<QMDeviceDefaults>(platform::UserDefaults::suite("group.test"));
  const char* key = "extension_mc_proxy.QMMCBridge:73807.0.device_id_key";

  EXPECT_EQ(QMExperimentIntegerValue(scope, "device_id_key", "QMMCBridge:73807.0", 7), 7);  // nothing stored
  scope->setObject(platform::num(5), key);
  EXPECT_EQ(QMExperimentIntegerValue(scope, "device_id_key", "QMMCBridge:73807.0", 7), 5);
  scope->setObject(platform::str("5"), key);  // text is not a stored number
  EXPECT_EQ(QMExperimentIntegerValue(scope, "device_id_key", "QMMCBridge:73807.0", 7), 7);
  EXPECT_EQ(QMExperimentIntegerValue(nullptr, "device_id_key", "QMMCBridge:73807.0", 7), 7);
}

TEST(LauncherSetTest, BooleanWithoutAContextIsTheDefault) {
  auto launcherSet = QMSharedLauncherSet();
  ASSERT_EQ(launcherSet, QMSharedLauncherSet());
  EXPECT_FALSE(rezadiVuzizuBoolWithoutLogging(launcherSet, false, true, 0x41042600001e3bULL));
  EXPECT_TRUE(rezadiVuzizuBoolWithoutLogging(launcherSet, true, false, 0x41042600001e3bULL));
  EXPECT_TRUE(rezadiVuzizuBoolWithoutLogging(nullptr, true, true, 1));
}

}  // namespace
