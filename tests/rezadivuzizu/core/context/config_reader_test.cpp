/*
 * Checks how a startup config reader turns a parameter name into a value and when the read also
 * leaves a consistency record. The fixture writes a store file, fills the slot of unit type 2
 * around it, sets the translation function and formatter, and freezes the reader last. A read goes
 * from name to specifier; the specifier's unit bits pick the slot, whose context gives the value.
 * Records land in the aggregation logger, where the tests read them back. The later tests need no
 * slot and cover path building, name splitting, translation and remembered translations.
 */
#include "rezadivuzizu/core/context/config_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "rezadivuzizu/core/context/context.h"
#include "rezadivuzizu/params/consistency.h"
#include "rezadivuzizu/params/overrides.h"
#include "rezadivuzizu/storage/ratelimiter.h"
#include "rezadivuzizu/storage/store_fixture.h"
#include "rezadivuzizu/storage/value_store.h"

namespace rezadivuzizu {
namespace {

constexpr uint64_t kUnit = 2;
// Packs the slot into the low bits, the type from bit 48 and the unit type from bit 54. Type 2,
// slot 1 gives 0x0082000000000001. A type of 64 or more would spill into the unit bits.
constexpr uint64_t localSpecifier(uint32_t type, uint32_t slot) {
  return uint64_t{slot} | uint64_t{type} << 48 | kUnit << 54;
}

// int64 slot 0: 5 with logging id "lid-a"; slot 1: no server value. bool 0 true, string 0 "text".
constexpr const char* kStore = R"({
  magic: 123456, int64s: [5, 0], int64Info: [0x00, 0x11], bools: [128], boolInfo: [0],
  strings: ["text"], stringInfo: [0], doubles: [2.5], doubleInfo: [0], loggingIds: ["lid-a"]
})";

/// Answers as told and counts the checks and the paths asked about.
struct CountingRatelimiter final : KVRezadiVuzizuRatelimiter {
  explicit CountingRatelimiter(bool allow) : KVRezadiVuzizuRatelimiter(nullptr), allow(allow) {}
  // Replaces the base check entirely, so no limiter file is touched and `allow` alone decides.
  bool check(const std::string& path, int64_t period) override {
    ++checks;
    lastPath = path;
    lastPeriod = period;
    return allow;
  }
  bool allow;
  // Atomic because ConcurrentFirstReadsLogOnce reaches the limiter through reads on eight threads.
  std::atomic<int> checks{0};
  std::string lastPath;
  int64_t lastPeriod = 0;
};

class ConfigReaderTest : public testing::StoreTest {
 protected:
  /// A reader over one user unit ("u-1") and the names below; `complete` false leaves the rate
  /// limiter out of the slot.
  std::shared_ptr<KVRezadiVuzizuStartupConfigReader> reader(bool allow, bool complete = true,
                                                            std::string root = "") {
    auto client = std::make_unique<KVRezadiVuzizuAggregationLogger>();
    // The raw pointer has to be taken before the move below, which leaves `client` empty.
    aggregation_ = client.get();
    logger_ = std::make_shared<KVRezadiVuzizuLogger>("u-1", 2, "qm_ios", "test", std::move(client), nullptr, false);
    auto store = std::make_shared<KVRezadiVuzizuValueStore>(write("1.mctable", body(kStore)), logger_);
    limiter_ = std::make_shared<CountingRatelimiter>(allow);
    // The root ends in a slash and the limiter path adds its own, hence the double slash expected
    // in OneConsistencyRecordPerSpecifier.
    auto r = std::make_shared<KVRezadiVuzizuStartupConfigReader>(root.empty() ? root_ + "/" : root);
    KVRezadiVuzizuUnitSlots::Container unit;
    unit.overridesTable = std::make_shared<KVRezadiVuzizuOverridesTable>(root_, logger_);
    unit.context = std::make_shared<KVRezadiVuzizuContextV2>(store, unit.overridesTable, logger_);
    if (complete) unit.rateLimiter = limiter_;
    unit.valueStore = store;
    unit.logger = logger_;
    unit.metadata = std::make_shared<KVRezadiVuzizuUnitSlots::Container::Metadata>(
        KVRezadiVuzizuUnitSlots::Container::Metadata{"device-9", "u-1", 2, 7});
    // An incomplete unit is accepted here too; it is turned down only when a read looks the slot
    // up.
    EXPECT_TRUE(r->slots().setSlot(2, std::move(unit)));
    // std::less<> lets the map be searched with a string_view directly. For cfg.unit3, or-ing 1
    // into unit bits that hold 2 gives 3, a unit type without a slot; cfg.nounit clears all six
    // unit bits.
    std::map<std::string, uint64_t, std::less<>> names = {
        {"cfg.count", localSpecifier(kValueTypeInt64, 0)}, {"cfg.missing", localSpecifier(kValueTypeInt64, 1)},
        {"cfg.flag", localSpecifier(kValueTypeBool, 0)},   {"cfg.text", localSpecifier(kValueTypeString, 0)},
        {"bare", localSpecifier(kValueTypeInt64, 0)},
        {"cfg.unit3", localSpecifier(kValueTypeInt64, 0) | uint64_t{1} << 54},
        {"cfg.nounit", localSpecifier(kValueTypeInt64, 0) & ~(uint64_t{63} << 54)}};
    // The lambda holds its own copy of the map because the reader outlives this function. An
    // unknown name gives 0, which the reader takes as no specifier.
    r->setTranslationFunction(
        [names](std::string_view name) {
          auto it = names.find(name);
          return it == names.end() ? uint64_t{0} : it->second;
        },
        false);
    r->setConsistencyDataFormatter(std::make_shared<KVRezadiVuzizuConsistencyDataFormatter>());
    r->freeze();
    return r;
  }
  // Filters by event name so that exposure records from the same reads do not count. Call reader()
  // first: until then aggregation_ is null.
  std::vector<KVRezadiVuzizuAggregationLogger::EventRecord> consistencyEvents() const {
    std::vector<KVRezadiVuzizuAggregationLogger::EventRecord> found;
    for (auto& e : aggregation_->snapshot().events)
      if (e.name == kRezadiVuzizuConsistencyEvent) found.push_back(e);
    return found;
  }

