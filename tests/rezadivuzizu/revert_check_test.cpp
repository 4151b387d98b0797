/*
 * Runs the revert check against scripted reads and a test-owned cache store, then compares the
 * annotations, points and ends left on its marker with expected text. The plug-in functions answer
 * from one process-wide harness, which the fixture installs before each test and takes away
 * afterwards. Values and their sources come from a scripted configuration object, while a
 * recording logger collects marker events that are folded into one record per run. Because the
 * check stores what it has read, a second run in the same test starts from the rows of the first.
 */
#include "rezadivuzizu/revert_check.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "perfmarkers/mrk_test_support.h"
#include "platform/app/temp_root.h"
#include "platform/app/user_defaults.h"
#include "rezadivuzizu/core/specifier.h"
#include "rezadivuzizu/global_context.h"
#include "rezadivuzizu/revert_check_plugins.h"

using halvern::perflogger::MRKRecordingListener;
using platform::Id;
using platform::Ref;

// --- The registry's plug-ins -------------------------------------------------------------------

namespace revertchecktest {
namespace {
// Guards the pointer alone, not the fields of the harness behind it.
std::mutex gHarnessMutex;
std::shared_ptr<Harness> gHarness;
// Hands out a copy of the shared_ptr, so the harness lives through a plug-in call even if
// setHarness() swaps it meanwhile.
std::shared_ptr<Harness> harness() {
  std::lock_guard lock(gHarnessMutex);
  return gHarness;
}
}  // namespace
void setHarness(std::shared_ptr<Harness> h) {
  std::lock_guard lock(gHarnessMutex);
  gHarness = std::move(h);
}
}  // namespace revertchecktest

// With no harness installed, the plug-ins answer null or an empty list instead of dereferencing
// nothing.
Ref<platform::Dictionary> revertCheckTestAnnotations(const Id&) {
  auto h = revertchecktest::harness();
  return h ? h->annotations : nullptr;
}
KVRezadiVuzizuRevertCacheStore revertCheckTestCacheForSession(int32_t, const Id&) {
  auto h = revertchecktest::harness();
  return h ? h->sessionStore : nullptr;
}
// Notes the argument before answering, so a test can tell that its own cache object arrived here.
KVRezadiVuzizuRevertCacheStore revertCheckTestCacheForArgument(int32_t, const Id& cache) {
  auto h = revertchecktest::harness();
  if (!h) return nullptr;
  h->cacheArgumentSeen = cache;
  return h->argumentStore;
}
// Counts the call before looking for a store, so a clear request is counted even when there is
// nothing to clear.
void revertCheckTestClearCache(int32_t, const Id&) {
  auto h = revertchecktest::harness();
  if (!h) return;
  ++h->clearCalls;
  if (!h->sessionStore) return;
  // The keys are gathered into an array before the first removal. "cache_version" is a key like
  // the others and goes with the rows, which is why CacheVersions can expect 3 afterwards only if
  // the version is written after the clear.
  const Ref<platform::Array> keys = h->sessionStore->dictionaryRepresentation()->allKeys();
  for (const Id& key : *keys) {
    if (auto text = platform::cast<platform::String>(key)) h->sessionStore->removeObjectForKey(text->utf8());
  }
}
KVRezadiVuzizuRevertCheckWatchList revertCheckTestWatchedParameters(int32_t, int32_t, const Id&) {
  auto h = revertchecktest::harness();
  return h ? h->watched : KVRezadiVuzizuRevertCheckWatchList{};
}

Id revertCheckTestProvider() {
  auto h = revertchecktest::harness();
  return h ? h->provider : nullptr;
}

