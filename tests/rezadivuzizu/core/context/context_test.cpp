/*
 * Checks reads by specifier through a context: an override is tried first, then the value store,
 * and the caller's default is the last resort. The options say whether to report the value's
 * source, skip overrides or skip exposure logging. Exposures go through the logger to the
 * aggregation client, and a listener can watch them. The fixture builds store, logger and
 * overrides, and each test passes in the pieces it needs, with null for the rest. The last test
 * covers the per-unit slots that hand such contexts out.
 */
#include "rezadivuzizu/core/context/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "rezadivuzizu/params/overrides.h"
#include "rezadivuzizu/storage/startup_config_reader.h"
#include "rezadivuzizu/storage/store_fixture.h"
#include "rezadivuzizu/storage/value_store.h"

namespace rezadivuzizu {
namespace {

// The fixture's logger, the overrides table and every specifier built by spec() use this same unit
// type.
constexpr uint64_t kContextUnit = 2;

// Slot in the low bits, type from bit 48, unit type from bit 54: spec(3, 5) is 0x0083000000000005.
// The tests use type 1 for bool, 2 for int64, 3 for string and 4 for double.
constexpr uint64_t spec(uint32_t type, uint32_t slot) {
  return uint64_t{slot} | uint64_t{type} << 48 | kContextUnit << 54;
}

// Slots by type. int64: 0 server value (exposed, logging id 0), 1 null, 2 null with empty unit
// id, 3 no server value. bool: 0 true, 1 unreadable (17), 2 true with exposure bits in its byte
// and info (logging id 1, "_rt"). double 0 and string 0: server values.
constexpr const char* kContextStore = R"({
  magic: 123456,
  int64s: [5, 6, 7, 8], int64Info: [0x42, 0x01, 0x10, 0x11],
  bools: [128, 17, 134], boolInfo: [0, 0, 0x10A],
  doubles: [2.5], doubleInfo: [0],
  strings: ["text"], stringInfo: [0],
  loggingIds: ["feed_on", "live_rt"], unitIds: ["unit-1", "unit-2"],
  int64Tiers: [4], epInfo: [{version: 3, key: 7}],
  appVersion: "9.1", cacheTimestamp: 1700000000, field22: 5
})";

// Writes each callback down as one line of text, so a test can compare kind, logging id, source,
// unit and order in a single vector. The lock keeps the vector whole if reads on several threads
// report at once.
struct Listener : KVRezadiVuzizuExposureListener {
  std::vector<std::string> seen;
  std::mutex mutex;
  void onExposure(const std::string& id, const std::string& source, uint64_t, const std::string&,
                  const std::string& unit) override {
    std::lock_guard lock(mutex);
    seen.push_back("exposure " + id + " " + source + " " + unit);
  }
  void onAccessWithoutExposure(const std::string& id, const std::string& unit) override {
    std::lock_guard lock(mutex);
    seen.push_back("access " + id + " " + unit);
  }
};

class ContextTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto client = std::make_unique<KVRezadiVuzizuAggregationLogger>();
    // Taken before the move below empties `client`; from then on the logger owns the object.
    aggregation_ = client.get();
    logger_ = std::make_shared<KVRezadiVuzizuLogger>("unit-1", 2, "qm_ios", "KVRezadiVuzizuStartupConfigReader",
                                                     std::move(client), nullptr, true);
    store_ = std::make_shared<KVRezadiVuzizuValueStore>(write("1.mctable", body(kContextStore)), errors_);
    // A fatal failure in SetUp keeps the test body from running, so no test reads from a store
    // that failed to load.
    ASSERT_TRUE(store_->hasContent());
  }

  /// An overrides table holding `entries` (slot, type, value text) of configuration "cfg".
  std::shared_ptr<KVRezadiVuzizuOverridesTable> overrides(
      const std::vector<std::tuple<uint32_t, uint8_t, std::string>>& entries) {
    auto table = std::make_shared<KVRezadiVuzizuOverridesTable>(root_, errors_);
    auto list = std::make_shared<KVRezadiVuzizuParamList>();
    KVRezadiVuzizuParsedOverrides parsed;
    for (const auto& [slot, type, value] : entries) {
      config_meta_t r;
      r.configName = "cfg";
      // Name and index both come from the list size before the push, so the entries become p0, p1
      // and so on, and no two share a key in `parsed`.
      r.paramName = "p" + std::to_string(list->size());
      r.paramIndex = static_cast<int32_t>(list->size());
      r.slotId = static_cast<int32_t>(slot);
      r.valueType = type;
      r.unitType = static_cast<int32_t>(kContextUnit);
      r.configId = 1;
      // Guards the fixture itself: the record must lead to the same specifier the tests read with,
      // or the override would sit on another slot.
      EXPECT_EQ(localSpecifierOf(r), spec(type, slot));
      parsed.entries[{r.configName, r.paramName}] = value;
      list->push_back(r);
    }
    // The list goes in before the overrides are applied: `parsed` holds only names and value
    // texts, while slot and type are found in the list.
    table->setParamList(static_cast<int32_t>(kContextUnit), list);
    applyOverrides(*table, parsed, false, static_cast<int32_t>(kContextUnit));
    return table;
  }

  // Works on a snapshot, so records logged later need another call. Realtime and ordinary events
  // are kept apart, and a test that expects no logging has to look at both.
  std::vector<KVRezadiVuzizuAggregationLogger::EventRecord> exposures(bool realtime = false) const {
    auto snap = aggregation_->snapshot();
    return realtime ? snap.realtimeEvents : snap.events;
  }

  std::shared_ptr<testing::RecordingErrorLogger> errors_ = std::make_shared<testing::RecordingErrorLogger>();
  // Valid only as long as the logger that owns the client; do not call exposures() once that
  // logger is gone.
  KVRezadiVuzizuAggregationLogger* aggregation_ = nullptr;
  std::shared_ptr<KVRezadiVuzizuLogger> logger_;
  std::shared_ptr<KVRezadiVuzizuValueStore> store_;
};

