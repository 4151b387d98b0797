// The start-up configuration object: start-up over a container, the past-sessions file, unit
// directory names, dictionary-mode and reader-mode reads, parameter information and overrides.
#include "rezadivuzizu/startup_configs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/app/temp_root.h"
#include "rezadivuzizu/generated/name_tables.h"
#include "tests/platform/files/held_lock.h"
#include "tests/platform/files/planted_files.h"
#include "tests/platform/process/diagnostic_lines.h"

namespace {

using platform::arr;
using platform::boolean;
using platform::dict;
using platform::num;
using platform::str;

// Gives each test a defaults suite and a container directory but starts nothing. The stored
// dictionaries and the sessions file are read at start-up, so a test has to write them before it
// calls start().
class StartupConfigsTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    defaults_ = platform::UserDefaults::suite("group.test");
    container_ = root_ + "/group";
    ASSERT_TRUE(platform::fs::createDirectory(container_));
  }
  // The directory needs a slash at both ends because the path is plain concatenation: the
  // container, "/rezadivuzizu/" and the file name. An ASSERT failing in here returns from this
  // helper, not from the calling test.
  void writeSessions(const std::string& dir, const std::string& json) {
    ASSERT_TRUE(platform::fs::createDirectory(container_ + dir));
    ASSERT_TRUE(platform::fs::writeFile(container_ + dir + "past-sessions.json", json));
  }
  // Replaces the whole stored dictionary, so values a test stored there earlier are gone. The
  // switch must be a number; text is not accepted.
  void switchReaderOn() {
    defaults_->setObject(dict({{"mc_new_ssmc_replacement.enabled", dict({{"v", boolean(true)}})}}),
                         "KVRezadiVuzizuStartupConfigs");
  }
  // Builds a new object over the same suite and container on each call, so a second call plays a
  // later process that sees what the first one stored.
  std::shared_ptr<KVRezadiVuzizuStartupConfigs> start() {
    return KVRezadiVuzizuStartupConfigs::startUp(defaults_, container_);
  }

  platform::Ref<platform::UserDefaults> defaults_;
  std::string container_;
};

// The "extra" key must be ignored. The empty unit id is fine for unit type 1, whose directory name
// does not contain the id.
constexpr const char* kTwoSessions =
    R"([{"unit_type": 2, "unit_id": "1234", "device_id": "d", "schema_hash": "h2", "extra": [1]},
        {"unit_type": 1, "unit_id": "", "device_id": "d", "schema_hash": "h1"}])";

// Nothing stored yields empty dictionaries, not null ones; null overrides appear only after
// clearOverrides(), as a later test shows.
TEST_F(StartupConfigsTest, NothingStoredGivesEmptyDictionariesAndDictionaryMode) {
  auto configs = start();
  EXPECT_FALSE(configs->usesStartupConfigReader());
  EXPECT_EQ(configs->configValues()->count(), 0u);
  EXPECT_EQ(configs->configValuesOverride()->count(), 0u);
  EXPECT_FALSE(configs->rezadiVuzizuDirectory());
}

TEST_F(StartupConfigsTest, ReaderSwitchAndSessionsAreReadAndStartUpEntersReaderMode) {
  switchReaderOn();
  writeSessions("/rezadivuzizu/", kTwoSessions);
  auto configs = start();
  // Neither unit has a directory: both stay empty, reader mode all the same.
  EXPECT_TRUE(configs->usesStartupConfigReader());
  EXPECT_EQ(configs->unitLoggers().size(), 2u);
  EXPECT_EQ(configs->rezadiVuzizuDirectory(), container_ + "/rezadivuzizu/");
  // ASSERT, because the next line indexes the list.
  ASSERT_EQ(configs->pastSessions().size(), 2u);
  EXPECT_EQ(configs->pastSessions()[0], (KVRezadiVuzizuPastSession{2, "1234", "d", "h2"}));
  const std::string hash(mcParameterNamesSchemaHash());
  // The expected hashes come from the built-in name table for both unit types, not from the "h1"
  // and "h2" in the file.
  EXPECT_EQ(configs->expectedSchemaHashes(), (std::map<int32_t, std::string>{{1, hash}, {2, hash}}));
  EXPECT_EQ(configs->clientAppCode(), 7);
  EXPECT_EQ(configs->universe(), "qm_ios");
}

