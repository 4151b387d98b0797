/*
 * Drives whole upload cycles: stored events move into an upload row, the scripted configurator
 * answers, and the row is then kept with a higher retry count or deleted. The work crosses two
 * queues, so a test has to wait for both before it looks at the outcome. What was sent is read
 * from the recorded counters, and what remains is read from the committed rows. The flags behind
 * KVAnalyticsUploadTrigger() are shared by cycles and responses, and tests set them directly in
 * blocks on the analytics queue.
 */
#include "analytics/store/upload_cycle.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "analytics/analytics_test_plugins.h"
#include "analytics/store/unified_event_store.h"
#include "platform/app/container.h"
#include "platform/app/container_folders.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "session/tarnel.h"

namespace fs = platform::fs;

namespace {

// The store's path, read on the analytics queue as every store call must be.
std::string uploadStorePathOnQueue() {
  // use() and rows() ask for the path from inside a queue block, where another sync onto the same
  // queue would wait on itself.
  if (KVAnalyticsIsOnSharedQueue()) return KVAnalyticsUnifiedStorePath();
  std::string path;
  KVAnalyticsSharedQueue()->sync([&] { path = KVAnalyticsUnifiedStorePath(); });
  return path;
}

// The tests' registry has a scripted network configurator that answers every upload as failed
// (as the no-op configurator does) unless told to accept, so what a cycle sent shows in the
// counters and in the upload rows it left.
class UploadCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool once = [] {
      platform::Container::setRootPath(fs::temporaryDirectory() + "upload-cycle-test-" + std::to_string(::getpid()));
      return true;
    }();
    (void)once;
    use(KVAnalyticsExperimentValues{});
    analytics_test::reset();
  }
  void TearDown() override { (void)fs::removeItem(platform::Container::rootPath()); }

  static void use(const KVAnalyticsExperimentValues& settings) {
    KVAnalyticsSharedQueue()->sync([&] {
      KVAnalyticsUnifiedStoreResetForTesting();
      (void)fs::removeItem(fs::deletingLastPathComponent(uploadStorePathOnQueue()));
      KVAnalyticsUnifiedStoreResetForTesting();
      KVAnalyticsUnifiedStoreUseSettings(settings);
      KVAnalyticsEnsureUploadSetUp();
    });
    KVAnalyticsRequestHandlerQueue()->sync([] {});  // the handlers are registered
  }

  // The events share one set of identities, so they form a single group that one cycle can carry
  // in one upload.
  static void insert(const std::string& name) {
    KVStructuredLogEventMetadata m;
    m.timestamp = 1000;
    m.serializedIdentities = {"app", "device", "user"};
    auto event = KVAnalyticsEvent::withSerializedPayloadData(name, platform::dataOf("{\"k\":1}"), m);
    KVAnalyticsSharedQueue()->sync([&] { (void)KVAnalyticsUnifiedStoreInsertEvent(*event); });
  }

  // Triggers one cycle (as uploads start: purge, fetch cursor reset, cycle) and waits until its
  // (failed) answer has been handled.
  static void cycle() {
    // The three waits follow the answer's path: the first starts the cycle, the second lets the
    // request handlers deal with the answer, and the third lets the work they passed back to the
    // analytics queue finish.
    KVAnalyticsSharedQueue()->sync([] { KVAnalyticsUnifiedStorePurgeAndTriggerUpload(); });
    KVAnalyticsRequestHandlerQueue()->sync([] {});
    KVAnalyticsSharedQueue()->sync([] {});
  }

  // One upload records this counter for each event it carries, so names come in sending order and
  // repeat when an event name does.
  static std::vector<std::string> sentNames() {
    std::vector<std::string> names;
    for (const auto& call : analytics_test::counters()) {
      if (call.counter == "debug.event.upload.started") names.push_back(call.eventName);
    }
    return names;
  }

  // "store:retry_count" per row ("unified" rows with their name instead).
  static std::vector<std::string> rows() {
    std::vector<std::string> out;
    std::string problem;
    KVAnalyticsSharedQueue()->sync([&] {
      // Commits first, because the reader has its own connection and would miss inserts that are
      // still in an open transaction.
      KVAnalyticsUnifiedStoreCommit();
      (void)KVAnalyticsUnifiedStoreReadRows(uploadStorePathOnQueue(), [&](const platform::Ref<platform::Dictionary>& row) {
        const std::string store = platform::describe(row->objectForKey("store"));
        out.push_back(store + ":" + platform::describe(row->objectForKey(store == "upload" ? "retry_count" : "name")));
      }, &problem);
    });
    return out;
  }
};

