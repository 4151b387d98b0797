// The crash-reporting client: its annotation table, configuration files written and parsed, and
// crashes in child processes (death tests), read back from the files they leave.
#include "platform/crashclient/crash_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crashclient/annotation_table.h"
#include "platform/dispatch/queue.h"
#include "platform/files/file_system.h"
#include "tests/platform/app/temp_root.h"
#include "tests/platform/crashclient/asan_leaves_crash_signals.h"
#include "tests/platform/files/file_faults.h"
#include "tests/platform/process/diagnostic_lines.h"

using platform::crashclient::AnnotationTable;

namespace {

std::string makeTempDir() {
  char dir[] = "/tmp/crashclient-test-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  return dir;
}

std::string readAll(const std::string& path) { return platform::fs::readFile(path, {.maxBytes = 1 << 30}).value_or(""); }

// Records "key\nlength\nvalue\n" as the test reads them, independently of the client's parser.
std::map<std::string, std::string> records(const std::string& bytes) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t nl = bytes.find('\n', at);
    size_t nl2 = bytes.find('\n', nl + 1);
    size_t n = std::stoul(bytes.substr(nl + 1, nl2 - nl - 1));
    out[bytes.substr(at, nl - at)] = bytes.substr(nl2 + 1, n);
    at = nl2 + 2 + n;
  }
  return out;
}

std::vector<std::string> namesIn(const std::string& dir, const std::string& prefix, const std::string& suffix = "") {
  std::vector<std::string> out;
  for (const auto& n : platform::fs::contentsOfDirectory(dir).value_or(std::vector<std::string>{})) {
    if (n.rfind(prefix, 0) == 0 && n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(n);
    }
  }
  return out;
}

platform::Ref<platform::MutableDictionary> configuration(const std::string& dir, bool exitOnSigterm = false) {
  auto c = platform::MutableDictionary::make();
  c->setObject(platform::str(dir), "BreakpadMinidumpLocation");
  c->setObject(platform::str("https://example.invalid/up"), "BreakpadURL");
  c->setObject(platform::str("Product"), "BreakpadProduct");
  c->setObject(platform::str("1.2"), "BreakpadVersion");
  c->setObject(platform::str(exitOnSigterm ? "YES" : "NO"), "BreakpadServerParameterPrefix_enable_exit_on_sigterm");
  return c;
}

TEST(AnnotationTableTest, OverwriteFirstFreeCutAndDropWhenFull) {
  AnnotationTable t;
  ASSERT_TRUE(t.valid());
  t.set("", "ignored");
  EXPECT_TRUE(t.entries().empty());
  t.set(std::string(300, 'k'), std::string(800, 'v'));
  EXPECT_EQ(t.get(std::string(255, 'k')), std::string(767, 'v'));
  t.set(std::string(255, 'k'), "short");  // the same key, once cut
  EXPECT_EQ(t.entries().size(), 1u);
  for (int i = 1; i < 96; ++i) t.set("key" + std::to_string(i), "v");
  EXPECT_EQ(t.entries().size(), 96u);
  t.set("ninety-seventh", "v");
  EXPECT_FALSE(t.get("ninety-seventh"));
  t.set("key5", "again");  // overwriting still works when full
  EXPECT_EQ(t.get("key5"), "again");
  t.remove("key7");
  t.set("ninety-seventh", "v");  // takes the freed entry
  EXPECT_EQ(t.entries()[7].first, "ninety-seventh");
}

