/*
 * Checks how a sampling policy answers frequency and logging questions for one owner, first from a
 * delegate's defaults and then from server responses. An accepted response is kept in the policy,
 * stored in user defaults under the owner's key and counted by the stats collector. The policy
 * cache, the delegate, the collectors and user defaults are shared by the whole process, so the
 * fixture clears them around each test. Within a test, clearing the once token forces a new policy
 * object, and clearing user defaults as well makes that object depend on what was stored.
 */
#include "analytics/flexible_sampling_policy.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "analytics/sampling_stats_collector.h"
#include "platform/app/container.h"
#include "platform/app/container_folders.h"
#include "platform/app/user_defaults.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"

namespace fs = platform::fs;
using platform::Ref;

namespace {

// The fields are public so that a test can change the answers through the pointer it kept after
// installing the delegate. Left untouched, it answers nullopt and a null dictionary.
class FixedDefaults final : public KVFlexibleSamplingConfigurationDelegate {
 public:
  std::optional<uint64_t> frequency;
  Ref<platform::Dictionary> config;
  std::optional<uint64_t> defaultSamplingFreq() const override { return frequency; }
  Ref<platform::Dictionary> defaultFreqConfig() const override { return config; }
};

class FlexibleSamplingPolicyTest : public ::testing::Test {
 protected:
  // The process id keeps test processes that run in parallel apart. Tests within one process share
  // the same path, which is why TearDown deletes the directory.
  void SetUp() override {
    platform::Container::setRootPath(fs::temporaryDirectory() + "sampling-policy-test-" + std::to_string(::getpid()));
    platform::UserDefaults::resetForTesting();
    KVFlexibleSamplingPolicy::resetOnceToken();
    KVFlexibleSamplingPolicy::setSamplingConfigurationDelegate(nullptr);
    KVAnalyticsSamplingStatsCollector::resetSharedCollectorsForTesting();
  }
  void TearDown() override {
    KVAnalyticsSamplingStatsCollector::resetSharedCollectorsForTesting();
    platform::UserDefaults::resetForTesting();
    (void)fs::removeItem(platform::Container::rootPath());
  }

