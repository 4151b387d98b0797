// `KVAnalyticsSamplingStatsCollector`: counts sampling-configuration downloads, downloaded bytes
// and persistences in a memory-mapped counter file (perfmarkers/memory_mapped_counter_storage.h)
// and reports them at most once a day as the analytics event
// "kvanalytics_sampling_download_stats" {"download_count", "download_size", "persistence_count",
// "version"}, after which the counters restart from 0.
//
// Counters (primary, secondary): (1, 1) downloads, (1, 2) bytes, (1, 3) persistences, in
// "<Documents>/analytics/samplingstats/<file name>" (3 counters, file version 1); the last flush
// time lives in the standard user defaults.
//
// Three shared collectors exist side by side, one per policy library generation; each is set up
// once per process (later set-ups are ignored) and its getter answers null until then, so a caller
// whose collector was never set up counts nothing:
//
//   set-up                                        file                                        version
//   setupWithDelegate                             "KVAnalyticsSamplingDownloadStats"          "v1"
//   setupForNewSamplingLibraryWithDelegate        "KVAnalyticsSamplingDownloadStatsNew"       "v2"
//   setupForConfigRefactoringExperimentWithDelegate "KVAnalyticsSamplingDownloadStatsRefactor" "v3"
//
// All calls are thread-safe (one lock per collector around the counter storage and the flush).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "perfmarkers/memory_mapped_counter_storage.h"
#include "platform/base/mutex.h"
#include "platform/objects/object.h"

/// `KVAnalyticsSamplingStatsCollectorDelegateProtocol`: receives the statistics event.
class KVAnalyticsSamplingStatsCollectorDelegate {
 public:
  virtual ~KVAnalyticsSamplingStatsCollectorDelegate() = default;
  virtual void logEvent(const std::string& eventName, const platform::Ref<platform::Dictionary>& extra) = 0;
};

class KVAnalyticsSamplingStatsCollector {
 public:
  static constexpr const char* kEventName = "kvanalytics_sampling_download_stats";

  static void setupWithDelegate(std::shared_ptr<KVAnalyticsSamplingStatsCollectorDelegate> delegate);
  static void setupForNewSamplingLibraryWithDelegate(std::shared_ptr<KVAnalyticsSamplingStatsCollectorDelegate> delegate);
  static void setupForConfigRefactoringExperimentWithDelegate(
      std::shared_ptr<KVAnalyticsSamplingStatsCollectorDelegate> delegate);
  /// Null until the matching set-up has run.
  [[nodiscard]] static KVAnalyticsSamplingStatsCollector* sharedStatsCollector();
  [[nodiscard]] static KVAnalyticsSamplingStatsCollector* sharedStatsCollectorForNewSamplingLibrary();
  [[nodiscard]] static KVAnalyticsSamplingStatsCollector* sharedStatsCollectorForConfigRefactoringExperiment();

  /// `initWithDelegate:storageFileName:timeStampKeyForUserDefault:libVersion:`. An empty file
  /// name (or no Documents directory) gives a storage without a file: nothing is counted.
  KVAnalyticsSamplingStatsCollector(std::shared_ptr<KVAnalyticsSamplingStatsCollectorDelegate> delegate,
                                    const std::string& storageFileName, std::string timeStampKeyForUserDefault,
                                    std::string libVersion);
  KVAnalyticsSamplingStatsCollector(const KVAnalyticsSamplingStatsCollector&) = delete;
  KVAnalyticsSamplingStatsCollector& operator=(const KVAnalyticsSamplingStatsCollector&) = delete;

  void recordSamplingConfigDownloadCount();
  /// Adds `bytes` when it is greater than 0.
  void recordSamplingConfigDownloadSize(int32_t bytes);
  void recordSamplingConfigPersistenceCount();
  /// Flushes when a day (86400 s) has passed since the last flush, or the clock is at or before
  /// it (moved back); the flush time is then stored.
  void maybeFlushStats();
  /// As `maybeFlushStats` at `now` (seconds since 1970).
  void maybeFlushStatsAt(double now);

  /// "<Documents>/analytics/samplingstats/<name>"; "" for an empty name or without Documents.
  [[nodiscard]] static std::string counterStorageFilePathWithFileName(const std::string& fileName);
  /// The statistics dictionary of `counters`; null unless every counter is (1, 1..3).
  [[nodiscard]] platform::Ref<platform::Dictionary> reliabilityStatsForCounters(
      const std::vector<KVReliabilityStatisticsCounter>& counters) const;
  [[nodiscard]] double lastFlushTimestamp() const;
  /// Tests, while no other thread uses the collector: the reference outlives any lock taken
  /// here, so the analysis is off for it.
  [[nodiscard]] KVReliabilityStatisticsCounterStorage& counterStorage() KV_NO_THREAD_SAFETY_ANALYSIS {
    return *counterStorage_;
  }

  /// Forgets the three shared collectors and their once-guards (tests).
  static void resetSharedCollectorsForTesting();

 private:
  /// The statistics to log (null: none), the counters reset when there are some.
  platform::Ref<platform::Dictionary> takeStatsLocked() KV_REQUIRES(lock_);

  mutable platform::Mutex lock_;
  std::shared_ptr<KVAnalyticsSamplingStatsCollectorDelegate> delegate_;
  std::unique_ptr<KVReliabilityStatisticsCounterStorage> counterStorage_ KV_GUARDED_BY(lock_);
  std::string libVersion_;
  std::string timeStampKeyForUserDefault_;
  double lastFlushTimestamp_ KV_GUARDED_BY(lock_) = 0;
};
