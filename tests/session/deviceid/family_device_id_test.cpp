// The family device id and its report over a test environment: a suite and standard defaults of
// the test's own, a chosen bundle, switches and a history path.
#include "session/deviceid/family_device_id.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/files/file_system.h"
#include "platform/formats/property_list.h"
#include "platform/objects/uuid.h"
#include "tests/platform/app/temp_root.h"
#include "tests/platform/files/file_faults.h"
#include "tests/platform/files/held_lock.h"
#include "tests/platform/process/diagnostic_lines.h"

extern char** environ;

namespace {

using platform::Dictionary;
using platform::Ref;

struct Event {
  std::string type;
  Ref<Dictionary> payload, extra;
};

std::string text(const Ref<Dictionary>& d, const char* key) {
  auto value = platform::cast<platform::String>(d->objectForKey(key));
  return value ? value->utf8() : "<none>";
}

class FamilyDeviceIDTest : public platform::testing::TempRootTest {
 protected:
  std::optional<std::string> bundle = "com.dravik.lumora.Pushmend";
  bool workAppsMayCreate = false;
  Ref<platform::UserDefaults> suiteDefaults() { return platform::UserDefaults::suite("group.test.family"); }
  std::string standardName = "test.standard";
  Ref<platform::UserDefaults> standard() { return platform::UserDefaults::suite(standardName); }
  std::string historyPath() { return root_ + "/.FDIDHistory"; }

  std::unique_ptr<KVFamilyDeviceID> make() {
    KVFamilyDeviceIDEnvironment e;
    auto suite = std::make_shared<KVFamilySharedUserDefaultsLightImpl>(suiteDefaults(), "group.test.family", bundle);
    e.familySuite = [suite] { return suite; };
    e.standardDefaults = [name = standardName] { return platform::UserDefaults::suite(name); };
    e.appDeviceIDBackupKey = [] { return std::string("backup.appdeviceid"); };
    e.bundleIdentifier = [this] { return bundle; };
    e.configBool = [this](std::string_view name) { return name == "ios_workapps_fdid.should_create" && workAppsMayCreate; };
    e.historyPath = [this] { return std::optional<std::string>(historyPath()); };
    e.isJailbroken = [] { return false; };
    e.appVersion = [] { return std::string("1.0"); };
    e.buildVersion = [] { return std::string("7"); };
    e.apps = KVFamilyAppsData();
    return std::make_unique<KVFamilyDeviceID>(std::move(e));
  }

  std::optional<std::string> read(KVFamilyDeviceID& family) {
    return family.familyDeviceIDWithConfiguration(KVFamilyDeviceIDRequestConfiguration("test"), "test", 1);
  }
  std::vector<Event> report(KVFamilyDeviceID& family) {
    std::vector<Event> events;
    family.logFamilyDeviceIDStatusWithBlock([&](const std::string&, const Ref<Dictionary>& p, const Ref<Dictionary>& x) {
      events.push_back({text(p, "type"), p, x});
    });
    family.waitForPendingWork();
    return events;
  }
  std::optional<std::string> phoneID() {
    auto v = suiteDefaults()->stringForKey("PhoneID");
    return v ? std::optional<std::string>(v->utf8()) : std::nullopt;
  }
};

TEST_F(FamilyDeviceIDTest, ProductDataListsThisProductAndParsesStrictly) {
  const auto& apps = KVFamilyAppsData();
  for (const char* suffix : {"", ".Pushmend", ".Glancewell", ".Sharewell"}) {
    EXPECT_TRUE(KVFamilyDeviceIDIsEligibleBundle(std::string("com.dravik.lumora") + suffix, apps, false)) << suffix;
  }
  EXPECT_EQ(apps.holdoutAppIDs.size(), 2u);
  EXPECT_FALSE(KVFamilyDeviceIDIsEligibleBundle(std::nullopt, apps, true));
  EXPECT_FALSE(KVFamilyDeviceIDIsEligibleBundle(apps.workApps.front(), apps, false));
  EXPECT_TRUE(KVFamilyDeviceIDIsEligibleBundle(apps.workApps.front(), apps, true));
  EXPECT_THROW((void)KVFamilyAppsParse("eligible\n"), std::runtime_error);
  EXPECT_THROW((void)KVFamilyAppsParse("other x\n"), std::runtime_error);
}

// Writers of the family suite at once, each recording the names it writes: every name's writer
// stays in the record.
TEST_F(FamilyDeviceIDTest, WritersAtOnceKeepEveryNameInTheWriterRecord) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      KVFamilySharedUserDefaultsLightImpl suite(suiteDefaults(), "group.test.family", "app" + std::to_string(t));
      for (int i = 0; i < kEach; ++i) suite.setObject(platform::num(i), "k" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  auto record = suiteDefaults()->dictionaryForKey("privacy_flow_detection");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->count(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(text(record, "k3-7"), "app3");
}

// Two apps (each with its own standard defaults and app device id) starting at once, as processes
// of both on a fresh device: every one ends with the one id stored, the first one's.
TEST_F(FamilyDeviceIDTest, AppsStartingAtOnceAllTakeTheOneIdStored) {
  constexpr int kRounds = 10, kEach = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    suiteDefaults()->removeObjectForKey("PhoneID");
    std::vector<std::unique_ptr<KVFamilyDeviceID>> families;
    for (int i = 0; i < 2 * kEach; ++i) {
      standardName = i % 2 ? "test.standard.b" : "test.standard.a";
      standard()->removeObjectForKey("backup.appdeviceid");
      families.push_back(make());
    }
    std::atomic<int> waiting{2 * kEach};
    std::vector<std::optional<std::string>> ids(families.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < families.size(); ++i) {
      threads.emplace_back([&, i] {
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();
        const std::string app = (i % 2 ? "APP-B-" : "APP-A-") + std::to_string(round);
        families[i]->launchSetupWithAppDeviceID(app);
        ids[i] = read(*families[i]);
      });
    }
    for (auto& thread : threads) thread.join();
    const auto stored = phoneID();
    ASSERT_TRUE(stored);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], stored) << i;
    for (auto& family : families) family->waitForPendingWork();
  }
}