namespace {

constexpr int32_t kMarker = kKVRezadiVuzizuRevertCheckMarkerId;

// Packs the unit type from bit 54, the value type from bit 48 and the parameter number into the
// low bits. For example, specifier(2, 1, 11) gives 0x004200000000000B. The fields are not masked,
// so a value type of 64 or more would spill into the unit type.
uint64_t specifier(uint32_t valueType, uint32_t unitType, uint32_t n) {
  return (uint64_t{unitType} << 54) | (uint64_t{valueType} << 48) | n;
}

// A configuration object whose reads answer a scripted value and value source per specifier.
class ScriptedRezadiVuzizu final : public KVRezadiVuzizuDebugAPI {
 public:
  struct Answer {
    Id value;  // a Number for bool, int and double reads, a String for text reads
    // The default 0 is the server's source, so an answer written without a source counts as served
    // by the server.
    int32_t source = 0;
    std::string loggingID;
  };
  // A specifier without an entry reads as false, 0 or empty text, and the caller's value source is
  // left as it was.
  std::map<uint64_t, Answer> answers;
  // Has to agree with the unit type packed into the watched specifiers; a differing one makes the
  // check report a mismatch.
  int32_t unitType = 1;
  std::string unitId;
  std::shared_ptr<rezadivuzizu::KVRezadiVuzizuManager> manager;

  // A scripted value of the wrong kind reads as the type's zero, but its source has by then been
  // recorded through the options.
  bool getBool(uint64_t s, const KVRezadiVuzizuOptionsRef& o) override {
    auto n = platform::cast<platform::Number>(answer(s, o));
    return n && n->boolValue();
  }
  int64_t getInt64(uint64_t s, const KVRezadiVuzizuOptionsRef& o) override {
    auto n = platform::cast<platform::Number>(answer(s, o));
    return n ? n->longLongValue() : 0;
  }
  std::string getString(uint64_t s, const KVRezadiVuzizuOptionsRef& o) override {
    auto t = platform::cast<platform::String>(answer(s, o));
    return t ? t->utf8() : "";
  }
  double getDouble(uint64_t s, const KVRezadiVuzizuOptionsRef& o) override {
    auto n = platform::cast<platform::Number>(answer(s, o));
    return n ? n->doubleValue() : 0;
  }
  // Reads without options pass null on, so the scripted source has nowhere to go and is dropped.
  bool getBool(uint64_t s) override { return getBool(s, nullptr); }
  int64_t getInt64(uint64_t s) override { return getInt64(s, nullptr); }
  std::string getString(uint64_t s) override { return getString(s, nullptr); }
  double getDouble(uint64_t s) override { return getDouble(s, nullptr); }
  int8_t getTier(uint64_t) override { return -1; }
  void logExposureForBoolParameter(uint64_t) override {}
  void logExposureForDoubleParameter(uint64_t) override {}
  void logExposureForInt64Parameter(uint64_t) override {}
  void logExposureForStringParameter(uint64_t) override {}
  void logExposureForConfigParameter(uint64_t) override {}
  // Taken from the same entry as the value; the check stores it as the row's exposure id.
  std::string getLoggingID(uint64_t s) override {
    auto found = answers.find(s);
    return found == answers.end() ? "" : found->second.loggingID;
  }
  bool isAdvancedLoggingEnabledForParam(uint64_t) override { return false; }
  bool hasValidConfig() override { return true; }
  int32_t getEpVersion(uint32_t, uint32_t) override { return 0; }
  std::shared_ptr<KVRezadiVuzizuContextDeprecated> contextWithDeprecatedDefaultsAPI() override { return nullptr; }
  std::string getDeviceId() override { return {}; }
  int32_t getUnitType() override { return unitType; }
  std::string getUnitId() override { return unitId; }
  Ref<platform::URL> getLatestConfigFilePath() override { return nullptr; }
  Ref<platform::URL> getOverridesTablePath() override { return nullptr; }
  // Follows the same pointer as configManager(), so setting manager is enough to move a run from
  // the "no debug info" annotation to the manager's own.
  bool hasValidManager() override { return manager != nullptr; }
  std::shared_ptr<KVRezadiVuzizuContext> contextForConfig(uint32_t) override { return nullptr; }
  std::shared_ptr<KVRezadiVuzizuContext> latestContextForConfig() override { return nullptr; }
  Ref<platform::MutableSet> accessedConfigs() override { return nullptr; }
  bool addChangeListener(std::function<void()>, uint32_t) override { return false; }
  bool addGlobalChangeListener(std::function<void()>) override { return false; }
  std::shared_ptr<rezadivuzizu::KVRezadiVuzizuManager> configManager() override { return manager; }

