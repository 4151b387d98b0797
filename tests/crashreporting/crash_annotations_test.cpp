// The crash handler, its annotations and the reports it writes, over one client per process as in
// a real run (tests that need a process of their own run in a death-test child).
#include "crashreporting/crash_annotations.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "analytics/session_id.h"
#include "crash_test_root.h"
#include "crashreporting/crash_files.h"
#include "crashreporting/non_fatal_assert_report.h"
#include "perfmarkers/crash_signal_handlers.h"
#include "platform/app/container.h"
#include "platform/app/user_defaults.h"
#include "platform/files/file_system.h"
#include "tests/platform/app/temp_root.h"
#include "tests/platform/crashclient/asan_leaves_crash_signals.h"
#include "tests/platform/files/file_faults.h"
#include "tests/platform/files/scratch_directory.h"
#include "tests/platform/files/store_faults.h"

namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The root is asked for during static initialisation, and SetUp asserts this constant before it
// touches the handler.
const bool kAnnotationsRootReady = (crash_test::containerRoot(), true);

// Aborts when there is no handler, so callers can use the reference unchecked. The local pointer
// ends with the call: the reference stays good only because the shared object keeps the handler.
KVBreakpadExceptionHandler& handler() {
  auto made = KVExtensionExceptionHandler::sharedExtensionExceptionhandler()->handler();
  if (!made) std::abort();
  return *made;
}

// Reads the client's own table, where annotation keys carry the upload prefix. The callers take an
// empty string to mean that the key is absent.
std::string uploadParameter(const std::string& key) {
  return BreakpadKeyValue(handler().client(), std::string(kBreakpadUploadParameterPrefix) + key);
}

std::vector<std::pair<std::string, std::string>> extraRecords() {
  return KVReadCrashRecords(handler().extraParametersPath());
}

// A path that cannot be read gives 0, so a check for 0600 also fails when the file is missing.
unsigned permissions(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Matches by prefix unless suffix is set. A directory that cannot be listed counts as empty.
size_t countFiles(const std::string& prefixOrSuffix, bool suffix = false) {
  size_t n = 0;
  for (const std::string& name : platform::fs::contentsOfDirectory(KVCrashMinidumpDirectory()).value_or(std::vector<std::string>{})) {
    // The size is compared first because the subtraction would wrap around for a name shorter than
    // the suffix. In the other branch, rfind from position 0 can match only at the start.
    bool match = suffix ? name.size() >= prefixOrSuffix.size() &&
                              name.compare(name.size() - prefixOrSuffix.size(), prefixOrSuffix.size(), prefixOrSuffix) == 0
                        : name.rfind(prefixOrSuffix, 0) == 0;
    if (match) ++n;
  }
  return n;
}

// The tests of one process share a single client, so each begins by removing the annotations that
// an earlier one left.
class CrashHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kAnnotationsRootReady);
    handler().removeAllAnnotations();
    // Counter updates of reports an earlier test wrote may still be queued: let them land first,
    // so that a test reads the counters as its own reports leave them.
    ASSERT_TRUE(KVBreakpadExceptionHandler::waitForCounterUpdates(10'000'000'000ull));
  }
};

