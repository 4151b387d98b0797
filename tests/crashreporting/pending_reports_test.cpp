// Pending reports in the process's minidump folder: what a report reads from its files, the order
// of the uploads and what the retention settings keep, with a sender that answers from a script.
#include "crashreporting/pending_reports.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <set>

#include "crash_test_root.h"
#include "crashreporting/crash_annotations.h"
#include "crashreporting/crash_files.h"
#include "platform/files/file_system.h"
#include "tests/platform/app/temp_root.h"
#include "tests/platform/files/file_faults.h"

namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Calls containerRoot() during static initialisation, so KV_CONTAINER_ROOT is set before a test
// asks for the handler or its folder. The comma operator drops the path and leaves true.
const bool kPendingRootReady = (crash_test::containerRoot(), true);
// The fixed "now" in seconds that run() passes on. Crash times are counted back from it, so ages
// don't depend on the real clock.
constexpr double kNow = 1'800'000'000;

KVBreakpadExceptionHandler& pendingHandler() {
  auto made = KVExtensionExceptionHandler::sharedExtensionExceptionhandler()->handler();
  if (!made) std::abort();
  return *made;
}

std::string folder() { return KVCrashMinidumpDirectory(); }
std::string pathIn(const std::string& name) { return platform::fs::appendPathComponent(folder(), name); }

// Each record is the key, the value's length in bytes and the value, each ended by a newline:
// {"MinidumpID", "b"} becomes "MinidumpID\n1\nb\n". With the length given, a value can hold
// newlines or bytes that are not text.
std::string records(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) out += key + "\n" + std::to_string(value.size()) + "\n" + value + "\n";
  return out;
}

// ASSERT_TRUE needs a function returning void. When it fails it leaves only this helper, and the
// calling test goes on.
void write(const std::string& path, const std::string& bytes) { ASSERT_TRUE(platform::fs::writeFile(path, bytes)); }

constexpr std::string_view kWaiting = "pendingConfig-";

/// "Config-<name>" (or `name` itself when it names a waiting report, "pendingConfig-<id>") with
/// the dump "<id>.dmp", crashed `ageHours` before kNow.
void writeReport(const std::string& name, double ageHours, bool fatal, const std::string& dumpFolder = "") {
  // rfind with position 0 tests for a prefix. "pendingConfig-w" gives the id "w" and keeps its
  // file name, while "b" is its own id and is written as "Config-b". Both get a dump named after
  // the id.
  const bool waiting = name.rfind(kWaiting, 0) == 0;
  const std::string id = waiting ? name.substr(kWaiting.size()) : name;
  // An age of 3 hours is 10,800 seconds, so the crash time is 1,799,989,200, written with six
  // decimals because std::to_string gets a double.
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"MinidumpID", id}, {"BreakpadProcessCrashTime", std::to_string(kNow - ageHours * 3600)}};
  // A fatal report carries no mark of its own; leaving this parameter out is what makes it fatal.
  if (!fatal) pairs.emplace_back(std::string(kBreakpadUploadParameterPrefix) + "is_non_fatal", "YES");
  write(pathIn(waiting ? name : "Config-" + name), records(pairs));
  std::string dumps = dumpFolder.empty() ? folder() : pathIn(dumpFolder);
  ASSERT_TRUE(platform::fs::createDirectory(dumps));
  write(platform::fs::appendPathComponent(dumps, id + ".dmp"), "dump of " + id);
}

// Lists only configurations, dumps and the last exception, so extra and sanitizer files never show
// up in the expected sets. A folder that can't be listed counts as empty, and the set makes the
// directory's order irrelevant.
std::set<std::string> filesLeft() {
  std::set<std::string> left;
  for (const auto& name : platform::fs::contentsOfDirectory(folder()).value_or(std::vector<std::string>{})) {
    if (name.rfind("Config-", 0) == 0 || name.rfind("pendingConfig-", 0) == 0 || name == "last_breakpad_exception" ||
        platform::fs::pathExtension(name) == "dmp") {
      left.insert(name);
    }
  }
  return left;
}

/// Answers each upload from a table keyed by the configuration's name; records the order.
class ScriptedSender final : public KVBreakpadCrashReportSender {
 public:
  // Holds full configuration names such as "Config-b". An upload whose name is not in here fails,
  // so an empty set makes every upload fail.
  std::set<std::string> succeeding;
  std::vector<std::string> order;
  // Keeps the reports alive after the run, so a test can still query their paths and contents.
  std::vector<platform::Ref<KVBreakpadCrashReport>> seen;
  bool process(KVBreakpadCrashReport& report, const KVCrashReportErrorHandler&) override {
    order.push_back(platform::fs::lastPathComponent(report.configPath()));
    seen.push_back(std::static_pointer_cast<KVBreakpadCrashReport>(report.self()));
    return succeeding.count(order.back()) != 0;
  }
};

class PendingReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kPendingRootReady);
    (void)pendingHandler();
    // The folder belongs to the process and is shared by these tests, so it is emptied before each
    // one as well as after it.
    clean();
  }
  void TearDown() override { clean(); }
  // Removes what filesLeft() recognises plus "pending", which a test may have made as a folder or
  // as a link. Results are ignored because "pending" usually doesn't exist. Files with other names
  // are left to the test that wrote them.
  static void clean() {
    for (const auto& name : filesLeft()) (void)platform::fs::removeItem(pathIn(name));
    (void)platform::fs::removeItem(pathIn("pending"));
  }
  // Runs without an error callback and with the time fixed at kNow. The result is dereferenced
  // unchecked, so this is only for runs that yield an outcome.
  KVPendingReportsOutcome run(ScriptedSender& sender, const KVCrashRetention& retention) {
    return *KVProcessPendingCrashReports(&pendingHandler(), sender, retention, nullptr, kNow);
  }
};

struct Report {
  std::string name;
  double ageHours;
  bool fatal;
  bool uploads;
};

// `left` is the complete result expected from filesLeft(), not a subset, and `fatal` counts the
// fatal reports whether or not they uploaded.
struct RetentionCase {
  const char* what;
  KVCrashRetention retention;
  std::vector<Report> reports;
  std::set<std::string> left;
  int64_t fatal;
};