// Takes the start-up conditions one by one. rezadiVuzizuDirectory() works as the probe: it stays
// unset when start-up stops before a directory has been found.
TEST_F(StartupConfigsTest, WhatStopsStartUpEarly) {
  // The switch as text is not a number: start-up stops before looking at the container.
  writeSessions("/rezadivuzizu/", kTwoSessions);
  defaults_->setObject(dict({{"mc_new_ssmc_replacement.enabled", dict({{"v", str("1")}})}}),
                       "KVRezadiVuzizuStartupConfigs");
  EXPECT_FALSE(start()->rezadiVuzizuDirectory());
  // Switched on, but no RezadiVuzizu directory at all.
  switchReaderOn();
  // Removes the directory written at the top of the test together with its sessions file, leaving
  // the container empty.
  ASSERT_TRUE(platform::fs::removeItem(container_ + "/rezadivuzizu"));
  EXPECT_FALSE(start()->rezadiVuzizuDirectory());
  // A container with only Documents/rezadivuzizu/ uses that one.
  writeSessions("/Documents/", "");
  // The call before made Documents, the parent of this directory. The primary directory is still
  // missing, so the search has to go on to this one.
  writeSessions("/Documents/rezadivuzizu/", kTwoSessions);
  EXPECT_EQ(start()->rezadiVuzizuDirectory(), container_ + "/Documents/rezadivuzizu/");
}

// Two kinds of bad entry are told apart. A malformed one, with a missing key, a wrong JSON type,
// unit type 0 or a number too large, rejects the whole file; a well-formed but unusable one, with
// an unknown unit type or an unfit id, is skipped alone. A file with no session left counts as
// rejected too.
TEST_F(StartupConfigsTest, PastSessionsFileRules) {
  struct Case {
    const char* name;
    std::string json;
    size_t sessions;  // 0: the whole file is rejected
  };
  // The type is pasted in without quotes, so a case can pass a number, true or quoted text; the id
  // is put between quotes.
  auto entry = [](const std::string& type, const std::string& id) {
    return R"({"unit_type": )" + type + R"(, "unit_id": ")" + id + R"(", "device_id": "d", "schema_hash": "h"})";
  };
  // A valid companion entry: a count of 1 next to it means the other entry was skipped, a count of
  // 0 that it took the file down. 4294967298 is 2^32 + 2 and would become a valid 2 if it were
  // narrowed before the range check.
  const std::string good = entry("2", "42");
  const Case cases[] = {
      {"two well-formed entries", kTwoSessions, 2},
      {"empty array", "[]", 0},
      {"empty document", "", 0},
      {"white space only", " \t\r\n", 0},
      {"trailing text", "[" + good + "] x", 0},
      {"not an array", good, 0},
      {"element not an object", "[" + good + ", 3]", 0},
      {"second lacks schema_hash", "[" + good + R"(, {"unit_type": 2, "unit_id": "1", "device_id": "d"}])", 0},
      {"unit_type 0", "[" + good + "," + entry("0", "1") + "]", 0},
      {"unit_type as text", "[" + entry("\"2\"", "1") + "]", 0},
      {"unit_type real", "[" + entry("2.0", "1") + "]", 0},
      {"unit_type true", "[" + entry("true", "1") + "]", 0},
      {"unit_type beyond 32 bits", "[" + entry("4294967298", "1") + "]", 0},
      {"unit_type 8 skipped", "[" + good + "," + entry("8", "1") + "]", 1},
      {"unit_type -1 skipped", "[" + entry("-1", "1") + "," + good + "]", 1},
      {"only skipped entries", "[" + entry("9", "1") + "]", 0},
      {"unit id climbing out skipped", "[" + good + "," + entry("2", "../../etc") + "]", 1},
      {"unit id with a slash skipped", "[" + good + "," + entry("5", "a/b") + "]", 1},
      {"empty unit id of a user unit skipped", "[" + good + "," + entry("2", "") + "]", 1},
      {"unit id of 64 characters", "[" + entry("2", std::string(64, 'a')) + "]", 1},
      {"unit id of 65 characters skipped", "[" + good + "," + entry("2", std::string(65, 'a')) + "]", 1},
      {"device unit's id is no path", "[" + entry("1", "../x") + "," + entry("7", "") + "]", 2},
  };
  for (const auto& c : cases) {
    const std::string path = root_ + "/sessions.json";
    // The same path is overwritten for each case, so one file is enough.
    ASSERT_TRUE(platform::fs::writeFile(path, c.json));
    auto sessions = KVRezadiVuzizuStartupConfigs::readPastSessions(path);
    // A rejected file has no value and is counted as 0 here, the same as an empty list would be.
    EXPECT_EQ(sessions ? sessions->size() : 0u, c.sessions) << c.name;
  }
  EXPECT_FALSE(KVRezadiVuzizuStartupConfigs::readPastSessions(root_ + "/missing.json"));
}

