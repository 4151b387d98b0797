// The language and writing-direction override start-up hook over the standard user defaults.
#include "localisation/language_override.h"

#include "localisation/i18n_context.h"

#include <gtest/gtest.h>

#include "platform/app/container.h"
#include "platform/app/container_folders.h"
#include "platform/app/user_defaults.h"
#include "platform/files/file_system.h"

namespace {

// Runs the start-up hook against user defaults kept under a temporary container root. Each test
// stores the override keys first, calls KVInitLanguageOverride, then reads back the defaults and,
// for the language, the override context. The order matters, since the hook acts on what is stored
// when it is called. The fixture gives each test its own folder and resets the cached defaults and
// the i18n context on both sides.
class LanguageOverrideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = platform::fs::temporaryDirectory() + "language-override-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    (void)platform::fs::removeItem(root);
    // The root is set before the reset and before standard() is fetched, so the defaults object
    // used by the test is created with the new root in place.
    platform::Container::setRootPath(root);
    platform::UserDefaults::resetForTesting();
    KORUI18NContext::resetForTesting();
    defaults = platform::UserDefaults::standard();
  }
  void TearDown() override {
    KORUI18NContext::resetForTesting();
    platform::UserDefaults::resetForTesting();
    (void)platform::fs::removeItem(root);
  }

  std::string root;
  platform::Ref<platform::UserDefaults> defaults;
};

TEST_F(LanguageOverrideTest, RightToLeftOverrideForcesRightToLeft) {
  defaults->setBool(true, kKVRTLOverrideKey);
  defaults->setBool(true, kNSForceLeftToRightWritingDirection);
  KVInitLanguageOverride(0, nullptr);
  EXPECT_TRUE(defaults->boolForKey(kNSForceRightToLeftWritingDirection));
  // objectForKey shows that the key is gone; boolForKey would also be false for a stored false.
  EXPECT_FALSE(defaults->objectForKey(kNSForceLeftToRightWritingDirection));
}

TEST_F(LanguageOverrideTest, WithoutTheOverrideBothDirectionsAreClearedAndTheLanguageKept) {
  defaults->setBool(true, kNSForceRightToLeftWritingDirection);
  defaults->setBool(true, kNSForceLeftToRightWritingDirection);
  // Stored with an underscore and kept that way, while the context reports the same language with
  // a hyphen, as fr-FR.
  defaults->setString("fr_FR", kKVInternalLanguageOverride);
  // The preferred language (here the default, "en") is the one of the previous launch.
  defaults->setString("en", kKORUI18NContextPreviousPreferredLanguageKey);
  KVInitLanguageOverride(0, nullptr);
  EXPECT_FALSE(defaults->objectForKey(kNSForceRightToLeftWritingDirection));
  EXPECT_FALSE(defaults->objectForKey(kNSForceLeftToRightWritingDirection));
  ASSERT_TRUE(defaults->stringForKey(kKVInternalLanguageOverride));
  EXPECT_EQ(defaults->stringForKey(kKVInternalLanguageOverride)->utf8(), "fr_FR");
  // Stops the test here if there is no context, since the next line dereferences it.
  ASSERT_TRUE(KVLanguageOverrideContext());
  EXPECT_EQ(KVLanguageOverrideContext()->languageIdentifier(), "fr-FR");
}

TEST_F(LanguageOverrideTest, AChangedPreferredLanguageDropsTheOverride) {
  for (const char* previous : {"de", ""}) {  // another language, and a first launch
    // The loop runs inside one fixture, so the context must be reset by hand or the second pass
    // would start from the state of the first.
    KORUI18NContext::resetForTesting();
    defaults->setString("fr_FR", kKVInternalLanguageOverride);
    // An empty entry means the key is absent, not stored as an empty string; it is removed because
    // the first pass had set it.
    if (*previous) defaults->setString(previous, kKORUI18NContextPreviousPreferredLanguageKey);
    else defaults->removeObjectForKey(kKORUI18NContextPreviousPreferredLanguageKey);
    KVInitLanguageOverride(0, nullptr);
    EXPECT_FALSE(defaults->objectForKey(kKVInternalLanguageOverride)) << previous;
    EXPECT_FALSE(KVLanguageOverrideContext()) << previous;
  }
}

TEST_F(LanguageOverrideTest, ChangesReachTheFile) {
  defaults->setBool(true, kKVRTLOverrideKey);
  KVInitLanguageOverride(0, nullptr);
  platform::UserDefaults::resetForTesting();  // forget the cache: read back what was written
  // Fetches standard() again, since the defaults member still refers to the object from before the
  // reset and would not prove that anything was written.
  EXPECT_TRUE(platform::UserDefaults::standard()->boolForKey(kNSForceRightToLeftWritingDirection));
}

}  // namespace