 private:
  Id answer(uint64_t s, const KVRezadiVuzizuOptionsRef& options) {
    auto found = answers.find(s);
    if (found == answers.end()) return nullptr;
    // Stands in for the side channel of a real read: the source travels back through the options
    // record, not through the return value.
    if (options) options->record()->valueSource = found->second.source;
    return found->second.value;
  }
};

// Constant answers whose text form can be checked on the marker: status 4, an unset init status
// expected as "0", and read-only as "1". Just the sync data can be set by a test.
class FixedManager final : public rezadivuzizu::KVRezadiVuzizuManager {
 public:
  std::optional<rezadivuzizu::KVRezadiVuzizuLastSyncData> sync;
  int32_t configStatus() override { return 4; }
  std::optional<int32_t> initStatus() override { return std::nullopt; }
  bool isReadOnly() override { return true; }
  std::optional<rezadivuzizu::KVRezadiVuzizuLastSyncData> lastSyncData() override { return sync; }
};

// What one run of the check left on its marker.
struct MarkerRun {
  std::map<std::string, std::string> annotations;  // last value per key, as one line of text
  std::vector<std::string> points;
  // One run may be heard ending more than once, so tests of early ends look at the first entry
  // instead of the whole list.
  std::vector<int16_t> ends;  // actions of the ends heard, in order
  bool started = false;
};

// Starts each test with two watched parameters, both answered by the server, and a harness of its
// own. A plain check() over an empty store therefore reverts nothing and ends with action 2; a
// test changes just the part it is about.
class RevertCheckTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    markers.install();
    // A store must be in the harness before the check runs, or the run ends with the "cache not
    // found" error.
    harness->sessionStore = std::make_shared<foundation::KVPlatformUserDefaults>(platform::UserDefaults::suite("revert.cache"));
    revertchecktest::setHarness(harness);
    object->answers = {
        {kFeed, {platform::boolean(true), rezadivuzizu::kValueSourceServer, "exp-1"}},
        {kLimit, {platform::num(40LL), rezadivuzizu::kValueSourceServer, ""}},
    };
    // Watch order matters: the lists on the marker name feed_enabled first and upload_limit
    // second. Their rows are kept under "sessionless:" plus the name.
    harness->watched = {"sessionless", {{kFeed, "feed_enabled"}, {kLimit, "upload_limit"}}};
  }
  // Both the harness pointer and the shared logger outlive the fixture, so they are reset here to
  // keep one test's state out of the next.
  void TearDown() override {
    revertchecktest::setHarness(nullptr);
    halvern::perflogger::mrkInstallSharedLogger(nullptr);
    TempRootTest::TearDown();
  }

  // Clears the recorder first, so the result holds this run's events alone. The store is left as
  // it is, which lets a second call see the first one's rows.
  MarkerRun check(const Id& cache = nullptr) {
    markers.recorder->clear();
    KVRezadiVuzizuRevertCheck(nullptr, object, kKVRezadiVuzizuRevertCheckAfterInit, nullptr, cache);
    return collect();
  }
  // Folds the recorded events without clearing them, so it can also be used after a direct call to
  // the check.
  MarkerRun collect() const {
    MarkerRun run;
    for (const auto& e : markers.recorder->events()) {
      if (e.markerId != kMarker) continue;
      switch (e.kind) {
        case MRKRecordingListener::Kind::Start: run.started = true; break;
        case MRKRecordingListener::Kind::Annotate:
          // A later annotation under the same key replaces the earlier one. at(0) expects an
          // annotate event to carry at least one value and throws otherwise.
          run.annotations[e.name] = halvern::perflogger::mrkAnnotationValueText(e.annotations.at(0).value);
          break;
        case MRKRecordingListener::Kind::Point: run.points.push_back(e.name); break;
        case MRKRecordingListener::Kind::End: run.ends.push_back(e.actionId); break;
        default: break;
      }
    }
    return run;
  }
  // Plays the row of an earlier run. The time ends in .5 because that fraction is exact in binary,
  // so its text form comes out as 1700000000.5.
  void seed(const std::string& key, unsigned long long source, const std::string& exposure = "") {
    harness->sessionStore->setObject(
        platform::dict({{"value_source", source}, {"exposure_id", exposure}, {"cache_time", 1700000000.5}}), key);
  }
  // Gives null for an entry that is not a dictionary; tests that dereference the result count on
  // the check having written the row.
  Ref<RevertCheckerCacheRow> row(const std::string& key) {
    return RevertCheckerCacheRow::fromCacheEntry(harness->sessionStore->objectForKey(key));
  }

  // Const with a run-time initialiser, since specifier() is not constexpr.
  static inline const uint64_t kFeed = specifier(1, 1, 10);
  static inline const uint64_t kLimit = specifier(2, 1, 11);
  mrktest::RecordingEngine markers;
  std::shared_ptr<revertchecktest::Harness> harness = std::make_shared<revertchecktest::Harness>();
  std::shared_ptr<ScriptedRezadiVuzizu> object = std::make_shared<ScriptedRezadiVuzizu>();
};