// A past-sessions file planted as a FIFO, a directory, a link or a file above 1 MiB is refused at
// once and named on standard error: dictionary mode, never a wait for a writer.
TEST_F(StartupConfigsTest, PlantedPastSessionsFilesAreRefusedAtOnce) {
  platform::testing::DiagnosticLines diagnostics;
  // Opening a FIFO for reading normally waits for a writer; the guard is there for a read that
  // would hang.
  planted::HangGuard guard;
  for (planted::Kind kind : planted::kAll) {
    SCOPED_TRACE(planted::nameOf(kind));
    // Each kind gets its own path, so a planted FIFO or directory does not stand in the way of the
    // next one.
    const std::string path = root_ + "/sessions-" + std::to_string(static_cast<int>(kind)) + ".json";
    // 1 << 20 is 1048576 bytes, the size limit that the oversized file has to exceed.
    planted::plant(kind, path, kTwoSessions, 1 << 20);
    // Drops anything printed while planting, so the single line expected below comes from the
    // read.
    diagnostics.clear();
    EXPECT_FALSE(KVRezadiVuzizuStartupConfigs::readPastSessions(path));
    const std::vector<std::string> lines = diagnostics.lines();
    // Exactly one line per refusal; the ASSERT also protects lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
  }
}

// Types 2 to 4 use the bare id, while 0, 5 and 6 get a "u<type>_" prefix. Types 1 and 7 leave the
// id out, which is why the sessions file may hold any id for them. A suffix goes in after an
// underscore: "1234" with "s" becomes "1234_s.data/".
TEST(UnitDirectoryName, ByUnitType) {
  struct Case {
    int32_t type;
    const char* id;
    const char* suffix;
    const char* name;
  };
  const Case cases[] = {
      {1, "anything", "", "sessionless.data/"},
      {2, "1234", "", "1234.data/"},
      {3, "p", "", "p.data/"},
      {4, "a", "", "a.data/"},
      {5, "9", "", "u5_9.data/"},
      {6, "g", "", "u6_g.data/"},
      {7, "whatever", "", "u7.data/"},
      {0, "x", "", "u0_x.data/"},
      {2, "1234", "s", "1234_s.data/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KVRezadiVuzizuStartupConfigs::unitDirectoryName(c.type, c.id, c.suffix), c.name) << c.type;
  }
}

// Slots are indexed by the unit type itself, so the array has an entry 0 that slotFor() does not
// hand out. Anything outside 1 to 7 gives null, including the extremes of the integer range, so
// callers must check the result.
TEST(UnitSlots, OnlyUnitTypesOneToSevenHaveASlot) {
  using Data = rezadivuzizu::KVRezadiVuzizuStartupConfigDataContainer;
  Data::Slots slots;
  for (const auto& slot : slots) EXPECT_TRUE(slot.empty());
  for (int32_t type : {-1, 0, 8, 64, INT32_MAX, INT32_MIN}) EXPECT_EQ(Data::slotFor(slots, type), nullptr) << type;
  for (int32_t type = 1; type <= 7; ++type) EXPECT_EQ(Data::slotFor(slots, type), &slots[type]);
  // Metadata alone is enough to make a slot count as filled.
  Data::slotFor(slots, 2)->metadata = std::make_shared<Data::Container::Metadata>();
  EXPECT_FALSE(slots[2].empty());
}

// Leaves the reader switch unset, so reads are answered from the two stored dictionaries. The
// names cover the usual value types, a missing "v", an entry that is no dictionary, and one name
// present on both sides.
class DictionaryModeTest : public StartupConfigsTest {
 protected:
  void SetUp() override {
    StartupConfigsTest::SetUp();
    // An entry is a dictionary with the value under "v" and the logging id under "lid"; both must
    // be stored before start() below loads them.
    defaults_->setObject(dict({{"c.flag", dict({{"v", boolean(true)}, {"lid", str("L1")}})},
                               {"c.count", dict({{"v", num(42)}})},
                               {"c.ratio", dict({{"v", num(0.25)}})},
                               {"c.text", dict({{"v", str("hello")}})},
                               {"c.five", dict({{"v", str("5")}})},
                               {"c.novalue", dict({{"lid", str("L2")}})},
                               {"c.notadict", str("x")},
                               {"c.shadowed", dict({{"v", num(1)}})}}),
                         "KVRezadiVuzizuStartupConfigs");
    // c.shadowed has an override entry without a value, which hides the served 1 instead of
    // letting it through.
    defaults_->setObject(dict({{"c.over", dict({{"v", num(7)}})}, {"c.shadowed", dict({{"lid", str("o")}})}}),
                         "KVRezadiVuzizuStartupConfigsOverride");
    configs_ = start();
  }
  std::shared_ptr<KVRezadiVuzizuStartupConfigs> configs_;
};

// Each row names a read type, the expected value as text and the source. Defaults are false, -1
// and "dflt", so a fallback shows in the value as well: c.five read as an integer gives -1, not 5.
// C.FLAG shows that names are case-sensitive.
TEST_F(DictionaryModeTest, ReadsAndTheirSources) {
  using rezadivuzizu::valueSourceName;
  struct Case {
    const char* name;
    char type;  // b i d s
    // Text, so that one table can serve all four read types; 0.25 read as an integer is truncated
    // to "0".
    std::string expected;
    const char* source;
  };
  const Case cases[] = {
      {"c.flag", 'b', "1", "SERVER"},
      {"c.flag", 'i', "1", "SERVER"},  // any number serves the number reads
      {"c.count", 'd', "42", "SERVER"},
      {"c.ratio", 'd', "0.25", "SERVER"},
      {"c.ratio", 'i', "0", "SERVER"},
      {"c.text", 's', "hello", "SERVER"},
      {"c.five", 'i', "-1", "DEFAULT__MISMATCH_PARAM_TYPE"},  // text is not a number
      {"c.count", 's', "dflt", "DEFAULT__MISMATCH_PARAM_TYPE"},
      {"c.novalue", 'b', "0", "DEFAULT__MISSING_SERVER_VALUE"},
      {"c.notadict", 's', "dflt", "DEFAULT__MISSING_SERVER_VALUE"},
      {"c.unknown", 'd', "-1", "DEFAULT__MISSING_SERVER_VALUE"},
      {"C.FLAG", 'b', "0", "DEFAULT__MISSING_SERVER_VALUE"},
      {"c.over", 'i', "7", "OVERRIDE"},
      {"c.shadowed", 'i', "-1", "DEFAULT__MISSING_SERVER_VALUE"},  // an override entry without "v" wins
  };
  for (const auto& c : cases) {
    std::string value;
    int32_t source = 0;
    switch (c.type) {
      case 'b': {
        auto r = configs_->readBool(c.name, nullptr, false);
        value = r.value ? "1" : "0";
        source = r.source;
        // The plain getter must agree with the read that also reports a source.
        EXPECT_EQ(configs_->getBool_DoNotUseYouWillLikelyGetDefaultValues(c.name, false), r.value);
        break;
      }
      case 'i': {
        auto r = configs_->readInt64(c.name, nullptr, -1);
        value = std::to_string(r.value);
        source = r.source;
        EXPECT_EQ(configs_->getInt64_XStackIncompatibleButUsedAcrossKVAndQM(c.name, -1), r.value);
        break;
      }
      case 'd': {
        auto r = configs_->readDouble(c.name, nullptr, -1);
        // Formatted through a Number because std::to_string would write 42 as "42.000000".
        value = platform::num(r.value)->stringValue();
        source = r.source;
        break;
      }
      default: {
        auto r = configs_->readString(c.name, nullptr, "dflt");
        value = r.value;
        source = r.source;
        EXPECT_EQ(configs_->getString_XStackIncompatibleButUsedAcrossKVAndQM(c.name, "dflt"), r.value);
      }
    }
    EXPECT_EQ(value, c.expected) << c.name << " " << c.type;
    EXPECT_EQ(valueSourceName(source), c.source) << c.name << " " << c.type;
  }
}

// Parameter information looks at both dictionaries with the override first, whereas the JSON text
// covers the served values alone.
TEST_F(DictionaryModeTest, ParameterInformation) {
  EXPECT_TRUE(configs_->hasValue("c.flag"));
  EXPECT_FALSE(configs_->hasValue("c.unknown"));
  EXPECT_TRUE(configs_->isOverrideValue("c.over"));
  EXPECT_FALSE(configs_->isOverrideValue("c.flag"));
  EXPECT_TRUE(configs_->getLoggingID("c.flag")->isEqual(*str("L1")));
  EXPECT_TRUE(configs_->getLoggingID("c.shadowed")->isEqual(*str("o")));  // the override's entry
  // c.count has a value but no "lid", which gives null and not empty text.
  EXPECT_EQ(configs_->getLoggingID("c.count"), nullptr);
  auto json = configs_->toJSON();
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"c.flag\""), std::string::npos);
  EXPECT_EQ(json->find("c.over"), std::string::npos);  // overrides are not included
  EXPECT_NE(json->find('\n'), std::string::npos);      // pretty-printed
}

