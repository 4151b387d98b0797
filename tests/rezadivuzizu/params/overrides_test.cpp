// The overrides table: answers before and after applying, null and forced overrides, replacing a
// unit's overrides, persisting (and what it leaves out), the listener calling back, and failures
// going to the logger. The file's reading rules are checked through rvz-store
// (tests/tools/rvz_store_params_test.py).
#include "rezadivuzizu/params/overrides.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files/file_ops.h"
#include "rezadivuzizu/storage/logger.h"
#include "tests/platform/files/scratch_directory.h"
#include "tests/platform/files/store_faults.h"

namespace {

using namespace rezadivuzizu;
namespace fs = std::filesystem;

// Drives the overrides table through its whole cycle: JSON text is parsed, applied to one unit,
// asked for by local specifier, persisted, then read back from disk. The fixture gives the table
// two record lists, unit 2 with two configurations and unit 1 with one, and the specifiers the
// tests ask for are packed from those same records. The logger below keeps each report as one
// string, so tests can count failures and search their text. The last tests hand the same cycle to
// the fault sweeps as a set of callbacks.
class RecordingErrorLogger final : public KVRezadiVuzizuErrorLogger {
 public:
  void logError(const std::string& name, const std::string& path, const std::string& message) override {
    errors.push_back(name + " " + path + " " + message);
  }
  std::vector<std::string> errors;
};

// Gives localParamIndex the same value as paramIndex, so the number written before a name in the
// JSON, such as the 1 in "1: on: 1", is also the index packed into the specifier.
config_meta_t record(const char* config, const char* param, int32_t configId, int32_t configIndex,
                     int32_t paramIndex, int32_t slot, uint8_t type, int32_t unit) {
  config_meta_t r;
  r.configName = config;
  r.paramName = param;
  r.configId = configId;
  r.configIndex = configIndex;
  r.paramIndex = r.localParamIndex = paramIndex;
  r.slotId = slot;
  r.valueType = type;
  r.unitType = unit;
  return r;
}

class OverridesTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of this process's own: the test's own run and its executable's whole run may go at once.
    scratch_ = std::make_unique<platform::testing::ScratchDirectory>("rvz_overrides");
    ASSERT_FALSE(scratch_->path().empty());
    dir_ = scratch_->path();
    table_ = std::make_unique<KVRezadiVuzizuOverridesTable>(dir_.string(), logger_);
    // Value types 1 to 4 are bool, int64, string and double here, one record of each, so each
    // typed getter has a record to answer from. Tests refer to these records by position, so a new
    // one belongs at the end.
    user_ = std::make_shared<const KVRezadiVuzizuParamList>(KVRezadiVuzizuParamList{
        record("feed", "on", 12, 0, 1, 0, 1, 2), record("feed", "n", 12, 0, 2, 0, 2, 2),
        record("feed", "label", 12, 0, 3, 0, 3, 2), record("ads", "ratio", 30, 1, 1, 0, 4, 2)});
    device_ = std::make_shared<const KVRezadiVuzizuParamList>(
        KVRezadiVuzizuParamList{record("dev", "on", 5, 0, 1, 3, 1, 1)});
    table_->setParamList(2, user_);
    // The count bounds the configuration indexes that persist writes. The list size, 4, is above
    // both indexes in use, 0 and 1, so nothing is left out until a test lowers it.
    table_->setUnitCount(2, user_->size());
    table_->setParamList(1, device_);
    table_->setUnitCount(1, device_->size());
  }
  void TearDown() override { scratch_.reset(); }
  std::string fileText() {
    std::ifstream in(table_->filePath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // For example, user record 0 ("on") packs slot 0, parameter index 1 at bit 16, configuration
  // index 0 at bit 32, type 1 at bit 48 and unit 2 at bit 54.
  uint64_t spec(const KVRezadiVuzizuParamList& list, size_t i) { return localSpecifierOf(list[i]); }

  fs::path dir_;
  std::unique_ptr<platform::testing::ScratchDirectory> scratch_;
  std::shared_ptr<RecordingErrorLogger> logger_ = std::make_shared<RecordingErrorLogger>();
  std::unique_ptr<KVRezadiVuzizuOverridesTable> table_;
  std::shared_ptr<const KVRezadiVuzizuParamList> user_, device_;
};

TEST_F(OverridesTableTest, NothingBeforeApplyingThenTypedAnswers) {
  uint64_t on = spec(*user_, 0), n = spec(*user_, 1), label = spec(*user_, 2), ratio = spec(*user_, 3);
  EXPECT_FALSE(table_->hasBoolOverride(on));
  // A configuration may be keyed as "id:name" or by its name alone, as "ads" is. The quotes around
  // x y belong to the entry's own syntax and are not part of the stored string.
  auto parsed = parseOverridesJson(
      R"({"12:feed": ["1: on: 1", "2: n: __NULL_VALUE__", "3: label: \"x y\""], "ads": ["1: ratio: 2.5"]})");
  ASSERT_EQ(parsed.error, "");
  applyOverrides(*table_, parsed, false, 2);
  EXPECT_TRUE(table_->hasBoolOverride(on));
  EXPECT_TRUE(table_->getBoolOverride(on, false));
  EXPECT_TRUE(table_->hasInt64Override(n));
  EXPECT_TRUE(table_->isNullOverride(n));
  // A null override counts as present, yet the getter hands back the caller's default, 77. A
  // missing override differs: it gives the type's zero value and ignores the default, as the
  // checks at the end show.
  EXPECT_EQ(table_->getInt64Override(n, 77), 77);
  EXPECT_EQ(table_->getStringOverride(label, "d"), "x y");
  EXPECT_EQ(table_->getDoubleOverride(ratio, 1.0), 2.5);
  // Another type's question, or a specifier without an override, gets the "none" answers.
  EXPECT_FALSE(table_->hasDoubleOverride(on));
  EXPECT_EQ(table_->getDoubleOverride(on, 9.0), 0.0);
  EXPECT_EQ(table_->getStringOverride(spec(*device_, 0), "d"), "");
}