// Asks for the value source, without which a read normally leaves valueSource alone. Tests take a
// fresh record where an old source could hide a missing write.
apiOptions sourceRequest(bool ignoreOverride = false, bool withoutLogging = false) {
  apiOptions o;
  o.isRequestForValueSource = true;
  o.isIgnoreOverride = ignoreOverride;
  o.isWithoutLogging = withoutLogging;
  return o;
}

TEST_F(ContextTest, ValueSourcesOfTypedReads) {
  KVRezadiVuzizuContextV2 context(store_, nullptr, logger_);
  KVRezadiVuzizuContextV2 noStore(nullptr, nullptr, logger_);
  struct Case {
    const char* what;
    // A pointer, so that the context without a store can run through the same loop as the others.
    KVRezadiVuzizuContextV2* context;
    uint64_t specifier;
    int64_t value;
    int32_t source;
  };
  const Case cases[] = {
      {"server value", &context, spec(2, 0), 5, 0},
      {"server returned null", &context, spec(2, 1), -1, 2},
      {"null with empty unit id", &context, spec(2, 2), -1, 12},
      {"no server value", &context, spec(2, 3), -1, 6},
      {"slot past the vector", &context, spec(2, 9), -1, 6},
      {"stable specifier", &context, spec(2, 0) | kSpecifierStableBit, -1, 14},
      {"another value type", &context, spec(1, 0), -1, 11},
      {"no value type", &context, spec(0, 0), -1, 11},
      {"no store", &noStore, spec(2, 0), -1, 4},
  };
  // Every case is read twice, with options and without, because both getters must agree on the
  // value. Slot 9 lies past the four int64s and reports the same source, 6, as slot 3, which
  // exists but has no server value.
  for (const auto& c : cases) {
    auto o = sourceRequest();
    EXPECT_EQ(c.context->getInt64(c.specifier, -1, o), c.value) << c.what;
    EXPECT_EQ(o.valueSource, c.source) << c.what;
    EXPECT_EQ(c.context->getInt64(c.specifier, -1), c.value) << c.what;  // plain getter, same value
  }

  // The other types take the same path.
  auto o = sourceRequest();
  EXPECT_TRUE(context.getBool(spec(1, 0), false, o));
  EXPECT_EQ(o.valueSource, 0);
  EXPECT_EQ(context.getDouble(spec(4, 0), 0.0, o), 2.5);
  EXPECT_EQ(context.getString(spec(3, 0), "d", o), "text");
  EXPECT_EQ(context.getString(spec(3, 5), "d", o), "d");
  // The options are reused, so this is the source of the last read, the string slot past the end,
  // and no longer the 0 checked above.
  EXPECT_EQ(o.valueSource, 6);

  // Without the request only a stable specifier writes its source.
  apiOptions quiet;
  EXPECT_EQ(context.getInt64(spec(2, 3), -1, quiet), -1);
  EXPECT_EQ(quiet.valueSource, kValueSourceUnknown);
  EXPECT_EQ(context.getInt64(spec(2, 0) | kSpecifierStableBit, -1, quiet), -1);
  EXPECT_EQ(quiet.valueSource, 14);
}

