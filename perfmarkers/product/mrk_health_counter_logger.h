// The marker health counters (`KVMRKHealthCounterLogger`): drains the engine's operation counters
// (perfmarkers/mrk_engine.h) on a timer and logs them as one analytics event
// "mrk_health_counters" through the logger of the logged-out identity. Runs only while counting
// is on (the set-up switches it on).
//
// Payload: {"c": [{"i": marker id, "s": starts, "p": sampled-in starts of a counting delegate,
// "e": ends, "d": drops, "l": operation 4}, ...] (count keys only when at least 1, markers in
// table slot order), "d": the overflow count (also when 0), "u": a new UUID string}.
#pragma once

#include <memory>

#include "foundation/kv_timer.h"
#include "platform/base/mutex.h"

namespace halvern::perflogger {

class KVMRKHealthCounterLogger {
 public:
  [[nodiscard]] static std::shared_ptr<KVMRKHealthCounterLogger> sharedInstance();

  /// Starts (or restarts: the previous timer is dropped) a repeating timer that calls
  /// `logCounters` every `interval` seconds while the application is active or inactive.
  void startLogging(double interval);
  /// Drains the counters and logs one event when at least one marker has a count. Nothing while
  /// counting is off. The drained overflow count is lost when no marker is reported.
  void logCounters();

 private:
  platform::Mutex timerMutex_;
  std::shared_ptr<KVTimer> timer_ KV_GUARDED_BY(timerMutex_);
};

}  // namespace halvern::perflogger