TEST_F(CrashHandlerTest, SizeLimitsChooseUploadParameterOrExtraFile) {
  struct Case {
    size_t keyBytes, valueBytes;
    bool uploadParameter;
  };
  // Both limits are inclusive: a key of 225 bytes with a value of 767 still fits the table, and
  // one byte more in either sends the pair to the extra file. An empty value belongs in the table.
  const Case cases[] = {{225, 767, true}, {226, 767, false}, {225, 768, false}, {10, 0, true}};
  for (const Case& c : cases) {
    std::string key(c.keyBytes, 'k');
    // The first letter, a to d by position in the array, gives each case its own key. Otherwise
    // the first and third cases, both with 225 bytes, would share one and could see each other's
    // value.
    key[0] = static_cast<char>('a' + (&c - cases));
    std::string value(c.valueBytes, 'v');
    handler().setExceptionInfoStringWithExpensiveWrite(value, key);
    // For an empty value uploadParameter is empty whether or not the key is there, so that case
    // asks annotationValue, whose optional tells the two apart.
    bool inTable = !uploadParameter(key).empty() || (c.valueBytes == 0 && handler().annotationValue(key));
    bool inFile = false;
    for (const auto& [recordKey, recordValue] : extraRecords()) inFile = inFile || (recordKey == key && recordValue == value);
    EXPECT_EQ(inTable, c.uploadParameter) << c.keyBytes << "/" << c.valueBytes;
    EXPECT_EQ(inFile, !c.uploadParameter) << c.keyBytes << "/" << c.valueBytes;
    // The reader does not need to know which place was chosen: annotationValue finds the value in
    // either.
    EXPECT_EQ(handler().annotationValue(key), value);
  }
  EXPECT_EQ(permissions(handler().extraParametersPath()), 0600u);
}

TEST_F(CrashHandlerTest, LargeValuesKeepOneRecordPerKeyAndRemovalKeepsTheOthers) {
  // These values are all longer than 767 bytes, so they go to the file and not to the table.
  const std::string first(800, '1'), second(900, '2'), other(1000, 'o');
  handler().setExceptionInfoStringWithExpensiveWrite(first, "trace");
  handler().setExceptionInfoStringWithExpensiveWrite(other, "other");
  handler().setExceptionInfoStringWithExpensiveWrite(second, "trace");
  // The second trace value takes the place of the first: it stays ahead of "other" although it was
  // written last.
  EXPECT_THAT(extraRecords(), ElementsAre(Pair("trace", second), Pair("other", other)));

  // A rewrite killed before its rename left its temporary file: the next rewrite removes it.
  const std::string path = handler().extraParametersPath();
  // The temporary sits beside its target, named with a leading dot, the target's name, ".tmp-" and
  // a UUID. The clean-up depends on that shape.
  const std::string abandoned = platform::fs::deletingLastPathComponent(path) + "/." +
                                platform::fs::lastPathComponent(path) + ".tmp-0F8D4C2A-1B3E-4A5F-9C6D-7E8F9A0B1C2D";
  // A record is the key, the length of the value and the value, each on a line: here 3 for "old".
  ASSERT_TRUE(platform::fs::writeFile(abandoned, "trace\n3\nold\n", false));
  // No value means removal, which rewrites the file without that key and so also meets the
  // leftover temporary.
  handler().setExceptionInfoStringWithExpensiveWrite(std::nullopt, "trace");
  EXPECT_THAT(extraRecords(), ElementsAre(Pair("other", other)));
  EXPECT_EQ(permissions(path), 0600u);
  EXPECT_FALSE(platform::fs::fileExists(abandoned));

  // A small value for a key that held a large one leaves no stale record behind.
  handler().setExceptionInfoStringWithExpensiveWrite("small", "other");
  // "small" fits the table, so the write has to take the old record out of the file as well.
  // Otherwise the key would have two values.
  EXPECT_TRUE(extraRecords().empty());
  EXPECT_EQ(uploadParameter("other"), "small");
  handler().setExceptionInfoStringWithExpensiveWrite(std::nullopt, "other");
  EXPECT_EQ(handler().annotationValue("other"), std::nullopt);
}

TEST_F(CrashHandlerTest, SanitizerStackReplacesTheSanitizerFile) {
  const std::string path = *handler().filePathForSanitizer();
  // Both values are far below the size limit and still go to a file, so the key decides here and
  // not the length.
  handler().setExceptionInfoStringWithExpensiveWrite("first stack", "gwpasan_stack");
  handler().setExceptionInfoStringWithExpensiveWrite("second stack", "gwpasan_stack");
  EXPECT_THAT(KVReadCrashRecords(path), ElementsAre(Pair("gwpasan_stack", "second stack")));
  EXPECT_EQ(permissions(path), 0600u);
  // The table holds the path of that file under a key without the upload prefix, hence the direct
  // lookup.
  EXPECT_EQ(BreakpadKeyValue(handler().client(), "extra_parameters_for_sanitizer"), path);
}