TEST_F(OverridesTableTest, ForceNullsUnmatchedRecordsAndReapplyReplacesOnlyThatUnit) {
  applyOverrides(*table_, parseOverridesJson(R"({"5:dev": ["1: on: true"]})"), false, 1);
  // Passing true forces the unit: its records that the JSON doesn't mention become null overrides.
  // Unit 1's bool, applied just before, must survive this.
  applyOverrides(*table_, parseOverridesJson(R"({"12:feed": ["1: on: false"]})"), true, 2);
  auto snap = table_->snapshot();
  EXPECT_EQ(snap.bools.size(), 2u);
  EXPECT_EQ(snap.nulls.size(), 3u);  // n, label, ratio
  // An empty object without forcing clears unit 2, its nulls included, which leaves only the
  // device bool.
  applyOverrides(*table_, parseOverridesJson("{}"), false, 2);
  snap = table_->snapshot();
  EXPECT_EQ(snap.bools.size(), 1u);
  EXPECT_TRUE(snap.bools.at(spec(*device_, 0)));
  EXPECT_TRUE(snap.nulls.empty());
}

TEST_F(OverridesTableTest, PersistWritesKnownUnitsAndCallsTheListenerUnderTheLock) {
  applyOverrides(*table_, parseOverridesJson(R"({"12:feed": ["1: on: true", "2: n: -5"], "ads": ["1: ratio: 0.1234567"],
      "_qe_overrides_": [{"universe_name": "u", "override_experiment": "e", "override_group": "g"}]})"),
                 false, 2);
  int calls = 0;
  table_->setChangeListener([&] {
    ++calls;
    EXPECT_TRUE(table_->hasBoolOverride(spec(*user_, 0)));  // re-enters the recursive mutex
  });
  ASSERT_TRUE(table_->persist());
  EXPECT_EQ(calls, 1);
  // Persisting normalises the text: "ads" gains its id and becomes "30:ads", and 0.1234567 is
  // rounded to 0.123457, so a double may lose digits on its way through the file. The experiment
  // entries are carried over unchanged.
  EXPECT_EQ(fileText(),
            R"({"12:feed":["1: on: true","2: n: -5"],"30:ads":["1: ratio: 0.123457"],)"
            R"("_qe_overrides_":[{"universe_name":"u","override_experiment":"e","override_group":"g"}]})");

  // Configurations at or past the unit's count, and units the table has no list for, are left out.
  table_->setUnitCount(2, 1);
  // Unit 2's count is now 1, so "ads" with index 1 falls out while "feed" with index 0 stays.
  // Without a list, unit 1's override has no record to be written from.
  table_->setParamList(1, nullptr);
  applyOverrides(*table_, parseOverridesJson(R"({"5:dev": ["1: on: true"]})"), false, 1);
  ASSERT_TRUE(table_->persist());
  EXPECT_EQ(fileText().find("ads"), std::string::npos);
  EXPECT_EQ(fileText().find("dev"), std::string::npos);
  // Leaving entries out is normal behaviour, so persist still succeeds and nothing is logged.
  EXPECT_TRUE(logger_->errors.empty());
}