TEST_F(DictionaryModeTest, OverridesArePersistedAndTellTheListener) {
  // Keeps the calls in order; a missing text stands for a removal.
  std::vector<std::pair<std::string, std::optional<std::string>>> told;
  configs_->setOverridesListener(
      [&](const std::string& n, const std::optional<std::string>& v) { told.emplace_back(n, v); });

  EXPECT_TRUE(configs_->setOverrideForParam("c.flag", boolean(false)));
  EXPECT_TRUE(configs_->setOverrideForParam("c.count", num(43)));
  EXPECT_TRUE(configs_->setOverrideForParam("c.on", boolean(true)));
  EXPECT_TRUE(configs_->setOverrideForParam("c.text", str("world")));
  // Refused before anything is stored or announced: c.null appears neither in the listener's list
  // nor in the stored dictionary.
  EXPECT_FALSE(configs_->setOverrideForParam("c.null", platform::null()));  // not a property-list value
  configs_->removeOverrideForParam("c.over");
  using Told = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // False is told as "0" but true as "true"; OverrideValueText below covers that conversion.
  EXPECT_EQ(
      told,
      (Told{{"c.flag", "0"}, {"c.count", "43"}, {"c.on", "true"}, {"c.text", "world"}, {"c.over", std::nullopt}}));

  // The default is true, so a false result can only come from the override.
  auto read = configs_->readBool("c.flag", nullptr, true);
  EXPECT_FALSE(read.value);
  EXPECT_EQ(read.source, rezadivuzizu::kValueSourceOverride);
  // Exactly {"v": value} entries under the override key of the suite; the others kept.
  auto stored = defaults_->dictionaryForKey("KVRezadiVuzizuStartupConfigsOverride");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->isEqual(*dict({{"c.flag", dict({{"v", boolean(false)}})},
                                     {"c.count", dict({{"v", num(43)}})},
                                     {"c.on", dict({{"v", boolean(true)}})},
                                     {"c.text", dict({{"v", str("world")}})},
                                     {"c.shadowed", dict({{"lid", str("o")}})}})))
      << stored->description();
  // A later process sees them.
  EXPECT_EQ(start()->readInt64("c.count", nullptr, 0).value, 43);

  told.clear();
  configs_->clearOverrides();
  // Clearing is silent: the listener is not called for the overrides that go away.
  EXPECT_TRUE(told.empty());
  // Null, not an empty dictionary; callers have to check before they count or look up.
  EXPECT_EQ(configs_->configValuesOverride(), nullptr);
  EXPECT_EQ(defaults_->objectForKey("KVRezadiVuzizuStartupConfigsOverride"), nullptr);
  // With the override gone, the served entry shows through again, logging id included. c.over
  // existed as an override alone and is now unknown.
  EXPECT_TRUE(configs_->getParamInfo("c.flag")->isEqual(*dict({{"v", boolean(true)}, {"lid", str("L1")}})));
  EXPECT_EQ(configs_->getParamInfo("c.over"), nullptr);
  // After a clear, setting starts from an empty dictionary.
  configs_->removeOverridesListener();
  EXPECT_TRUE(configs_->setOverrideForParam("c.x", num(1)));
  EXPECT_EQ(configs_->configValuesOverride()->count(), 1u);
}

