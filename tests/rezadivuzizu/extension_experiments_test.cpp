/*
 * Stores experiment values in a user-defaults suite and reads them back through the free functions
 * and through a session object. A read goes first to a value stored under a name made of parameter
 * and user; once the session switch is on for a user, later reads answer from that user's cached
 * dictionary instead. Exposure marks follow the same split: a flag beside the value on the first
 * path, a list per user on the second. The switch is read once per user and process, so a test has
 * to store it before that user's first read and must not reuse another test's user id.
 */
#include "rezadivuzizu/extension_experiments.h"

#include <gtest/gtest.h>

#include "platform/app/temp_root.h"

namespace {

using platform::Id;
using platform::Ref;

class ExtensionExperimentsTest : public platform::testing::TempRootTest {
 protected:
  // Makes a new object on each call. They all open the same suite, so a value written through one
  // is found through the next.
  std::shared_ptr<foundation::KVUserDefaultsInterface> defaults() {
    return std::make_shared<foundation::KVPlatformUserDefaults>(platform::UserDefaults::suite("group.test"));
  }
  Id stored(const std::string& key) { return defaults()->objectForKey(key); }
};

// Passed to the reads as their class check. It looks at the stored object's kind and converts
// nothing, so the text "5" fails it.
bool isNumber(const Id& value) { return platform::isKind<platform::Number>(value); }

TEST_F(ExtensionExperimentsTest, PerKeyReadsAsATable) {
  // Users are distinct per row: the session switch is read once per user and process.
  struct Row {
    // Must be turned into an optional before use, because building a std::string from a null
    // pointer is undefined. The missing user then appears in the key as the literal text "(null)".
    const char* user;      // null: no user id
    Id value;              // stored under the per-key name
    bool expose;
    bool expectValue;      // a number answers; text under a number read does not
    bool expectMark;
  } rows[] = {
      {"pk-1", platform::num(5), true, true, true},
      {"pk-2", platform::num(5), false, true, false},
      {"pk-3", platform::str("5"), true, false, false},
      {"pk-4", nullptr, true, false, false},
      {nullptr, platform::num(1), true, true, true},
  };
  for (const auto& row : rows) {
    std::optional<std::string> user = row.user ? std::optional<std::string>(row.user) : std::nullopt;
    const std::string key = KORUExtensionsExperimentValueKey("param", user);
    EXPECT_EQ(key, "extension_mc_proxy.param." + std::string(row.user ? row.user : "(null)"));
    defaults()->setObject(row.value, key);
    auto value = KORUExtensionsExperimentReadValue(defaults(), "param", user, &isNumber, row.expose);
    // A mark needs both a request to expose and an accepted value: pk-2 has the value but no
    // request, while pk-3 and pk-4 ask for exposure but yield nothing to expose.
    EXPECT_EQ(value != nullptr, row.expectValue) << key;
    EXPECT_EQ(defaults()->boolForKey(key + ".exposure"), row.expectMark) << key;
  }
  // Without defaults the read gives null, even though a number is stored for pk-1.
  EXPECT_FALSE(KORUExtensionsExperimentReadValue(nullptr, "param", "pk-1", &isNumber, true));
  // No class asked: text answers.
  EXPECT_TRUE(KORUExtensionsExperimentReadValue(defaults(), "param", "pk-3", nullptr, false));
}

TEST_F(ExtensionExperimentsTest, BoolValueAndNumberValue) {
  defaults()->setObject(platform::num(3), KORUExtensionsExperimentValueKey("flag", "pk-b"));
  // Any stored number serves as a bool, here 3 as true. The read also leaves the exposure mark
  // that the next line looks for, though no expose argument is passed.
  EXPECT_TRUE(QMExperimentBoolValue(defaults(), "pk-b", "flag", false));
  EXPECT_TRUE(defaults()->boolForKey(KORUExtensionsExperimentValueKey("flag", "pk-b") + ".exposure"));
  // With nothing stored, the last argument is the answer.
  EXPECT_TRUE(QMExperimentBoolValue(defaults(), "pk-b", "missing", true));
  EXPECT_EQ(KORUExtensionsExperimentNumberValue(defaults(), "flag", "pk-b", false)->longLongValue(), 3);
}

TEST_F(ExtensionExperimentsTest, SessionServesFromTheSecondReadAndRecordsExposures) {
  const std::string user = "pk-session";
  defaults()->setObject(platform::boolean(true), KORUExtensionsExperimentValueKey(kKORUExtensionsExperimentSessionSwitch, user));
  // The per-key value is 1 and the cached value 2, so the number returned tells which path
  // answered.
  defaults()->setObject(platform::num(1), KORUExtensionsExperimentValueKey("a", user));
  defaults()->setObject(platform::dict({{"a", 2}, {"s", "text"}}), KORUExtensionsExperimentCacheKey(user));
  EXPECT_EQ(KORUExtensionsExperimentCacheKey(user), "extension_mc_proxyexperiment_cache.pk-session");

  // Reading the switch itself never creates a session.
  EXPECT_TRUE(QMExperimentBoolValue(defaults(), user, kKORUExtensionsExperimentSessionSwitch, false));
  // Had the switch read above created the session, this read would already answer 2.
  auto first = platform::cast<platform::Number>(KORUExtensionsExperimentReadValue(defaults(), "a", user, &isNumber, false));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->longLongValue(), 1);  // the creating read still answers per key
  auto second = platform::cast<platform::Number>(KORUExtensionsExperimentReadValue(defaults(), "a", user, &isNumber, false));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->longLongValue(), 2);  // from the cache
  // The session path checks the class too (text under a number read).
  EXPECT_FALSE(KORUExtensionsExperimentReadValue(defaults(), "s", user, &isNumber, false));
  // The list also holds "s", whose read was refused for its class. On the per-key path a refused
  // value leaves no mark.
  auto exposures = defaults()->arrayForKey(KORUExtensionsExperimentExposuresKey(user));
  ASSERT_TRUE(exposures);  // marked even though the caller passed NO
  EXPECT_TRUE(exposures->containsObject(platform::str("a")));
  EXPECT_TRUE(exposures->containsObject(platform::str("s")));
}

