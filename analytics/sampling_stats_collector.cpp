// The sampling download statistics; contracts in sampling_stats_collector.h.
#include "analytics/sampling_stats_collector.h"

#include <chrono>

#include "platform/app/container_folders.h"
#include "platform/app/user_defaults.h"
#include "platform/base/mutex.h"
#include "platform/files/file_system.h"

using platform::Ref;

namespace {

// Counts sampling-configuration events in a small counter file and turns them into one analytics
// event when a flush is due. The record methods bump counters under the collector's lock. A flush
// under the same lock reads them into a dictionary, zeroes them and stamps the time, then hands
// the dictionary to the delegate once the lock is released. The set-up functions and getters meet
// in one process-wide table with its own lock, so a caller must run the set-up before its getter
// yields a collector.
constexpr int32_t kNumCounters = 3;
constexpr int32_t kFileVersion = 1;
constexpr int32_t kPrimaryId = 1;
// The three secondary ids must stay contiguous from 1, because the range check and the array index
// in reliabilityStatsForCounters depend on it. Another counter needs kNumCounters, that check, the
// values array and the reset list in takeStatsLocked changed together.
constexpr int32_t kDownloadCount = 1;
constexpr int32_t kDownloadSize = 2;
constexpr int32_t kPersistenceCount = 3;
constexpr double kFlushInterval = 86400;

struct Shared {
  platform::Mutex lock;
  std::unique_ptr<KVAnalyticsSamplingStatsCollector> collectors[3] KV_GUARDED_BY(lock);  // set once each
  bool setUp[3] KV_GUARDED_BY(lock) = {false, false, false};
};

// Allocated once and never deleted, so collector pointers held by callers stay valid even while
// static objects are destroyed at exit.
Shared& shared() {
  static auto* s = new Shared();
  return *s;
}

struct Generation {
  const char* fileName;
  const char* timeStampKey;
  const char* version;
};
// The position is the index given to setUp and get, so a set-up function and its getter must use
// the same one; 1, for instance, selects the "v2" entry in both.
constexpr Generation kGenerations[3] = {
    {"KVAnalyticsSamplingDownloadStats", "KVAnalyticsSamplingStatsLastFlushTimestamp", "v1"},
    {"KVAnalyticsSamplingDownloadStatsNew", "KVAnalyticsSamplingStatsLastFlushTimestampForNewLibrary", "v2"},
    {"KVAnalyticsSamplingDownloadStatsRefactor", "KVAnalyticsSamplingStatsLastFlushTimestampRefactor", "v3"},
};

// Each generation is set up at most once per process; later set-ups are ignored. A collector,
// once made, lives for the process (callers keep the raw pointer).
void setUp(int index, std::shared_ptr<KVAnalyticsSamplingStatsCollectorDelegate> delegate) {
  Shared& s = shared();
  platform::MutexLock guard(s.lock);
  if (s.setUp[index]) return;
  // Marked under the same lock as the check, so of two racing set-ups only the first builds a
  // collector and the second one's delegate is dropped.
  s.setUp[index] = true;
  const Generation& g = kGenerations[index];
  s.collectors[index] =
      std::make_unique<KVAnalyticsSamplingStatsCollector>(std::move(delegate), g.fileName, g.timeStampKey, g.version);
}

KVAnalyticsSamplingStatsCollector* get(int index) {
  Shared& s = shared();
  platform::MutexLock guard(s.lock);
  return s.collectors[index].get();
}

// Wall-clock time, since the value is stored and compared again in later processes; it can
// therefore jump backwards, which maybeFlushStatsAt allows for.
double secondsSince1970() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void KVAnalyticsSamplingStatsCollector::setupWithDelegate(std::shared_ptr<KVAnalyticsSamplingStatsCollectorDelegate> d) {
  setUp(0, std::move(d));
}
void KVAnalyticsSamplingStatsCollector::setupForNewSamplingLibraryWithDelegate(
    std::shared_ptr<KVAnalyticsSamplingStatsCollectorDelegate> d) {
  setUp(1, std::move(d));
}
void KVAnalyticsSamplingStatsCollector::setupForConfigRefactoringExperimentWithDelegate(
    std::shared_ptr<KVAnalyticsSamplingStatsCollectorDelegate> d) {
  setUp(2, std::move(d));
}
KVAnalyticsSamplingStatsCollector* KVAnalyticsSamplingStatsCollector::sharedStatsCollector() { return get(0); }
KVAnalyticsSamplingStatsCollector* KVAnalyticsSamplingStatsCollector::sharedStatsCollectorForNewSamplingLibrary() {
  return get(1);
}
KVAnalyticsSamplingStatsCollector* KVAnalyticsSamplingStatsCollector::sharedStatsCollectorForConfigRefactoringExperiment() {
  return get(2);
}

// Destroys the collectors, so pointers fetched earlier dangle. The flags are cleared too, or a
// later set-up would be ignored.
void KVAnalyticsSamplingStatsCollector::resetSharedCollectorsForTesting() {
  Shared& s = shared();
  platform::MutexLock guard(s.lock);
  for (int i = 0; i < 3; ++i) {
    s.collectors[i].reset();
    s.setUp[i] = false;
  }
}

// The time stamp is read through the member, not the parameter, which has been moved from by then.
// This relies on the key being declared before lastFlushTimestamp_ in the class.
KVAnalyticsSamplingStatsCollector::KVAnalyticsSamplingStatsCollector(
    std::shared_ptr<KVAnalyticsSamplingStatsCollectorDelegate> delegate, const std::string& storageFileName,
    std::string timeStampKeyForUserDefault, std::string libVersion)
    : delegate_(std::move(delegate)),
      counterStorage_(std::make_unique<KVMemoryMappedCounterStorage>(
          kNumCounters, counterStorageFilePathWithFileName(storageFileName), kFileVersion)),
      libVersion_(std::move(libVersion)),
      timeStampKeyForUserDefault_(std::move(timeStampKeyForUserDefault)),
      lastFlushTimestamp_(platform::UserDefaults::standard()->doubleForKey(timeStampKeyForUserDefault_)) {}

std::string KVAnalyticsSamplingStatsCollector::counterStorageFilePathWithFileName(const std::string& fileName) {
  if (fileName.empty()) return std::string();
  const auto documents = platform::fs::searchPathForDirectoriesInDomains(platform::fs::SearchPathDirectory::Documents);
  if (documents.empty() || documents.front().empty()) return std::string();
  return platform::fs::appendPathComponent(
      platform::fs::appendPathComponent(documents.front(), "analytics/samplingstats"), fileName);
}

void KVAnalyticsSamplingStatsCollector::recordSamplingConfigDownloadCount() {
  platform::MutexLock guard(lock_);
  counterStorage_->bumpCounter(kPrimaryId, kDownloadCount, 1);
}

void KVAnalyticsSamplingStatsCollector::recordSamplingConfigDownloadSize(int32_t bytes) {
  if (bytes <= 0) return;
  platform::MutexLock guard(lock_);
  counterStorage_->bumpCounter(kPrimaryId, kDownloadSize, bytes);
}

void KVAnalyticsSamplingStatsCollector::recordSamplingConfigPersistenceCount() {
  platform::MutexLock guard(lock_);
  counterStorage_->bumpCounter(kPrimaryId, kPersistenceCount, 1);
}

void KVAnalyticsSamplingStatsCollector::maybeFlushStats() { maybeFlushStatsAt(secondsSince1970()); }

// With a last flush at 1000000, a call at 1050000 returns (50000 s passed), one at 1086400 flushes
// (exactly 86400), and one at 999000 flushes as well and makes 999000 the new last flush.
void KVAnalyticsSamplingStatsCollector::maybeFlushStatsAt(double now) {
  Ref<platform::Dictionary> stats;
  {
    platform::MutexLock guard(lock_);
    // A clock at or before the last flush has moved back: flush rather than wait for a day that
    // might be far away.
    if (now > lastFlushTimestamp_ && now - lastFlushTimestamp_ < kFlushInterval) return;
    stats = takeStatsLocked();
    // Stamped even when no statistics came back, so a storage with foreign counters is not
    // examined again until the next flush is due. The member serves this process and the stored
    // copy seeds the next constructor.
    lastFlushTimestamp_ = now;
    platform::UserDefaults::standard()->setDouble(now, timeStampKeyForUserDefault_);
  }
  // Outside the lock: the delegate may log through code that records here again.
  if (stats && delegate_) delegate_->logEvent(kEventName, stats);
}

double KVAnalyticsSamplingStatsCollector::lastFlushTimestamp() const {
  platform::MutexLock guard(lock_);
  return lastFlushTimestamp_;
}

// Runs entirely under the caller's lock, so no record call can land between reading the counters
// and zeroing them, where its count would be lost.
Ref<platform::Dictionary> KVAnalyticsSamplingStatsCollector::takeStatsLocked() {
  // A storage without a file reads as no counters (all counts 0). One holding anything but the
  // three expected counters gives no statistics and is left alone for whoever wrote it.
  const auto counters = counterStorage_->allCounters();
  Ref<platform::Dictionary> stats = reliabilityStatsForCounters(counters.value_or(std::vector<KVReliabilityStatisticsCounter>{}));
  if (!stats) return nullptr;
  counterStorage_->overwriteStorageWithCounters(
      {{kPrimaryId, kDownloadCount, 0}, {kPrimaryId, kDownloadSize, 0}, {kPrimaryId, kPersistenceCount, 0}});
  return stats;
}

// Counters may come in any order: (1, 3) = 2 and (1, 1) = 5 give download_count 5, download_size 0
// and persistence_count 2. A missing counter counts as 0, the last of a duplicate wins, and a
// single foreign id rejects the whole list.
Ref<platform::Dictionary> KVAnalyticsSamplingStatsCollector::reliabilityStatsForCounters(
    const std::vector<KVReliabilityStatisticsCounter>& counters) const {
  int32_t values[3] = {0, 0, 0};
  for (const auto& counter : counters) {
    if (counter.primaryId != kPrimaryId || counter.secondaryId < kDownloadCount ||
        counter.secondaryId > kPersistenceCount) {
      return nullptr;
    }
    values[counter.secondaryId - 1] = counter.value;
  }
  return platform::dict({{"download_count", values[0]},
                         {"download_size", values[1]},
                         {"persistence_count", values[2]},
                         {"version", libVersion_}});
}