// Another writer's change between two of this object's: set, removed or cleared, it stays as that
// writer left it, and this object's own copy is what it wrote.
TEST_F(DictionaryModeTest, OverrideChangesGoIntoWhatIsStoredNotIntoTheLoadedCopy) {
  // Both objects load the same two overrides, c.over and c.shadowed, and then change them in turn.
  auto other = start();
  EXPECT_TRUE(configs_->setOverrideForParam("c.a", num(1)));
  EXPECT_TRUE(other->setOverrideForParam("c.b", num(2)));
  other->removeOverrideForParam("c.over");
  // Here configs_ still has c.over in its loaded copy and knows nothing of c.b. Writing that copy
  // back would bring c.over back and lose c.b, so the change has to be merged into what the suite
  // holds now.
  EXPECT_TRUE(configs_->setOverrideForParam("c.c", num(3)));
  const auto expected = dict({{"c.a", dict({{"v", num(1)}})}, {"c.b", dict({{"v", num(2)}})},
                              {"c.c", dict({{"v", num(3)}})}, {"c.shadowed", dict({{"lid", str("o")}})}});
  EXPECT_TRUE(defaults_->dictionaryForKey("KVRezadiVuzizuStartupConfigsOverride")->isEqual(*expected));
  // The object's copy is replaced by the merged result, so c.b, set through the other object, can
  // be read here at once.
  EXPECT_TRUE(configs_->configValuesOverride()->isEqual(*expected));
  EXPECT_EQ(configs_->readInt64("c.b", nullptr, 0).value, 2);
  EXPECT_FALSE(configs_->isOverrideValue("c.over"));

  other->clearOverrides();
  configs_->removeOverrideForParam("c.a");
  // Removing a name after another writer's clear leaves an empty dictionary stored, and the
  // cleared overrides do not come back.
  EXPECT_TRUE(defaults_->dictionaryForKey("KVRezadiVuzizuStartupConfigsOverride")->isEqual(*dict()));
  EXPECT_FALSE(configs_->isOverrideValue("c.b"));
}