TEST_F(CrashHandlerTest, EntryPointModesAndTheFullTable) {
  const std::string long900(900, 'x');
  KVCrashAnnotationEntryPoint("direct", long900, 1);  // mode 1: no size check, the table cuts it
  // 900 bytes go in and the first 767 remain.
  EXPECT_EQ(uploadParameter("direct"), long900.substr(0, 767));
  KVCrashAnnotationEntryPoint("checked", long900, 0);  // mode 0: too long for the table
  EXPECT_THAT(extraRecords(), ElementsAre(Pair("checked", long900)));
  KVCrashAnnotationEntryPoint("direct", std::nullopt, 1);
  EXPECT_EQ(handler().annotationValue("direct"), std::nullopt);

  // The table holds 96 pairs: whatever the start-up put there, the 97th distinct key is dropped.
  size_t used = BreakpadKeyValues(handler().client()).size();
  // The fill starts from the number of pairs already present, since clearing the annotations does
  // not promise an empty table. Each index makes a distinct key, so each call adds one pair.
  for (size_t i = used; i < 96; ++i) KVCrashAnnotationEntryPoint("fill" + std::to_string(i), "v", 1);
  EXPECT_EQ(BreakpadKeyValues(handler().client()).size(), 96u);
  KVCrashAnnotationEntryPoint("one_too_many", "v", 1);
  // The overflowing key is dropped without a failure to the caller, so reading it back is the only
  // way to notice.
  EXPECT_EQ(handler().annotationValue("one_too_many"), std::nullopt);
}

TEST_F(CrashHandlerTest, MetadataHasFourteenPairsWithDefaults) {
  auto metadata = KVExtensionExceptionHandler::extensionMetadata();
  EXPECT_EQ(metadata->count(), 14u);
  // Without an app id or a logged-in user the report still says something.
  EXPECT_EQ(platform::describe(metadata->objectForKey("app_id")), "0");
  EXPECT_EQ(platform::describe(metadata->objectForKey("user_id")), "0");
  // Unlike the two ids above, the session id has a real value without any set-up.
  EXPECT_NE(platform::describe(metadata->objectForKey("session_id")), "0");
  // One call must reach two places: the client's table, which goes into reports, and the
  // annotation store.
  KVExtensionExceptionHandlerSetMetadata("application_state", "active");
  EXPECT_EQ(uploadParameter("application_state"), "active");
  EXPECT_EQ(KVCrashAnnotationStore::shared().metadata("application_state"), "active");
}

TEST_F(CrashHandlerTest, ReportsCarryTheCurrentSessionId) {
  QMAnalyticsFoASessionIds::shared().renew();  // announces the change
  const std::string current = QMAnalyticsFoASessionIds::shared().sessionId();
  auto written = handler().writeReport(*platform::dict({{"k", "v"}}), true);
  ASSERT_TRUE(written);
  // The report's dictionary names the configuration file, and the session id is checked in what
  // was written to disk, not in memory.
  auto config = BreakpadParseConfiguration(platform::describe(written->objectForKey("BreakpadConfigFile")));
  ASSERT_TRUE(config);
  EXPECT_EQ(platform::describe(config->objectForKey("BreakpadServerParameterPrefix_session_id")), current);
}