TEST_F(PendingReportsTest, RetentionKeepsWhatTheSettingsSay) {
  const KVCrashRetention keepOff{};
  // The values are the keep switch, the bound on waiting reports and the age limit in hours.
  const KVCrashRetention keepOn{true, 10, 24};
  const KVCrashRetention keepTwo{true, 2, 24};
  // In the second case "old" goes because 30 hours exceeds 24, "sent" because it uploaded and
  // "minor" because it is not fatal, yet the fatal count is 3. In the third the bound is 2 but one
  // report waits: "a" is counted as 1, below the bound, while "b" makes it 2.
  const std::vector<RetentionCase> cases = {
      {"keep off: only the newest fatal report stays, as the last exception",
       keepOff,
       {{"a", 3, true, false}, {"b", 1, true, true}, {"c", 0.5, false, false}},
       {"last_breakpad_exception", "b.dmp"},
       2},
      {"keep on: old and uploaded and non-fatal reports go, a young failed fatal one waits",
       keepOn,
       {{"old", 30, true, false}, {"young", 2, true, false}, {"sent", 2, true, true}, {"minor", 2, false, false}},
       {"pendingConfig-young", "young.dmp"},
       3},
      {"keep on: failed fatal reports wait only while fewer than the bound were counted",
       keepTwo,
       {{"a", 2, true, false}, {"b", 3, true, false}, {"c", 4, true, false}},
       {"pendingConfig-a", "a.dmp"},
       3},
      {"keep on: a waiting report keeps its name",
       keepOn,
       {{"pendingConfig-w", 2, true, false}},
       {"pendingConfig-w", "w.dmp"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one test body, so SetUp ran just once and each case must clear the files of
    // the one before.
    clean();
    ScriptedSender sender;
    for (const auto& report : c.reports) {
      writeReport(report.name, report.ageHours, report.fatal);
      if (report.uploads) sender.succeeding.insert("Config-" + report.name);
    }
    auto outcome = run(sender, c.retention);
    EXPECT_EQ(outcome.fatal, c.fatal);
    // Retention decides only what stays on disk: even the report past the age limit is offered to
    // the sender once.
    EXPECT_EQ(sender.order.size(), c.reports.size());
    EXPECT_EQ(filesLeft(), c.left);
  }
}

TEST_F(PendingReportsTest, TheLastExceptionIsReplacedOnlyByANewerOne) {
  writeReport("first", 5, true);
  ScriptedSender sender;
  // With keep off, the failed fatal report becomes the last exception. Its configuration is
  // renamed, but the outcome gives the old name and the dump stays "first.dmp".
  EXPECT_EQ(run(sender, {}).last, "Config-first");
  ASSERT_TRUE(pendingHandler().latestBreakpadCrashReport());
  EXPECT_EQ(pendingHandler().latestBreakpadCrashReport()->crashDate(), kNow - 5 * 3600);

  writeReport("older", 9, true);  // older than the kept one: left as it is
  EXPECT_EQ(run(sender, {}).last, std::nullopt);
  EXPECT_EQ(filesLeft(), (std::set<std::string>{"Config-older", "first.dmp", "last_breakpad_exception", "older.dmp"}));

  // Starts again from an empty folder; otherwise "Config-older" would still be there and take part
  // in the second half.
  clean();
  writeReport("first", 5, true);
  (void)run(sender, {});
  writeReport("newer", 1, true);  // newer: the kept report's files go
  EXPECT_EQ(run(sender, {}).last, "Config-newer");
  EXPECT_EQ(filesLeft(), (std::set<std::string>{"last_breakpad_exception", "newer.dmp"}));
}

TEST_F(PendingReportsTest, FatalReportsGoFirstAndAMovedDumpStillUploads) {
  writeReport("a-minor", 1, false);
  // Only the dump goes into "pending"; the configuration stays in the main folder. The names put
  // the fatal report between the two others, so plain alphabetical order would fail the check
  // below.
  writeReport("b-fatal", 2, true, "pending");
  writeReport("c-minor", 1, false);
  ScriptedSender sender;
  (void)run(sender, {});
  EXPECT_THAT(sender.order, ElementsAre("Config-b-fatal", "Config-a-minor", "Config-c-minor"));
  const auto& moved = *sender.seen.front();
  ASSERT_TRUE(moved.minidumpPath());
  EXPECT_EQ(*moved.minidumpPath(), pathIn("pending/b-fatal.dmp"));
  EXPECT_EQ(moved.minidumpContents(), "dump of b-fatal");
  // "dump of " has 8 bytes and "b-fatal" has 7.
  EXPECT_EQ(moved.minidumpSize(), 15u);
}

// A report reads its files through the file layer: a "pending" folder that is a link is not
// followed (its dump is missing, with the reason), and a failing read is no content.
TEST_F(PendingReportsTest, AReportsReadsGoThroughTheFileLayerAndNeverFollowALinkedFolder) {
  writeReport("linked", 1, true, "elsewhere");
  // The dump really exists behind the link, so following it would find the file and fail the
  // checks below.
  ASSERT_EQ(::symlink(pathIn("elsewhere").c_str(), pathIn("pending").c_str()), 0);
  auto linked = KVBreakpadCrashReport::initWithConfigPath(pathIn("Config-linked"));
  ASSERT_TRUE(linked);
  EXPECT_FALSE(linked->minidumpPath());
  EXPECT_EQ(platform::describe(linked->parameters()->objectForKey("missing_minidump_file")), "1");
  EXPECT_EQ(platform::describe(linked->parameters()->objectForKey("minidump_file_attributes_error")),
            std::strerror(ENOTDIR));
  // clean() doesn't know this folder, so the test removes it itself.
  EXPECT_TRUE(platform::fs::removeItem(pathIn("elsewhere")));

  writeReport("read", 1, true);
  auto report = KVBreakpadCrashReport::initWithConfigPath(pathIn("Config-read"));
  ASSERT_TRUE(report);
  {
    platform::testing::FileFaults faults;
    // Every read from the first one on fails with EIO until `faults` leaves its block. The same
    // report object then reads its dump, so the failure was not remembered.
    faults.failNthCall(1, EIO, platform::FileCall::read, /*andLater=*/true);
    EXPECT_EQ(report->minidumpContents(), std::nullopt);
    // Shows that the read went through the file layer; otherwise the empty result could have
    // another cause.
    EXPECT_GT(faults.count(platform::FileCall::read), 0);
  }
  EXPECT_EQ(report->minidumpContents(), "dump of read");
}

TEST_F(PendingReportsTest, AReportReadsItsFilesAndKeepsOnlyTheFormFields) {
  // The bytes 0xFF and 0xFE never occur in UTF-8, so this value has to come back as Data, while
  // "big" comes back as a string.
  std::string raw = "\xff\xfe raw";
  write(pathIn("Extra-r"), records({{"big", std::string(1000, 'b')}, {"raw", raw}}));
  write(pathIn("Config-r"),
        records({{"MinidumpID", "r"}, {"BreakpadURL", "file:///tmp/elsewhere"}, {"MinidumpDir", "/etc"},
                 {"BreakpadProcessCrashTime", "1700000000"}, {"BreakpadProduct", "p"}, {"BreakpadVersion", "v"},
                 {"BreakpadMinidumpLocation", "/etc"}, {"BreakpadProcStartTime", "1"}, {"BreakpadProcessUpTime", "2"},
                 {"extra_parameters", "/somewhere/else/Extra-r"}, {"extra_parameters_for_sanitizer", "Sanitizer-r"},
                 {std::string(kBreakpadUploadParameterPrefix) + "app_id", "42"}}));
  auto report = KVBreakpadCrashReport::initWithConfigPath(pathIn("Config-r"));
  ASSERT_TRUE(report);
  const auto& fields = *report->parameters();
  for (const char* removed : {"BreakpadProduct", "BreakpadVersion", "BreakpadURL", "BreakpadMinidumpLocation",
                              "BreakpadProcessCrashTime", "BreakpadProcStartTime", "BreakpadProcessUpTime",
                              "MinidumpDir", "MinidumpID", "extra_parameters", "extra_parameters_for_sanitizer"}) {
    EXPECT_FALSE(fields.objectForKey(removed)) << removed;
  }
  EXPECT_EQ(platform::describe(fields.objectForKey("app_id")), "42");
  // The crash time leaves the fields under its Breakpad name and returns as "time".
  EXPECT_EQ(platform::describe(fields.objectForKey("time")), "1700000000");
  EXPECT_EQ(report->crashDate(), 1700000000);
  EXPECT_EQ(platform::describe(fields.objectForKey("big")), std::string(1000, 'b'));
  auto data = platform::cast<platform::Data>(fields.objectForKey("raw"));
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->bytes().begin(), data->bytes().end()), raw);
  // No "r.dmp" was written, so the report still loads but says which dump is missing and gives its
  // size as -1.
  EXPECT_EQ(platform::describe(fields.objectForKey("missing_minidump_file")), "1");
  EXPECT_EQ(platform::describe(fields.objectForKey("missing_minidump_id")), "r");
  EXPECT_EQ(platform::describe(fields.objectForKey("minidump_size")), "-1");
  EXPECT_FALSE(fields.objectForKey("missing_extra_file"));
  EXPECT_FALSE(fields.objectForKey("mrk_events"));  // no crash-resilient markers in this build
  EXPECT_TRUE(fields.objectForKey("report_upload_time"));
  EXPECT_TRUE(fields.objectForKey("clienttime"));
  // The file's URL is never used; the extra file is the one inside the folder.
  ASSERT_TRUE(report->uploadURL());
  EXPECT_EQ(report->uploadURL()->absoluteString(), KVCrashUploadURL());
  // Only the last component of "/somewhere/else/Extra-r" is used, joined to the report folder.
  EXPECT_EQ(report->extraParametersPath(), pathIn("Extra-r"));
  // The configuration itself is read from a copy: the original stays until it is dealt with.
  EXPECT_TRUE(platform::fs::fileExists(pathIn("Config-r")));
  EXPECT_FALSE(platform::fs::fileExists(pathIn("Config-r.loading")));
  report->deleteFiles();
  EXPECT_FALSE(platform::fs::fileExists(pathIn("Config-r")));
  EXPECT_FALSE(platform::fs::fileExists(pathIn("Extra-r")));
}