TEST_F(FamilyDeviceIDTest, IdSourcesByCase) {
  struct Case {
    const char* name;
    std::optional<std::string> bundle;
    bool workApps;
    std::optional<std::string> appDeviceID;
    std::optional<std::string> storedPhoneID;
    std::optional<std::string> storedBackup;
    const char* expect;  // "app", "uuid", "stored", "" (empty)
  };
  const std::string work = KVFamilyAppsData().workApps.front();
  const Case cases[] = {
      {"first launch", "com.dravik.lumora.Pushmend", false, "APP-1", std::nullopt, std::nullopt, "app"},
      {"no app device id", "com.dravik.lumora.Pushmend", false, std::nullopt, std::nullopt, std::nullopt, "uuid"},
      {"work app", work, true, "APP-1", std::nullopt, std::nullopt, "uuid"},
      {"ineligible", "com.example.other", false, "APP-1", std::nullopt, std::nullopt, ""},
      {"adopts another app's id", "com.dravik.lumora.Pushmend", false, "APP-1", "OTHER", "APP-1", "stored"},
      {"app device id changed", "com.dravik.lumora.Pushmend", false, "APP-2", "OTHER", "APP-1", "app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    suiteDefaults()->removeObjectForKey("PhoneID");
    standard()->removeObjectForKey("backup.appdeviceid");
    if (c.storedPhoneID) suiteDefaults()->setString(*c.storedPhoneID, "PhoneID");
    if (c.storedBackup) standard()->setString(*c.storedBackup, "backup.appdeviceid");
    bundle = c.bundle;
    workAppsMayCreate = c.workApps;
    auto family = make();
    family->launchSetupWithAppDeviceID(c.appDeviceID);
    family->launchSetupWithAppDeviceID("IGNORED");  // the id is known: nothing more happens
    auto id = read(*family);
    ASSERT_TRUE(id);
    const std::string expect = c.expect;
    if (expect == "app") { EXPECT_EQ(*id, *c.appDeviceID); }
    if (expect == "stored") { EXPECT_EQ(*id, *c.storedPhoneID); }
    if (expect == "uuid") { EXPECT_TRUE(platform::isUUIDString(*id)) << *id; }
    if (expect.empty()) {
      EXPECT_EQ(*id, "");
      EXPECT_FALSE(phoneID());
      EXPECT_FALSE(family->cachedFamilyDeviceIDWithConfiguration(KVFamilyDeviceIDRequestConfiguration("t"), "t", 1));
      EXPECT_TRUE(report(*family).empty());
    } else {
      EXPECT_EQ(phoneID(), *id);
    }
    if (c.appDeviceID) { EXPECT_EQ(standard()->stringForKey("backup.appdeviceid")->utf8(), *c.appDeviceID); }
    if (std::string(c.name) == "app device id changed") {
      auto events = report(*family);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].type, "regenerate_by_client_detection");
      EXPECT_EQ(text(events[0].payload, "old_id"), "OTHER");
      EXPECT_EQ(text(events[0].payload, "backup_app_device_id"), "APP-1");
    }
    family->waitForPendingWork();
  }
}

