// Per-app user-defaults keys, and start-up and reads with the start-up and name-table sockets
// empty.
#include <gtest/gtest.h>

#include "platform/app/temp_root.h"
#include "rezadivuzizu/startup_configs.h"

namespace {

using platform::boolean;
using platform::dict;
using platform::num;

class PerAppKeysTest : public platform::testing::TempRootTest {};

TEST_F(PerAppKeysTest, KeysCarryTheAppIdAndEmptySocketsKeepDefaults) {
  EXPECT_EQ(KVRezadiVuzizuStartupConfigs::valuesKey(), "KVRezadiVuzizuStartupConfigs-4242");
  EXPECT_EQ(KVRezadiVuzizuStartupConfigs::overridesKey(), "KVRezadiVuzizuStartupConfigsOverride-4242");

  auto defaults = platform::UserDefaults::suite("group.test");
  defaults->setObject(dict({{"c.n", dict({{"v", num(1)}})}}), "KVRezadiVuzizuStartupConfigs");
  defaults->setObject(dict({{"c.n", dict({{"v", num(2)}})},
                            {"mc_new_ssmc_replacement.enabled", dict({{"v", boolean(true)}})}}),
                      "KVRezadiVuzizuStartupConfigs-4242");
  std::string container = root_ + "/group";
  ASSERT_TRUE(platform::fs::createDirectory(container));
  ASSERT_TRUE(platform::fs::createDirectory(container + "/rezadivuzizu"));
  auto configs = KVRezadiVuzizuStartupConfigs::startUp(defaults, container);
  EXPECT_EQ(configs->readInt64("c.n", nullptr, 0).value, 2);
  // The switch is on, but empty start-up sockets stop start-up before the container is read.
  EXPECT_FALSE(configs->rezadiVuzizuDirectory());
  EXPECT_FALSE(configs->usesStartupConfigReader());

  // Empty name-table sockets: no specifiers, no names, so reads by handle give the default.
  EXPECT_EQ(KVRezadiVuzizuStartupConfigs::convertParamNameToSpecifiers("c.n"), mc_ssmc_specifier_t{});
  EXPECT_EQ(KVRezadiVuzizuStartupConfigs::convertSpecifierToParamName(1), std::nullopt);
  EXPECT_EQ(KVRezadiVuzizuStartupConfigs::expectedSchemaHash(2), std::nullopt);
  EXPECT_EQ(configs->getInt64(mc_long_param_t{1}, -1), -1);

  EXPECT_TRUE(configs->setOverrideForParam("c.n", num(3)));
  EXPECT_TRUE(defaults->dictionaryForKey("KVRezadiVuzizuStartupConfigsOverride-4242"));
  EXPECT_EQ(defaults->objectForKey("KVRezadiVuzizuStartupConfigsOverride"), nullptr);
}

}  // namespace
