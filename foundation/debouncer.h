// The debouncer: collapses a burst of requests into one run of the last request, one interval
// after it was made (trailing edge). The background task group (background_task_group.h) uses it
// to delay the end of its platform background task.
//
// What holds:
// - At most one request is pending per debouncer. A new request replaces the pending one and
//   restarts the wait; `cancel` drops it.
// - A request's block runs once, on the debouncer's private serial queue "com.koru.layer.zero.
//   debouncer" (which targets the queue given at creation, else the default global queue), so two
//   blocks of one debouncer never overlap. It runs outside the debouncer's lock and may make a new
//   request on the same debouncer.
// - A block runs only while its request is still the pending one when its timer fires. A request
//   made while an older request's timer is already firing therefore wins: the older block is
//   dropped and the newer one runs one interval after it was made. Nothing is lost in that race.
// - A debouncer destroyed with a request pending never runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/source.h"

class KORUDebouncer : public std::enable_shared_from_this<KORUDebouncer> {
 public:
  /// `debouncerWithQueue:interval:`: `queue` null runs blocks on the private queue under the
  /// default global queue; `interval` is in seconds (negative counts as 0).
  [[nodiscard]] static std::shared_ptr<KORUDebouncer> debouncerWithQueue(platform::dispatch::QueuePtr queue,
                                                                       double interval);

  /// Replaces any pending request by `block`, to run one interval from now. An empty block only
  /// drops the pending request. Any thread.
  void invokeWithBlock(std::function<void()> block);
  /// Drops the pending request; nothing pending is fine. Any thread.
  void cancel() { invokeWithBlock(nullptr); }

  [[nodiscard]] double interval() const { return interval_; }

  ~KORUDebouncer();
  KORUDebouncer(const KORUDebouncer&) = delete;
  KORUDebouncer& operator=(const KORUDebouncer&) = delete;

 private:
  KORUDebouncer(platform::dispatch::QueuePtr queue, double interval);
  void fire(uint64_t request, const std::function<void()>& block);

  const double interval_;
  const platform::dispatch::QueuePtr queue_;
  platform::Mutex mutex_;
  std::shared_ptr<platform::dispatch::TimerSource> source_ KV_GUARDED_BY(mutex_);  // null: none pending
  uint64_t pendingRequest_ KV_GUARDED_BY(mutex_) = 0;  // 0: none pending
  uint64_t lastRequest_ KV_GUARDED_BY(mutex_) = 0;
};