TEST_F(FamilyDeviceIDTest, CompletionWithoutQueueStillAccessesButDeliversNothing) {
  auto family = make();
  bool called = false;
  family->setupWithAppDeviceID([&](const std::optional<std::string>&) { called = true; }, nullptr, "APP-1");
  family->waitForPendingWork();
  EXPECT_FALSE(called);
  EXPECT_EQ(family->cachedFamilyDeviceIDWithConfiguration(KVFamilyDeviceIDRequestConfiguration("t"), "t", 1), "APP-1");
}

TEST_F(FamilyDeviceIDTest, AppDeviceIDChangedButFamilyIdSameReportsNothing) {
  suiteDefaults()->setString("SAME", "PhoneID");
  standard()->setString("APP-OLD", "backup.appdeviceid");
  auto family = make();
  family->launchSetupWithAppDeviceID("SAME");  // changed app id → regenerated to the app id, equal to the old one
  EXPECT_EQ(read(*family), "SAME");
  EXPECT_TRUE(report(*family).empty());
}

TEST_F(FamilyDeviceIDTest, BackupMigrationAndFallbackTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, platform::Id>> stored;
    std::string backupID;
    long long backupTs;
    bool oldKeysGone;
  };
  using platform::num;
  using platform::str;
  const Case cases[] = {
      {"current pair", {{kKVFamilyDeviceIDBackupKey, str("CUR")}, {kKVFamilyDeviceBackupIDTimestampKey, num(5LL)}}, "CUR", 5, false},
      {"first older pair", {{kKVAnalyticsPhoneIDAppCopyKey, str("OLD1")}, {kKVAnalyticsPhoneIDTimestampKey, num(6LL)}}, "OLD1", 6, true},
      {"second older pair", {{kQMAnalyticsPhoneIDBackupKey, str("OLD2")}, {kQMAnalyticsPhoneIDTimestampKey, num(7LL)}}, "OLD2", 7, true},
      {"current id without time falls through to the last pair",
       {{kKVFamilyDeviceIDBackupKey, str("CUR")}, {kKVFamilyDeviceBackupIDTimestampKey, num(0LL)}}, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::UserDefaults::resetForTesting();
    (void)platform::fs::removeItem(root_ + "/container");
    for (const auto& [key, value] : c.stored) standard()->setObject(value, key);
    suiteDefaults()->setString("PHONE", "PhoneID");
    auto family = make();
    family->launchSetupWithAppDeviceID("APP");
    (void)read(*family);
    std::vector<Event> events;
    family->reporter().testGeneratePayload([&](const std::string&, const Ref<Dictionary>& p, const Ref<Dictionary>& x) {
      events.push_back({text(p, "type"), p, x});
    });
    family->waitForPendingWork();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(text(events[0].payload, "backup_id"), c.backupID);
    EXPECT_EQ(platform::cast<platform::Number>(events[0].payload->objectForKey("backup_ts"))->longLongValue(), c.backupTs);
    EXPECT_EQ(!standard()->objectForKey(kKVAnalyticsPhoneIDAppCopyKey) && !standard()->objectForKey(kQMAnalyticsPhoneIDBackupKey),
              true);
    if (c.oldKeysGone) { EXPECT_EQ(standard()->stringForKey(kKVFamilyDeviceIDBackupKey)->utf8(), "PHONE"); }
  }
}

TEST_F(FamilyDeviceIDTest, RegenerationAdoptsAnotherAppsIdAndANullBlockWritesNoBackup) {
  auto family = make();
  family->launchSetupWithAppDeviceID("APP");
  EXPECT_EQ(read(*family), "APP");
  family->waitForPendingWork();
  suiteDefaults()->setString("OTHER", "PhoneID");
  auto response = Dictionary::make({{platform::str("app_data"), platform::str(R"({"quorl_internal":{"regenerate_fdid":0}})")}});
  family->regenerateFDIDUponServerResponse(response, nullptr);
  family->waitForPendingWork();
  EXPECT_EQ(read(*family), "OTHER");
  EXPECT_EQ(standard()->stringForKey(kKVFamilyDeviceIDBackupKey)->utf8(), "APP");  // null block: no backup
}