  // Points into the client that logger_ owns, so it is valid only while that logger lives.
  KVRezadiVuzizuAggregationLogger* aggregation_ = nullptr;
  std::shared_ptr<KVRezadiVuzizuLogger> logger_;
  std::shared_ptr<CountingRatelimiter> limiter_;
};

// The limiter refuses here, so values must still be answered while no consistency record appears.
TEST_F(ConfigReaderTest, ReadsAndTheirFallbacks) {
  auto r = reader(false);
  struct Case {
    const char* name;
    int64_t value;
    int32_t source;   // what the options record holds afterwards
    bool askedForSource;
  };
  const Case cases[] = {
      {"cfg.count", 5, kValueSourceServer, true},
      {"cfg.missing", -1, kValueSourceMissingServerValue, true},
      {"cfg.unknown", -1, 77, false},  // no specifier: options untouched
      {"cfg.nounit", -1, 77, false},   // unit type bits 0
      {"cfg.unit3", -1, 77, false},    // no unit of that type
  };
  for (const auto& c : cases) {
    apiOptions options;
    // 77 is a marker: finding it afterwards shows that the read returned before anything wrote to
    // the options.
    options.valueSource = 77;
    EXPECT_EQ(r->readInt64ByName(c.name, options, -1), c.value) << c.name;
    EXPECT_EQ(options.valueSource, c.source) << c.name;
    EXPECT_EQ(options.isRequestForValueSource, c.askedForSource) << c.name;
  }
  apiOptions options;
  EXPECT_TRUE(r->readBoolByName("cfg.flag", options, false));
  EXPECT_EQ(r->readStringByName("cfg.text", options, "d"), "text");
  EXPECT_EQ(r->readDoubleByName("cfg.count", options, 1.5), 1.5);  // an int64 read as double
  EXPECT_EQ(options.valueSource, kValueSourceMismatchParamType);
  EXPECT_EQ(limiter_->checks, 1);  // the unit's file is consulted once per process
  EXPECT_TRUE(consistencyEvents().empty());
}

// Without a rate limiter the slot counts as absent, although its store holds 5 for cfg.count. The
// request flag staying false shows that the read stopped before the context was asked.
TEST_F(ConfigReaderTest, IncompleteSlotGivesTheDefaultWithoutAskingTheContext) {
  auto r = reader(true, /*complete=*/false);
  apiOptions options;
  EXPECT_EQ(r->readInt64ByName("cfg.count", options, -1), -1);
  EXPECT_FALSE(options.isRequestForValueSource);
  EXPECT_EQ(r->readStringByName("cfg.unknown", options, "fallback"), "fallback");
  EXPECT_EQ(limiter_->checks, 0);
}