// The table makes and maps its file through the file layer's system-call table: a memory file, a
// length or a map that fails leaves a table that takes nothing and tells nothing, and no
// descriptor open.
TEST(AnnotationTableTest, AFailedFileLengthOrMapLeavesAnInertTable) {
  using platform::FileCall;
  auto tableFiles = [] {
    size_t count = 0;
    for (const std::string& fd : namesIn("/proc/self/fd", "")) {
      char target[256] = {};
      (void)::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
      if (std::strstr(target, "crash-annotations")) ++count;
    }
    return count;
  };
  const size_t before = tableFiles();
  for (const FileCall kind : {FileCall::memoryFile, FileCall::ftruncate, FileCall::mmap}) {
    SCOPED_TRACE(platform::testing::fileCallName(kind));
    int maps = 0;
    {
      platform::testing::FileFaults faults;
      faults.failNthCall(1, kind == FileCall::mmap ? ENOMEM : EIO, kind, /*andLater=*/true);
      {
        AnnotationTable t;
        EXPECT_FALSE(t.valid());
        EXPECT_EQ(t.failure(), kind == FileCall::mmap ? ENOMEM : EIO);  // for the line that tells it
        t.set("key", "value");
        EXPECT_EQ(t.get("key"), std::nullopt);
        EXPECT_TRUE(t.entries().empty());
      }
      maps = faults.count(FileCall::mmap);
    }
    EXPECT_EQ(maps, kind == FileCall::mmap ? 1 : 0);
    EXPECT_EQ(tableFiles(), before);
  }
}

// The table's writes go through the system-call table too. One that fails drops its change, and a
// key whose value did not go in is never written: no key shows another key's value (the freed
// entry the new key takes still holds the old one).
TEST(AnnotationTableTest, AFailedWriteShowsNoKeyWithAnotherKeysValue) {
  struct Case {
    const char* step;
    int failAt;  // a single change writes its value, then its key; a batch its values, then its keys
    bool batch;
  };
  for (const Case& c : {Case{"value", 0, false}, Case{"key", 1, false}, Case{"values of a batch", 0, true},
                        Case{"keys of a batch", 1, true}}) {
    SCOPED_TRACE(c.step);
    AnnotationTable t;
    t.apply(std::vector<AnnotationTable::Change>{{"kept", "1"}, {"gone", "old value"}});
    t.remove("gone");
    {
      platform::testing::FileFaults faults;
      faults.failNthCall(c.failAt + 1, ENOSPC, platform::FileCall::writeAt, /*andLater=*/true);
      if (c.batch) {
        t.apply(std::vector<AnnotationTable::Change>{{"new", "fresh"}, {"other", "2"}});
      } else {
        t.set("new", "fresh");
      }
      EXPECT_EQ(faults.count(platform::FileCall::writeAt), c.failAt + 1);  // nothing written after the failure
    }
    EXPECT_EQ(t.entries(), (std::vector<std::pair<std::string, std::string>>{{"kept", "1"}}));
    t.set("new", "fresh");
    EXPECT_EQ(t.get("new"), "fresh");
  }
}

TEST(AnnotationTableTest, BatchMatchesTheSameWritesOneByOne) {
  // Overwrites, removals of present and absent keys, a key removed and set again, an empty key, a
  // key cut to 255 bytes, and a table that fills up in the middle of the batch (the freed entry is
  // taken again).
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back("key" + std::to_string(i));
  const std::string longKey(300, 'k');
  std::vector<AnnotationTable::Change> changes{{"a", "1"}, {"b", "2"}, {"a", "3"}, {"", "x"}, {"b", std::nullopt},
                                              {"absent", std::nullopt}, {"a", std::nullopt}, {"a", "back"},
                                              {"gone", "soon"}, {"gone", std::nullopt}, {longKey, "cut"}, {std::string_view(longKey).substr(0, 255), "same"}};
  for (const std::string& name : names) changes.push_back({name, "v"});
  changes.push_back({"key3", std::nullopt});
  changes.push_back({"late", "takes key3's entry"});

  AnnotationTable batched;
  AnnotationTable oneByOne;
  // A first batch leaves entries in use, one of them freed, before the one under test.
  const std::vector<AnnotationTable::Change> first{{"p", "1"}, {"q", "2"}, {"r", "3"}, {"q", std::nullopt}};
  batched.apply(first);
  oneByOne.apply(first);
  batched.apply(changes);
  for (const auto& change : changes) {
    if (change.value) {
      oneByOne.set(change.key, *change.value);
    } else {
      oneByOne.remove(change.key);
    }
  }
  EXPECT_EQ(batched.entries(), oneByOne.entries());
  EXPECT_EQ(batched.entries().size(), 96u);
  EXPECT_EQ(batched.get(std::string(255, 'k')), "same");
  EXPECT_EQ(batched.get("late"), "takes key3's entry");
  EXPECT_EQ(batched.get("a"), "back");
  EXPECT_FALSE(batched.get("gone"));
}