TEST_F(ContextTest, UnreadableBoolGivesTheDefaultAndLogsNothing) {
  KVRezadiVuzizuContextV2 context(store_, nullptr, logger_);
  // Both defaults are tried because a getter that answered a fixed false for the unreadable byte
  // would pass with one of them.
  for (bool d : {false, true}) {
    auto o = sourceRequest();
    EXPECT_EQ(context.getBool(spec(1, 1), d, o), d);
    EXPECT_EQ(context.getBool(spec(1, 1), d), d);
  }
  EXPECT_TRUE(exposures().empty());
  EXPECT_TRUE(exposures(true).empty());
}

// Bool slot 2 holds true and would log a realtime exposure. A false result and an empty realtime
// list therefore show that the type mismatch was caught before the slot was looked at.
TEST_F(ContextTest, AnotherTypeTouchesNeitherStoreNorLogger) {
  KVRezadiVuzizuContextV2 context(store_, nullptr, logger_);
  auto o = sourceRequest();
  // Slot 2 of the bools is exposed; read through an int64-typed bool getter it logs nothing.
  EXPECT_FALSE(context.getBool(spec(2, 2), false, o));
  EXPECT_EQ(o.valueSource, 11);
  EXPECT_EQ(context.readBool(spec(2, 2), false, false), false);
  EXPECT_TRUE(exposures(true).empty());
}

TEST_F(ContextTest, OverridesComeFirstUnlessIgnored) {
  // Each override differs from what the store gives for its slot, for example 42 against 5 and
  // false against true, so the result tells which side answered.
  auto table = overrides({{0, 2, "42"}, {1, 2, "__NULL_VALUE__"}, {0, 1, "false"}, {0, 3, "over"}});
  KVRezadiVuzizuContextV2 context(store_, table, logger_);

  auto o = sourceRequest();
  EXPECT_EQ(context.getInt64(spec(2, 0), -1, o), 42);
  EXPECT_EQ(o.valueSource, 1);
  EXPECT_EQ(context.getInt64(spec(2, 0), -1), 42);
  EXPECT_EQ(context.getInt64WithoutLogging(spec(2, 0), -1), 42);

  o = sourceRequest();
  // The default is -7 here to show that a null override hands back the caller's own default. The
  // source is still 1, since the override decided the read.
  EXPECT_EQ(context.getInt64(spec(2, 1), -7, o), -7);  // a null override gives the default
  EXPECT_EQ(o.valueSource, 1);

  o = sourceRequest(true);
  EXPECT_EQ(context.getInt64(spec(2, 0), -1, o), 5);  // the stored value, with its own source
  EXPECT_EQ(o.valueSource, 0);
  o = sourceRequest(true);
  EXPECT_EQ(context.getInt64(spec(2, 1), -1, o), -1);
  EXPECT_EQ(o.valueSource, 2);

  // Both the stored value and the default are true, so false can come only from the override.
  EXPECT_FALSE(context.getBool(spec(1, 0), true));
  EXPECT_EQ(context.getString(spec(3, 0), "d"), "over");

  // hasValue consults string overrides (and nulls) only, then the server value.
  KVRezadiVuzizuContextV2 boolOnly(nullptr, overrides({{0, 1, "true"}}), logger_);
  EXPECT_FALSE(boolOnly.hasValue(spec(1, 0)));
  EXPECT_TRUE(context.hasValue(spec(3, 0)));
  EXPECT_TRUE(context.hasValue(spec(2, 1)));  // null override
  EXPECT_TRUE(context.hasValue(spec(2, 0)));  // server value
  EXPECT_FALSE(context.hasValue(spec(2, 3)));
}