// The suite's lock held elsewhere past the wait: the change is not made, said so, and this
// object's copy stays what the suite holds.
TEST_F(DictionaryModeTest, AnOverrideChangeThatCannotHaveTheLockChangesNothing) {
  platform::testing::DiagnosticLines diagnostics;
  // Takes the lock file that belongs to the suite, named after the suite's file plus ".lock".
  platform::testing::HeldLock holder(defaults_->filePath() + ".lock", platform::testing::kLongHold);
  ASSERT_TRUE(holder.held());
  // Shortens the wait for the lock within this test, so that three blocked changes do not take
  // long.
  const platform::testing::LockDeadline deadline(platform::testing::kShortDeadline);
  bool written = true;
  // The return value tells whether the value is acceptable and is still true here; whether it was
  // stored is reported through "written". Removal and clearing report the failed write in their
  // return value.
  EXPECT_TRUE(configs_->setOverrideForParam("c.new", num(1), &written));
  EXPECT_FALSE(written);
  EXPECT_FALSE(configs_->removeOverrideForParam("c.over"));
  EXPECT_FALSE(configs_->isOverrideValue("c.new"));
  EXPECT_TRUE(configs_->isOverrideValue("c.over"));
  // Still c.over and c.shadowed, as loaded: the object must not run ahead of the suite when a
  // write fails.
  EXPECT_EQ(configs_->configValuesOverride()->count(), 2u);
  EXPECT_FALSE(configs_->clearOverrides());
  EXPECT_TRUE(configs_->isOverrideValue("c.over"));
  EXPECT_EQ(configs_->configValuesOverride()->count(), 2u);
}

