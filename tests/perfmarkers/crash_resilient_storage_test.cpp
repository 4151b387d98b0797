// The process's crash-resilient storages: run-directory rotation, the current and previous run's
// storages with and without the critical file (switched by socket 0x09F981DF, which the tests
// steer), capacities from the socket, the shared storage, the allow-list plug-in functions and the
// marker ids handed to the crash reporter. Storages are made once per process and name, so each
// test uses a name of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "mrk_test_plugins.h"
#include "perfmarkers/crash_resilient_ids.h"
#include "perfmarkers/crash_resilient_storage.h"
#include "perfmarkers/resilient_critical_storage.h"
#include "platform/app/container_folders.h"
#include "platform/app/temp_root.h"
#include "platform/files/file_ops.h"
#include "platform/files/mapped_file.h"
#include "registry/socket_records.h"
#include "tests/platform/files/file_faults.h"
#include "tests/platform/process/diagnostic_lines.h"

namespace {

namespace fs = std::filesystem;
using namespace halvern::perflogger;
using namespace halvern::perflogger::resilience;

constexpr int32_t kStorageCall = 0x089835C4;

class CrashResilientStorageTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    mrktest::resilientStorageSwitch = false;
    mrktest::resilientCriticalSwitch = false;
    mrktest::resilientRecordBytes = 128 * 16;
    mrktest::resilientRingBytes = 2048;
  }
  std::string caches() const {
    return platform::fs::searchPathForDirectoriesInDomains(platform::fs::SearchPathDirectory::Caches).front();
  }
  std::vector<std::string> entries(const std::string& dir) const {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A run directory as an earlier process leaves it: the marker instances still in flight.
  void leaveRun(const std::string& dir, std::vector<std::pair<int32_t, uint32_t>> inFlight, bool critical) {
    const ResilientRunFiles files{dir, dir + "/_cuckoohashfile.bin", dir + "/_ringbuffer.bin",
                                  dir + "/_memmappedfile.bin", dir + "/_critical.bin"};
    std::shared_ptr<MRKResilientMarkerStorage> storage = ResilientMarkerWithAttachmentsStorage::createForCurrentRun(files, {});
    if (critical) {
      storage = std::make_shared<ResilientCriticalAndNonCriticalStorage>(
          storage, ResilientCriticalStorage::create(crashResilientAllowList(), dir, files.critical, nullptr));
    }
    for (auto [id, instance] : inFlight) storage->onMarkerStart(id, instance);
  }
};

