/*
 * Checks the sampling rate looked up for an event and the property list file per owner that backs
 * it. Saving a configuration writes the owner's file, and a lookup takes the owner from the
 * serialized user identity and answers from a cache that is filled from that file. A rate of -1
 * means that the owner's configuration does not name the event, and -2 that there is no
 * configuration for the owner. The cache outlives a test, so the fixture resets it before each
 * one.
 */
#include "analytics/flexible_sampling.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "analytics/debuglog/debug_log.h"
#include "platform/app/container.h"
#include "platform/app/container_folders.h"
#include "platform/files/file_system.h"
#include "platform/formats/property_list.h"

namespace fs = platform::fs;

namespace {

class FlexibleSamplingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is set only for the first test in the process. TearDown deletes the directory but
    // the path stays in force, so later tests start from a missing directory.
    static const bool once = [] {
      platform::Container::setRootPath(fs::temporaryDirectory() + "flexible-sampling-test-" + std::to_string(::getpid()));
      return true;
    }();
    (void)once;
    KVAnalyticsSamplingConfigCacheResetForTesting();
    (void)KVAnalyticsSaveSamplingConfig(nullptr, nullptr, nullptr);  // no owner: every cached file goes
  }
  void TearDown() override { (void)fs::removeItem(platform::Container::rootPath()); }

  // The owner is the first of the five parts separated by "^", so "u1" becomes "u1^^^^".
  static KVAnalyticsSerializedIdentities user(const std::string& id) { return {"app", "device", id + "^^^^"}; }
  // Reads the file directly, past the cache. Null stands for a missing file as well as for one
  // that does not hold a dictionary.
  static platform::Ref<platform::Dictionary> stored(const std::string& owner) {
    auto bytes = fs::readFile(KVAnalyticsSamplingStorePathForUser(owner), {.maxBytes = 1 << 30});
    if (!bytes) return nullptr;
    return platform::cast<platform::Dictionary>(platform::PropertyListSerialization::propertyListWithData(*bytes));
  }
};

TEST_F(FlexibleSamplingTest, RatesComeFromTheOwnersStoredConfiguration) {
  ASSERT_TRUE(KVAnalyticsSaveSamplingConfig(platform::dict({{"e", 10}, {"f", platform::dict({{"*", 5}, {"s", 2}})}, {"x", 0}}),
                                            platform::str("u1"), platform::str("sum")));
  struct Case {
    const char* event;
    const char* subEvent;
    int64_t rate;
  };
  // A stored 0 for "x" is a real rate and must stay distinct from the -1 for "g", which is not
  // configured. Sub-event "t" has no entry and takes the 5 under "*".
  for (const Case& c : {Case{"e", "", 10}, Case{"f", "", 5}, Case{"f", "s", 2}, Case{"f", "t", 5}, Case{"x", "", 0},
                        Case{"g", "", -1}}) {
    EXPECT_EQ(KVFlexibleSamplingRateForEvent(c.event, c.subEvent, user("u1")), c.rate) << c.event << "/" << c.subEvent;
  }
  EXPECT_EQ(KVFlexibleSamplingRateForEvent("e", "", user("nobody")), -2);
  // A fresh process reads the owner's file into its cache.
  KVAnalyticsSamplingConfigCacheResetForTesting();
  EXPECT_EQ(KVFlexibleSamplingRateForEvent("e", "", user("u1")), 10);
}

TEST_F(FlexibleSamplingTest, BlockedNamesAreStoredAsZeroWithTheChecksum) {
  ASSERT_TRUE(KVAnalyticsSaveSamplingConfig(platform::dict({{"blacklist", platform::arr({"a"})}, {"b", 3}}),
                                            platform::str("u2"), platform::str("c-7")));
  auto file = stored("u2");
  ASSERT_TRUE(file);
  // Each name on the blacklist becomes an ordinary entry with rate 0, and the list itself is not
  // written.
  EXPECT_EQ(platform::cast<platform::Number>(file->objectForKey("a"))->longLongValue(), 0);
  EXPECT_FALSE(file->objectForKey("blacklist"));
  EXPECT_EQ(platform::describe(file->objectForKey(kKVAnalyticsConfigChecksumKey)), "c-7");
  EXPECT_FALSE(KVAnalyticsSaveSamplingConfig(platform::arr({"not", "a", "dictionary"}), platform::str("u2"), nullptr));
}

TEST_F(FlexibleSamplingTest, SavingWithoutAnOwnerRemovesEveryCachedOwnersFile) {
  ASSERT_TRUE(KVAnalyticsSaveSamplingConfig(platform::dict({{"a", 1}}), platform::str("u3"), platform::str("c")));
  ASSERT_TRUE(KVAnalyticsSaveSamplingConfig(platform::dict({{"a", 1}}), platform::str("u4"), platform::str("c")));
  // A null owner means all owners, so the files of both "u3" and "u4" must go.
  ASSERT_TRUE(KVAnalyticsSaveSamplingConfig(nullptr, nullptr, platform::str("c")));
  EXPECT_FALSE(stored("u3"));
  EXPECT_FALSE(stored("u4"));
  // -2 shows that the cached configuration went too, not just the file.
  EXPECT_EQ(KVFlexibleSamplingRateForEvent("a", "", user("u3")), -2);
}

TEST_F(FlexibleSamplingTest, OwnerIdsThatCannotNameAFileKeepNothing) {
  // The directory may not exist yet, which counts as empty.
  const auto before = fs::contentsOfDirectory(KVAnalyticsDirectoryPath()).value_or(std::vector<std::string>{});
  // Saving reports success for these ids but keeps nothing, and the path for such an id is empty.
  // The last one is a single non-ASCII letter in UTF-8.
  for (const char* owner : {"../x", "a/b", "", "x.plist", "\xC3\xA9"}) {
    EXPECT_TRUE(KVAnalyticsSaveSamplingConfig(platform::dict({{"a", 0}}), platform::str(owner), platform::str("c"))) << owner;
    EXPECT_EQ(KVAnalyticsSamplingStorePathForUser(owner), "") << owner;
  }
  // An id may have at most 64 characters.
  EXPECT_FALSE(KVAnalyticsIsValidSamplingOwnerID(std::string(65, 'a')));
  EXPECT_TRUE(KVAnalyticsIsValidSamplingOwnerID(std::string(64, 'a')));
  EXPECT_EQ(fs::contentsOfDirectory(KVAnalyticsDirectoryPath()).value_or(std::vector<std::string>{}), before);
  // The listing above covers only the directory itself, so a file that escaped one level up has to
  // be looked for separately.
  EXPECT_FALSE(fs::fileExists(fs::appendPathComponent(KVAnalyticsDirectoryPath(), "../kvanalyticsSamplingStoreForUid_.plist")));
}

}  // namespace
