// The core logger's process-wide settings and environment functions, its random sources and the
// event hook; contracts in core_settings.h.
#include "analytics/core_settings.h"

#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/objects/uuid.h"

namespace {

// Published records are never freed: readers hold plain pointers without a count.
std::atomic<const KVAnalyticsExperimentValues*>& settingsSlot() {
  static std::atomic<const KVAnalyticsExperimentValues*> slot{
      new KVAnalyticsExperimentValues(KVAnalyticsSharedDefaultExperimentValues())};
  return slot;
}

std::atomic<const KVAnalyticsEnvironmentFunctions*>& functionsSlot() {
  static std::atomic<const KVAnalyticsEnvironmentFunctions*> slot{
      new KVAnalyticsEnvironmentFunctions(KVAnalyticsDefaultEnvironmentFunctions())};
  return slot;
}

// Replaced records stay here, reachable (so leak checkers take them for kept, not lost): a
// reader may still be using one.
template <typename Record>
void retire(const Record* record) {
  static auto* mutex = new platform::Mutex();
  static auto* retired = new std::vector<const Record*>();
  platform::MutexLock lock(*mutex);
  retired->push_back(record);
}

platform::Mutex gTestRandomMutex;
std::function<uint64_t(uint64_t)> gTestRandom KV_GUARDED_BY(gTestRandomMutex);
std::atomic<bool> gTestRandomSet{false};

}  // namespace

const KVAnalyticsExperimentValues* KVAnalyticsCoreSettings() { return settingsSlot().load(std::memory_order_acquire); }

const KVAnalyticsEnvironmentFunctions* KVAnalyticsCoreEnvironmentFunctions() {
  return functionsSlot().load(std::memory_order_acquire);
}

void KVAnalyticsSetCoreSettings(const KVAnalyticsExperimentValues& values) {
  retire(settingsSlot().exchange(new KVAnalyticsExperimentValues(values), std::memory_order_acq_rel));
}

void KVAnalyticsSetCoreEnvironmentFunctions(const KVAnalyticsEnvironmentFunctions& functions) {
  retire(functionsSlot().exchange(new KVAnalyticsEnvironmentFunctions(functions), std::memory_order_acq_rel));
}

uint64_t KVAnalyticsUniformRandom(uint64_t bound) {
  if (bound <= 1) return 0;
  // Made on a thread's first draw, not inside the thread's own storage, which every thread the
  // process starts has cleared for it.
  // Per thread: an engine is not safe to share, and one per thread draws without a lock.
  thread_local std::unique_ptr<std::mt19937_64> generator;
  if (!generator) generator = std::make_unique<std::mt19937_64>(platform::randomSeed());
  return std::uniform_int_distribution<uint64_t>(0, bound - 1)(*generator);
}

uint64_t KVAnalyticsSamplingDraw(uint64_t bound) {
  if (gTestRandomSet.load(std::memory_order_relaxed)) {
    platform::MutexLock lock(gTestRandomMutex);
    if (gTestRandom) return gTestRandom(bound);
  }
  return KVAnalyticsUniformRandom(bound);
}

void KVAnalyticsSetSamplingRandomForTesting(std::function<uint64_t(uint64_t bound)> random) {
  platform::MutexLock lock(gTestRandomMutex);
  gTestRandomSet = static_cast<bool>(random);
  gTestRandom = std::move(random);
}

bool KVAnalyticsCoreLoggerEventHook(const std::string&, const platform::Ref<platform::Dictionary>&,
                                    KVStructuredLogEventMetadata*) {
  return false;
}