TEST_F(CrashResilientStorageTest, RotationKeepsOnlyTheNewestNumberedRun) {
  struct Case {
    const char* name;
    std::vector<std::string> present;
    std::vector<std::string> kept;
    const char* previous;  // null: none
    const char* current;
  };
  const Case cases[] = {
      {"numbers and a name", {"0", "3", "12", "abc"}, {"12"}, "12", "13"},
      {"the largest number", {"2147483647"}, {}, nullptr, "0"},
      {"beyond the largest number", {"5", "99999999999"}, {}, nullptr, "0"},
      {"nothing", {}, {}, nullptr, "0"},
      {"only a name", {"abc"}, {}, nullptr, "0"},
      {"run zero", {"0"}, {"0"}, "0", "1"},
      {"same number twice", {"007", "7"}, {"7"}, "7", "8"},
      {"negative and a name", {"-3", "x"}, {}, nullptr, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = root_ + "/caches/mrk";
    fs::remove_all(base);
    fs::create_directories(base);
    for (const std::string& name : c.present) {
      fs::create_directories(base + "/" + name);
      std::ofstream(base + "/" + name + "/_ringbuffer.bin") << "x";
    }
    const auto urls = KVMRKResilientFilesURLsInCache::rotate(root_ + "/caches", "mrk");
    EXPECT_EQ(entries(base), c.kept);
    EXPECT_EQ(urls.base, base + "/");
    EXPECT_EQ(urls.currentRunDirectory, base + "/" + c.current);
    EXPECT_EQ(urls.current.ring, base + "/" + c.current + "/_ringbuffer.bin");
    EXPECT_EQ(urls.current.critical, base + "/" + c.current + "/_critical.bin");
    ASSERT_EQ(urls.previous.has_value(), c.previous != nullptr);
    if (c.previous) {
      EXPECT_EQ(urls.previous->records, base + "/" + c.previous + "/_cuckoohashfile.bin");
    }
  }
  // A missing base directory is no previous run.
  EXPECT_EQ(KVMRKResilientFilesURLsInCache::rotate(root_ + "/none", "mrk").currentRunDirectory, root_ + "/none/mrk/0");
}

// A run directory that another process holds (its lock) is being written: the rotation neither
// removes it nor reads it as the previous run, and the current run comes after it. The test holds
// the lock through a descriptor of its own, which the rotation's open cannot take either.
TEST_F(CrashResilientStorageTest, RotationLeavesRunDirectoriesOfLiveProcessesAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> present;
    std::vector<std::string> held;
    std::vector<std::string> kept;
    const char* previous;  // null: none
    const char* current;
  };
  const Case cases[] = {
      {"nothing held", {"3", "12"}, {}, {"12"}, "12", "13"},
      {"the newest held", {"0", "3", "12", "abc"}, {"12"}, {"12", "3"}, "3", "13"},
      {"an older one held", {"3", "5", "12"}, {"3"}, {"12", "3"}, "12", "13"},
      {"only held ones", {"4", "7"}, {"4", "7"}, {"4", "7"}, nullptr, "8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = root_ + "/caches/mrk";
    fs::remove_all(base);
    for (const std::string& name : c.present) fs::create_directories(base + "/" + name);
    std::vector<int> locks;
    for (const std::string& name : c.held) locks.push_back(platform::fs::lockExclusively(base + "/" + name, false));
    const auto urls = KVMRKResilientFilesURLsInCache::rotate(root_ + "/caches", "mrk");
    for (int fd : locks) {
      EXPECT_GE(fd, 0);
      (void)platform::fs::closeDescriptor(fd);
    }
    auto kept = entries(base);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(urls.currentRunDirectory, base + "/" + c.current);
    ASSERT_EQ(urls.previous.has_value(), c.previous != nullptr);
    if (c.previous) {
      EXPECT_EQ(urls.previous->directory, base + "/" + c.previous);
    }
  }
}

// A claim makes the named run directory, or the number after the newest when another process took
// it meanwhile, and holds it: another open of it cannot take its lock while this process lives.
TEST_F(CrashResilientStorageTest, ClaimTakesAFreeRunNumberAndHoldsIt) {
  const std::string base = root_ + "/caches/claims";
  const auto urls = KVMRKResilientFilesURLsInCache::rotate(root_ + "/caches", "claims");
  ASSERT_EQ(urls.currentRunDirectory, base + "/0");
  const auto first = claimCurrentRun(urls);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->directory, base + "/0");
  EXPECT_EQ(first->records, base + "/0/_cuckoohashfile.bin");
  EXPECT_EQ(fs::status(first->directory).permissions() & fs::perms::all, fs::perms::owner_all);

  // A second process computed the same number before the first claimed it; another run took 5.
  fs::create_directories(base + "/5");
  const auto second = claimCurrentRun(urls);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->directory, base + "/6");

  for (const std::string& run : {first->directory, second->directory}) {
    int error = 0;
    EXPECT_EQ(platform::fs::lockExclusively(run, /*wait=*/false, &error), -1) << run;
    EXPECT_EQ(error, EWOULDBLOCK) << run;
  }
  const auto next = KVMRKResilientFilesURLsInCache::rotate(root_ + "/caches", "claims");
  EXPECT_EQ(entries(base), (std::vector<std::string>{"0", "5", "6"}));
  EXPECT_EQ(next.previous->directory, base + "/5");
  EXPECT_EQ(next.currentRunDirectory, base + "/7");

  // No directory can be made where a file stands in the way: no run, one line.
  std::ofstream(root_ + "/caches/blocked") << "x";
  EXPECT_FALSE(claimCurrentRun(KVMRKResilientFilesURLsInCache::rotate(root_ + "/caches", "blocked")));
}

