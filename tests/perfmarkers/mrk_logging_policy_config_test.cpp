/*
 * Feeds JSON section texts through a policy model into a configuration and checks what its tables
 * then answer. The cases fix how wildcard and exact keys rank, how odd keys and values are read,
 * and which sections keep their old contents when the new text is malformed. Other tests cover the
 * cache and listeners around updates and clears, and the model's archive form, including the one
 * that stored rates as a dictionary.
 */
#include "perfmarkers/mrk_logging_policy_config.h"

#include <gtest/gtest.h>

#include "platform/archiving/keyed_archiver.h"

// The tests read the configuration's tables directly, from the one thread that uses it; the
// thread-safety analysis would ask for each table's lock around every look.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

using namespace halvern::perflogger;
using platform::Ref;

namespace {

// The parameters end in blocklist, crash, pivots, while make takes pivots before those two, so the
// call below reorders them. Swapping two of these compiles without complaint, as they share a
// type.
Ref<KVMRKLoggingPolicyModel> model(const char* sampling, const char* methods = nullptr, const char* metadata = nullptr,
                                   const char* blocklist = nullptr, const char* crash = nullptr,
                                   const char* pivots = nullptr) {
  // A null argument stays null, which means the section is absent. That differs from an empty
  // string, which counts as malformed text in the tests below.
  auto text = [](const char* t) { return t ? platform::str(t) : nullptr; };
  return KVMRKLoggingPolicyModel::make(platform::str("v7"), platform::str("c"), platform::str("u"), text(sampling),
                                       text(methods), text(metadata), text(pivots), text(blocklist), text(crash));
}

// The module fills the bits above the low 16, so marker(13, 7) is 13 * 65536 + 7 = 851975. A
// number outside 0 to 65535 would spill into the module bits.
constexpr int32_t marker(int32_t module, int32_t number) { return module << 16 | number; }

struct LookupCase {
  const char* section;
  int32_t markerId;
  // nullopt means that no key matched, not even a wildcard; a stored rate of 0 is a different
  // answer.
  std::optional<int64_t> expected;
};

}  // namespace