TEST(AnnotationTableTest, LeavesThePagesPastTheEntriesInUseUntouched) {
  // A process keeps a dozen annotations or so: lookups, listings and batches read the entries in
  // use, not the whole table, so its other pages are never made present.
  AnnotationTable t;
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("key" + std::to_string(i));
  std::vector<AnnotationTable::Change> start;
  for (const std::string& name : names) start.push_back({name, "v"});
  t.apply(start);
  t.set("one more", "v");
  t.remove("key3");
  t.set("takes key3's entry", "v");
  EXPECT_FALSE(t.get("absent"));
  EXPECT_EQ(t.entries().size(), 13u);
  EXPECT_EQ(t.entries()[3].first, "takes key3's entry");
  const long page = sysconf(_SC_PAGESIZE);
  const size_t bytes = AnnotationTable::kEntries * sizeof(AnnotationTable::Entry);
  std::vector<unsigned char> resident((bytes + page - 1) / page);
  ASSERT_EQ(mincore(const_cast<AnnotationTable::Entry*>(t.raw()), bytes, resident.data()), 0);
  const size_t usedPages = (13 * sizeof(AnnotationTable::Entry) + page - 1) / page;
  for (size_t i = usedPages; i < resident.size(); ++i) EXPECT_EQ(resident[i] & 1, 0) << "page " << i;
}

TEST(AnnotationTableDeathTest, PagesAreNeverWritableAndShowEachWrite) {
  AnnotationTable t;
  t.set("k", "v");
  EXPECT_STREQ(t.raw()[0].key, "k");  // what the crash handler reads, without the lock
  EXPECT_STREQ(t.raw()[0].value, "v");
  EXPECT_EXIT(const_cast<AnnotationTable::Entry*>(t.raw())->value[0] = 'x', testing::KilledBySignal(SIGSEGV), "");
  const std::vector<AnnotationTable::Change> burst{{"a", "1"}, {"k", std::nullopt}, {"b", "2"}};
  t.apply(burst);
  EXPECT_STREQ(t.raw()[0].key, "b");  // the entry "k" left
  EXPECT_STREQ(t.raw()[0].value, "2");
  EXPECT_STREQ(t.raw()[1].value, "1");
  EXPECT_EXIT(const_cast<AnnotationTable::Entry*>(t.raw())->value[0] = 'x', testing::KilledBySignal(SIGSEGV), "");
}

TEST(ParseConfigurationTest, WellFormedFilesParseAndAreDeleted) {
  std::string dir = makeTempDir();
  std::string path = dir + "/Config-a";
  ASSERT_TRUE(platform::fs::writeFile(path, "a\n1\nb\nlong\n3\nx\ny\nraw\n2\n\xff\xfe\n"));
  auto d = BreakpadParseConfiguration(path);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->count(), 3u);
  EXPECT_EQ(platform::cast<platform::String>(d->objectForKey("a"))->utf8(), "b");
  EXPECT_EQ(platform::cast<platform::String>(d->objectForKey("long"))->utf8(), "x\ny");  // a line feed inside
  EXPECT_EQ(platform::cast<platform::Data>(d->objectForKey("raw"))->length(), 2u);
  EXPECT_FALSE(platform::fs::fileExists(path));
  ASSERT_TRUE(platform::fs::writeFile(path, ""));
  EXPECT_EQ(BreakpadParseConfiguration(path)->count(), 0u);
  (void)platform::fs::removeItem(dir);
}