// A large annotation replaced in the extra-parameters file beside another one, and the Sanitizer
// stack replaced: with each call of the rewrite failed in turn, or the power cut at each, the
// file holds the old value or the new one, whole, and the other record stays. These writes are
// not synced (what a crash leaves is in the page cache), so a cut may bring the old value back.
std::vector<std::pair<const char*, platform::testing::StoreWrite>> crashRecordWrites() {
  // The entries run after this function has returned, so their lambdas capture the strings by
  // value. References to these locals would dangle.
  std::vector<std::pair<const char*, platform::testing::StoreWrite>> writes;
  // Each length is above 767, which forces the values into the file. The three letters and sizes
  // differ, so a mixed or cut record equals neither the old value nor the new one.
  const std::string oldValue(800, 'o'), newValue(5000, 'n'), other(900, 'k');
  platform::testing::StoreWrite extra;
  extra.folder = KVCrashMinidumpDirectory();
  // Runs the set-up from scratch, with the other record written first, so that the rewrite of
  // trace has a neighbour to carry over.
  extra.prepare = [=] {
    handler().removeAllAnnotations();
    handler().setExceptionInfoStringWithExpensiveWrite(other, "other");
    handler().setExceptionInfoStringWithExpensiveWrite(oldValue, "trace");
  };
  // The setter gives no result to pass on, so the constant true says nothing about success. That
  // is why reportsOutcome is false below.
  extra.write = [=] {
    handler().setExceptionInfoStringWithExpensiveWrite(newValue, "trace");
    return true;
  };
  extra.reportsOutcome = false;
  // Both fallback texts differ from the old and the new value, so a lost record makes the
  // comparison fail with a readable reason.
  extra.readBack = [=] {
    std::string value = "no record";
    bool otherKept = false;
    for (const auto& [key, recorded] : extraRecords()) {
      if (key == "trace") value = recorded;
      otherKept = otherKept || (key == "other" && recorded == other);
    }
    return otherKept ? value : "the other record is lost";
  };
  extra.oldValue = oldValue;
  extra.newValue = newValue;
  extra.durable = false;
  writes.emplace_back("extra-parameters file", extra);

  // Starts as a copy, which keeps the folder, both values and the two flags. Only what differs for
  // the Sanitizer file is set again.
  platform::testing::StoreWrite sanitizer = extra;
  sanitizer.prepare = [=] {
    handler().removeAllAnnotations();
    handler().setExceptionInfoStringWithExpensiveWrite(oldValue, "gwpasan_stack");
  };
  sanitizer.write = [=] {
    handler().setExceptionInfoStringWithExpensiveWrite(newValue, "gwpasan_stack");
    return true;
  };
  sanitizer.readBack = [] {
    const auto records = KVReadCrashRecords(*handler().filePathForSanitizer());
    // This file holds one record at most, so another count or key is reported as text that matches
    // neither value.
    if (records.size() != 1 || records[0].first != "gwpasan_stack") return std::to_string(records.size()) + " records";
    return records[0].second;
  };
  sanitizer.minCalls = 2;
  writes.emplace_back("Sanitizer file", sanitizer);
  return writes;
}

TEST_F(CrashHandlerTest, NthCallFailedInARecordRewriteLeavesTheOldOrNewRecord) {
  for (const auto& [name, write] : crashRecordWrites()) {
    // Names the file under test in a failure, as both entries go through the same sweep.
    SCOPED_TRACE(name);
    platform::testing::expectNthCallSweep(write);
  }
}

TEST_F(CrashHandlerTest, PowerLossDuringARecordRewriteLeavesTheOldOrNewRecord) {
  for (const auto& [name, write] : crashRecordWrites()) {
    SCOPED_TRACE(name);
    platform::testing::expectPowerLossAtEveryCall(write, KVCrashMinidumpDirectory());
  }
}

