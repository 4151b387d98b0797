// The throttling plug-in; contract in throttle_decision.h.
#include "analytics/throttle_decision.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "analytics/core_settings.h"
#include "platform/dispatch/source.h"

namespace {

struct ThrottleState {
  std::mutex mutex;
  std::unordered_map<std::string, uint32_t> windowCounts;         // guarded by mutex
  std::unordered_map<std::string, uint32_t> samplingMultipliers;  // guarded by mutex; never cleared
  uint32_t checksInWindow = 0;                                    // guarded by mutex
  std::function<uint64_t(uint64_t)> random;                       // guarded by mutex; tests only
  std::shared_ptr<platform::dispatch::TimerSource> timer;
};

ThrottleState& state() {
  static ThrottleState* s = [] {
    auto* created = new ThrottleState();  // lives (with its timer) for the whole process
    created->timer = platform::dispatch::TimerSource::create(platform::dispatch::globalQueue(platform::dispatch::QoS::Default));
    created->timer->setEventHandler([] { KVAnalyticsThrottleResetWindow(); });
    created->timer->setTimerAfter(0, 1000000000ull, 100000000ull);
    created->timer->resume();
    return created;
  }();
  return *s;
}

uint64_t draw(ThrottleState& s, uint64_t bound) {
  return s.random ? s.random(bound) : KVAnalyticsUniformRandom(bound);
}

}  // namespace

KVAnalyticsThrottleDecisionRecord KVAnalyticsThrottleDecision(const std::string& eventName) {
  const auto settings = KVAnalyticsCoreSettings();
  uint64_t rate = static_cast<uint64_t>(settings->throttleEventRate);
  if (!eventName.empty() && settings->throttlingConfig) {
    if (auto own = platform::cast<platform::Number>(settings->throttlingConfig->objectForKey(eventName))) {
      rate = own->unsignedLongLongValue();
    }
  }
  ThrottleState& s = state();
  std::lock_guard lock(s.mutex);
  KVAnalyticsThrottleDecisionRecord record;
  if (eventName.empty()) return record;
  const uint64_t checkNumber = static_cast<uint64_t>(s.checksInWindow) + 1;
  s.checksInWindow = checkNumber <= kKVAnalyticsThrottleHighVolumeChecks ? static_cast<uint32_t>(checkNumber) : 0;
  record.checkNumber = checkNumber;
  record.highVolume = checkNumber > kKVAnalyticsThrottleHighVolumeChecks;
  if (settings->doNotThrottleEventsList && settings->doNotThrottleEventsList->containsObject(platform::str(eventName))) {
    return record;
  }
  uint64_t multiplier = 1;
  if (auto found = s.samplingMultipliers.find(eventName); found != s.samplingMultipliers.end()) {
    const uint32_t m = found->second;
    if (m == 0 || (m > 1 && draw(s, m) != 0)) {
      auto count = s.windowCounts.find(eventName);
      record.countInWindow = count == s.windowCounts.end() ? 0 : count->second;
      record.throttled = true;
      record.samplingMultiplier = m;
      return record;
    }
    multiplier = m;
  }
  uint32_t& count = s.windowCounts[eventName];
  ++count;
  record.countInWindow = count;
  if (count <= rate) {
    record.samplingMultiplier = multiplier;
    return record;
  }
  s.windowCounts.erase(eventName);
  uint32_t& stored = s.samplingMultipliers[eventName];
  stored = stored == 0 ? 2 : (stored >= kKVAnalyticsThrottleMaxMultiplier / 2 ? kKVAnalyticsThrottleMaxMultiplier : stored * 2);
  record.throttled = draw(s, 2) == 1;
  record.samplingMultiplier = 2;
  record.rateExceeded = true;
  return record;
}

void KVAnalyticsThrottleResetWindow() {
  ThrottleState& s = state();
  std::lock_guard lock(s.mutex);
  s.windowCounts.clear();  // keeps its buckets
  s.checksInWindow = 0;
}

uint32_t KVAnalyticsThrottleMultiplier(const std::string& eventName) {
  ThrottleState& s = state();
  std::lock_guard lock(s.mutex);
  auto found = s.samplingMultipliers.find(eventName);
  return found == s.samplingMultipliers.end() ? 0 : found->second;
}

void KVAnalyticsThrottleResetForTesting(std::function<uint64_t(uint64_t bound)> random) {
  ThrottleState& s = state();
  std::lock_guard lock(s.mutex);
  s.windowCounts.clear();
  s.samplingMultipliers.clear();
  s.checksInWindow = 0;
  s.random = std::move(random);
}