TEST(ParseConfigurationTest, HostileFilesGiveNoResultAndStay) {
  std::string dir = makeTempDir();
  const std::vector<std::string> cases = {
      "key",                                 // no line feed after the key
      "key\n5",                              // no line feed after the length
      "key\n5\nab\n",                        // length beyond the file
      "key\n2\nabc\n",                       // value not followed by a line feed
      "key\n\nv\n",                          // empty length
      "key\n-1\nv\n",                        // not a decimal
      "key\n99999999999999999999999\nv\n",   // huge length
      "key\n18446744073709551615\nv\n",      // length that overflows when one is added
      std::string("k\0y\n1\nv\n", 8),        // NUL in the key
      std::string("key\n1\n\0\n", 8),        // NUL in the value
      "\xff\n1\nv\n",                        // key not UTF-8
      "a\n1\nb\nsecond",                     // a good record, then a broken one
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string path = dir + "/Config-" + std::to_string(i);
    ASSERT_TRUE(platform::fs::writeFile(path, cases[i]));
    EXPECT_FALSE(BreakpadParseConfiguration(path)) << "case " << i;
    EXPECT_TRUE(platform::fs::fileExists(path)) << "case " << i;
  }
  EXPECT_FALSE(BreakpadParseConfiguration(dir + "/missing"));
  EXPECT_FALSE(BreakpadParseConfiguration(dir));  // a folder
  (void)platform::fs::removeItem(dir);
}

bool upperCaseSanitizer(char* key, size_t, char* value, size_t) {
  if (std::strcmp(key, "BreakpadServerParameterPrefix_secret") != 0) return false;
  std::strcpy(value, "redacted");
  return true;
}

// Before any client exists in this process: a folder that cannot be used makes none, and one line
// says which and why, in the program's own voice.
TEST(CrashClientTest, AFolderThatCannotBeUsedIsNamedWithItsReason) {
  const std::string dir = makeTempDir();
  const std::string file = dir + "/file";
  ASSERT_TRUE(platform::fs::writeFile(file, "x", true));
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string folder;
    std::string line;
  };
  const Case cases[] = {
      {file, "crash reports: the folder " + file + " cannot be used: it is not a folder"},
      {fifo, "crash reports: the folder " + fifo + " cannot be used: it is not a folder"},
      {file + "/below", "crash reports: the folder " + file + "/below cannot be used: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    platform::testing::DiagnosticLines diagnostics;
    testing::internal::CaptureStderr();
    EXPECT_EQ(BreakpadCreate(*configuration(c.folder)), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no line of the client's own";
    const std::vector<std::string> lines = diagnostics.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(program_invocation_short_name) + ": " + c.line);
  }
  (void)platform::fs::removeItem(dir);
}