// Traces upload_limit from source 0 in the seeded row to source 6 in the read: served before, a
// default now, hence reverted. The entry on the marker is key, source name and value, joined by
// commas.
TEST_F(RevertCheckTest, ServerThenMissingValueIsRevertedAndRecorded) {
  seed("sessionless:upload_limit", rezadivuzizu::kValueSourceServer);
  object->answers[kLimit] = {platform::num(7LL), rezadivuzizu::kValueSourceMissingServerValue, ""};

  const MarkerRun run = check();
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.annotations.at("reverted_params"), "sessionless:upload_limit,DEFAULT__MISSING_SERVER_VALUE,7");
  // The two reads differ, so the summary cannot name one source; the list gives them in watch
  // order, separated by ",,,".
  EXPECT_EQ(run.annotations.at("current_value_source"), "MULTIPLE_SOURCES");
  EXPECT_EQ(run.annotations.at("current_value_source_list"), "SERVER,,,DEFAULT__MISSING_SERVER_VALUE");
  // feed_enabled had no row: UNKNOWN_SOURCE and the time -1.
  EXPECT_EQ(run.annotations.at("previous_value_source_list"), "UNKNOWN_SOURCE,,,SERVER");
  EXPECT_EQ(run.annotations.at("previous_cache_time_list"), "-1,,,1700000000.5");
  EXPECT_EQ(run.annotations.at("entrypoint"), "after_init");
  // Action 3 marks a run that found something reverted, action 2 one that did not.
  EXPECT_EQ(run.ends, std::vector<int16_t>{3});

  // The cache now holds what was read, with the logging id, for the next run.
  EXPECT_EQ(row("sessionless:upload_limit")->valueSource(), 6u);
  EXPECT_EQ(row("sessionless:feed_enabled")->valueSource(), 0u);
  EXPECT_EQ(row("sessionless:feed_enabled")->exposureId()->utf8(), "exp-1");
  // No row was seeded for feed_enabled, so this time can only come from the run itself.
  EXPECT_GT(row("sessionless:feed_enabled")->cacheTime()->doubleValue(), 1.7e9);

  // The next run sees the default recorded: nothing is reverted any more.
  const MarkerRun second = check();
  EXPECT_EQ(second.annotations.count("reverted_params"), 0u);
  EXPECT_EQ(second.ends, std::vector<int16_t>{2});
}

