// The analytics queue's set-up and suspensions, the event scheduler and the upload pause;
// contracts in analytics_queue.h.
#include "analytics/corelogger/analytics_queue.h"

#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>

#include "analytics/diagnostic_counters.h"
#include "analytics/store/unified_event_store.h"
#include "analytics/trace_entries.h"
#include "platform/base/mutex.h"
#include "registry/socket_records.h"

namespace dispatch = platform::dispatch;

namespace {

uint64_t toNanos(double seconds) {
  if (!(seconds > 0)) return 0;
  const double nanos = seconds * 1e9;
  return nanos >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(nanos);
}

// The queue's suspension state, under one mutex (the timed resumes take it too).
struct Suspension {
  platform::Mutex mutex;
  bool prepared = false;
  bool highPriority = false;
  bool suspended = false;        // suspendedForStartup
  bool startupCompleted = false;
  uint64_t generation = 0;       // names the current suspension for its timed resume
  std::deque<double> waiting;    // suspensions asked while one held the queue
};

Suspension& suspension() {
  static auto* s = new Suspension();  // never destroyed: timed resumes may outlive main
  return *s;
}

// A "LogQueue" trace entry, marked as produced during start-up while the queue's start-up
// suspension has not ended (the caller holds the suspension mutex, under which that flag lives).
void queueTrace(const std::function<KVAnalyticsTraceEntry()>& make, bool duringStartup) {
  KVAnalyticsEmitTraceEntry([&] {
    KVAnalyticsTraceEntry entry = make();
    entry.duringStartup = duringStartup;
    return entry;
  });
}

void resumeIfCurrent(uint64_t generation);

// Holds the queue for `seconds` (mutex held; the queue is not held yet).
void beginSuspensionLocked(Suspension& s, double seconds) {
  s.suspended = true;
  const uint64_t generation = ++s.generation;
  const auto milliseconds = static_cast<int64_t>(seconds * 1000);
  queueTrace([&] { return KVAnalyticsLogQueueSuspensionTrace(true, milliseconds); }, !s.startupCompleted);
  KVAnalyticsSharedQueue()->suspend();
  queueTrace([&] { return KVAnalyticsLogQueueSuspensionTrace(false, milliseconds); }, !s.startupCompleted);
  dispatch::globalQueue(dispatch::QoS::UserInitiated)->after(toNanos(seconds), [generation] { resumeIfCurrent(generation); });
}

// Ends the current suspension; a waiting one starts in its place.
void endSuspensionLocked(Suspension& s) {
  if (!s.waiting.empty()) {
    const double next = s.waiting.front();
    s.waiting.pop_front();
    // The queue stays held: only the suspension's identity and timer change.
    const uint64_t generation = ++s.generation;
    dispatch::globalQueue(dispatch::QoS::UserInitiated)->after(toNanos(next), [generation] { resumeIfCurrent(generation); });
    return;
  }
  queueTrace([] { return KVAnalyticsTraceEntryFor(KVAnalyticsTrace::QueueResuming); }, !s.startupCompleted);
  s.suspended = false;
  s.startupCompleted = true;
  KVAnalyticsSharedQueue()->resume();
  queueTrace([] { return KVAnalyticsTraceEntryFor(KVAnalyticsTrace::QueueResumed); }, false);
}

void resumeIfCurrent(uint64_t generation) {
  Suspension& s = suspension();
  platform::MutexLock lock(s.mutex);
  if (!s.suspended || s.generation != generation) return;
  endSuspensionLocked(s);
}

// The scheduler's table, touched only on the scheduler queue.
struct UploadContext {
  dispatch::QueuePtr target;
  std::function<void()> upload;
  double pending = -1.0;
};
// The core logger's pending delay, mirrored for its callers: a request that could not shorten it
// is answered without a trip to the scheduler queue (one per logged event otherwise). Written on
// the scheduler queue only. Skipping is safe: the pending trigger fires no later than asked, and
// one that has just fired has already queued its upload behind the caller's work.
std::atomic<double> gCorePending{-1.0};

void mirror(const std::string& name, double pending) {
  if (name == kKVAnalyticsCoreLoggerContext) gCorePending.store(pending, std::memory_order_release);
}

std::map<std::string, UploadContext>& contexts() {
  dispatch::assertOnQueue(*KVAnalyticsEventSchedulerQueue());
  static auto* table = new std::map<std::string, UploadContext>();
  return *table;
}

}  // namespace

const dispatch::QueuePtr& KVAnalyticsPrepareSharedQueue(bool highPriority) {
  const dispatch::QueuePtr& queue = KVAnalyticsSharedQueue();
  Suspension& s = suspension();
  platform::MutexLock lock(s.mutex);
  if (s.prepared) return queue;
  s.prepared = true;
  s.highPriority = highPriority;
  queueTrace([&] { return KVAnalyticsLogQueueSetupTrace(true, highPriority); }, !s.startupCompleted);
  queue->setTarget(dispatch::globalQueue(highPriority ? dispatch::QoS::Default : dispatch::QoS::Background));
  double delay = kKVAnalyticsDefaultStartupDelay;
  auto records = socketRecordsIfDeclared<StartupDelayRecord>(0x319B945D);
  if (!records.empty()) delay = static_cast<double>(records.front().seconds);
  if (delay > 0 && !s.suspended) beginSuspensionLocked(s, delay);
  queueTrace([&] { return KVAnalyticsLogQueueSetupTrace(false, highPriority); }, !s.startupCompleted);
  return queue;
}

bool KVAnalyticsSharedQueueIsHighPriority() {
  Suspension& s = suspension();
  platform::MutexLock lock(s.mutex);
  return s.highPriority;
}