TEST_F(ExtensionExperimentsTest, SessionPersistAndEnd) {
  const std::string user = "pk-persist";
  // Stored before the session is built, so that "seen" counts as already exposed for this user.
  defaults()->setObject(platform::arr({"seen"}), KORUExtensionsExperimentExposuresKey(user));
  KORUExtensionsExperimentSession session(defaults(), user);
  // The handler is told true just for the row where the key is in the exposure list and the caller
  // asks to expose. Either condition alone gives false.
  struct Row {
    const char* name;
    bool shouldExpose;
    bool handlerGets;
  } rows[] = {{"seen", true, true}, {"seen", false, false}, {"never", true, false}};
  for (const auto& row : rows) {
    // Starts as the opposite of the expected flag, so a handler that is never called fails the
    // check.
    bool got = !row.handlerGets;
    session.persistBooleanForKey(row.name, row.shouldExpose, [&](bool flag) {
      got = flag;
      // The handler's return value is what gets cached, not the flag it receives: "seen" ends up
      // as true although its second call was handed false.
      return true;
    });
    EXPECT_EQ(got, row.handlerGets) << row.name << " " << row.shouldExpose;
  }
  session.persistInt64ForKey("n", false, [](bool) { return 7LL; });
  session.persistStringForKey("t", false, [](bool) { return platform::str("x"); });
  session.persistDoubleForKey("d", false, [](bool) { return 1.5; });
  // Ending the assignments leaves the persisted values in the stored cache and removes the stored
  // exposure list, so the cache is checked only after this call.
  session.endExperimentAssignments();
  auto cache = defaults()->dictionaryForKey(KORUExtensionsExperimentCacheKey(user));
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->objectForKey(platform::str("seen"))->isEqual(*platform::boolean(true)));
  EXPECT_TRUE(cache->objectForKey(platform::str("n"))->isEqual(*platform::num(7)));
  EXPECT_TRUE(cache->objectForKey(platform::str("t"))->isEqual(*platform::str("x")));
  EXPECT_FALSE(defaults()->objectForKey(KORUExtensionsExperimentExposuresKey(user)));
  // The session object still answers after its assignments have ended.
  EXPECT_TRUE(session.readExperimentValueForKey("d", false));
}

}  // namespace