TEST_F(UploadCycleTest, AnEmptyStoreEndsTheCycleAtOnceAndRunsATriggerThatCameMeanwhile) {
  KVAnalyticsSharedQueue()->sync([] {
    KVAnalyticsUploadTrigger().uploadPendingAfterCurrent = true;
    // With nothing to send, the cycle ends within this call. It then finds the pending flag,
    // clears it and runs the trigger again, which the usage counter checked below gives away.
    KVAnalyticsRunUploadCycle();
    EXPECT_FALSE(KVAnalyticsUploadTrigger().uploadInProgress);
    EXPECT_FALSE(KVAnalyticsUploadTrigger().uploadPendingAfterCurrent);
  });
  const auto names = analytics_test::counterNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "db.usage.less_than_100mb"), names.end()) << "the purge ran again";
  EXPECT_TRUE(sentNames().empty());
}

TEST_F(UploadCycleTest, EventsMoveIntoAnUploadRowThatAFailureKeepsWithItsRetryCount) {
  insert("a");
  insert("b");
  insert("a");
  cycle();
  EXPECT_EQ(sentNames(), (std::vector<std::string>{"a", "b", "a"}));
  // No "unified" row is left: the three events now exist only in the upload, which one failed
  // attempt has brought to a retry count of 1.
  EXPECT_EQ(rows(), std::vector<std::string>{"upload:1"});
  EXPECT_EQ(KVAnalyticsUploadCycleCountsSoFar().failed, 1u);
}

TEST_F(UploadCycleTest, OldestFirstSendsAKeptUploadBeforeNewEvents) {
  for (bool oldestFirst : {true, false}) {
    SCOPED_TRACE(oldestFirst);
    KVAnalyticsExperimentValues settings;
    settings.uploadOldestEventsFirst = oldestFirst;
    use(settings);
    insert("old");
    cycle();  // "old" now waits in an upload row
    insert("new");
    // Drops the record of the first cycle, which sent "old" in both cases, so only the second
    // cycle's choice is compared.
    analytics_test::clearCounters();
    cycle();
    EXPECT_EQ(sentNames(), std::vector<std::string>{oldestFirst ? "old" : "new"});
  }
}

TEST_F(UploadCycleTest, RetryDelaysDoubleUntilTenMinutesAndStartOverAfterASuccess) {
  KVAnalyticsSharedQueue()->sync([] {
    // Collects delays until none is given: after 320 the next would be 640 seconds, past the limit
    // of 600.
    std::vector<double> delays;
    while (auto delay = KVAnalyticsUnifiedStoreNextRetryDelay(0)) delays.push_back(*delay);
    EXPECT_EQ(delays, (std::vector<double>{10, 20, 40, 80, 160, 320}));
    KVAnalyticsUnifiedStoreResetRetryBackoff();
    EXPECT_EQ(KVAnalyticsUnifiedStoreNextRetryDelay(0), std::optional<double>(10));
    // The call above already doubled the factor to 2. A latency of 30 replaces the shorter base of
    // 10, so the delay is 30 × 2 = 60.
    EXPECT_EQ(KVAnalyticsUnifiedStoreNextRetryDelay(30), std::optional<double>(60));
  });
}