TEST_F(FamilyDeviceIDTest, RegenerationByAnotherAppIsReportedAndBackedUp) {
  auto family = make();
  family->launchSetupWithAppDeviceID("APP");
  EXPECT_EQ(read(*family), "APP");
  suiteDefaults()->setString("OTHER", "PhoneID");
  std::vector<std::pair<std::string, Ref<Dictionary>>> events;
  auto response = Dictionary::make({{platform::str("app_data"), platform::str(R"({"quorl_internal":{"regenerate_fdid":null}})")}});
  family->regenerateFDIDUponServerResponse(response, [&](const std::string& name, const Ref<Dictionary>& payload) {
    events.emplace_back(name, payload);
  });
  family->regenerateFDIDUponServerResponse(response, [&](const std::string& name, const Ref<Dictionary>& payload) {
    events.emplace_back(name, payload);
  });
  family->waitForPendingWork();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "phoneid_update");
  EXPECT_EQ(text(events[0].second, "type"), "detect_regen_by_other_app_with_server_response");
  EXPECT_EQ(text(events[0].second, "old_id"), "APP");
  EXPECT_EQ(text(events[0].second, "new_id"), "OTHER");
  EXPECT_EQ(text(events[0].second, "id_in_keychain"), "APP");
  EXPECT_EQ(standard()->stringForKey(kKVFamilyDeviceIDBackupKey)->utf8(), "OTHER");
}

// Where the family suite's lock is held past the wait, nothing is decided or written on the suite
// as this process sees it: no id made and handed to the suite (its write could land later over
// another app's), no backup moved on, one line told (the suite's, naming its lock); the next run
// decides under the lock.
TEST_F(FamilyDeviceIDTest, WhereTheSuitesLockRunsOutNothingIsDecidedOffIt) {
  suiteDefaults()->setObject(platform::str("made"), "unrelated");  // the suite's folder and lock file
  {
    platform::testing::DiagnosticLines diagnostics;
    platform::testing::HeldLock holder(suiteDefaults()->filePath() + ".lock", platform::testing::kLongHold);
    ASSERT_TRUE(holder.held());
    const platform::testing::LockDeadline deadline(platform::testing::kShortDeadline);
    auto family = make();
    family->launchSetupWithAppDeviceID("APP-1");
    EXPECT_EQ(read(*family), "");
    family->waitForPendingWork();
    EXPECT_FALSE(phoneID());
    EXPECT_FALSE(standard()->stringForKey("backup.appdeviceid"));
    // One line, the suite's own, naming its lock.
    const std::vector<std::string> lines = diagnostics.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(suiteDefaults()->filePath() + ".lock: another process held the lock past the wait's deadline"),
              std::string::npos)
        << lines[0];
  }
  auto family = make();
  family->launchSetupWithAppDeviceID("APP-1");
  EXPECT_EQ(read(*family), "APP-1");
  EXPECT_EQ(phoneID(), "APP-1");
  EXPECT_EQ(standard()->stringForKey("backup.appdeviceid")->utf8(), "APP-1");
  family->waitForPendingWork();
}

// Where only the standard defaults' lock is held past the wait, the app device id's backup is not
// decided on the defaults as this process sees them: nothing is written to it, the defaults' line
// (naming their lock) is all that is told, and the family id is still decided under the suite's lock.
TEST_F(FamilyDeviceIDTest, WhereTheBackupsLockRunsOutTheBackupIsLeftForALaterRun) {
  standard()->setObject(platform::str("made"), "unrelated");
  platform::testing::DiagnosticLines diagnostics;
  platform::testing::HeldLock holder(standard()->filePath() + ".lock", platform::testing::kLongHold);
  ASSERT_TRUE(holder.held());
  const platform::testing::LockDeadline deadline(platform::testing::kShortDeadline);
  auto family = make();
  family->launchSetupWithAppDeviceID("APP-1");
  EXPECT_EQ(read(*family), "APP-1");
  family->waitForPendingWork();
  EXPECT_EQ(phoneID(), "APP-1");
  EXPECT_FALSE(standard()->stringForKey("backup.appdeviceid"));
  const std::vector<std::string> lines = diagnostics.lines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_NE(line.find(standard()->filePath() + ".lock: another process held the lock past the wait's deadline"),
              std::string::npos)
        << line;
  }
}