// A lock that cannot be taken is never passed over: the rotation removes no finished run, a claim
// makes no run (the base folder's lock refused), or gives up the run it made (its own lock
// refused, so another process would take it for finished), each with one line naming the folder.
TEST_F(CrashResilientStorageTest, ALockRefusedStopsItsStepWithOneLine) {
  const std::string base = root_ + "/caches/refused";
  for (const char* name : {"3", "12"}) fs::create_directories(base + "/" + name);
  platform::testing::DiagnosticLines diagnostics;
  struct Case {
    const char* what;
    int refusedFrom;
    const char* named;  // the folder the line names, under the base
  };
  KVMRKResilientFilesURLsInCache urls;
  for (const Case& c : {Case{"rotation", 1, ""}, Case{"claim, the base", 1, ""}, Case{"claim, the run", 2, "13"}}) {
    SCOPED_TRACE(c.what);
    diagnostics.clear();
    std::optional<ResilientRunFiles> claimed;
    {
      platform::testing::FileFaults faults;  // flock refused (ENOLCK) from its refusedFrom-th call on
      faults.failNthCall(c.refusedFrom, ENOLCK, platform::FileCall::flock, /*andLater=*/true);
      if (std::string_view(c.what) == "rotation") {
        urls = KVMRKResilientFilesURLsInCache::rotate(root_ + "/caches", "refused");
      } else {
        claimed = claimCurrentRun(urls);
      }
    }
    EXPECT_FALSE(claimed);
    EXPECT_EQ(entries(base), (std::vector<std::string>{"12", "3"}));
    const std::vector<std::string> lines = diagnostics.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(base + "/" + c.named), std::string::npos) << lines[0];
  }
  EXPECT_EQ(urls.currentRunDirectory, base + "/13");
}

