// The health counter timer, the drain and the "mrk_health_counters" event.
#include "perfmarkers/product/mrk_health_counter_logger.h"

#include "analytics/analytics_logging.h"
#include "analytics/corelogger/core_logger.h"
#include "perfmarkers/mrk_engine.h"
#include "platform/base/mutex.h"
#include "platform/objects/uuid.h"

namespace halvern::perflogger {

namespace {

// The logger of the logged-out identity, looked up once per process.
KVAnalyticsLogging* healthLogger() {
  // Only the lookup is kept, heap-allocated and never deleted; the cast is repeated on each call.
  // The result can be null, which logCounters checks before it logs.
  static const auto* logger = new platform::Id(KVAnalyticsSharedLoggers::loggerForIdentity(nullptr));
  return KVAnalyticsLoggingCast(*logger);
}

}  // namespace

std::shared_ptr<KVMRKHealthCounterLogger> KVMRKHealthCounterLogger::sharedInstance() {
  static const auto* instance =
      new std::shared_ptr<KVMRKHealthCounterLogger>(std::make_shared<KVMRKHealthCounterLogger>());
  return *instance;
}

void KVMRKHealthCounterLogger::startLogging(double interval) {
  // The logger owns the timer, so a strong reference in the timer's block would make the two own
  // each other. The block holds a weak one and does nothing once the logger is gone.
  std::weak_ptr<KVMRKHealthCounterLogger> weak = sharedInstance();
  auto timer = KVTimer::initWithBlock(
      [weak] {
        if (auto logger = weak.lock()) logger->logCounters();
      },
      interval, 0, 0, nullptr, true, KVTimerAppRunModeInactive | KVTimerAppRunModeActive);
  // Declared outside the locked block so that the replaced timer is released when the function
  // returns, not while timerMutex_ is held.
  std::shared_ptr<KVTimer> previous;
  {
    platform::MutexLock lock(timerMutex_);
    previous = std::exchange(timer_, timer);
  }
  if (timer) timer->setSuspended(false);
}

void KVMRKHealthCounterLogger::logCounters() {
  if (!mrkOperationCountingOn()) return;
  MRKCounterDrain drain = mrkDrainOperationCounters();
  auto markers = std::make_shared<platform::MutableArray>();
  // Indexed by operation number, so the order must match that of slot.counts. Counts of {3, 0, 2,
  // 0, 0} for marker 7 become {"i": 7, "s": 3, "e": 2}.
  static constexpr const char* kCountKeys[5] = {"s", "p", "e", "d", "l"};
  for (const MRKDrainedCounters& slot : drain.slots) {
    bool any = false;
    for (int32_t count : slot.counts) any = any || count >= 1;
    // A slot claimed but never counted is freed without a report.
    if (!any) continue;
    auto marker = platform::MutableDictionary::make();
    marker->setObject(platform::num(slot.markerId), "i");
    for (size_t op = 0; op < slot.counts.size(); ++op) {
      if (slot.counts[op] >= 1) marker->setObject(platform::num(slot.counts[op]), kCountKeys[op]);
    }
    markers->addObject(marker);
  }
  if (markers->count() == 0) return;
  KVAnalyticsLogging* logger = healthLogger();
  if (!logger) return;
  KVStructuredLogEventMetadata metadata;
  metadata.requestedLatency = 300.0;
  metadata.rawConfiguredLatencyInMs = -1;
  metadata.appliedSampleRate = 1;
  metadata.samplingResult.appliedSampleRate = 1;
  KVStructuredLogEventConfig options;
  options.eventTag = 1;
  KVStructuredLogEventMetadataApplyLogOptions(metadata, options);
  const uint64_t overflow = drain.overflow;
  // The block captures the array and the number by value, so it stays valid even if the logger
  // runs it after this function has returned.
  logger->logUntypedEvent("mrk_health_counters", metadata, [markers, overflow]() -> platform::Ref<platform::Dictionary> {
    auto payload = platform::MutableDictionary::make();
    payload->setObject(markers, "c");
    payload->setObject(platform::num(static_cast<unsigned long long>(overflow)), "d");
    payload->setObject(platform::str(platform::newUUIDString()), "u");
    return payload;
  });
}

}  // namespace halvern::perflogger