// The first read logs and the second, with the same specifier, does not. In the record the name is
// split at its dot into configuration "cfg" and parameter "count", next to the value 5, its source
// 0 and its logging id.
TEST_F(ConfigReaderTest, OneConsistencyRecordPerSpecifier) {
  auto r = reader(true);
  apiOptions options;
  EXPECT_EQ(r->readInt64ByName("cfg.count", options, -1), 5);
  EXPECT_EQ(r->readInt64ByName("cfg.count", options, -1), 5);
  auto events = consistencyEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields.at("data"),
            R"({"configs":{"cfg":{"fields":[{"pname":"count","i64":5,"src":0,"upgrade":0,"li":"lid-a"}]}}})");
  EXPECT_EQ(events[0].fields.at("flags"), R"({"mcSSMC":"1","universeType":"qm_ios"})");
  EXPECT_EQ(events[0].fields.at("device_id"), "device-9");
  EXPECT_EQ(limiter_->lastPath, root_ + "//ssmc-u-1.ratelimiter");
  EXPECT_EQ(limiter_->lastPeriod, 2592000);
  EXPECT_TRUE(r->readBoolByName("cfg.flag", options, false));  // another specifier logs once more
  EXPECT_EQ(consistencyEvents().size(), 2u);
  // Two specifiers were logged on a single check: the limiter's answer is kept for the unit and
  // not asked for per specifier.
  EXPECT_EQ(limiter_->checks, 1);
}

// Both names translate to int64 slot 0. The first read cannot be split into configuration and
// parameter, yet it uses up the specifier, so the well-formed name after it logs nothing either.
TEST_F(ConfigReaderTest, NameWithoutDotReadsLogsNothingAndCountsAsSeen) {
  auto r = reader(true);
  apiOptions options;
  EXPECT_EQ(r->readInt64ByName("bare", options, -1), 5);
  EXPECT_EQ(options.valueSource, kValueSourceServer);
  EXPECT_EQ(r->readInt64ByName("cfg.count", options, -1), 5);  // the same specifier: already seen
  EXPECT_TRUE(consistencyEvents().empty());
}

// A refused call does not mark its specifier as seen: 1 is turned down for units 8 and 3 and still
// let through for unit 2 in the loop below.
TEST_F(ConfigReaderTest, ShouldLogConsistencyRules) {
  auto r = reader(true);
  EXPECT_FALSE(r->shouldLogConsistency(1, 8));
  EXPECT_FALSE(r->shouldLogConsistency(1, 3));  // no unit: refused for the process
  EXPECT_FALSE(r->shouldLogConsistency(2, 3));
  // Far more specifiers than the lock-free filter keeps: each is let through exactly once.
  for (uint64_t s = 1; s <= 3000; ++s) ASSERT_TRUE(r->shouldLogConsistency(s, 2)) << s;
  // The second pass must refuse all 3000, including those the lock-free filter could not keep. All
  // 6000 calls together cost one limiter check.
  for (uint64_t s = 1; s <= 3000; ++s) ASSERT_FALSE(r->shouldLogConsistency(s, 2)) << s;
  EXPECT_EQ(limiter_->checks, 1);

  auto noRoot = std::make_shared<KVRezadiVuzizuStartupConfigReader>("");
  EXPECT_FALSE(noRoot->shouldLogConsistency(1, 2));
}