  // The configuration travels as JSON text in a string, not as a nested dictionary, so a case can
  // also pass text that does not parse.
  static Ref<platform::Dictionary> response(const std::string& checksum, const std::string& config) {
    return platform::dict({{"checksum", checksum}, {"config", config}});
  }
  // Covers three shapes at once: a blocked event, an event with a plain frequency, and an event
  // with a frequency per sub-event where "*" is the fallback.
  static constexpr const char* kConfig = R"({"blacklist":["x"],"e":10,"f":{"*":5,"s":2}})";
};

TEST_F(FlexibleSamplingPolicyTest, FreshPolicyUsesTheDelegatesDefaults) {
  auto defaults = std::make_shared<FixedDefaults>();
  defaults->frequency = 1;
  KVFlexibleSamplingPolicy::setSamplingConfigurationDelegate(defaults);
  auto policy = KVFlexibleSamplingPolicy::samplingPolicyForOwner("u1");
  EXPECT_EQ(policy->checksum()->utf8(), "0");
  EXPECT_EQ(policy->samplingFrequencyForEvent("anything"), 1u);
  // The structured form wraps a plain frequency under "*", so the default of 1 becomes {"*":1}.
  EXPECT_EQ(policy->structuredSamplingConfigForEvent("anything"), R"({"*":1})");
  EXPECT_TRUE(policy->shouldLogEvent("anything"));
  // The same object is expected, not an equal one: policies are cached by owner.
  EXPECT_EQ(KVFlexibleSamplingPolicy::samplingPolicyForOwner("u1"), policy);

  // The default frequency configuration seeds a policy without a stored model.
  defaults->config = platform::dict({{"e", 7}});
  // Without this reset the lookup would return the cached policy, and the configuration just set
  // on the delegate would not be seen.
  KVFlexibleSamplingPolicy::resetOnceToken();
  auto seeded = KVFlexibleSamplingPolicy::samplingPolicyForOwner("u1");
  // The old policy is still held here, so the new one cannot happen to reuse its address.
  EXPECT_NE(seeded, policy);
  EXPECT_EQ(seeded->samplingFrequencyForEvent("e"), 7u);
  EXPECT_EQ(seeded->structuredSamplingConfigForEvent("e"), R"({"*":7})");

  // Without a delegate the default frequency reads as 0 until something is downloaded.
  KVFlexibleSamplingPolicy::setSamplingConfigurationDelegate(nullptr);
  // Constructed directly, which bypasses the cache. The 0 differs from the 1 that an event unknown
  // to a downloaded configuration gets.
  EXPECT_EQ(KVFlexibleSamplingPolicy("u2").samplingFrequencyForEvent("e"), 0u);
}

TEST_F(FlexibleSamplingPolicyTest, ServerConfigurationIsTakenStoredAndCounted) {
  // Counting needs no delegate: only the daily flush reports.
  KVAnalyticsSamplingStatsCollector::setupForNewSamplingLibraryWithDelegate(nullptr);
  auto policy = KVFlexibleSamplingPolicy::samplingPolicyForOwner("u1");
  ASSERT_TRUE(policy->updatePolicyFromServerResponse(response("c1", kConfig)));
  // The answer for "e" must be true on every run although its frequency is 10, so the test relies
  // on shouldLogEvent applying the blacklist and not drawing at random.
  EXPECT_FALSE(policy->shouldLogEvent("x"));
  EXPECT_TRUE(policy->shouldLogEvent("e"));
  struct Case {
    const char* event;
    std::optional<std::string_view> sub;
    uint64_t frequency;
  };
  // For "f", sub-event "s" has its own entry and gives 2, while "t" has none and falls back to the
  // 5 under "*", as does a call without a sub-event. An event missing from the configuration gives
  // 1.
  for (const Case& c : {Case{"e", std::nullopt, 10}, Case{"f", std::nullopt, 5}, Case{"f", "s", 2}, Case{"f", "t", 5},
                        Case{"unknown", std::nullopt, 1}}) {
    EXPECT_EQ(policy->samplingFrequencyForEvent(c.event, c.sub), c.frequency) << c.event;
  }
  EXPECT_EQ(policy->structuredSamplingConfigForEvent("e"), R"({"*":10})");
  // Parsed back before comparing, so the check does not depend on the order in which the two keys
  // are written.
  auto structured = platform::cast<platform::Dictionary>(
      platform::JSONSerialization::JSONObjectWithData(policy->structuredSamplingConfigForEvent("f")));
  ASSERT_TRUE(structured);
  EXPECT_TRUE(structured->isEqual(*platform::dict({{"*", 5}, {"s", 2}})));
  EXPECT_EQ(policy->metadata()->objectForKey("config_checksum")->description(), "c1");
  EXPECT_EQ(policy->metadata()->objectForKey("config_version")->description(), "v2");

  // The same checksum again changes and counts nothing.
  ASSERT_TRUE(policy->updatePolicyFromServerResponse(response("c1", kConfig)));
  auto* stats = KVAnalyticsSamplingStatsCollector::sharedStatsCollectorForNewSamplingLibrary();
  ASSERT_TRUE(stats);
  auto counters = stats->counterStorage().allCounters();
  ASSERT_TRUE(counters);
  auto report = stats->reliabilityStatsForCounters(*counters);
  // Two updates were sent but only the first is counted. The size is that of the configuration
  // text alone, here 44 bytes, without the checksum.
  EXPECT_TRUE(report->isEqual(*platform::dict({{"download_count", 1},
                                               {"download_size", static_cast<int>(std::string(kConfig).size())},
                                               {"persistence_count", 1},
                                               {"version", "v2"}})));

  // Another process (a fresh cache) reads the stored policy back.
  platform::UserDefaults::resetForTesting();
  // Both resets are needed: with only the user defaults cleared, the cached policy would answer
  // and the test would prove nothing about storage.
  KVFlexibleSamplingPolicy::resetOnceToken();
  auto reread = KVFlexibleSamplingPolicy::samplingPolicyForOwner("u1");
  EXPECT_EQ(reread->checksum()->utf8(), "c1");
  ASSERT_TRUE(reread->samplingPolicyModel());
  // The model was decoded from storage and is a different object, so it is compared by content.
  EXPECT_TRUE(reread->samplingPolicyModel()->isEqual(*policy->samplingPolicyModel()));
  EXPECT_FALSE(reread->shouldLogEvent("x"));
  EXPECT_EQ(reread->samplingFrequencyForEvent("f", "s"), 2u);
}

TEST_F(FlexibleSamplingPolicyTest, BadResponsesLeaveThePolicyAsItWas) {
  auto policy = KVFlexibleSamplingPolicy::samplingPolicyForOwner("u1");
  ASSERT_TRUE(policy->updatePolicyFromServerResponse(response("c1", kConfig)));
  // Kept to check below that a rejected response leaves the very same model in place, not a
  // rebuilt equal one.
  const auto model = policy->samplingPolicyModel();
  // In order: no configuration, no checksum, JSON that is not an object, text that is not JSON,
  // and a checksum that is a number. "c2" differs from the stored "c1", so these cases cannot pass
  // through the unchanged-checksum path.
  for (const auto& bad : {platform::dict({{"checksum", "c2"}}), platform::dict({{"config", "{}"}}),
                          response("c2", "[1]"), response("c2", "{not json"),
                          platform::dict({{"checksum", 2}, {"config", "{}"}})}) {
    EXPECT_FALSE(policy->updatePolicyFromServerResponse(bad)) << bad->description();
    EXPECT_EQ(policy->checksum()->utf8(), "c1");
    EXPECT_EQ(policy->samplingPolicyModel(), model);
  }
  // An empty checksum changes nothing; an empty configuration text is an empty configuration.
  EXPECT_TRUE(policy->updatePolicyFromServerResponse(response("", "{}")));
  EXPECT_EQ(policy->checksum()->utf8(), "c1");
  // "c3" is new, so the empty configuration replaces the old one: "x" is no longer blocked and "e"
  // drops from 10 to 1.
  EXPECT_TRUE(policy->updatePolicyFromServerResponse(response("c3", "")));
  EXPECT_TRUE(policy->shouldLogEvent("x"));
  EXPECT_EQ(policy->samplingFrequencyForEvent("e"), 1u);
}

TEST_F(FlexibleSamplingPolicyTest, FrequencyEdgeValues) {
  auto policy = KVFlexibleSamplingPolicy::samplingPolicyForOwner("u1");
  ASSERT_TRUE(policy->updatePolicyFromServerResponse(
      response("c1", R"({"nostar":{"s":3},"neg":-1,"wide":4294967297,"odd":"text"})")));
  // An event that is configured but has neither the sub-event nor "*" gives 0, unlike an event
  // that is not configured at all, which gives 1.
  EXPECT_EQ(policy->samplingFrequencyForEvent("nostar", "t"), 0u);
  EXPECT_EQ(policy->samplingFrequencyForEvent("nostar", "s"), 3u);
  EXPECT_EQ(policy->samplingFrequencyForEvent("neg"), UINT64_MAX);  // sign-extended 32-bit value
  // 4294967297 is 2^32 + 1, which leaves 1 in the low half.
  EXPECT_EQ(policy->samplingFrequencyForEvent("wide"), 1u);         // only the low 32 bits count
  // A value that is not a number counts as if the event were not configured.
  EXPECT_EQ(policy->samplingFrequencyForEvent("odd"), 1u);
  EXPECT_EQ(policy->structuredSamplingConfigForEvent("odd"), R"({"*":1})");
}

TEST_F(FlexibleSamplingPolicyTest, ClassUpdateGoesToTheResponsesOwner) {
  // Without "config_owner_id" there is no policy to address, so the response is refused.
  EXPECT_FALSE(KVFlexibleSamplingPolicy::updateFromServerResponse(response("c1", kConfig)));
  auto withOwner = [](const std::string& owner) {
    auto r = platform::cast<platform::MutableDictionary>(response("c1", kConfig)->mutableCopy());
    r->setObject(platform::str(owner), "config_owner_id");
    return platform::cast<platform::Dictionary>(r->copy());
  };
  EXPECT_TRUE(KVFlexibleSamplingPolicy::updateFromServerResponse(withOwner("")));
  // The empty owner was accepted just above, yet nothing may be stored under its key.
  EXPECT_FALSE(platform::UserDefaults::standard()->objectForKey(KVFlexibleSamplingPolicy::storageKey("")));
  EXPECT_TRUE(KVFlexibleSamplingPolicy::updateFromServerResponse(withOwner("u9")));
  EXPECT_FALSE(KVFlexibleSamplingPolicy::samplingPolicyForOwner("u9")->shouldLogEvent("x"));
  // The key is spelled out here to pin the stored format: the prefix followed by the owner id.
  EXPECT_TRUE(platform::UserDefaults::standard()->dictionaryForKey("sampling_policy:u9"));
}

TEST_F(FlexibleSamplingPolicyTest, StoredArchivesDecodeOnlyStringsAndTheModel) {
  // A checksum archive holding another class, and a model archive whose root is a plain
  // dictionary: neither is taken.
  auto stored = platform::dict(
      {{"kKVFlexibleSamplingPolicyChecksumKey", platform::KeyedArchiver::archivedDataWithRootObject(platform::num(5))},
       {"kKVFlexibleSamplingPolicyModelKey",
        platform::KeyedArchiver::archivedDataWithRootObject(platform::dict({{"e", 3}}))}});
  // Must be written before the policy is constructed. The literal keys pin the stored layout, so
  // renaming them in the policy would make this test fail.
  platform::UserDefaults::standard()->setObject(stored, "sampling_policy:u1");
  KVFlexibleSamplingPolicy policy("u1");
  // Null, and not the "0" of a fresh policy: there was a stored entry, but its checksum could not
  // be used.
  EXPECT_FALSE(policy.checksum());
  EXPECT_FALSE(policy.samplingPolicyModel());
  EXPECT_FALSE(policy.metadata()->objectForKey("config_checksum"));
  // The archived dictionary said 3; getting 1 shows that it was not used as a configuration.
  EXPECT_EQ(policy.samplingFrequencyForEvent("e"), 1u);
  EXPECT_TRUE(policy.shouldLogEvent("e"));
  // A good response replaces the unreadable state.
  EXPECT_TRUE(policy.updatePolicyFromServerResponse(response("c1", kConfig)));
  EXPECT_EQ(policy.samplingFrequencyForEvent("e"), 10u);
}

}  // namespace