TEST(CrashClientTest, RequestedReportWritesDumpAndConfiguration) {
  std::string dir = makeTempDir() + "/dumps";
  BreakpadRef ref = BreakpadCreate(*configuration(dir));
  ASSERT_NE(ref, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(BreakpadCreate(*configuration(dir)), nullptr);  // one client per process
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "BreakpadCreate() : error\n");

  BreakpadAddUploadParameter(ref, "lifecycle_process_id", "42");
  BreakpadAddUploadParameter(ref, "secret", "hunter2");
  BreakpadSetKeyValue(ref, "extra_parameters", dir + "/Extra-abc");
  BreakpadSetKeyValue(ref, "gone", "x");
  BreakpadRemoveKeyValue(ref, "gone");
  BreakpadAddUploadParameter(ref, "session_id", "stale");
  const std::vector<BreakpadUploadParameterChange> burst{
      {"burst", "b"}, {"", "dropped"}, {"secret", std::nullopt}, {"secret", "hunter2"}, {"gone_too", std::nullopt}};
  BreakpadApplyUploadParameters(ref, burst);
  EXPECT_EQ(BreakpadKeyValue(ref, "BreakpadServerParameterPrefix_burst"), "b");
  EXPECT_EQ(BreakpadKeyValue(ref, "BreakpadServerParameterPrefix_"), "");
  BreakpadSetSessionId(ref, std::string(2000, 's'));
  SetCrashTimeParameterSanitizer(ref, upperCaseSanitizer);
  EXPECT_EQ(BreakpadKeyValue(ref, "BreakpadServerParameterPrefix_lifecycle_process_id"), "42");

  auto params = platform::MutableDictionary::make();
  params->setObject(platform::str("YES"), "is_non_fatal");
  params->setObject(platform::str("43"), "lifecycle_process_id");  // replaces the table's value
  auto report = BreakpadGenerateReport(ref, params.get());
  ASSERT_TRUE(report);
  std::string dumpPath = platform::cast<platform::String>(report->objectForKey("BreakpadDumpFile"))->utf8();
  std::string configPath = platform::cast<platform::String>(report->objectForKey("BreakpadConfigFile"))->utf8();
  EXPECT_EQ(readAll(dumpPath).substr(0, 4), "MDMP");
  {
    // The system stream (type 7) counts the processors online, as the kernel lists them.
    const std::string dump = readAll(dumpPath);
    auto u32 = [&](size_t at) {
      uint32_t v = 0;
      if (at + 4 <= dump.size()) std::memcpy(&v, dump.data() + at, 4);
      return v;
    };
    int processors = -1;
    for (uint32_t i = 0, directory = u32(12); i < u32(8); ++i) {
      const size_t entry = directory + 12 * static_cast<size_t>(i);
      if (u32(entry) == 7 && u32(entry + 8) + 6 < dump.size())
        processors = static_cast<unsigned char>(dump[u32(entry + 8) + 6]);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_EQ(processors, online > 0 && online < 255 ? online : 255);
  }
  struct stat st {};
  ASSERT_EQ(stat(configPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir + "/crash_report_generation_in_progress_marker").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string configText = readAll(configPath);
  auto config = records(configText);
  EXPECT_EQ(configText.find("stale"), std::string::npos);  // one session id, the buffer's
  EXPECT_EQ(config["BreakpadServerParameterPrefix_is_non_fatal"], "YES");
  EXPECT_EQ(config["BreakpadServerParameterPrefix_lifecycle_process_id"], "43");
  EXPECT_EQ(config["BreakpadServerParameterPrefix_secret"], "redacted");
  EXPECT_EQ(config["sanitized"], "true");
  EXPECT_EQ(config["BreakpadServerParameterPrefix_session_id"], std::string(1023, 's'));
  EXPECT_EQ(config["extra_parameters"], dir + "/Extra-abc");
  EXPECT_EQ(config.count("gone"), 0u);
  EXPECT_EQ(config["MinidumpID"] + ".dmp", platform::fs::lastPathComponent(dumpPath));
  EXPECT_EQ(config["MinidumpDir"], dir);
  EXPECT_EQ(config["BreakpadURL"], "https://example.invalid/up");
  EXPECT_EQ(config["BreakpadProduct"], "Product");
  EXPECT_EQ(config["BreakpadVersion"], "1.2");
  {
    // The process's start (seconds) and up time (milliseconds) agree with the crash time: this
    // process began less than an hour ago.
    const uint64_t start = std::stoull(config["BreakpadProcStartTime"]);
    const uint64_t crash = std::stoull(config["BreakpadProcessCrashTime"]);
    const uint64_t up = std::stoull(config["BreakpadProcessUpTime"]);
    EXPECT_LE(start, crash);
    EXPECT_LT(crash - start, 3600u);
    EXPECT_LE(crash - start, up / 1000 + 1);
    EXPECT_LE(up / 1000, crash - start + 1);
  }

  // A second report gets new names; pending lists both kinds of configuration names.
  auto second = BreakpadGenerateReport(ref, nullptr);
  ASSERT_TRUE(second);
  EXPECT_NE(platform::cast<platform::String>(second->objectForKey("BreakpadDumpFile"))->utf8(), dumpPath);
  ASSERT_TRUE(platform::fs::moveItem(configPath, dir + "/pendingConfig-old"));
  ASSERT_TRUE(platform::fs::writeFile(dir + "/Extra-abc", ""));
  auto pending = BreakpadCrashReportsToUpload(ref);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].rfind("Config-", 0), 0u);
  EXPECT_EQ(pending[1], "pendingConfig-old");
  EXPECT_EQ(BreakpadGetCrashReportCount(ref), 2);

  // A report that cannot be written (its folder gone, a file in its place) is null, with errno
  // the failed call's reason for the caller's line.
  ASSERT_TRUE(platform::fs::moveItem(dir, dir + ".away"));
  ASSERT_TRUE(platform::fs::writeFile(dir, ""));
  testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_FALSE(BreakpadGenerateReport(ref, nullptr));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "BreakpadGenerateReport() : error\n");
  ASSERT_TRUE(platform::fs::removeItem(dir));
  ASSERT_TRUE(platform::fs::moveItem(dir + ".away", dir));
  BreakpadRelease(ref);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(BreakpadGenerateReport(nullptr, nullptr));
  EXPECT_EQ(BreakpadGetCrashReportCount(nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "BreakpadGenerateReport() : error\nBreakpadGetCrashReportCount() : error\n");
  (void)platform::fs::removeItem(platform::fs::deletingLastPathComponent(dir));
}