TEST(LoggingPolicyConfig, SamplingSectionLookups) {
  const LookupCase cases[] = {
      {R"({"*": 100, "12": 10, "13": {"*": 5, "7": 1}})", marker(12, 3), 10},
      {R"({"*": 100, "12": 10, "13": {"*": 5, "7": 1}})", marker(13, 7), 1},
      {R"({"*": 100, "12": 10, "13": {"*": 5, "7": 1}})", marker(13, 1), 5},
      {R"({"*": 100, "12": 10, "13": {"*": 5, "7": 1}})", marker(20, 1), 100},
      // A marker key that is no number stands for the module key; a value that is no integer is 0.
      {R"({"13": {"x": 4}})", marker(13, 9), 4},
      {R"({"13": {"7": "y"}})", marker(13, 7), 0},
      // Integer strings count; a module key that is no integer is ignored, with or without an object.
      {R"({"13": "6"})", marker(13, 2), 6},
      {R"({"abc": 5})", marker(0, 1), std::nullopt},
      {R"({"abc": {"7": 5}})", marker(0, 7), std::nullopt},
      // An object where a rate belongs reads as 0 in "sampling".
      {R"({"13": {"7": {"type": 3}}})", marker(13, 7), 0},
      {R"({"13": {"7": 2}})", marker(14, 7), std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each case keeps rates from an earlier section out of the lookup.
    KVMRKLoggingPolicyConfig config;
    config.updateWithModel(*model(c.section));
    const auto found = config.sampleRates.lookup(c.markerId);
    EXPECT_EQ(found ? std::optional<int64_t>(*found) : std::nullopt, c.expected) << c.section << " " << c.markerId;
  }
}

TEST(LoggingPolicyConfig, TypedObjectsCountOnlyInMethodsAndMetadata) {
  KVMRKLoggingPolicyConfig config;
  // Marker 8 has an object without "type", and "abc" is no number, yet its typed object lands
  // under module 0. The same kind of key is ignored in the sampling section above.
  config.updateWithModel(*model(nullptr, R"({"13": {"7": {"type": 3}, "8": {"other": 1}}, "abc": {"9": {"type": 2}}})",
                                R"({"13": {"*": {"type": 4294967296}}})"));
  EXPECT_EQ(config.samplingMethods.lookup(marker(13, 7)), 3);
  EXPECT_EQ(config.samplingMethods.lookup(marker(13, 8)), std::nullopt) << "an object without \"type\" stores nothing";
  EXPECT_EQ(config.samplingMethods.lookup(marker(0, 9)), 2) << "a module key that is no number counts as module 0";
  // 4294967296 is 2^32, so a mask cut to 32 bits would read as 0 here.
  EXPECT_EQ(config.metadataMasks.lookup(marker(13, 1)), int64_t{4294967296}) << "masks keep 64 bits";
}

TEST(LoggingPolicyConfig, MalformedSectionsKeepTheirContentsButTheBlocklistEmpties) {
  KVMRKLoggingPolicyConfig config;
  // Five elements leave three ids: "17" and 18 count as integers, "x" is dropped, and 0 and "0"
  // fall together.
  config.updateWithModel(*model(R"({"*": 7})", nullptr, nullptr, R"(["17", 18, "x", 0, "0"])"));
  EXPECT_TRUE(config.isBlocklisted(17));
  EXPECT_TRUE(config.isBlocklisted(18));
  EXPECT_TRUE(config.isBlocklisted(0));
  EXPECT_EQ(config.blocklist.size(), 3u) << "\"x\" is not an integer";

  // The configuration is reused, so the rate 7 has to survive all three broken texts. Marker (5,
  // 5) has no entry of its own and reaches it through "*".
  for (const char* broken : {"not json", "[1, 2]", ""}) {
    config.updateWithModel(*model(broken, nullptr, nullptr, R"({"17": 1})"));
    EXPECT_EQ(config.sampleRates.lookup(marker(5, 5)), 7) << broken;
    EXPECT_TRUE(config.blocklist.empty()) << "a blocklist that is not an array empties it";
  }
}

TEST(LoggingPolicyConfig, CrashResilienceAndPivots) {
  KVMRKLoggingPolicyConfig config;
  // The keys are whole marker ids: 65537 is marker(1, 1). An entry that is not an object, such as
  // 65538 here, still enables resilience with empty sets, while "x" is dropped. The number 3 among
  // the annotations is skipped.
  config.updateWithModel(*model(nullptr, nullptr, nullptr, nullptr,
                                R"({"65537": {"annotations": ["a", 3, "b"], "points": ["p"]}, "65538": 1, "x": {}})",
                                R"({"65537": {"n": 4, "zero": 0, "s": "5"}, "65538": [], "0": {"n": 1}})"));
  ASSERT_EQ(config.crashResilience.size(), 2u);
  const auto& first = config.crashResilience.at(65537);
  EXPECT_TRUE(first.enabled);
  EXPECT_EQ(first.annotationKeys, (std::unordered_set<std::string>{"a", "b"}));
  EXPECT_EQ(first.pointNames, (std::unordered_set<std::string>{"p"}));
  EXPECT_TRUE(config.crashResilience.at(65538).enabled);
  EXPECT_TRUE(config.crashResilience.at(65538).annotationKeys.empty());

  // The marker key "0" is dropped, but 65538 keeps an empty map although its value is an array.
  // Inside 65537, the zero pivot goes and the string "5" becomes 5.
  ASSERT_EQ(config.pivots.size(), 2u);
  EXPECT_EQ(config.pivots.at(65537), (std::unordered_map<std::string, int32_t>{{"n", 4}, {"s", 5}}));
  EXPECT_TRUE(config.pivots.at(65538).empty());
}

namespace {
struct CountingListener final : KVMRKLoggingPolicyConfigListener {
  void loggingPolicyConfigDidUpdate(KVMRKLoggingPolicyConfig&) override { ++updates; }
  int updates = 0;
};
}  // namespace

TEST(LoggingPolicyConfig, UpdatesAndClearsEmptyTheCacheAndTellLiveListeners) {
  KVMRKLoggingPolicyConfig config;
  auto kept = std::make_shared<CountingListener>();
  auto dropped = std::make_shared<CountingListener>();
  // The listener that is about to go is registered first, so the update has to get past it to
  // reach the one still alive.
  config.addUpdateListener(dropped);
  config.addUpdateListener(kept);
  dropped.reset();
  // The entry is put in by hand, so an empty cache afterwards shows that the update dropped it.
  config.resolutionCache[5] = {1, 1};
  config.updateWithModel(*model(R"({"*": 3})"));
  EXPECT_TRUE(config.resolutionCache.empty());
  EXPECT_EQ(kept->updates, 1);

  config.resolutionCache[5] = {1, 1};
  // Each section asserted on after the clear is filled first, or those checks would pass on tables
  // that never held anything.
  config.updateWithModel(*model(R"({"*": 3})", nullptr, nullptr, "[5]", R"({"5": {}})", R"({"5": {"a": 1}})"));
  config.clear();
  EXPECT_TRUE(config.resolutionCache.empty());
  EXPECT_EQ(config.sampleRates.lookup(5), std::nullopt);
  EXPECT_FALSE(config.isBlocklisted(5));
  EXPECT_TRUE(config.crashResilience.empty());
  EXPECT_TRUE(config.pivots.empty());
  // Two updates and one clear make three calls, so a clear notifies listeners as well.
  EXPECT_EQ(kept->updates, 3);
}

TEST(LoggingPolicyModel, ArchivesRoundTripAndLegacyRatesBecomeTheSamplingText) {
  // Registration comes before the unarchiving calls, which look the class up by name.
  KVMRKLoggingPolicyModel::registerForCoding();
  auto original = model(R"({"*": 1})", nullptr, R"({"1": 2})");
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(original);
  ASSERT_TRUE(data);
  auto back = platform::cast<KVMRKLoggingPolicyModel>(
      platform::KeyedUnarchiver::unarchivedObjectOfClass(KVMRKLoggingPolicyModel::kClassName, *data));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isEqual(*original));
  // A section that was null when archived comes back as null, not as empty text.
  EXPECT_EQ(back->JSONEncodedSamplingPoliciesConfig, nullptr);

  // An older archive: the rates as a dictionary under the legacy key, no sampling text.
  class LegacyModel final : public platform::Object, public platform::Coding {
   public:
    std::string className() const override { return "LegacyModel"; }
    std::string classForCoder() const override { return KVMRKLoggingPolicyModel::kClassName; }
    void encodeWithCoder(platform::Coder& coder) const override {
      coder.encodeObject(platform::str("old"), "NSString*checksum");
      coder.encodeObject(platform::dict({{"*", 25}}), KVMRKLoggingPolicyModel::kLegacySamplingRatesKey);
    }
  };
  auto legacyData = platform::KeyedArchiver::archivedDataWithRootObject(std::make_shared<LegacyModel>());
  ASSERT_TRUE(legacyData);
  auto legacy = platform::cast<KVMRKLoggingPolicyModel>(
      platform::KeyedUnarchiver::unarchivedObjectOfClass(KVMRKLoggingPolicyModel::kClassName, *legacyData));
  ASSERT_TRUE(legacy);
  ASSERT_TRUE(legacy->JSONEncodedSamplingConfig);
  // The dictionary is turned into compact JSON text, which the sampling section parser can then
  // read like any other.
  EXPECT_EQ(legacy->JSONEncodedSamplingConfig->utf8(), R"({"*":25})");
  EXPECT_EQ(legacy->checksum->utf8(), "old");
}
