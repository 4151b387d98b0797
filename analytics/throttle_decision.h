// The throttling plug-in (`KVAnalyticsThrottleDecision`, registry function 22 behind socket
// 0x42555BC5): counts each event name in one-second windows, backs off names that exceed their
// rate with a growing sampling multiplier, and reports when a window sees more than 300
// decisions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

/// What the core logger's throttle check is told about one event.
struct KVAnalyticsThrottleDecisionRecord {
  uint64_t countInWindow = 0;
  uint64_t checkNumber = 0;
  bool throttled = false;
  uint64_t samplingMultiplier = 1;
  bool rateExceeded = false;
  bool highVolume = false;

  bool operator==(const KVAnalyticsThrottleDecisionRecord&) const = default;
};

/// Decisions per window after which each further one reports high volume.
inline constexpr uint32_t kKVAnalyticsThrottleHighVolumeChecks = 300;
/// The largest stored multiplier: doubling stops here instead of wrapping to 0, which would drop
/// the name for the rest of the process.
inline constexpr uint32_t kKVAnalyticsThrottleMaxMultiplier = 0x80000000u;

/// Function 22. Rate: the settings' `throttlingConfig` entry for the name, else
/// `throttleEventRate` (read from the core logger's settings on every call). An empty name counts
/// nothing ({0, 0, no, 1, no, no}); a name in `doNotThrottleEventsList` is never throttled and
/// has no count but advances the check number; a name with a multiplier m reaches counting with
/// probability 1/m (else it is reported throttled with its stored count); the count exceeding the
/// rate restarts the name's count, doubles its multiplier and throttles on a fair coin, reporting
/// multiplier 2. Callable from any thread; a one-second window timer on the default global queue
/// (started on first use) clears the counts and the check number, never the multipliers.
KVAnalyticsThrottleDecisionRecord KVAnalyticsThrottleDecision(const std::string& eventName);

/// The window reset the timer runs (also callable by tests).
void KVAnalyticsThrottleResetWindow();
/// The stored multiplier of a name (0 when it has none).
[[nodiscard]] uint32_t KVAnalyticsThrottleMultiplier(const std::string& eventName);
/// Tests: forgets counts and multipliers; a random source answering a draw below `bound` (null
/// puts the per-thread generator back). While a random source is set the window timer's ticks
/// change nothing: the test resets the window itself with KVAnalyticsThrottleResetWindow.
void KVAnalyticsThrottleResetForTesting(std::function<uint64_t(uint64_t bound)> random = nullptr);
