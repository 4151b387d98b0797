// The settings record: its two sets of defaults, the dictionary form both ways, and the
// environment functions.
#include <gtest/gtest.h>

#include "analytics/experiment_values.h"
#include "analytics/flexible_sampling.h"

namespace {

// Several pairs are checked on purpose with opposite values, so mixing up the two records, or
// building one from the other, fails here. The shared record's block list must exist and be empty,
// which is not the same as the nil list of the default-constructed one. The ASSERT on it stops the
// test before count() would be called on a null reference.
TEST(ExperimentValues, DefaultConstructedAndSharedDefaultsDifferWhereTheTableSays) {
  const KVAnalyticsExperimentValues& made = KVAnalyticsDefaultConstructedExperimentValues();
  const KVAnalyticsExperimentValues& shared = KVAnalyticsSharedDefaultExperimentValues();
  EXPECT_FALSE(made.topLevelEventBlockList);
  ASSERT_TRUE(shared.topLevelEventBlockList);
  EXPECT_EQ(shared.topLevelEventBlockList->count(), 0u);
  EXPECT_FALSE(shared.samplingAllowList) << "nil in both";
  EXPECT_TRUE(made.shouldSendBeacon);
  EXPECT_FALSE(shared.shouldSendBeacon);
  EXPECT_FALSE(made.uploadOldestEventsFirst);
  EXPECT_TRUE(shared.uploadOldestEventsFirst);
  EXPECT_EQ(made.safeCopyFunction, 2);
  EXPECT_EQ(shared.safeCopyFunction, 0);
  EXPECT_EQ(made.acsTokenFetchTimeout, 5);
  EXPECT_EQ(shared.acsTokenFetchTimeout, 7);
  // Store options: 350 has the transaction (0x10) and vacuum (0x100) bits, 0 has neither.
  EXPECT_EQ(made.storeOptions, 0u);
  // 350 is 0x15E, that is 256 + 64 + 16 + 8 + 4 + 2, so both masks below find their bit set.
  EXPECT_EQ(shared.storeOptions, 350u);
  EXPECT_NE(shared.storeOptions & 0x10, 0u);
  EXPECT_NE(shared.storeOptions & 0x100, 0u);
  // These members must agree in both records. The loop goes over pointers, so each check reads the
  // record the function handed out and not a copy of it.
  for (const KVAnalyticsExperimentValues* values : {&made, &shared}) {
    EXPECT_EQ(values->throttleEventRate, 60);
    EXPECT_EQ(values->maxByteSizeOfMultiBatch, 204800);
    EXPECT_EQ(values->defaultRegularEventRequestedLatency, 300.0);
    EXPECT_EQ(values->peakLatencyMultiplier, 1.0);
    EXPECT_EQ(values->maxEventByteSize, 1048576);
    EXPECT_TRUE(values->enableTresslineCompression);
    EXPECT_TRUE(values->attributeIdentitiesToEventsDuringStartup);
  }
}

TEST(ExperimentValues, AnEmptyDictionaryGivesTheDefaultConstructedRecord) {
  // A null reference must be treated like a dictionary without entries, so both go through the
  // same checks.
  for (const platform::Ref<platform::Dictionary>& input : {platform::Dictionary::make(), platform::Ref<platform::Dictionary>()}) {
    KVAnalyticsExperimentValues values = KVAnalyticsExperimentValuesFromDictionary(input);
    // This and the next two members differ between the two sets of defaults, so falling back to
    // the shared defaults by mistake would show here.
    EXPECT_TRUE(values.shouldSendBeacon);
    EXPECT_FALSE(values.uploadOldestEventsFirst);
    EXPECT_EQ(values.safeCopyFunction, 2);
    // Comparing the dictionary forms covers all keyed members at once. It cannot see
    // safeCopyFunction, which has no key, hence the separate check above.
    EXPECT_TRUE(platform::isEqual(KVAnalyticsExperimentValuesDictionary(values),
                                  KVAnalyticsExperimentValuesDictionary(KVAnalyticsDefaultConstructedExperimentValues())));
  }
}

TEST(ExperimentValues, TheDictionaryFormHoldsKeyedMembersOnlyAndReadsBack) {
  auto made = KVAnalyticsExperimentValuesDictionary(KVAnalyticsDefaultConstructedExperimentValues());
  auto shared = KVAnalyticsExperimentValuesDictionary(KVAnalyticsMakeSharedDefaultExperimentValues());
  // 86 keyed members; the default-constructed record has 17 nil collections among them, the
  // shared defaults 2.
  EXPECT_EQ(made->count(), 86u - 17u);
  // Nil collections are left out of the dictionary instead of being stored as a placeholder, so
  // the counts are 69 for the default-constructed record and 84 here. A new keyed member changes
  // both numbers.
  EXPECT_EQ(shared->count(), 86u - 2u);
  for (const char* unkeyed : {"shouldLogThrottledError", "should_log_throttled_error", "safe_copy_function"}) {
    EXPECT_FALSE(shared->objectForKey(std::string_view(unkeyed))) << unkeyed;
  }
  // The kind of each boxed number is part of the format: the options stay unsigned, a false switch
  // stays a boolean and not an integer 0, and 1.0 stays floating point although it is whole.
  auto storeOptions = platform::cast<platform::Number>(shared->objectForKey("event_store_options"));
  ASSERT_TRUE(storeOptions);
  EXPECT_EQ(storeOptions->kind(), platform::Number::Kind::Unsigned);
  EXPECT_TRUE(platform::cast<platform::Number>(shared->objectForKey("should_send_beacon"))->isBool());
  EXPECT_TRUE(platform::cast<platform::Number>(shared->objectForKey("peak_latency_multiplier"))->isFloatingPoint());
  EXPECT_TRUE(platform::isKind<platform::Array>(shared->objectForKey("fully_federated_events")));

  // Reading the shared defaults' dictionary back gives them again for every keyed member; the
  // unkeyed ones take the default-constructed values.
  KVAnalyticsExperimentValues back = KVAnalyticsExperimentValuesFromDictionary(shared);
  EXPECT_TRUE(platform::isEqual(KVAnalyticsExperimentValuesDictionary(back), shared));
  // The shared defaults hold 0 here, but without a key that value is never written, so reading
  // back gives 2. The store options have a key, so 350 survives where the fallback would be 0.
  EXPECT_EQ(back.safeCopyFunction, 2);
  EXPECT_EQ(back.storeOptions, 350u);
}

TEST(ExperimentValues, ValuesAreReadByTheMembersKind) {
  auto input = platform::dict({
      {"deidentified_events", platform::arr({"a", "b", "a"})},
      {"disable_logging", "YES"},
      {"throttle_event_rate", 12.9},
      {"peak_latency_multiplier", 3},
      {"event_store_options", 0x111},
      {"should_send_beacon", platform::arr({})},          // wrong kind: default kept
      {"sampling_allow_list", "not an array"},            // wrong kind: default kept
      {"throttling_config", platform::dict({{"x", 1}})},
      {"velmar_experiment_tags", platform::arr({1, 2})},
      {"no_such_key", 1},
  });
  KVAnalyticsExperimentValues values = KVAnalyticsExperimentValuesFromDictionary(input);
  ASSERT_TRUE(values.deIdentifiedEvents);
  // The three strings "a", "b", "a" collapse to two, as the repeated name counts once.
  EXPECT_EQ(values.deIdentifiedEvents->count(), 2u);
  EXPECT_TRUE(values.disableLogging);
  // 12.9 is cut to 12; rounding would give 13.
  EXPECT_EQ(values.throttleEventRate, 12);
  EXPECT_EQ(values.peakLatencyMultiplier, 3.0);
  EXPECT_EQ(values.storeOptions, 0x111u);
  // The empty array is not read as false: a value of the wrong kind leaves the default true in
  // place. In the same way the string given for the allow list is not wrapped into an array, and
  // the member stays nil.
  EXPECT_TRUE(values.shouldSendBeacon);
  EXPECT_FALSE(values.samplingAllowList);
  EXPECT_TRUE(platform::isEqual(values.throttlingConfig, platform::dict({{"x", 1}})));
  EXPECT_TRUE(platform::isEqual(values.velmarExperimentTags, platform::arr({1, 2})));
}

namespace overrides {
// The replacements return fixed, distinct numbers, so a result tells which function the merged
// table called.
double clock() { return 42; }
int64_t rate(std::string_view) { return 7; }
int64_t providerRate(std::string_view, std::string_view, const KVAnalyticsSerializedIdentities&) { return 3; }
}  // namespace overrides

TEST(EnvironmentFunctions, DefaultsAndEntryByEntryReplacement) {
  KVAnalyticsEnvironmentFunctions defaults = KVAnalyticsDefaultEnvironmentFunctions();
  EXPECT_NE(defaults.clock, nullptr);
  EXPECT_NE(defaults.loggingHook, nullptr);
  EXPECT_EQ(defaults.providerA.rate, nullptr) << "socket 0x43BC8B21 is empty";
  EXPECT_EQ(defaults.providerA.update, nullptr);
  const KVAnalyticsSerializedIdentities identities{"a", "d", "u"};
  // Provider B answers "no configuration" until configurations are kept.
  EXPECT_EQ(defaults.providerB.rate("ev", "", identities), -2);
  EXPECT_FALSE(defaults.providerB.configuration.first(identities));
  EXPECT_FALSE(defaults.providerB.configuration.second(identities));
  // The first argument may be a dictionary or null; an array is refused. The other two may be null
  // in either case.
  EXPECT_TRUE(defaults.providerB.update(platform::dict({}), nullptr, platform::str("c")));
  EXPECT_TRUE(defaults.providerB.update(nullptr, nullptr, nullptr));
  EXPECT_FALSE(defaults.providerB.update(platform::arr({}), nullptr, nullptr));

  // Entries left unset here mean "keep the default". The merge works inside a provider too:
  // replacing only providerB.rate must leave providerB.update as it was.
  KVAnalyticsEnvironmentFunctions overrideSet;
  overrideSet.clock = &overrides::clock;
  overrideSet.providerB.rate = &overrides::providerRate;
  KVAnalyticsEnvironmentFunctions merged = KVAnalyticsEnvironmentFunctionsMerging(defaults, overrideSet);
  EXPECT_EQ(merged.clock(), 42);
  EXPECT_EQ(merged.providerB.rate("ev", "", identities), 3);
  EXPECT_EQ(merged.providerB.update, defaults.providerB.update);
  EXPECT_EQ(merged.defaultSamplingRate, defaults.defaultSamplingRate);
  // The merge is run again because the earlier result was built before this entry was set.
  overrideSet.defaultSamplingRate = &overrides::rate;
  EXPECT_EQ(KVAnalyticsEnvironmentFunctionsMerging(defaults, overrideSet).defaultSamplingRate("x"), 7);
}

TEST(EnvironmentFunctions, DefaultSamplingRateSearchesTheSortedTable) {
  // The tests' table: "aaa" 5, "perf" 1, "zzz" 0.
  const std::pair<const char*, int64_t> cases[] = {{"aaa", 5}, {"perf", 1}, {"zzz", 0}, {"", -3}, {"per", -3}, {"zzzz", -3}, {"b", -3}};
  // -3 is the answer for a name that is not in the table. The misses probe the edges of the
  // search: "" sorts before the first entry, "zzzz" after the last, "b" between two, and "per" is
  // only a prefix of "perf", so a match must be exact.
  for (const auto& [name, rate] : cases) EXPECT_EQ(KVAnalyticsDefaultSamplingRateForEvent(name), rate) << name;
}

TEST(EnvironmentFunctions, BeaconIntervalFollowsTheBeaconSwitch) {
  KVAnalyticsExperimentValues values;
  values.beaconSendInterval = 13;
  EXPECT_EQ(KVAnalyticsEnvironmentBeaconInterval(values), 13);
  // The build kind must not affect the interval, which stays 13.
  values.isExternalBuild = false;
  EXPECT_EQ(KVAnalyticsEnvironmentBeaconInterval(values), 13);
  values.shouldSendBeacon = false;
  // With the beacon off the answer is 0, even though beaconSendInterval still holds 13.
  EXPECT_EQ(KVAnalyticsEnvironmentBeaconInterval(values), 0);
}

}  // namespace