TEST_F(CrashResilientStorageTest, CurrentRunWithCriticalFileWritesFourFilesInTheNextRunDirectory) {
  fs::create_directories(caches() + "/with_critical/4");
  mrktest::resilientCriticalSwitch = true;
  auto storage = mrkResilientCurrentRunStorage("with_critical");
  ASSERT_TRUE(storage);
  EXPECT_EQ(mrkResilientCurrentRunStorage("with_critical"), storage);  // once per process
  EXPECT_TRUE(std::dynamic_pointer_cast<ResilientCriticalAndNonCriticalStorage>(storage));
  storage->onMarkerStart(kStorageCall, 1);
  storage->onMarkerStart(77, 2);
  const std::string run = caches() + "/with_critical/5";
  EXPECT_EQ(fs::file_size(run + "/_cuckoohashfile.bin"), 6148u);
  EXPECT_EQ(fs::file_size(run + "/_ringbuffer.bin"), 2048u);
  EXPECT_EQ(fs::file_size(run + "/_memmappedfile.bin"), 4u);
  EXPECT_EQ(fs::file_size(run + "/_critical.bin"), 864u);
  EXPECT_EQ(fs::status(run).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(run + "/_critical.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CrashResilientStorageTest, CapacitiesComeFromTheSocket) {
  mrktest::resilientRecordBytes = 16 * 16;
  mrktest::resilientRingBytes = 4096;
  auto storage = mrkResilientCurrentRunStorage("sized");
  ASSERT_TRUE(storage);
  EXPECT_FALSE(std::dynamic_pointer_cast<ResilientCriticalAndNonCriticalStorage>(storage));
  const std::string run = caches() + "/sized/0";
  EXPECT_EQ(fs::file_size(run + "/_cuckoohashfile.bin"), 4u + 48 * 16);
  EXPECT_EQ(fs::file_size(run + "/_ringbuffer.bin"), 4096u);
  EXPECT_FALSE(fs::exists(run + "/_critical.bin"));

  // A ring size the file cannot have leaves no storage at all.
  mrktest::resilientRingBytes = 2046;
  EXPECT_FALSE(mrkResilientCurrentRunStorage("badly_sized"));
}

TEST_F(CrashResilientStorageTest, PreviousRunIsReadWithItsCriticalFile) {
  leaveRun(caches() + "/earlier/4", {{kStorageCall, 9}, {77, 1}, {78, 2}}, /*critical=*/true);
  mrktest::resilientCriticalSwitch = true;
  auto previous = mrkResilientPreviousRunStorage("earlier");
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->markerIds(), (std::unordered_set<int32_t>{kStorageCall, 77, 78}));
  const auto report = previous->readReport();
  ASSERT_EQ(report.recoveredMarkers.size(), 3u);
  EXPECT_EQ(report.recoveredMarkers[0].instanceKey, 9u);
  EXPECT_EQ(mrkResilientFilesURLs("earlier")->currentRunDirectory, caches() + "/earlier/5");

  // Without the critical switch the critical file is not read.
  leaveRun(caches() + "/plain/1", {{kStorageCall, 9}, {77, 1}}, /*critical=*/true);
  mrktest::resilientCriticalSwitch = false;
  EXPECT_EQ(mrkResilientPreviousRunStorage("plain")->markerIds(), std::unordered_set<int32_t>{77});
  EXPECT_FALSE(mrkResilientPreviousRunStorage("never_ran"));
}

TEST_F(CrashResilientStorageTest, SharedStorageIsAProxyWithoutTargetWhileTheSwitchIsOff) {
  auto shared = mrkSharedResilientMarkerStorage();
  auto proxy = std::dynamic_pointer_cast<MRKResilientMarkerStorageProxy>(shared);
  ASSERT_TRUE(proxy);
  EXPECT_FALSE(proxy->hasTarget());
  shared->onMarkerStart(kStorageCall, 1);
  EXPECT_FALSE(fs::exists(caches() + "/mrk_crash_resilient"));
  EXPECT_EQ(mrkSharedResilientMarkerStorage(), shared);
}

TEST_F(CrashResilientStorageTest, CrashReportGetsThePreviousRunsMarkerIdsOnce) {
  fs::create_directories(caches() + "/mrk_crash_resilient/3");
  leaveRun(caches() + "/mrk_crash_resilient/9", {{1234, 1}, {5678, 2}}, /*critical=*/false);
  EXPECT_EQ(mrkResilientMarkerIdsForCrashReport(), (std::set<int64_t>{1234, 5678}));
  EXPECT_EQ(entries(caches() + "/mrk_crash_resilient"), std::vector<std::string>{"9"});
  fs::remove_all(caches() + "/mrk_crash_resilient");
  EXPECT_EQ(mrkResilientMarkerIdsForCrashReport(), (std::set<int64_t>{1234, 5678}));
}

TEST_F(CrashResilientStorageTest, AllowListFunctionsThroughTheRegistry) {
  const auto lists = socketRecords<FunctionTripleRecord>(0x04DB31C1);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(XPluginsInvokeFunctionIndex<std::vector<int32_t>()>(lists[0].first), std::vector<int32_t>{kStorageCall});
  struct Case {
    int32_t markerId;
    const char* key;
    bool hasField;
    bool hasMarker;
  };
  const Case cases[] = {{kStorageCall, "localCallId", true, true},
                        {kStorageCall, "is_first_call_after_initialization", true, true},
                        {kStorageCall, "localcallid", false, true},
                        {kStorageCall, "", false, true},
                        {77, "localCallId", false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(XPluginsInvokeFunctionIndex<bool(int32_t, const char*)>(lists[0].second, c.markerId, c.key), c.hasField)
        << c.key;
    EXPECT_EQ(XPluginsInvokeFunctionIndex<bool(int32_t)>(lists[0].third, c.markerId), c.hasMarker);
  }
}

}  // namespace