// The opposite direction, from default to server, is an improvement and not a revert. With one
// source on each side, the summary is that source's name instead of MULTIPLE_SOURCES.
TEST_F(RevertCheckTest, DefaultThenServerIsNotReverted) {
  seed("sessionless:feed_enabled", rezadivuzizu::kValueSourceMissingServerValue);
  seed("sessionless:upload_limit", rezadivuzizu::kValueSourceMissingServerValue);
  const MarkerRun run = check();
  EXPECT_EQ(run.annotations.count("reverted_params"), 0u);
  EXPECT_EQ(run.annotations.at("current_value_source"), "SERVER");
  EXPECT_EQ(run.annotations.at("previous_value_source"), "DEFAULT__MISSING_SERVER_VALUE");
  EXPECT_EQ(run.ends, std::vector<int16_t>{2});
}

TEST_F(RevertCheckTest, ServerLikeSourcesAndExposures) {
  // 2 and 12 count as served by the server on either side; an override does not.
  seed("sessionless:feed_enabled", rezadivuzizu::kValueSourceServerReturnedNull, "exp-0");
  seed("sessionless:upload_limit", rezadivuzizu::kValueSourceServerReturnedNullEmptyUnitId);
  // feed_enabled moves from a server-like source to an override and is listed, with false written
  // as 0. upload_limit moves from 12 to 0, server-like on both sides, and is not.
  object->answers[kFeed] = {platform::boolean(false), rezadivuzizu::kValueSourceOverride, ""};
  object->answers[kLimit] = {platform::num(1LL), rezadivuzizu::kValueSourceServer, ""};
  const MarkerRun run = check();
  EXPECT_EQ(run.annotations.at("reverted_params"), "sessionless:feed_enabled,OVERRIDE,0");
  // The previous run logged an exposure id for feed_enabled; this one has none.
  EXPECT_EQ(run.annotations.at("reverted_exposures"), "sessionless:feed_enabled");
  EXPECT_EQ(run.ends, std::vector<int16_t>{3});
}

TEST_F(RevertCheckTest, CacheVersions) {
  // No version yet: 3 is written and nothing is cleared.
  MarkerRun run = check();
  EXPECT_TRUE(run.points.empty());
  EXPECT_EQ(harness->clearCalls, 0);
  EXPECT_EQ(harness->sessionStore->integerForKey("cache_version"), 3);

  // An old layout is cleared before the run and marked by a point.
  harness->sessionStore->setInteger(2, "cache_version");
  seed("sessionless:stale", 0);
  run = check();
  EXPECT_EQ(run.points, std::vector<std::string>{"CLEARING_TEST_CACHE_VERSION_2"});
  EXPECT_EQ(harness->clearCalls, 1);
  EXPECT_FALSE(harness->sessionStore->objectForKey("sessionless:stale"));
  EXPECT_EQ(harness->sessionStore->integerForKey("cache_version"), 3);
  // Still names the stale row although the store no longer has it, so the keys were listed before
  // the clear.
  EXPECT_EQ(run.annotations.at("cache_keys"), "cache_version,,,sessionless:feed_enabled,,,sessionless:stale,,,sessionless:upload_limit");
}

TEST_F(RevertCheckTest, UnitTypeMismatchEndsEarlyButRecordsTheOthers) {
  const uint64_t userParameter = specifier(3, 2, 12);
  // Put in front on purpose: the rows expected below for the other two show that the loop goes on
  // after the mismatch.
  harness->watched.parameters.insert(harness->watched.parameters.begin(), {userParameter, "user_text"});
  // The specifier carries unit type 2 while the object reports 1; a valid server answer does not
  // make up for that.
  object->answers[userParameter] = {platform::str("x"), rezadivuzizu::kValueSourceServer, ""};
  const MarkerRun run = check();
  // Stops the test here if no end was heard, since front() on an empty vector is undefined.
  ASSERT_FALSE(run.ends.empty());
  EXPECT_EQ(run.ends.front(), 3);
  EXPECT_EQ(run.annotations.at("error"),
            "Unit type mismatch; param unit type: kRezadiVuzizuSessionbased, API unit type: kRezadiVuzizuSessionless");
  EXPECT_EQ(row("sessionless:upload_limit")->valueSource(), 0u);
  EXPECT_EQ(row("sessionless:feed_enabled")->valueSource(), 0u);
}