// Whatever has the text "1" is told as "true", so a true boolean, the number 1 and the string "1"
// cannot be told apart by the listener. Other values keep their text, which is why false becomes
// "0".
TEST_F(DictionaryModeTest, OverrideValueText) {
  EXPECT_EQ(KVRezadiVuzizuStartupConfigs::overrideValueText(boolean(true)), "true");
  EXPECT_EQ(KVRezadiVuzizuStartupConfigs::overrideValueText(boolean(false)), "0");
  EXPECT_EQ(KVRezadiVuzizuStartupConfigs::overrideValueText(num(42)), "42");
  EXPECT_EQ(KVRezadiVuzizuStartupConfigs::overrideValueText(num(1)), "true");
  EXPECT_EQ(KVRezadiVuzizuStartupConfigs::overrideValueText(str("1")), "true");
  EXPECT_EQ(KVRezadiVuzizuStartupConfigs::overrideValueText(num(0.5)), "0.5");
}

TEST_F(DictionaryModeTest, ReadsByHandleGoThroughTheNameTable) {
  defaults_->setObject(dict({{"qm_ios_analytics_ssmc_config.beacon_send_interval", dict({{"v", num(30)}})}}),
                       "KVRezadiVuzizuStartupConfigs");
  // configs_ loaded its dictionary in SetUp, so a new object is needed to see the value stored
  // just now.
  auto configs = start();
  const uint64_t known = mcParamNameToSpecifiers("qm_ios_analytics_ssmc_config.beacon_send_interval").local;
  // A name the table does not know would give 0, and the handle read below would then prove
  // nothing.
  ASSERT_NE(known, 0u);
  EXPECT_EQ(configs->getInt64(mc_long_param_t{known}, -1), 30);
  // A handle without a name cannot be looked up in the dictionary, so the caller's default comes
  // back.
  EXPECT_EQ(configs->getInt64(mc_long_param_t{0x1234}, -1), -1);  // not in the table
  EXPECT_EQ(KVRezadiVuzizuStartupConfigs::convertSpecifierToParamName(0x1234), std::nullopt);
  EXPECT_EQ(KVRezadiVuzizuStartupConfigs::convertParamNameToSpecifiers("mc_new_ssmc_replacement.enabled"),
            mcParamNameToSpecifiers("mc_new_ssmc_replacement.enabled"));
}

