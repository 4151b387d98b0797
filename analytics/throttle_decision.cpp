// The throttling plug-in; contract in throttle_decision.h.
#include "analytics/throttle_decision.h"

#include <memory>
#include <unordered_map>

#include "analytics/core_settings.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/source.h"

namespace {

// A name's count in the current window and its back-off multiplier, in one map so that a
// decision hashes the name once: a window reset zeroes the counts and keeps the multipliers.
struct NameState {
  uint32_t windowCount = 0;  // 0: not counted in this window
  uint32_t multiplier = 0;   // 0: none (a stored multiplier is never 0)
};

struct ThrottleState {
  platform::Mutex mutex;
  std::unordered_map<std::string, NameState> names KV_GUARDED_BY(mutex);
  uint32_t checksInWindow KV_GUARDED_BY(mutex) = 0;
  std::function<uint64_t(uint64_t)> random KV_GUARDED_BY(mutex);  // tests only
  bool timerTicksIgnored KV_GUARDED_BY(mutex) = false;  // tests only: while a test steers the draws
  std::shared_ptr<platform::dispatch::TimerSource> timer;
};

void resetWindow(bool fromTimer);

ThrottleState& state() {
  static ThrottleState* s = [] {
    auto* created = new ThrottleState();  // lives (with its timer) for the whole process
    created->timer = platform::dispatch::TimerSource::create(platform::dispatch::globalQueue(platform::dispatch::QoS::Default));
    created->timer->setEventHandler([] { resetWindow(/*fromTimer=*/true); });
    created->timer->setTimerAfter(0, 1000000000ull, 100000000ull);
    created->timer->resume();
    return created;
  }();
  return *s;
}

void resetWindow(bool fromTimer) {
  ThrottleState& s = state();
  platform::MutexLock lock(s.mutex);
  if (fromTimer && s.timerTicksIgnored) return;
  for (auto& entry : s.names) entry.second.windowCount = 0;
  s.checksInWindow = 0;
}

uint64_t draw(ThrottleState& s, uint64_t bound) KV_REQUIRES(s.mutex) {
  return s.random ? s.random(bound) : KVAnalyticsUniformRandom(bound);
}

}  // namespace

KVAnalyticsThrottleDecisionRecord KVAnalyticsThrottleDecision(const std::string& eventName) {
  const KVAnalyticsExperimentValues* settings = KVAnalyticsCoreSettings();
  uint64_t rate = static_cast<uint64_t>(settings->throttleEventRate);
  if (!eventName.empty() && settings->throttlingConfig) {
    if (auto own = platform::cast<platform::Number>(settings->throttlingConfig->objectForKey(eventName))) {
      rate = own->unsignedLongLongValue();
    }
  }
  ThrottleState& s = state();
  platform::MutexLock lock(s.mutex);
  KVAnalyticsThrottleDecisionRecord record;
  if (eventName.empty()) return record;
  const uint64_t checkNumber = static_cast<uint64_t>(s.checksInWindow) + 1;
  s.checksInWindow = checkNumber <= kKVAnalyticsThrottleHighVolumeChecks ? static_cast<uint32_t>(checkNumber) : 0;
  record.checkNumber = checkNumber;
  record.highVolume = checkNumber > kKVAnalyticsThrottleHighVolumeChecks;
  if (settings->doNotThrottleEventsList && settings->doNotThrottleEventsList->containsObject(platform::str(eventName))) {
    return record;
  }
  auto found = s.names.find(eventName);
  if (found == s.names.end()) found = s.names.emplace(eventName, NameState{}).first;
  NameState& name = found->second;
  uint64_t multiplier = 1;
  if (name.multiplier != 0) {
    const uint32_t m = name.multiplier;
    if (m > 1 && draw(s, m) != 0) {
      record.countInWindow = name.windowCount;
      record.throttled = true;
      record.samplingMultiplier = m;
      return record;
    }
    multiplier = m;
  }
  const uint32_t count = ++name.windowCount;
  record.countInWindow = count;
  if (count <= rate) {
    record.samplingMultiplier = multiplier;
    return record;
  }
  name.windowCount = 0;  // counting restarts
  name.multiplier = name.multiplier == 0 ? 2
                    : name.multiplier >= kKVAnalyticsThrottleMaxMultiplier / 2 ? kKVAnalyticsThrottleMaxMultiplier
                                                                                : name.multiplier * 2;
  record.throttled = draw(s, 2) == 1;
  record.samplingMultiplier = 2;
  record.rateExceeded = true;
  return record;
}

void KVAnalyticsThrottleResetWindow() { resetWindow(/*fromTimer=*/false); }

uint32_t KVAnalyticsThrottleMultiplier(const std::string& eventName) {
  ThrottleState& s = state();
  platform::MutexLock lock(s.mutex);
  auto found = s.names.find(eventName);
  return found == s.names.end() ? 0 : found->second.multiplier;
}

void KVAnalyticsThrottleResetForTesting(std::function<uint64_t(uint64_t bound)> random) {
  ThrottleState& s = state();
  platform::MutexLock lock(s.mutex);
  s.names.clear();
  s.checksInWindow = 0;
  // A test that steers the draws also owns the window: a timer tick landing in the middle of its
  // decisions (the first one fires when the state is made) would restart the counts it checks.
  s.timerTicksIgnored = static_cast<bool>(random);
  s.random = std::move(random);
}
