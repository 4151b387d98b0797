/*
 * Tests device, system version, locale, screen and test-switch values, which come from
 * process-wide overrides or from environment variables. Both outlive a single test, so each test
 * clears the overrides it sets with nullopt, or puts back the saved value, and restores the
 * variables it changed. The table-driven tests set the variables for a case and then read the
 * value again, so they rely on the environment being read at each call.
 */
#include "platform/app/device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/process_info.h"

namespace platform {
namespace {

TEST(Device, ModelIdiomAndProductNameAreSettable) {
  Device::setModel("iPad");
  EXPECT_EQ(Device::model(), "iPad");
  EXPECT_EQ(Device::userInterfaceIdiom(), UserInterfaceIdiom::Pad);
  // An explicit idiom wins over the one derived from the model, which is still "iPad" here.
  Device::setUserInterfaceIdiom(UserInterfaceIdiom::Mac);
  EXPECT_EQ(Device::userInterfaceIdiom(), UserInterfaceIdiom::Mac);
  // Clearing the override brings the derivation back, so the model "iPhone" gives Phone below.
  Device::setUserInterfaceIdiom(std::nullopt);
  Device::setModel("iPhone");
  EXPECT_EQ(Device::userInterfaceIdiom(), UserInterfaceIdiom::Phone);
  Device::setModel(std::nullopt);

  Device::setHardwareProductName("iPhone14,2");
  EXPECT_EQ(Device::hardwareProductName(), "iPhone14,2");
  Device::setHardwareProductName(std::nullopt);
  // The value depends on the machine running the test, so only its presence is checked.
  EXPECT_FALSE(Device::hardwareMachine().empty());

  Device::setOperatingSystemBuild("21A329");
  EXPECT_EQ(Device::operatingSystemBuild(), "21A329");
  Device::setOperatingSystemBuild(std::nullopt);
}

TEST(Device, SystemVersionOmitsAZeroPatchLevel) {
  auto saved = ProcessInfo::operatingSystemVersion();
  // Only a zero patch level is dropped: 17, 0, 0 gives "17.0", with the zero minor number kept.
  ProcessInfo::setOperatingSystemVersion({17, 0, 0});
  EXPECT_EQ(Device::systemVersion(), "17.0");
  ProcessInfo::setOperatingSystemVersion({17, 4, 1});
  EXPECT_EQ(Device::systemVersion(), "17.4.1");
  // There is no nullopt reset in use here; the version read at the start is put back instead.
  ProcessInfo::setOperatingSystemVersion(saved);
}

// The test switches read from the environment itself answer what the environment's dictionary
// answers, and a single value reads as the dictionary holds it.
TEST(ProcessInfoEnvironment, ValuesAndTestSwitchesWithoutTheDictionary) {
  const char* names[] = {"IS_TESTING", "IS_QUENNET_TESTING", "IS_BRISAL_TESTING"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // An optional keeps an unset variable apart from one set to an empty string, so each is
    // restored as it was.
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  struct Case {
    const char* testing;
    const char* quennet;
    const char* brisal;
    bool expected;
  };
  // One switch that is on is enough: "NO" with "YES" gives true. "0", "no", "false" and an empty
  // value count as off, as does an unset variable.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false}, {"1", nullptr, nullptr, true},  {"NO", nullptr, "YES", true},
      {nullptr, "true", nullptr, true},   {"0", "no", "", false},         {"false", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    const char* values[] = {c.testing, c.quennet, c.brisal};
    for (size_t i = 0; i < 3; ++i) {
      if (values[i]) {
        ::setenv(names[i], values[i], 1);
      } else {
        ::unsetenv(names[i]);
      }
    }
    EXPECT_EQ(ProcessInfo::isTestingEnvironment(), c.expected);
    EXPECT_EQ(ProcessInfo::isTestingEnvironment(*ProcessInfo::environment()), c.expected);
    for (size_t i = 0; i < 3; ++i) {
      Ref<String> value = ProcessInfo::environmentValue(names[i]);
      // Compared as optionals, so that the empty third switch in the fifth case must read as an
      // empty string and not as null.
      EXPECT_EQ(value ? std::optional<std::string>(value->utf8()) : std::nullopt,
                values[i] ? std::optional<std::string>(values[i]) : std::nullopt);
    }
  }
  // IS_TESTING is still set from the last case, so a name one letter short shows that the whole
  // name has to match.
  EXPECT_FALSE(ProcessInfo::environmentValue("IS_TESTIN"));
  EXPECT_FALSE(ProcessInfo::environmentValue(""));
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

TEST(Locale, IdentifierFromTheEnvironment) {
  struct Case {
    const char* lang;
    // The encoding after the dot and the modifier after the at sign are cut off. "C", "POSIX" and
    // an empty value all map to en_US_POSIX.
    const char* identifier;
  } cases[] = {
      {"en_US.UTF-8", "en_US"}, {"de_DE@euro", "de_DE"}, {"C", "en_US_POSIX"}, {"POSIX", "en_US_POSIX"}, {"", "en_US_POSIX"},
  };
  const char* savedAll = std::getenv("LC_ALL");
  const char* savedMessages = std::getenv("LC_MESSAGES");
  const char* savedLang = std::getenv("LANG");
  // Copies are taken before the variables change, since the pointers from getenv may not survive
  // that.
  std::string all = savedAll ? savedAll : "", messages = savedMessages ? savedMessages : "",
              lang = savedLang ? savedLang : "";
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  // LC_ALL and LC_MESSAGES are unset by now, as they would take precedence over LANG.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    ::setenv("LANG", c.lang, 1);
    EXPECT_EQ(Locale::currentLocaleIdentifier(), c.identifier);
  }
  // LANG is still empty from the last case, so "fr_FR" can only come from the override.
  Locale::setCurrentLocaleIdentifier("fr_FR");
  EXPECT_EQ(Locale::currentLocaleIdentifier(), "fr_FR");
  Locale::setCurrentLocaleIdentifier(std::nullopt);
  // This variable and LC_MESSAGES were already unset above, so only a saved value needs restoring;
  // LANG was set by the loop and may have to be removed.
  if (savedAll) ::setenv("LC_ALL", all.c_str(), 1);
  if (savedMessages) ::setenv("LC_MESSAGES", messages.c_str(), 1);
  if (savedLang) ::setenv("LANG", lang.c_str(), 1); else ::unsetenv("LANG");
}

TEST(Screen, FromTheEnvironmentOrNone) {
  struct Case {
    const char* value;  // null: unset
    double width, height, scale;
  };
  // A value counts only as a whole. A missing scale or height, a zero or negative width, or text
  // after the scale gives 0 by 0 at scale 1, so "390x844@2x" does not keep its 390.
  const Case cases[] = {
      {"390x844@2", 390, 844, 2}, {"1024x768@1.5", 1024, 768, 1.5}, {nullptr, 0, 0, 1},
      {"390x844", 0, 0, 1},       {"390x@2", 0, 0, 1},              {"0x844@2", 0, 0, 1},
      {"390x844@2x", 0, 0, 1},    {"-1x844@2", 0, 0, 1},
  };
  const char* saved = std::getenv(Screen::kScreenEnvironmentVariable);
  const std::string kept = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv(Screen::kScreenEnvironmentVariable, c.value, 1);
    } else {
      ::unsetenv(Screen::kScreenEnvironmentVariable);
    }
    const Screen::Metrics m = Screen::mainScreen();
    EXPECT_EQ(m.width, c.width);
    EXPECT_EQ(m.height, c.height);
    EXPECT_EQ(m.scale, c.scale);
  }
  // The variable still holds the last, rejected case, so a scale of 3 shows the override at work.
  Screen::setMainScreen(Screen::Metrics{320, 480, 3});
  EXPECT_EQ(Screen::mainScreen().scale, 3);
  Screen::setMainScreen(std::nullopt);
  if (saved) ::setenv(Screen::kScreenEnvironmentVariable, kept.c_str(), 1); else ::unsetenv(Screen::kScreenEnvironmentVariable);
}

}  // namespace
}  // namespace platform