TEST_F(OverridesTableTest, PersistFailureIsReportedAndKeepsTheOldFile) {
  applyOverrides(*table_, parseOverridesJson(R"({"12:feed": ["1: on: true"]})"), false, 2);
  ASSERT_TRUE(table_->persist());
  std::string before = fileText();
  applyOverrides(*table_, parseOverridesJson(R"({"12:feed": ["1: on: false"]})"), false, 2);
  bool written = false;
  {
    platform::testing::FileFaults faults;
    // Fails the first write and those after it with a full disk, so a retry can't succeed. The
    // inner scope ends the faults before the file is read for the comparison.
    faults.failNthCall(1, ENOSPC, platform::FileCall::write, /*andLater=*/true);
    written = table_->persist();
  }
  EXPECT_FALSE(written);
  ASSERT_EQ(logger_->errors.size(), 1u);
  EXPECT_NE(logger_->errors[0].find("FileWriteError KVRezadiVuzizuOverridesTable::persist"), std::string::npos);
  EXPECT_EQ(fileText(), before);
}

// Overrides set and persisted over a file holding earlier ones: each failed step of the write, and
// a power cut at each step, leaves the old file or the new one, whole; a failed persist is logged
// once; once persist reported success, the new file survives a power cut.
platform::testing::StoreWrite overridesSet(std::unique_ptr<KVRezadiVuzizuOverridesTable>& table,
                                           RecordingErrorLogger& logger, const fs::path& dir) {
  platform::testing::StoreWrite s;
  s.folder = dir.string();
  // Rebuilds the folder from nothing, so every run starts from the same old file. Clearing the
  // logger last makes the failure count cover the write alone.
  s.prepare = [&table, &logger, dir] {
    fs::remove_all(dir);
    fs::create_directories(dir);
    applyOverrides(*table, parseOverridesJson(R"({"12:feed": ["1: on: true", "3: label: \"old\""]})"), false, 2);
    ASSERT_TRUE(table->persist());
    logger.errors.clear();
  };
  s.write = [&table] {
    applyOverrides(*table, parseOverridesJson(R"({"12:feed": ["1: on: false", "3: label: \"new\""], "ads": ["1: ratio: 2.5"]})"),
                   false, 2);
    return table->persist();
  };
  s.readBack = [&table] {
    const std::string text = platform::fs::readFile(table->filePath(), {.maxBytes = 1 << 20}).value_or("");
    const auto parsed = parseOverridesJson(text);
    // Text that doesn't parse gets a prefix, so a torn file can't be mistaken for the old or the
    // new value.
    return parsed.error.empty() ? text : "unreadable: " + parsed.error;
  };
  s.failureReports = [&logger] { return static_cast<int>(logger.errors.size()); };
  // One run without faults finds what the old and new files look like. They must differ, or a
  // sweep couldn't tell which of them a failed write left behind.
  s.prepare();
  s.oldValue = s.readBack();
  (void)s.write();
  s.newValue = s.readBack();
  EXPECT_NE(s.oldValue, s.newValue);
  return s;
}

TEST_F(OverridesTableTest, NthCallFailedInAPersistLeavesTheOldOrNewFile) {
  platform::testing::expectNthCallSweep(overridesSet(table_, *logger_, dir_));
}

TEST_F(OverridesTableTest, PowerLossDuringAPersistLeavesTheOldOrNewFile) {
  platform::testing::expectPowerLossAtEveryCall(overridesSet(table_, *logger_, dir_), dir_.string());
}

}  // namespace