TEST_F(ContextTest, ExposuresAreLoggedOncePerLoggingIdAndSource) {
  auto listener = std::make_shared<Listener>();
  KVRezadiVuzizuContextV2 context(store_, nullptr, logger_, listener);
  EXPECT_EQ(context.getInt64(spec(2, 0), -1), 5);
  auto o = sourceRequest();
  // The second read gives the same logging id and source as the first, so the logger adds no
  // record, although the listener hears of it again.
  EXPECT_EQ(context.getInt64(spec(2, 0), -1, o), 5);
  auto events = exposures();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "rezadivuzizu_exposure_log");
  EXPECT_EQ(events[0].fields, (KVRezadiVuzizuEventFields{{"logging_id", "feed_on"},
                                                         {"unit_id", "unit-1"},
                                                         {"unit_type", "2"},
                                                         {"universe", "qm_ios"}}));

  context.logExposure(spec(2, 0));  // a manual exposure is its own record
  EXPECT_EQ(exposures().size(), 2u);
  context.logExposure(spec(2, 0) | kSpecifierStableBit);  // stable: nothing
  context.logExposure(spec(2, 1));                        // no exposure kind: nothing

  EXPECT_TRUE(context.getBool(spec(1, 2), false));  // a logging id ending "_rt" goes out realtime
  ASSERT_EQ(exposures(true).size(), 1u);
  EXPECT_EQ(exposures(true)[0].fields.at("logging_id"), "live_rt");
  // The listener is told of every exposure, repeats included: two automatic reads of feed_on give
  // two lines here but one record above. The stable specifier and the slot without an exposure
  // kind leave no line.
  EXPECT_EQ(listener->seen, (std::vector<std::string>{"exposure feed_on auto unit-1", "exposure feed_on auto unit-1",
                                                      "exposure feed_on man unit-1", "exposure live_rt auto unit-1"}));
}

// Covers both ways to read without exposure: the option flag and the WithoutLogging getter. The
// value is unchanged, but an access record replaces the exposure, and even the "_rt" logging id
// stays out of the realtime events.
TEST_F(ContextTest, ReadsWithoutLoggingRecordAnAccessOnly) {
  auto listener = std::make_shared<Listener>();
  KVRezadiVuzizuContextV2 context(store_, nullptr, logger_, listener);
  auto o = sourceRequest(false, true);
  EXPECT_EQ(context.getInt64(spec(2, 0), -1, o), 5);
  EXPECT_TRUE(context.getBoolWithoutLogging(spec(1, 2), false));
  auto events = exposures();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e.name, "rezadivuzizu_param_access_without_exposure");
  EXPECT_TRUE(exposures(true).empty());
  EXPECT_EQ(listener->seen, (std::vector<std::string>{"access feed_on unit-1", "access live_rt unit-1"}));
}

TEST_F(ContextTest, ReadsAnswerAfterTheLoggerIsGone) {
  KVRezadiVuzizuContextV2 context(store_, nullptr, logger_);
  // The context was built while the logger existed, so the read and the manual exposure must both
  // cope with its loss. exposures() is not used afterwards because aggregation_ pointed into that
  // logger.
  logger_.reset();
  EXPECT_EQ(context.getInt64(spec(2, 0), -1), 5);
  context.logExposure(spec(2, 0));
}

TEST_F(ContextTest, ConcurrentReadsLogOneExposure) {
  KVRezadiVuzizuContextV2 context(store_, nullptr, logger_);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Adds 1 for each of the 800 reads that does not return 5. The counter is atomic and is
      // compared after the joins.
      for (int i = 0; i < 200; ++i) wrong += context.getInt64(spec(2, 0), -1) != 5;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(exposures().size(), 1u);
}

TEST_F(ContextTest, InfoWordsTiersAndStoreFacts) {
  KVRezadiVuzizuContextV2 context(store_, nullptr, logger_);
  KVRezadiVuzizuContextV2 noStore(nullptr, nullptr, logger_);
  // A store that did not verify counts as none.
  auto broken = std::make_shared<KVRezadiVuzizuValueStore>(write("2.mctable", "not a store"), errors_, false, false, 0,
                                                           false);
  KVRezadiVuzizuContextV2 unverified(broken, nullptr, logger_);

  EXPECT_EQ(context.getLoggingID(spec(2, 0)), "feed_on");
  EXPECT_EQ(context.getLoggingID(spec(1, 2)), "live_rt");
  EXPECT_EQ(noStore.getLoggingID(spec(2, 0)), "");
  EXPECT_EQ(context.getLoggingFlags(spec(1, 2)), 0x81);  // kinds 0x2 → bit 0, request bit 3 → bit 7
  EXPECT_TRUE(context.wantsStackTrace(context.getLoggingFlags(spec(1, 2))));
  // The info word 0x42 has bit 1 set but bit 3 clear, so only flag bit 0 comes out and no stack
  // trace is requested.
  EXPECT_EQ(context.getLoggingFlags(spec(2, 0)), 0x01);
  EXPECT_EQ(context.getLoggingFlags(spec(2, 9)), 0);
  EXPECT_TRUE(context.isAdvancedLoggingEnabled(spec(2, 0)));
  EXPECT_FALSE(context.isAdvancedLoggingEnabled(spec(2, 1)));
  EXPECT_FALSE(noStore.isAdvancedLoggingEnabled(spec(2, 0)));

  EXPECT_EQ(context.getTier(spec(2, 0)), 4);
  // 255 stands for no tier, both for a stable specifier and for a context without a store; callers
  // must not take it for a real tier.
  EXPECT_EQ(context.getTier(spec(2, 0) | kSpecifierStableBit), 255);
  EXPECT_EQ(noStore.getTier(spec(2, 0)), 255);
  EXPECT_EQ(context.getEpVersion(7), 3);
  EXPECT_EQ(context.getEpVersion(8), 0);
  // A key absent from a present store gives 0, whereas no store at all gives the largest int32, so
  // the two cases can be told apart.
  EXPECT_EQ(noStore.getEpVersion(7), 0x7FFFFFFF);

  EXPECT_TRUE(context.hasValidConfig());
  EXPECT_EQ(context.getAppVersion(), "9.1");
  EXPECT_EQ(context.getCacheTimestamp(), 1700000000);
  EXPECT_EQ(context.getStoreField22(), 5);
  EXPECT_GT(context.getPayloadSize(), 0u);
  // A context with no store and one whose store failed verification must be indistinguishable:
  // empty or zero facts, and source 4 on reads.
  for (auto* none : {&noStore, &unverified}) {
    EXPECT_FALSE(none->hasValidConfig());
    EXPECT_EQ(none->getAppVersion(), "");
    EXPECT_EQ(none->getCacheTimestamp(), 0);
    EXPECT_EQ(none->getStoreField22(), 0);
    EXPECT_EQ(none->getPayloadSize(), 0u);
    auto o = sourceRequest();
    EXPECT_EQ(none->getInt64(spec(2, 0), -1, o), -1);
    EXPECT_EQ(o.valueSource, 4);
  }
}