void KVAnalyticsSuspendAnalyticsQueue(double seconds) {
  if (!(seconds > 0)) return;
  Suspension& s = suspension();
  platform::MutexLock lock(s.mutex);
  if (s.suspended) {
    s.waiting.push_back(seconds);
    return;
  }
  beginSuspensionLocked(s, seconds);
}

void KVAnalyticsResumeAnalyticsQueue() {
  Suspension& s = suspension();
  platform::MutexLock lock(s.mutex);
  if (!s.suspended) return;
  endSuspensionLocked(s);
}

bool KVAnalyticsAnalyticsQueueSuspended() {
  Suspension& s = suspension();
  platform::MutexLock lock(s.mutex);
  return s.suspended;
}

bool KVAnalyticsStartupCompleted() {
  Suspension& s = suspension();
  platform::MutexLock lock(s.mutex);
  return s.startupCompleted;
}

size_t KVAnalyticsPendingSuspensions() {
  Suspension& s = suspension();
  platform::MutexLock lock(s.mutex);
  return s.waiting.size();
}

void KVAnalyticsRestartStartupHoldForTesting() {
  Suspension& s = suspension();
  platform::MutexLock lock(s.mutex);
  s.waiting.clear();
  s.startupCompleted = false;
  if (!s.prepared || s.suspended) return;
  double delay = kKVAnalyticsDefaultStartupDelay;
  auto records = socketRecordsIfDeclared<StartupDelayRecord>(0x319B945D);
  if (!records.empty()) delay = static_cast<double>(records.front().seconds);
  if (delay > 0) beginSuspensionLocked(s, delay);
}

// --- event scheduler -------------------------------------------------------------------------

const dispatch::QueuePtr& KVAnalyticsEventSchedulerQueue() {
  static const dispatch::QueuePtr queue = dispatch::Queue::createSerial("com.halvern.analytics.context.eventSchedulerQueue");
  return queue;
}

void KVAnalyticsRegisterUploadContext(const std::string& name, dispatch::QueuePtr target, std::function<void()> upload) {
  KVAnalyticsEventSchedulerQueue()->async([name, target = std::move(target), upload = std::move(upload)] {
    contexts()[name] = UploadContext{target, upload, -1.0};
    mirror(name, -1.0);
  });
}

void KVAnalyticsRemoveUploadContext(const std::string& name) {
  KVAnalyticsEventSchedulerQueue()->async([name] {
    contexts().erase(name);
    mirror(name, -1.0);
  });
}

bool KVAnalyticsScheduleUpload(const std::string& contextName, double delaySeconds) {
  if (delaySeconds < 0 || std::isnan(delaySeconds)) return false;
  if (delaySeconds > 0 && contextName == kKVAnalyticsCoreLoggerContext) {
    const double pending = gCorePending.load(std::memory_order_acquire);
    if (pending >= 0 && delaySeconds >= pending) return true;
  }
  KVAnalyticsEventSchedulerQueue()->async([contextName, delaySeconds] {
    auto found = contexts().find(contextName);
    if (found == contexts().end()) return;
    UploadContext& context = found->second;
    if (delaySeconds == 0) {
      context.target->async(context.upload);
      return;
    }
    if (context.pending >= 0 && delaySeconds >= context.pending) return;
    context.pending = delaySeconds;
    mirror(contextName, delaySeconds);
    KVAnalyticsEventSchedulerQueue()->after(toNanos(delaySeconds), [contextName] {
      auto fired = contexts().find(contextName);
      if (fired == contexts().end()) return;
      fired->second.pending = -1.0;
      mirror(contextName, -1.0);
      fired->second.target->async(fired->second.upload);
    });
  });
  return true;
}

// --- upload pause ----------------------------------------------------------------------------

namespace {

// A fixed trace entry, marked as produced during start-up until the start-up suspension ended.
void uploaderTrace(KVAnalyticsTrace trace) {
  KVAnalyticsEmitTraceEntry([trace] {
    KVAnalyticsTraceEntry entry = KVAnalyticsTraceEntryFor(trace);
    entry.duringStartup = !KVAnalyticsStartupCompleted();
    return entry;
  });
}

}  // namespace

void KVAnalyticsPauseUploads(double pauseSeconds) {
  if (!KVAnalyticsIsOnSharedQueue()) {
    KVAnalyticsSharedQueue()->async([pauseSeconds] { KVAnalyticsPauseUploads(pauseSeconds); });
    return;
  }
  KVAnalyticsUploadTriggerState& trigger = KVAnalyticsUploadTrigger();
  if (trigger.uploadsPaused) return;
  uploaderTrace(KVAnalyticsTrace::PauseRequested);
  trigger.uploadsPaused = true;
  KVAnalyticsSharedQueue()->after(toNanos(pauseSeconds), [] {
    uploaderTrace(KVAnalyticsTrace::PauseTimerHit);
    KVAnalyticsResumeUploads();
  });
}

void KVAnalyticsResumeUploads() {
  if (!KVAnalyticsIsOnSharedQueue()) {
    KVAnalyticsSharedQueue()->async([] { KVAnalyticsResumeUploads(); });
    return;
  }
  KVAnalyticsUploadTriggerState& trigger = KVAnalyticsUploadTrigger();
  if (!trigger.uploadsPaused) return;
  trigger.uploadsPaused = false;
  uploaderTrace(KVAnalyticsTrace::ResumeRequested);
  if (trigger.uploadRequestedWhilePaused) {
    trigger.uploadRequestedWhilePaused = false;
    uploaderTrace(KVAnalyticsTrace::ResumeTriggersPendingUpload);
    KVAnalyticsUnifiedStorePurgeAndTriggerUpload();
  }
}
