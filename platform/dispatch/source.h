// Event sources: a timer and the memory-pressure watcher. Each delivers its events by running an
// event handler on the source's queue. Queues are in queue.h; the deadline list in
// timer_service.cpp.
//
// Life of a source:
//
//   state       | events arriving              | resume            | suspend  | cancel
//   ------------+------------------------------+-------------------+----------+-----------
//   suspended   | merged into pending data     | count - 1; at 0:  | count+1  | cancelled
//   (count > 0) |                              | deliver pending   |          |
//   running     | merged; handler submitted    | DispatchError if  | count+1  | cancelled
//   (count 0)   | to the queue if not pending  | count is 0        |          |
//   cancelled   | dropped                      | ignored           | ignored  | ignored
//
// A new source is suspended once (count 1): set its handler and, for a timer, its timer, then
// `resume`. Events that arrive while a handler is queued or running are merged into one later
// delivery (timers add their fire counts, memory pressure ORs its level bits), so the handler of
// one source never runs twice at the same time, even on a concurrent queue. `data()` inside the
// handler returns the merged value of the delivery being handled. After `cancel` no further
// delivery starts; one already running completes. Cancelling drops the handler, so a handler that
// captures its own source does not keep it alive after cancel.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/dispatch/queue.h"

namespace platform::dispatch {

class Source : public std::enable_shared_from_this<Source> {
 public:
  virtual ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  void setEventHandler(Block handler);
  void resume();
  void suspend();
  void cancel();
  [[nodiscard]] bool isCancelled() const;

  /// The merged event data of the delivery now being handled (0 outside the handler).
  [[nodiscard]] uint64_t data() const;

  struct State;

 protected:
  enum class Merge { Add, Or };
  Source(QueuePtr queue, Merge merge);
  /// Called by event producers from any thread.
  void mergeEvent(uint64_t value);
  /// Drops events merged so far but not yet delivered.
  void clearPending();
  /// Hook run once by `cancel`, without the source's lock.
  virtual void onCancel() {}

 private:
  void deliver();
  std::unique_ptr<State> state_;
};

/// Nanoseconds meaning "never": as a start time the timer is disarmed; as an interval the timer
/// fires once.
inline constexpr uint64_t kForever = UINT64_MAX;

/// A timer that fires at `start` and then every `interval`, each fire within its leeway after its
/// due time (see timer_service.cpp for the wake-up rule). `data()` is the number of fires merged
/// into the delivery (more than 1 when deliveries fell behind or the source was suspended).
class TimerSource final : public Source {
 public:
  [[nodiscard]] static std::shared_ptr<TimerSource> create(QueuePtr queue);

  /// (Re)arms the timer: `startNanos` is a deadline on the monotonic clock (see clock.h; kForever
  /// disarms), `intervalNanos` the period (kForever or 0: fire once), `leewayNanos` how late a
  /// fire may come. Fires merged but not yet delivered are dropped.
  void setTimer(uint64_t startNanos, uint64_t intervalNanos, uint64_t leewayNanos);
  /// `setTimer` with a start `delayNanos` after now.
  void setTimerAfter(uint64_t delayNanos, uint64_t intervalNanos, uint64_t leewayNanos);

  ~TimerSource() override;

 private:
  explicit TimerSource(QueuePtr queue);
  void onCancel() override;
  void disarm();
  struct Arm;
  std::unique_ptr<Arm> arm_;
};

/// Memory-pressure levels, as bits of a source's mask and data.
enum MemoryPressure : uint64_t {
  kMemoryPressureNormal = 1,
  kMemoryPressureWarning = 2,
  kMemoryPressureCritical = 4,
};

/// Delivers the memory-pressure levels of its mask as they are reported: by the system feed (see
/// `startSystemMemoryPressureFeed`) or by `postMemoryPressure`. `data()` is the level bits.
class MemoryPressureSource final : public Source {
 public:
  [[nodiscard]] static std::shared_ptr<MemoryPressureSource> create(QueuePtr queue, uint64_t mask);
  [[nodiscard]] uint64_t mask() const { return mask_; }
  ~MemoryPressureSource() override;

 private:
  MemoryPressureSource(QueuePtr queue, uint64_t mask);
  friend void postMemoryPressure(uint64_t level);
  uint64_t mask_;
};

/// Reports a memory-pressure level to every live memory-pressure source whose mask has it (the
/// level is masked per source). Tests inject pressure with it; the system feed uses it too.
void postMemoryPressure(uint64_t level);

/// Starts watching the machine's pressure-stall information (the cgroup's memory.pressure, else
/// /proc/pressure/memory) every few seconds and posts a level whenever it changes: critical when
/// "full" stalls reach 10% or "some" stalls 40% over the last 10 s, warning when "some" stalls
/// reach 10%, normal otherwise. Returns false, and watches nothing, where that information is not
/// available. Idempotent; programs call it at start-up, tests do not.
bool startSystemMemoryPressureFeed();

/// The level the pressure-stall figures in `text` (the file's contents) describe, or 0 when the
/// text cannot be read as such a file.
[[nodiscard]] uint64_t memoryPressureLevelFromPSI(const std::string& text);

}  // namespace platform::dispatch