TEST(UnitSlots, OnlyCompleteSlotsOfUnitTypes1To7) {
  using Container = KVRezadiVuzizuUnitSlots::Container;
  KVRezadiVuzizuUnitSlots slots;
  auto logger = std::make_shared<KVRezadiVuzizuLogger>("u", 2, "", "", nullptr, nullptr, false);
  Container full;
  full.context = std::make_shared<KVRezadiVuzizuContextV2>(nullptr, nullptr, logger);
  full.logger = logger;
  full.overridesTable = std::make_shared<KVRezadiVuzizuOverridesTable>("/tmp", nullptr);
  // The rate limiter has no behaviour the slot looks at; any owner with a non-null pointer stands in.
  auto owner = std::make_shared<int>(0);
  // The aliasing constructor shares ownership with `owner` but stores the cast pointer. On release
  // the int is destroyed as an int, and the cast pointer only has to be non-null, so nothing may
  // call through it.
  full.rateLimiter = std::shared_ptr<KVRezadiVuzizuRatelimiter>(owner, reinterpret_cast<KVRezadiVuzizuRatelimiter*>(owner.get()));
  full.valueStore = std::make_shared<KVRezadiVuzizuValueStore>("/nonexistent/1.mctable", nullptr, false, false, 0, false);
  full.metadata = std::make_shared<Container::Metadata>();

  for (int32_t u = 1; u <= 7; ++u) ASSERT_TRUE(slots.setSlot(u, full));
  // Unit types outside 1 to 7 are refused on storing and on lookup alike, negative ones included.
  for (int32_t u : {0, 8, -1, 1000}) {
    EXPECT_FALSE(slots.setSlot(u, full)) << u;
    EXPECT_FALSE(slots.unitSlotFor(u)) << u;
  }
  auto copy = slots.unitSlotFor(2);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->context, full.context);

  // Each slot missing one of its six pointers is never handed out.
  for (int missing = 0; missing < 6; ++missing) {
    // Starts again from the full container each round, so exactly one pointer is absent at a time.
    Container partial = full;
    switch (missing) {
      case 0: partial.context.reset(); break;
      case 1: partial.logger.reset(); break;
      case 2: partial.overridesTable.reset(); break;
      case 3: partial.rateLimiter.reset(); break;
      case 4: partial.valueStore.reset(); break;
      default: partial.metadata.reset(); break;
    }
    // Storing an incomplete container succeeds and replaces the full one in slot 3; completeness
    // is judged by unitSlotFor. A true result from setSlot therefore does not mean that the slot
    // can be read.
    ASSERT_TRUE(slots.setSlot(3, partial));
    EXPECT_FALSE(slots.unitSlotFor(3)) << missing;
  }
  // Slot 4 was filled before the loop and must not be affected by the changes to slot 3.
  EXPECT_TRUE(slots.unitSlotFor(4));
}

}  // namespace
}  // namespace rezadivuzizu