// The second process of the two below: its family id, decided while another process holds the
// suite's lock and writes another app's id under it. Run only when that process starts it.
TEST_F(FamilyDeviceIDTest, TwoProcessesSecond) {
  const char* root = std::getenv("KV_FAMILY_TEST_ROOT");
  const char* tried = std::getenv("KV_FAMILY_TEST_TRIED_FD");
  if (root == nullptr || tried == nullptr) GTEST_SKIP() << "started by AnAppWaitingForAnotherProcesssLockTakesTheIdItWrote";
  platform::Container::setRootPath(std::string(root) + "/container");
  platform::Bundle::setMainBundlePath(std::string(root) + "/Test.app");
  platform::UserDefaults::resetForTesting();
  int fd = std::atoi(tried);
  platform::testing::FileFaults faults;
  faults.watch(platform::FileCall::flock, [&](const platform::testing::FileCallInfo& call) {
    if (call.result != 0 && fd >= 0) {  // the first refused try: the other process holds the lock
      (void)!::write(fd, "t", 1);
      ::close(fd);
      fd = -1;
    }
  }, /*after=*/true);
  auto family = make();
  family->launchSetupWithAppDeviceID("APP-SECOND");
  EXPECT_EQ(read(*family), "OTHER-APP-ID");
  family->waitForPendingWork();
}

// Two processes: one holds the family suite's lock and, once the other has tried it, stores
// another app's id under it. The other, waiting for the lock, takes that id: its decision is made
// on the suite as stored when it has the lock, never on what it read before. The second is this
// test program started again (a fresh process, no thread of this one), told through a pipe when
// its first try of the lock is refused, so the order is fixed whatever the machine's load.
TEST_F(FamilyDeviceIDTest, AnAppWaitingForAnotherProcesssLockTakesTheIdItWrote) {
  if (std::getenv("KV_FAMILY_TEST_ROOT")) GTEST_SKIP() << "the second process";
  suiteDefaults()->setObject(platform::str("made"), "unrelated");
  const std::string suitePath = suiteDefaults()->filePath();
  int tried[2];
  ASSERT_EQ(::pipe(tried), 0);
  std::optional<platform::testing::HeldLock> holder(std::in_place, suitePath + ".lock", platform::testing::kLongHold);
  ASSERT_TRUE(holder->held());
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  std::vector<std::string> words = {self, "--gtest_filter=FamilyDeviceIDTest.TwoProcessesSecond"};
  std::vector<std::string> variables = {"KV_FAMILY_TEST_ROOT=" + root_, "KV_FAMILY_TEST_TRIED_FD=" + std::to_string(tried[1])};
  for (char** variable = environ; *variable != nullptr; ++variable) variables.emplace_back(*variable);
  std::vector<char*> argv, envp;
  for (std::string& word : words) argv.push_back(word.data());
  for (std::string& variable : variables) envp.push_back(variable.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, self, nullptr, nullptr, argv.data(), envp.data()), 0);
  ::close(tried[1]);
  char byte = 0;
  const bool childTried = ::read(tried[0], &byte, 1) == 1;
  ::close(tried[0]);
  EXPECT_TRUE(childTried);
  // Another app's id, stored under the lock as that app's write would store it.
  auto suite = platform::cast<platform::MutableDictionary>(
      platform::PropertyListSerialization::propertyListWithData(platform::fs::readFile(suitePath, {.maxBytes = 1 << 20}).value())
          ->mutableCopy());
  suite->setObject(platform::str("OTHER-APP-ID"), "PhoneID");
  auto bytes = platform::PropertyListSerialization::dataWithPropertyList(suite, platform::PropertyListSerialization::Format::Binary);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(platform::fs::writeFile(suitePath, std::string(bytes->bytes().begin(), bytes->bytes().end())));
  holder.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second process decided on the suite as it read it before the lock";
  platform::UserDefaults::resetForTesting();
  EXPECT_EQ(phoneID(), "OTHER-APP-ID");
}

}  // namespace