TEST_F(PendingReportsTest, UnreadableConfigurationsAreReportedAndDropped) {
  write(pathIn("Config-empty"), "");
  // The record announces 100 bytes but only two follow, so parsing has to stop at the end of the
  // data.
  write(pathIn("Config-truncated"), "MinidumpID\n100\nab");
  // The target is the truncated file, so following the link would give the parse error. The read
  // error expected below shows that the link itself was refused.
  ASSERT_EQ(::symlink(pathIn("Config-truncated").c_str(), pathIn("Config-link").c_str()), 0);
  writeReport("good", 1, true);
  std::vector<std::string> errors;
  ScriptedSender sender;
  auto outcome = *KVProcessPendingCrashReports(
      &pendingHandler(), sender, {}, [&](const std::string& name, const platform::Ref<platform::Dictionary>& info) {
        // Keeps only the part of the error name before the first colon, so details after it don't
        // matter; a name without a colon is kept whole.
        errors.push_back(platform::fs::lastPathComponent(platform::describe(info->objectForKey("config_path"))) + ": " +
                         name.substr(0, name.find(':')));
      },
      kNow);
  EXPECT_THAT(errors, UnorderedElementsAreArray({"Config-empty: error_breakpad_config_file_empty",
                                                 "Config-link: read config file error",
                                                 "Config-truncated: error_breakpad_config_file_failed_to_parse"}));
  // The three broken configurations are neither counted nor offered to the sender, and their files
  // are gone afterwards.
  EXPECT_EQ(outcome.fatal, 1);
  EXPECT_THAT(sender.order, ElementsAre("Config-good"));
  EXPECT_EQ(filesLeft(), (std::set<std::string>{"good.dmp", "last_breakpad_exception"}));
}