// The reset after an accepted upload, through the cycles themselves: two failed attempts leave
// the back-off at 4 (the next delay would be 40 s); the accepted third starts it over at 10 s.
TEST_F(UploadCycleTest, AnAcceptedUploadStartsTheRetryBackOffOver) {
  insert("a");
  cycle();
  cycle();
  // Both attempts used the same upload row, so there is one row with two retries and not two rows.
  EXPECT_EQ(rows(), std::vector<std::string>{"upload:2"});
  EXPECT_EQ(KVAnalyticsUploadCycleCountsSoFar().lastFailure, "the endpoint's answer was no JSON object (or no upload was made)");
  analytics_test::setConfiguratorAccepts(true);
  cycle();
  EXPECT_TRUE(rows().empty()) << "the accepted upload's row is gone";
  EXPECT_GE(KVAnalyticsUploadCycleCountsSoFar().accepted, 1u);
  KVAnalyticsSharedQueue()->sync([] { EXPECT_EQ(KVAnalyticsUnifiedStoreNextRetryDelay(0), std::optional<double>(10)); });
}

TEST_F(UploadCycleTest, AResponseWithoutAChecksumKeepsNoConfigurationButStillRunsTheNextCycle) {
  // Serves as a probe: this event is sent only if handling the response starts another cycle.
  insert("later");
  auto response = platform::dict({{"checksum", ""},
                                  {"config", "{\"blocked\": 0}"},
                                  {"config_owner_id", "u9"},
                                  {"client_debug_config", "{\"uid\": \"someone-else\", \"debug_token\": \"t\"}"}});
  KVAnalyticsSharedQueue()->sync([&] { KVAnalyticsHandleUploadResponse(response); });
  KVAnalyticsRequestHandlerQueue()->sync([] {});
  EXPECT_EQ(sentNames(), std::vector<std::string>{"later"});  // the next cycle ran
  // A kept configuration would lie beside the store's folder under the owner id from the response,
  // so the missing file shows that nothing was saved.
  EXPECT_FALSE(fs::fileExists(fs::appendPathComponent(
      fs::deletingLastPathComponent(fs::deletingLastPathComponent(uploadStorePathOnQueue())),
      "kvanalyticsSamplingStoreForUid_u9.plist")));
}

TEST_F(UploadCycleTest, TheCurrentUsersEmptyDebugTokenStopsTheDebugSessionAnotherUsersIsIgnored) {
  Tarnel& tarnel = Tarnel::shared();
  ASSERT_TRUE(tarnel.startSessionWithToken("token-1"));
  ASSERT_TRUE(tarnel.isSessionStarted());
  // The debug configuration is JSON text inside the response dictionary, so the handler has to
  // parse it separately to reach the user id and token.
  auto answer = [](const char* uid) {
    return platform::dict({{"client_debug_config", std::string("{\"uid\": \"") + uid + "\", \"debug_token\": \"\"}"}});
  };
  // The other user's answer comes first, while the session is running; after the second answer
  // there would be no session left to show that it was ignored.
  KVAnalyticsSharedQueue()->sync([&] { KVAnalyticsHandleUploadResponse(answer("someone-else")); });
  EXPECT_TRUE(tarnel.isSessionStarted());
  KVAnalyticsSharedQueue()->sync([&] { KVAnalyticsHandleUploadResponse(answer("0")); });  // the logged-out user "0"
  EXPECT_FALSE(tarnel.isSessionStarted());
  EXPECT_FALSE(tarnel.isRTUploadEnabled());
}

TEST_F(UploadCycleTest, WhilePausedAResponseOnlyRecordsTheRequest) {
  // One block covers the flag, the response and the checks, so no other task on the queue can
  // start a cycle or change the flags in between.
  KVAnalyticsSharedQueue()->sync([] {
    KVAnalyticsUploadTrigger().uploadsPaused = true;
    KVAnalyticsHandleUploadResponse(platform::dict({{"ok", true}}));
    // The request is remembered in a flag of its own, and no cycle is started for it while uploads
    // are paused.
    EXPECT_TRUE(KVAnalyticsUploadTrigger().uploadRequestedWhilePaused);
    EXPECT_FALSE(KVAnalyticsUploadTrigger().uploadInProgress);
  });
}

}  // namespace
