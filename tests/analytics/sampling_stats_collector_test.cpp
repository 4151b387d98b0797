/*
 * Drives the sampling download counters through their daily flush, mostly with explicit
 * timestamps, and checks what reaches a recording delegate. Counts, flush time and the shared
 * collectors all outlive a single collector object, so the fixture points the process at a
 * container root of its own and clears this state around each test. A test records counts, asks
 * for a flush, then reads the captured dictionaries and, where needed, the counter storage itself.
 */
#include "analytics/sampling_stats_collector.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/app/container.h"
#include "platform/app/container_folders.h"
#include "platform/app/user_defaults.h"
#include "platform/files/file_system.h"

namespace fs = platform::fs;
using platform::Ref;

namespace {

// Keeps payloads in order of arrival, so an index in the tests is the number of the flush. A wrong
// event name fails the test, but the payload is still kept, since EXPECT does not return.
class Recorder final : public KVAnalyticsSamplingStatsCollectorDelegate {
 public:
  std::vector<Ref<platform::Dictionary>> events;
  void logEvent(const std::string& name, const Ref<platform::Dictionary>& extra) override {
    EXPECT_EQ(name, "kvanalytics_sampling_download_stats");
    events.push_back(extra);
  }
};

class SamplingStatsCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's container.
    platform::Container::setRootPath(fs::temporaryDirectory() + "sampling-stats-test-" + std::to_string(::getpid()));
    platform::UserDefaults::resetForTesting();
    KVAnalyticsSamplingStatsCollector::resetSharedCollectorsForTesting();
    recorder = std::make_shared<Recorder>();
  }
  void TearDown() override {
    KVAnalyticsSamplingStatsCollector::resetSharedCollectorsForTesting();
    platform::UserDefaults::resetForTesting();
    (void)fs::removeItem(platform::Container::rootPath());
  }
  std::shared_ptr<Recorder> recorder;
};

TEST_F(SamplingStatsCollectorTest, DailyFlushReportsAndResetsTheCounters) {
  KVAnalyticsSamplingStatsCollector collector(recorder, "Stats", "StatsFlushTime", "v9");
  collector.recordSamplingConfigDownloadCount();
  collector.recordSamplingConfigDownloadCount();
  collector.recordSamplingConfigDownloadSize(120);
  // Zero and negative sizes add nothing: the flush below reports 120, not 115.
  collector.recordSamplingConfigDownloadSize(0);
  collector.recordSamplingConfigDownloadSize(-5);
  collector.recordSamplingConfigPersistenceCount();

  const double t0 = 1'800'000'000;
  // With no flush time stored yet, the first call reports at once, and the time passed in becomes
  // the stored one.
  collector.maybeFlushStatsAt(t0);
  ASSERT_EQ(recorder->events.size(), 1u);
  EXPECT_TRUE(recorder->events[0]->isEqual(*platform::dict(
      {{"download_count", 2}, {"download_size", 120}, {"persistence_count", 1}, {"version", "v9"}})));
  EXPECT_EQ(platform::UserDefaults::standard()->doubleForKey("StatsFlushTime"), t0);

  collector.recordSamplingConfigDownloadCount();
  collector.maybeFlushStatsAt(t0 + 3600);  // within a day: nothing
  EXPECT_EQ(recorder->events.size(), 1u);
  // The stored time becomes t0 - 10, which the next step counts from. The payload shows one
  // download, not three, because the first flush reset the counters.
  collector.maybeFlushStatsAt(t0 - 10);  // the clock moved back: flush
  ASSERT_EQ(recorder->events.size(), 2u);
  EXPECT_TRUE(recorder->events[1]->isEqual(*platform::dict(
      {{"download_count", 1}, {"download_size", 0}, {"persistence_count", 0}, {"version", "v9"}})));
  // Exactly 86400 seconds is enough, so the bound is inclusive. Nothing was recorded since the
  // last flush, yet an event still goes out.
  collector.maybeFlushStatsAt(t0 - 10 + 86400);  // a full day later
  EXPECT_EQ(recorder->events.size(), 3u);

  // The counts and the flush time outlive the process.
  collector.recordSamplingConfigPersistenceCount();
  // The second collector shares nothing with the first but the file name and the defaults key, so
  // what it reports comes from storage.
  KVAnalyticsSamplingStatsCollector reopened(recorder, "Stats", "StatsFlushTime", "v9");
  EXPECT_EQ(reopened.lastFlushTimestamp(), t0 - 10 + 86400);
  auto counters = reopened.counterStorage().allCounters();
  ASSERT_TRUE(counters);
  EXPECT_EQ(reopened.reliabilityStatsForCounters(*counters)->objectForKey("persistence_count")->description(), "1");
  EXPECT_TRUE(fs::fileExists(KVAnalyticsSamplingStatsCollector::counterStorageFilePathWithFileName("Stats")));
}