// 1600 reads race for the first record and the first limiter check; exactly one of each may
// result. Every read has its own options, since the reader writes to them, and the counts are
// compared only after the joins.
TEST_F(ConfigReaderTest, ConcurrentFirstReadsLogOnce) {
  auto r = reader(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        apiOptions options;
        EXPECT_EQ(r->readInt64ByName("cfg.count", options, -1), 5);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(consistencyEvents().size(), 1u);
  EXPECT_EQ(limiter_->checks, 1);
}

// The unit id becomes part of a file name, so an id that is empty or holds a dot, slash or space
// gives an empty path. Letters, digits, underscore and hyphen pass.
TEST(ConfigReaderRateLimiterPath, OnlySafeUnitIds) {
  KVRezadiVuzizuStartupConfigReader reader("/r/");
  using Metadata = KVRezadiVuzizuUnitSlots::Container::Metadata;
  EXPECT_EQ(reader.rateLimiterPath(Metadata{"d", "user_1-A", 2, 7}), "/r//ssmc-user_1-A.ratelimiter");
  for (const char* id : {"", "../x", "a/b", "a b", "x.y"}) {
    EXPECT_EQ(reader.rateLimiterPath(Metadata{"d", id, 1, 7}), "") << id;
  }
}

// The configuration ends at the first dot, and something must follow that dot: "a." fails, while
// "a..b" succeeds with an empty parameter. The parameter ends at the next dot or at the end, so
// "a.b.c" drops "c".
TEST(ConfigReaderNames, SplitAsDotTerminatedTokens) {
  struct Case {
    const char* name;
    bool split;
    const char* config;
    const char* param;
  };
  const Case cases[] = {{"a.b", true, "a", "b"},   {"a.b.c", true, "a", "b"}, {"a..b", true, "a", ""},
                        {".b", true, "", "b"},     {"a.b.", true, "a", "b"},  {"a.", false, "", ""},
                        {"bare", false, "", ""},   {"", false, "", ""}};
  for (const auto& c : cases) {
    std::string_view config, param;
    EXPECT_EQ(KVRezadiVuzizuStartupConfigReader::splitParameterName(c.name, &config, &param), c.split) << c.name;
    // The outputs are compared only after a successful split; their content after a failed one is
    // left open.
    if (c.split) {
      EXPECT_EQ(config, c.config) << c.name;
      EXPECT_EQ(param, c.param) << c.name;
    }
  }
}

// Turns every non-zero specifier into 0x99, which neither local specifier below equals, so the
// result shows whether the table was used.
struct FixedTable final : KVRezadiVuzizuSpecifierTranslationBase {
  uint64_t translate(uint64_t s) override { return s == 0 ? 0 : 0x99; }
  int32_t translationKind() const override { return 2; }
};

TEST(ConfigReaderTranslation, PlainAppUpgradeAndAllZero) {
  const uint64_t stableUnit2 = kSpecifierStableBit | uint64_t{2} << 54;
  const uint64_t stableUnit1 = kSpecifierStableBit | uint64_t{1} << 54;
  // Each name yields a local specifier first and a stable one second. The unit bits of the stable
  // one decide which translation table applies: "u2" leads to tables[2], "u1" to none.
  KVRezadiVuzizuNameToSpecifiers table = [&](std::string_view name) -> mc_ssmc_specifier_t {
    if (name == "u2") return {0x11, stableUnit2};
    if (name == "u1") return {0x22, stableUnit1};
    return {};
  };
  auto plain = KVRezadiVuzizuStartupConfigReader::createTranslationFunction(table);
  EXPECT_EQ(plain("u2"), 0x11u);
  EXPECT_EQ(plain("none"), 0u);
  KVRezadiVuzizuTranslationTables tables;
  tables[2] = std::make_shared<FixedTable>();
  auto upgrade = KVRezadiVuzizuStartupConfigReader::createAppUpgradeTranslationFunction(table, {2}, tables);
  EXPECT_EQ(upgrade("u2"), 0x99u);  // upgraded unit: through its table
  EXPECT_EQ(upgrade("u1"), 0x22u);  // other units: the local specifier
  EXPECT_EQ(upgrade("none"), 0u);
  auto notListed = KVRezadiVuzizuStartupConfigReader::createAppUpgradeTranslationFunction(table, {1}, tables);
  EXPECT_EQ(notListed("u2"), 0x11u);  // a table without its unit in the set is not used
  EXPECT_EQ(KVRezadiVuzizuStartupConfigReader::createAllZeroTranslationFunction()("u2"), 0u);
}

}  // namespace
}  // namespace rezadivuzizu

namespace rezadivuzizu {
namespace {

TEST(ConfigReaderTranslation, RememberedAnswersMatchTheFunctionBeyondTheCachesSize) {
  KVRezadiVuzizuStartupConfigReader reader("/r/");
  std::atomic<int> calls{0};
  // Or-ing in 1 makes every answer odd, hence never 0 and never the 42 that the replacement
  // function returns at the end.
  auto answer = [](std::string_view name) { return std::hash<std::string_view>{}(name) | 1; };
  reader.setTranslationFunction([&](std::string_view name) { return ++calls, answer(name); }, false);
  auto nameOf = [](int i) { return "config_" + std::to_string(i % 7) + ".parameter_" + std::to_string(i); };
  // Without remembered answers the two rounds would take 20000 calls. Each answer is also compared
  // with the function itself, so a cache entry handed to the wrong name would fail.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(reader.translate(nameOf(i)), answer(nameOf(i))) << i;
  }
  EXPECT_LT(calls, 20000);  // most names were remembered
  // Names of equal length and hash words that differ elsewhere are told apart.
  EXPECT_NE(reader.translate("abcdefgh_X_abcdefgh_abcdefgh"), reader.translate("abcdefgh_Y_abcdefgh_abcdefgh"));
  const std::string longName(300, 'n');  // translated, not kept
  EXPECT_EQ(reader.translate(longName), answer(longName));
  // Asking again for the 300-character name must raise the count by one, which shows that the
  // answer came from the function and not from the cache.
  int before = calls;
  EXPECT_EQ(reader.translate(longName), answer(longName));
  EXPECT_EQ(calls, before + 1);
  // A new translation forgets the old answers.
  reader.setTranslationFunction([](std::string_view) { return uint64_t{42}; }, false);
  EXPECT_EQ(reader.translate(nameOf(1)), 42u);
}

}  // namespace
}  // namespace rezadivuzizu
