// The process's clocks, and the virtual clock that tests install to drive delayed work and timers
// without sleeping. Delayed work itself is scheduled in timer_service.cpp; queues are in queue.h.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

/// Nanoseconds of the monotonic clock (CLOCK_MONOTONIC): never jumps, stops while the machine
/// sleeps. Deadlines of `after` and of timer sources are measured on this clock.
[[nodiscard]] uint64_t monotonicNanos();

/// Nanoseconds of the continuous clock (CLOCK_BOOTTIME): like the monotonic clock, but keeps
/// counting while the machine sleeps.
[[nodiscard]] uint64_t continuousNanos();

/// Seconds of the monotonic clock as a double ("media time").
[[nodiscard]] double mediaTime();

/// Seconds of the continuous clock as a double.
[[nodiscard]] double continuousSeconds();

/// Wall-clock seconds since 1970-01-01 00:00:00 UTC.
[[nodiscard]] double wallSeconds();

/// Wall-clock milliseconds since 1970-01-01 00:00:00 UTC.
[[nodiscard]] int64_t wallMillis();

/// Seconds between 1970-01-01 and 2001-01-01, the reference date of the absolute time.
inline constexpr double kAbsoluteTimeIntervalSince1970 = 978307200.0;

/// Wall-clock seconds since 2001-01-01 00:00:00 UTC (the platform's "absolute time").
[[nodiscard]] double absoluteTime();

/// Milliseconds of the monotonic clock, the unit of performance-marker timestamps.
[[nodiscard]] int64_t markerMillis();

/// The kernel's boot time, whole seconds since 1970 (the "btime" line of /proc/stat, read at each
/// call); nullopt when it cannot be read or is not a positive number. Tests set the answer with
/// `setBootTimeForTesting` (nullopt in the outer optional goes back to /proc/stat).
[[nodiscard]] std::optional<int64_t> bootTimeSeconds();
void setBootTimeForTesting(std::optional<std::optional<int64_t>> bootTime);

/// A clock that moves only when told to. While one is installed, every function above reads it,
/// and delayed work (`after`, timer sources) becomes due only through `advance`, which makes the
/// due work happen before it returns: `after` blocks are submitted to their queues and timer
/// events are merged into their sources. (The blocks then run on their queues as usual; a test
/// waits for them with a group or a `sync`, never with a sleep.)
///
/// At installation the virtual clock reads what the real clocks read at that moment, so deadlines
/// taken earlier stay meaningful. Only one virtual clock may be installed at a time; installing a
/// second is a programming error (std::logic_error). Destroying it puts the real clocks back;
/// delayed work still pending then waits for its deadline on the real monotonic clock.
///
/// Thread-safe: `advance` and the readers may be called from any thread.
class VirtualClock {
 public:
  VirtualClock();
  /// Starts the monotonic and continuous clocks at `originNanos` instead of the real readings (the
  /// wall clock still starts from the real one), so a test can run at an uptime of its choosing.
  explicit VirtualClock(uint64_t originNanos);
  ~VirtualClock();
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  /// Moves all clocks forward by `nanos`, stopping at each wake-up point of the pending delayed
  /// work on the way, so that work due earlier is handed out before work due later.
  void advance(uint64_t nanos);
  void advanceSeconds(double seconds);

  /// Moves only the continuous clock and the wall clock forward, as a machine sleep would.
  void sleepMachine(uint64_t nanos);

  /// Sets the wall clock (seconds since 1970); the monotonic clocks are not touched.
  void setWallSeconds(double seconds);
};

namespace detail {
/// Readings of the real clocks, bypassing any virtual clock (used by the timer service's thread).
uint64_t realMonotonicNanos();
/// True while a virtual clock is installed.
bool virtualClockInstalled();
}  // namespace detail

}  // namespace platform