TEST_F(SamplingStatsCollectorTest, UnexpectedCountersAreNeitherReportedNorReset) {
  KVAnalyticsSamplingStatsCollector collector(recorder, "Foreign", "ForeignFlushTime", "v1");
  // Goes past the record methods to store a counter the collector does not expect. The value 4
  // must survive the flush.
  collector.counterStorage().bumpCounter(2, 1, 4);
  collector.maybeFlushStatsAt(1'800'000'000);
  EXPECT_TRUE(recorder->events.empty());
  auto counters = collector.counterStorage().allCounters();
  ASSERT_TRUE(counters);
  ASSERT_EQ(counters->size(), 1u);
  EXPECT_EQ((*counters)[0].value, 4);
  // The conversion refuses the whole set instead of returning a partial dictionary.
  EXPECT_FALSE(collector.reliabilityStatsForCounters({{1, 4, 1}}));
}

TEST_F(SamplingStatsCollectorTest, SharedCollectorsAreSetUpOncePerGeneration) {
  EXPECT_EQ(KVAnalyticsSamplingStatsCollector::sharedStatsCollector(), nullptr);
  KVAnalyticsSamplingStatsCollector::setupWithDelegate(recorder);
  KVAnalyticsSamplingStatsCollector::setupForNewSamplingLibraryWithDelegate(recorder);
  KVAnalyticsSamplingStatsCollector::setupForConfigRefactoringExperimentWithDelegate(recorder);
  auto* first = KVAnalyticsSamplingStatsCollector::sharedStatsCollector();
  ASSERT_TRUE(first);
  // A repeated setup is ignored, new delegate included: the events below still reach the fixture's
  // recorder.
  KVAnalyticsSamplingStatsCollector::setupWithDelegate(std::make_shared<Recorder>());
  EXPECT_EQ(KVAnalyticsSamplingStatsCollector::sharedStatsCollector(), first);

  struct Case {
    KVAnalyticsSamplingStatsCollector* collector;
    const char* file;
    const char* version;
  };
  for (const Case& c : {Case{first, "KVAnalyticsSamplingDownloadStats", "v1"},
                        Case{KVAnalyticsSamplingStatsCollector::sharedStatsCollectorForNewSamplingLibrary(),
                             "KVAnalyticsSamplingDownloadStatsNew", "v2"},
                        Case{KVAnalyticsSamplingStatsCollector::sharedStatsCollectorForConfigRefactoringExperiment(),
                             "KVAnalyticsSamplingDownloadStatsRefactor", "v3"}}) {
    ASSERT_TRUE(c.collector);
    recorder->events.clear();
    c.collector->recordSamplingConfigDownloadCount();
    EXPECT_TRUE(fs::fileExists(fs::appendPathComponent(fs::documentsDirectory(), std::string("analytics/samplingstats/") + c.file)));
    // This variant takes no time from the caller. Each collector is due because SetUp cleared the
    // defaults; if they shared one flush key, the second would not be due and the size check would
    // fail.
    c.collector->maybeFlushStats();
    ASSERT_EQ(recorder->events.size(), 1u) << c.file;
    EXPECT_EQ(recorder->events[0]->objectForKey("version")->description(), c.version);
  }
}

}  // namespace