// The reader must see either the served 42 or the override 5. The default -1 would mean that a
// read fell between the two states, with neither value in place.
TEST_F(DictionaryModeTest, ReadsRaceWithOverrideChangesSafely) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto r = configs_->readInt64("c.count", nullptr, -1);
      EXPECT_TRUE(r.value == 42 || r.value == 5) << r.value;
    }
  });
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(configs_->setOverrideForParam("c.count", num(5)));
    configs_->removeOverrideForParam("c.count");
  }
  stop = true;
  // Joined before the test returns, since the thread uses the local flag and destroying a joinable
  // std::thread ends the process.
  reader.join();
}

/// A reader double: answers fixed values and writes a fixed value source.
class FixedReader final : public rezadivuzizu::KVRezadiVuzizuStartupConfigReader {
 public:
  FixedReader() : KVRezadiVuzizuStartupConfigReader("") {}
  // The comma operator runs record() first and then returns the fixed value, whatever default was
  // passed.
  bool readBoolByName(std::string_view name, apiOptions& o, bool) override { return record(name, o), true; }
  int64_t readInt64ByName(std::string_view name, apiOptions& o, int64_t) override { return record(name, o), 99; }
  double readDoubleByName(std::string_view name, apiOptions& o, double) override { return record(name, o), 9.5; }
  std::string readStringByName(std::string_view name, apiOptions& o, const std::string&) override {
    return record(name, o), "core";
  }
  std::string lastName;
  bool lastAskedForSource = false;

 private:
  // Copies the name, as a string_view need not outlive the call, and notes whether a source was
  // asked for. Source 4 is the one named DEFAULT__NO_DATA_ON_DISK, which dictionary-mode reads in
  // this file do not give.
  void record(std::string_view name, apiOptions& o) {
    lastName = name;
    lastAskedForSource = o.isRequestForValueSource;
    o.valueSource = 4;
  }
};

// The two kinds of call part ways here. Value reads go to the reader, which gives 99 although an
// override of 5 is stored; isOverrideValue(), hasValue() and getParamInfo() still look at the
// override.
TEST_F(StartupConfigsTest, ReaderModeReadsGoToTheReaderWhileInformationSeesOverrides) {
  auto reader = std::make_shared<FixedReader>();
  // Puts the object into reader mode directly, with no switch, container or sessions file needed.
  auto configs = KVRezadiVuzizuStartupConfigs::withReader(defaults_, reader);
  ASSERT_TRUE(configs->usesStartupConfigReader());
  EXPECT_TRUE(configs->setOverrideForParam("c.count", num(5)));
  auto read = configs->readInt64("c.count", nullptr, -1);
  EXPECT_EQ(read.value, 99);
  EXPECT_EQ(rezadivuzizu::valueSourceName(read.source), "DEFAULT__NO_DATA_ON_DISK");
  EXPECT_TRUE(reader->lastAskedForSource);  // a read without options asks for the source
  EXPECT_TRUE(configs->isOverrideValue("c.count"));
  EXPECT_TRUE(configs->hasValue("c.count"));
  EXPECT_TRUE(configs->getParamInfo("c.count")->isEqual(*dict({{"v", num(5)}})));

  apiOptions options;  // the caller's record goes to the reader unchanged
  // The options keep their default of not asking for a source, and the reader sees just that. The
  // source it writes reaches the caller through the same record.
  EXPECT_EQ(configs->getString_DoNotUseYouWillLikelyGetDefaultValues("c.s", &options, "d"), "core");
  EXPECT_FALSE(reader->lastAskedForSource);
  EXPECT_EQ(options.valueSource, 4);
  EXPECT_EQ(reader->lastName, "c.s");
  // The default is false and the reader answers true, so the value must have come from the reader.
  EXPECT_TRUE(configs->getBool_DoNotUseYouWillLikelyGetDefaultValues("c.b", false));
  EXPECT_EQ(configs->getDouble_DoNotUseYouWillLikelyGetDefaultValues("c.d", 0), 9.5);
}

}  // namespace