TEST(CrashHandlerFiles, PruningKeepsTheTenNewestExtraFilesAndTheOneInUse) {
  char made[] = "/tmp/crash-prune-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string directory = made;
  for (int i = 0; i < 13; ++i) {
    std::string path = directory + "/Extra-" + std::to_string(100 + i);
    std::ofstream(path) << i;
    // The files are created within moments of each other, so explicit times make the order
    // certain: Extra-100 gets 1000 and is the oldest, Extra-112 gets 1012 and is the newest.
    timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // A file with another prefix must not be counted or removed.
  std::ofstream(directory + "/Config-keep") << "";
  // The oldest file is the one the handler still writes into: it stays.
  KVBreakpadExceptionHandler::pruneExtraFiles(directory, 10, directory + "/Extra-100");
  auto names = *platform::fs::contentsOfDirectory(directory);
  // A directory listing has no fixed order. The numbers all have three digits, so sorting as text
  // also sorts them by number.
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{"Config-keep", "Extra-100"};
  // The ten newest are 103 to 112, and 101 and 102 go. Extra-100 stays on top of the ten, so
  // eleven extra files remain.
  for (int i = 3; i < 13; ++i) expected.push_back("Extra-" + std::to_string(100 + i));
  EXPECT_EQ(names, expected);
  (void)platform::fs::removeItem(directory);
}

// A record appends through the platform's file calls: one the disk does not take is reported
// unstored and leaves the records before it as they were.
TEST(CrashHandlerFiles, ARecordTheDiskRefusesIsNotStoredAndTheOthersStay) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char made[] = "/tmp/crash-records-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string path = std::string(made) + "/Extra-records";
  ASSERT_TRUE(KVAppendCrashRecord(path, "first", "1"));
  // Declared outside the block so that the checks and the read below run after the faults object
  // is gone.
  bool stored = false;
  {
    platform::testing::FileFaults faults;
    // The first write and those after it fail with ENOSPC, so a retry could not hide the failure.
    // The count of 1 shows that none was made.
    faults.failNthCall(1, ENOSPC, platform::FileCall::write, /*andLater=*/true);
    stored = KVAppendCrashRecord(path, "second", "2");
    EXPECT_EQ(faults.count(platform::FileCall::write), 1);
  }
  EXPECT_FALSE(stored);
  EXPECT_THAT(KVReadCrashRecords(path), ElementsAre(Pair("first", "1")));
  (void)platform::fs::removeItem(made);
}

// Rewrites killed in earlier processes leave temporaries of their own "Extra-" files, which no
// later rewrite of another file looks for: the sweep removes every abandoned one, and keeps one a
// live writer holds locked and whatever is not a rewrite's temporary.
TEST(CrashHandlerFiles, TheSweepRemovesAbandonedRewritesOfAnyProcess) {
  char made[] = "/tmp/crash-sweep-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string directory = made;
  // The UUID lacks its last digit, which each name adds as D or E. This gives two leftovers for
  // one extra file and one for another.
  const std::string uuid = ".tmp-0F8D4C2A-1B3E-4A5F-9C6D-7E8F9A0B1C2";
  const std::vector<std::string> abandoned{".Extra-a1b2c3" + uuid + "D", ".Extra-a1b2c3" + uuid + "E",
                                           ".Extra-zzzzzz" + uuid + "D"};
  // By its name this one is as removable as the abandoned ones: only the lock saves it.
  const std::string live = ".Extra-live01" + uuid + "D";
  // Three near misses: a finished extra file, a temporary whose ending is no UUID, and a proper
  // temporary that belongs to a Config file.
  const std::vector<std::string> others{"Extra-a1b2c3", ".Extra-a1b2c3.tmp-not-a-uuid", ".Config-x" + uuid + "D"};
  for (const auto& name : abandoned) std::ofstream(directory + "/" + name) << "k\n1\nv\n";
  for (const auto& name : others) std::ofstream(directory + "/" + name) << "";
  std::ofstream(directory + "/" + live) << "";
  const int held = ::open((directory + "/" + live).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // An flock lock belongs to the open file description, so the sweep, which opens the file for
  // itself, finds it taken even within this process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // The sweep works from the listing it is given, so the listing is taken once all the files
  // exist.
  const auto listing = *platform::fs::contentsOfDirectory(directory);
  EXPECT_EQ(KVBreakpadExceptionHandler::removeAbandonedExtraTemporaries(directory, listing), abandoned.size());
  auto names = *platform::fs::contentsOfDirectory(directory);
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = others;
  expected.push_back(live);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  ::close(held);
  (void)platform::fs::removeItem(directory);
}

// Reports written at once each count one, in the stored counter as in the process's.
TEST_F(CrashHandlerTest, CountersOfReportsWrittenAtOnceAddUp) {
  auto defaults = platform::UserDefaults::standard();
  // The stored counter outlives a test and even a process, so the checks compare growth and not
  // absolute values.
  const long long before = defaults->integerForKey(KVBreakpadExceptionHandler::kGeneratedStackTracesCountKey);
  const int64_t traces = handler().generatedStackTraces();
  // 8 threads with 10 increments each must add 80. A read and write that are not one step would
  // lose some of them.
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < kEach; ++i) handler().incrementGeneratedStackTracesCounter();
    });
  }
  for (auto& thread : threads) thread.join();
  // Read straight after the joins without waiting for queued updates, so each increment must have
  // reached the stored counter by the time it returns.
  EXPECT_EQ(defaults->integerForKey(KVBreakpadExceptionHandler::kGeneratedStackTracesCountKey),
            before + kThreads * kEach);
  EXPECT_EQ(handler().generatedStackTraces(), traces + kThreads * kEach);
}