TEST_F(RevertCheckTest, MissingObjectOrStoreIsReportedOnTheMarker) {
  // Called directly because check() always passes the scripted object; the recorder has no earlier
  // run in it yet.
  KVRezadiVuzizuRevertCheck(nullptr, nullptr, kKVRezadiVuzizuRevertCheckOneMinutePastInit, nullptr, nullptr);
  MarkerRun run = collect();
  EXPECT_EQ(run.annotations.at("error"), "rezadiVuzizuAPI was nil 1/2");
  EXPECT_EQ(run.annotations.at("entrypoint"), "one_minute_past_init");
  EXPECT_EQ(run.ends, std::vector<int16_t>{3});

  // Without a store the reads still happen; the marker ends at the report.
  harness->sessionStore = nullptr;
  run = check();
  EXPECT_EQ(run.annotations.at("error"), "cache not found for unit type: kRezadiVuzizuSessionless");
  EXPECT_EQ(run.ends.front(), 3);
}

// A non-null cache argument redirects the rows: they appear in the argument store and the session
// store gets none.
TEST_F(RevertCheckTest, CacheArgumentChoosesTheArgumentStore) {
  harness->argumentStore =
      std::make_shared<foundation::KVPlatformUserDefaults>(platform::UserDefaults::suite("revert.argument"));
  const Id argument = platform::str("caller's cache");
  (void)check(argument);
  EXPECT_EQ(harness->cacheArgumentSeen, argument);
  EXPECT_TRUE(harness->argumentStore->objectForKey("sessionless:feed_enabled"));
  EXPECT_FALSE(harness->sessionStore->objectForKey("sessionless:feed_enabled"));
}

TEST_F(RevertCheckTest, ManagerAndExtraAnnotations) {
  harness->annotations = platform::dict({{"host", "lumora"}});
  MarkerRun run = check();
  EXPECT_EQ(run.annotations.at("host"), "lumora");
  // Without a manager the class name of the configuration object is what the marker has to offer;
  // the search is for a part of it, as the full text may hold more.
  EXPECT_NE(run.annotations.at("api_class_with_no_debug_info").find("ScriptedRezadiVuzizu"), std::string::npos);

  auto manager = std::make_shared<FixedManager>();
  // The last field stays unset, and the matching annotation below is expected to say that no sync
  // time was found.
  manager->sync = rezadivuzizu::KVRezadiVuzizuLastSyncData{"ts", "1.2", "dev", std::nullopt};
  object->manager = manager;
  // Together with unit type 1 this forms the key suffix in time_ms_1_42, under which the
  // full-fetch time is looked up.
  object->unitId = "42";
  auto& global = *rezadivuzizu::KVRezadiVuzizuGlobalContext::shared();
  global.setInteger("rezadivuzizu_freshinstall_track_version", 2);
  global.setNumber("mc_freshinstall_time", 1000);
  global.mergeDict("mc_1st_full_fetch_comp", {{"time_ms_1_42", "1500"}}, "");
  // The two cleanup entries lie on either side of the install time 1000: 900 before it and 2000
  // after it. The later one, "units", is expected on the marker.
  global.mergeDictInSharedSuite("mc_xapp_1st_dir_cleanup", "old", {{"time_ms", "900"}, {"extra_info", "x"}}, "");
  global.mergeDictInSharedSuite("mc_xapp_1st_dir_cleanup", "units",
                                {{"time_ms", "2000"}, {"extra_info", std::string(40, 'e')}}, "");
  run = check();
  EXPECT_EQ(run.annotations.at("configStatus"), "4");
  EXPECT_EQ(run.annotations.at("managerInitStatus"), "0");
  EXPECT_EQ(run.annotations.at("readOnly"), "1");
  EXPECT_EQ(run.annotations.at("everClearCache"), "0");
  EXPECT_EQ(run.annotations.at("firstFullFetchCompleteTime"), "1500");
  EXPECT_EQ(run.annotations.at("firstAppInstallTime"), "1000");
  // The 40 characters of extra_info are cut to 32.
  EXPECT_EQ(run.annotations.at("firstDirCleanupData"), "units_cachedeleted:2000," + std::string(32, 'e'));
  EXPECT_EQ(run.annotations.at("device_id_from_cache"), "dev");
  EXPECT_EQ(run.annotations.at("time_since_last_sync_in_session"), "no_sync_time_found_in_config_manager");
}