TEST_F(PendingReportsTest, TheRunningProcesssOwnFilesAreNeverDeleted) {
  // The arguments are the value and then its key. These two writes make the handler create its
  // sanitizer file and its extra file, whose paths are read next.
  pendingHandler().setExceptionInfoStringWithExpensiveWrite("stack", "gwpasan_stack");
  pendingHandler().setExceptionInfoStringWithExpensiveWrite(std::string(1000, 'x'), "large");
  const std::string sanitizer = *pendingHandler().filePathForSanitizer();
  const std::string extra = pendingHandler().extraParametersPath();
  // This report names the running process's live files as its own. It is non-fatal and keep is
  // off, so it gets deleted, which would take both files along if they were not spared.
  write(pathIn("Config-own"), records({{"MinidumpID", "own"}, {"extra_parameters", extra},
                                       {"extra_parameters_for_sanitizer", sanitizer},
                                       {std::string(kBreakpadUploadParameterPrefix) + "is_non_fatal", "YES"}}));
  ScriptedSender sender;
  (void)run(sender, {});
  EXPECT_TRUE(platform::fs::fileExists(sanitizer));
  EXPECT_TRUE(platform::fs::fileExists(extra));
  EXPECT_EQ(pendingHandler().annotationValue("large"), std::string(1000, 'x'));
  // The handler is shared by the whole process, so these annotations would otherwise still be set
  // in later tests.
  pendingHandler().removeAllAnnotations();
}

TEST_F(PendingReportsTest, TheEntryNeedsAHandlerAndHandsOverTheFatalCount) {
  writeReport("a", 1, true);
  writeReport("b", 1, false);
  auto sender = std::make_shared<ScriptedSender>();
  std::vector<int64_t> heard;
  // Without a handler nothing happens at all: the callback isn't called, not even with 0, and the
  // sender gets nothing.
  KVProcessPendingCrashReportsEntry(nullptr, sender, [&](int64_t n) { heard.push_back(n); }, nullptr);
  EXPECT_TRUE(heard.empty());
  EXPECT_TRUE(sender->order.empty());
  auto registered = KVBreakpadExceptionHandler::registered();
  KVProcessPendingCrashReportsEntry(registered, sender, [&](int64_t n) { heard.push_back(n); }, nullptr);
  // One call with the value 1, as only "a" is fatal. Checking right after the call relies on the
  // entry finishing its work before it returns.
  EXPECT_THAT(heard, ElementsAre(1));
  EXPECT_THAT(sender->order, ElementsAre("Config-a", "Config-b"));
}

/// Tells a waiting test when an upload was handed to it.
class SignallingSender final : public KVBreakpadCrashReportSender {
 public:
  std::promise<std::string> handed;
  bool process(KVBreakpadCrashReport& report, const KVCrashReportErrorHandler&) override {
    // A promise can be set only once and a second call throws, so a test using this sender must
    // leave just one report in the folder.
    handed.set_value(platform::fs::lastPathComponent(report.configPath()));
    return true;
  }
};

TEST_F(PendingReportsTest, TheExtensionHandlerProcessesWithItsLoggerOnAGlobalQueue) {
  writeReport("minor", 1, false);  // deleted by name whenever the queue gets to it
  auto logger = std::make_shared<SignallingSender>();
  auto future = logger->handed.get_future();
  QMExtensionExceptionHandler::make()->process(logger);
  // The upload runs on another thread, so the test waits for it. ASSERT ends the test on a
  // timeout, since get() would otherwise block until an upload came.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(future.get(), "Config-minor");
}

TEST(PlainReportFileName, NamesReduceToTheirLastComponent) {
  EXPECT_EQ(KVPlainReportFileName("Extra-1"), "Extra-1");
  EXPECT_EQ(KVPlainReportFileName("../x"), "x");
  EXPECT_EQ(KVPlainReportFileName("/etc/passwd"), "passwd");
  // These have no usable last component: "a/.." ends in "..", and "a/" ends in an empty name and
  // does not fall back to "a".
  for (const char* refused : {"", ".", "..", "a/..", "a/", "/"}) EXPECT_EQ(KVPlainReportFileName(refused), std::nullopt) << refused;
}

}  // namespace