TEST_F(CrashHandlerTest, AssertionReportIsNonFatalCountedAndSplitsLongValues) {
  auto defaults = platform::UserDefaults::standard();
  const long long before = defaults->integerForKey(KVBreakpadExceptionHandler::kGeneratedStackTracesCountKey);
  const int64_t traces = handler().generatedStackTraces();
  // At 1000 bytes this annotation lies in the extra file, which the report has to copy.
  handler().setExceptionInfoStringWithExpensiveWrite(std::string(1000, 'e'), "large_annotation");

  // "long" has 800 bytes and is too big for the table, while "short" stays in the configuration.
  auto report = QMAssertInfo::make(platform::str("it broke"),
                                   platform::dict({{"short", "s"}, {"long", std::string(800, 'l')}, {"timestamp", "1"}}),
                                   true);
  auto shared = KVExtensionExceptionHandler::sharedExtensionExceptionhandler();
  auto configPath = shared->writeNonFatalAssertReport(report);
  ASSERT_TRUE(configPath);
  // The report's counter update is queued, so reading the stored value without this wait could
  // still give the old number.
  ASSERT_TRUE(KVBreakpadExceptionHandler::waitForCounterUpdates(10'000'000'000ull));
  EXPECT_EQ(defaults->integerForKey(KVBreakpadExceptionHandler::kGeneratedStackTracesCountKey), before + 1);
  EXPECT_EQ(handler().generatedStackTraces(), traces + 1);

  auto config = BreakpadParseConfiguration(configPath->utf8());
  ASSERT_TRUE(config);
  auto value = [&](const std::string& key) { return platform::describe(config->objectForKey(key)); };
  EXPECT_EQ(value("BreakpadServerParameterPrefix_is_non_fatal"), "YES");
  EXPECT_EQ(value("BreakpadServerParameterPrefix_assert_message"), "it broke");
  EXPECT_EQ(value("BreakpadServerParameterPrefix_short"), "s");
  // The long pair must appear in the snapshot only, not cut short in the configuration as well.
  EXPECT_EQ(config->objectForKey("BreakpadServerParameterPrefix_long"), nullptr);
  // The report's own snapshot of the extra file, with the pairs too long for the table.
  const std::string snapshot = value("BreakpadServerParameterPrefix_extra_parameters");
  // The report needs a file of its own: later annotations rewrite the live one and would change a
  // report already written.
  EXPECT_NE(snapshot, handler().extraParametersPath());
  auto records = KVReadCrashRecords(snapshot);
  // The order is fixed: the handler's own large annotation, then the report's long pair, then
  // traceLatency, which the report adds itself.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], std::make_pair(std::string("large_annotation"), std::string(1000, 'e')));
  EXPECT_EQ(records[1], std::make_pair(std::string("long"), std::string(800, 'l')));
  EXPECT_EQ(records[2].first, "traceLatency");
  EXPECT_EQ(permissions(snapshot), 0600u);
}

TEST_F(CrashHandlerTest, AssertionSwitchStopsAssertionReportsOnly) {
  auto report = QMAssertInfo::make(platform::str("quiet"), nullptr, true);
  auto shared = KVExtensionExceptionHandler::sharedExtensionExceptionhandler();
  // Either variable alone stops the report. Each is unset again before the next turn, so the two
  // are tested separately.
  for (const char* name : {"KV_DISABLE_MINIDUMP_GENERATION_FOR_ASSERTIONS", "KV_DISABLE_MINIDUMP_GENERATION"}) {
    ::setenv(name, "1", 1);
    EXPECT_EQ(shared->writeNonFatalAssertReport(report), nullptr) << name;
    ::unsetenv(name);
  }
  // Counted before the child starts. Parent and child must share the minidump directory, or the
  // child's dump would not show up here.
  const size_t dumps = countFiles(".dmp", true);
  // The threadsafe style runs the test binary again for the child instead of continuing in a bare
  // fork, which would be unreliable with other threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("KV_DISABLE_MINIDUMP_GENERATION_FOR_ASSERTIONS", "1", 1);
        (void)handler();
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  // With the assertion switch on, a real crash still writes its dump.
  EXPECT_EQ(countFiles(".dmp", true), dumps + 1);
}

// Kept apart from CrashHandlerTest because that SetUp creates the handler. Here the child has to
// reach its own statements first, to set a variable or a root path before a client exists.
class CrashHandlerDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The signals the client handles have its handler alone, which writes the marker engine's signal
// record before its report; the process still ends by the signal.
TEST_F(CrashHandlerDeathTest, ACrashWritesTheSignalRecordAndTheReportThroughOneHandler) {
  const size_t dumps = countFiles(".dmp", true);
  // The record of an earlier run is removed first, so what is read below can only come from this
  // child.
  const std::string record = KVCrashMinidumpDirectory() + "/Signal/one-handler-test";
  (void)platform::fs::removeItem(record);
  // The child exits with 5 if one of the marker engine's own handlers is installed for SIGSEGV.
  // That is not death by signal, so the test fails. The volatile pointer keeps the compiler from
  // dropping the store that crashes.
  EXPECT_EXIT(
      {
        (void)handler();
        struct sigaction now {};
        ::sigaction(SIGSEGV, nullptr, &now);
        if (now.sa_handler == &perfmarkers::crashSignalRecordingHandler ||
            now.sa_sigaction == &perfmarkers::crashSignalMinidumpHandler)
          std::_Exit(5);
        perfmarkers::setSignalRecordFileName("one-handler-test");
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(countFiles(".dmp", true), dumps + 1);
  // The record is the bare signal number as a 32-bit integer, read back as raw bytes.
  int32_t number = 0;
  std::ifstream in(record, std::ios::binary);
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(&number), sizeof number)) << record;
  EXPECT_EQ(number, SIGSEGV);
}

TEST_F(CrashHandlerDeathTest, ASecondClientStopsTheProcess) {
  // The first client comes from the shared handler. Making another one directly must end the
  // process and not return an error.
  EXPECT_DEATH(
      {
        (void)handler();
        (void)KVBreakpadExceptionHandler::create(*platform::dict({{"k", "v"}}));
      },
      "already registered");
}

TEST_F(CrashHandlerDeathTest, DisabledHandlerIsNilRetriedAndWritesNothing) {
  // The files are counted before the first call for a handler, and the second call shows that
  // asking again while disabled still gives null. The child folds its findings into the exit
  // status, 0 only if all hold, because that is what the parent checks.
  EXPECT_EXIT(
      {
        ::setenv("KV_DISABLE_BREAKPAD", "1", 1);
        const size_t extras = countFiles("Extra-");
        const size_t configs = countFiles("Config-");
        auto shared = KVExtensionExceptionHandler::sharedExtensionExceptionhandler();
        bool nil = !shared->handler() && !shared->handler();
        bool noFiles = countFiles("Extra-") == extras && countFiles("Config-") == configs;
        bool noReport = !shared->writeNonFatalAssertReport(QMAssertInfo::make(platform::str("m"), nullptr, true));
        ::unsetenv("KV_DISABLE_BREAKPAD");
        // The next call tries again, and now succeeds.
        bool retried = shared->handler() != nullptr;
        std::_Exit(nil && noFiles && noReport && retried ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CrashHandlerDeathTest, CrashesOnStartupMeansReportsWereWaiting) {
  for (bool waiting : {false, true}) {
    // The child runs this test anew: its folder is made inside this one, which goes however it ends.
    platform::testing::ScratchDirectory fresh("crash-startup-");
    // Order matters in the child: the root is set before the minidump directory is asked for, and
    // the waiting Config file is in place before the handler is made, since the handler judges by
    // what it finds at start.
    EXPECT_EXIT(
        {
          platform::Container::setRootPath(fresh.path());
          if (waiting) std::ofstream(KVCrashMinidumpDirectory() + "/Config-waiting") << "";
          const bool right = handler().hadCrashesOnStartup() == waiting;
          std::_Exit(right ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << waiting;
  }
}

TEST_F(CrashHandlerDeathTest, TerminationRoutineEndsWithTheStatusAndRunsExitHandlersOnlyWhenAsked) {
  for (bool runExitHandlers : {false, true}) {
    // Status 3 is expected either way. The difference is in the error output: the atexit text when
    // the handlers run, and nothing at all, matched by "^$", when they are skipped.
    EXPECT_EXIT(
        {
          std::atexit([] { std::fputs("exit handlers ran\n", stderr); });
          KVCrashTerminationRoutine(3, "SIGTERM", runExitHandlers);
        },
        ::testing::ExitedWithCode(3), runExitHandlers ? "exit handlers ran" : "^$");
  }
}

TEST(CheckedCopy, CopiesWithinTheDestinationAndStopsOtherwise) {
  char destination[4] = {};
  // Four bytes fill the destination exactly, which is allowed. No terminator fits, so the check
  // below passes the length.
  KVCheckedCopy(destination, sizeof destination, "abcd", 4);
  EXPECT_EQ(std::string(destination, 4), "abcd");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One byte too many stops the process, and the message names both sizes.
  EXPECT_DEATH(KVCheckedCopy(destination, sizeof destination, "abcde", 5),
               "\\[err\\] Aborting due to potential buffer overflow, writing size 5 to destination 4 in: checked_memcpy");
  // The size would fit here, so it is the null destination alone that stops the copy.
  EXPECT_DEATH(KVCheckedCopy(nullptr, 4, "abcd", 4), "\\[err\\] Aborting due to unexpected null pointer in: checked_memcpy");
}

TEST(BugReportData, NullValueRemovesTheKey) {
  auto data = KVBugReportData::sharedInstance();
  data->setDataValue(platform::str("[...]"), "user_perceptibles");
  EXPECT_EQ(platform::describe(data->dataValue("user_perceptibles")), "[...]");
  // Null erases the entry and does not store an empty one, so the count below is 0. The instance
  // is shared, so this also leaves it as empty as that count expects.
  data->setDataValue(nullptr, "user_perceptibles");
  EXPECT_EQ(data->dataValue("user_perceptibles"), nullptr);
  EXPECT_EQ(data->dataValues()->count(), 0u);
}

}  // namespace