// A host logger behind the provider socket: every marker call goes to it, not to the shared
// logger.
class HostLogger final : public platform::Object, public KVRezadiVuzizuPerfLoggerProtocol {
 public:
  // Calls are kept as flat text in order of arrival, so first and last can be compared directly.
  std::vector<std::string> calls;
  void markerStart(int32_t id, int32_t key) override { calls.push_back("start " + std::to_string(id) + "/" + std::to_string(key)); }
  void markerEnd(int32_t, int16_t action, int32_t) override { calls.push_back("end " + std::to_string(action)); }
  void markerPoint(int32_t, int32_t, const std::string& name, const Ref<platform::Dictionary>&) override {
    calls.push_back("point " + name);
  }
  void markerAnnotate(int32_t, int32_t, const Ref<platform::Dictionary>& a) override {
    // Records the first key alone and expects a non-empty dictionary.
    calls.push_back("annotate " + platform::cast<platform::String>(a->allKeys()->firstObject())->utf8());
  }
  void markEvent(int32_t, const std::string&, int32_t, const Ref<platform::Dictionary>&) override {}
  // A fixed key, so the start is expected as "13642166/77".
  int32_t generateInstanceKey() override { return 77; }
  std::string className() const override { return "HostLogger"; }
};

TEST_F(RevertCheckTest, ProviderLoggerIsUsedWhenItIsOne) {
  auto host = std::make_shared<HostLogger>();
  harness->provider = host;
  MarkerRun run = check();
  EXPECT_FALSE(run.started);  // nothing reached the shared logger
  // Guards the front() and back() below as well as checking that something came between start and
  // end.
  ASSERT_GE(host->calls.size(), 3u);
  EXPECT_EQ(host->calls.front(), "start 13642166/77");
  EXPECT_EQ(host->calls.back(), "end 2");

  // An object that is not a marker logger is not called as one.
  harness->provider = platform::str("not a logger");
  run = check();
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.ends, std::vector<int16_t>{2});
}

// Pins the name tables at their edges: 23 gives the same name as a parameter without a row, and
// entry point 10, one past the last name, gives empty text.
TEST(RevertCheckNames, SourcesAndPhases) {
  using rezadivuzizu::revertCheckSourceName;
  EXPECT_EQ(revertCheckSourceName(6), "DEFAULT__MISSING_SERVER_VALUE");
  EXPECT_EQ(revertCheckSourceName(23), "UNKNOWN_SOURCE");
  EXPECT_EQ(revertCheckSourceName(24), "SERVER");
  EXPECT_EQ(rezadivuzizu::revertCheckSourceSummary({}), "");
  EXPECT_EQ(rezadivuzizu::revertCheckUnitTypeName(5), "kRezadiVuzizuNullUnitType");
  EXPECT_EQ(rezadivuzizu::revertCheckEntryPointName(9), "qm_notes_lightweight_feedback_is_likes_only_enabled");
  EXPECT_EQ(rezadivuzizu::revertCheckEntryPointName(10), "");
}

TEST(RevertCheckerCacheRowTest, OnlyDictionariesMakeRows) {
  EXPECT_FALSE(RevertCheckerCacheRow::fromCacheEntry(platform::str("x")));
  // Has no cache_time, which must compare equal to a row built with a null time. Equal rows must
  // also hash alike, while a different source alone makes rows unequal.
  auto a = RevertCheckerCacheRow::fromCacheEntry(platform::dict({{"value_source", 6}, {"exposure_id", "e"}}));
  auto b = std::make_shared<RevertCheckerCacheRow>(6, platform::str("e"), nullptr);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_FALSE(a->isEqual(RevertCheckerCacheRow(0, platform::str("e"), nullptr)));
}

}  // namespace