bool rejectEverything(int, int, long, void*) { return false; }

[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  static volatile int limit = 1 << 30;
  if (depth > limit) return 0;
  return recurse(depth + 1) + frame[0];
}

TEST(CrashClientDeathTest, CrashesAreWrittenUnlessFilteredAndTheSignalStillKills) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The children run this test again from its start: they find the folder through the
  // environment they inherit.
  if (!getenv("CRASHCLIENT_DEATH_ROOT")) setenv("CRASHCLIENT_DEATH_ROOT", makeTempDir().c_str(), 1);
  std::string root = getenv("CRASHCLIENT_DEATH_ROOT");
  EXPECT_EXIT(
      {
        BreakpadRef ref = BreakpadCreate(*configuration(root + "/filtered"));
        BreakpadSetFilterCallback(ref, rejectEverything, nullptr);
        raise(SIGBUS);
      },
      testing::KilledBySignal(SIGBUS), "");
  EXPECT_TRUE(namesIn(root + "/filtered", "", ".dmp").empty());
  EXPECT_TRUE(namesIn(root + "/filtered", "Config-").empty());

  // A stack overflow on a dispatch thread: its alternate signal stack lets the handler write.
  EXPECT_EXIT(
      {
        (void)BreakpadCreate(*configuration(root + "/overflow"));
        platform::dispatch::globalQueue()->async([] { recurse(0); });
        for (;;) pause();
      },
      testing::KilledBySignal(SIGSEGV), "");
  auto dumps = namesIn(root + "/overflow", "", ".dmp");
  auto configs = namesIn(root + "/overflow", "Config-");
  ASSERT_EQ(dumps.size(), 1u);
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_GT(readAll(root + "/overflow/" + dumps[0]).size(), 1000u);
  EXPECT_EQ(records(readAll(root + "/overflow/" + configs[0]))["MinidumpID"] + ".dmp", dumps[0]);

  // Exit on SIGTERM: status 0, nothing written.
  EXPECT_EXIT(
      {
        (void)BreakpadCreate(*configuration(root + "/term", true));
        raise(SIGTERM);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_TRUE(platform::fs::contentsOfDirectory(root + "/term").value_or(std::vector<std::string>{"?"}).empty());
  (void)platform::fs::removeItem(root);
}

}  // namespace
