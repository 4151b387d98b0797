// The debouncer: one timer source per pending request, replaced by every new request.
#include "foundation/debouncer.h"
#include "platform/base/mutex.h"

#include <cmath>
#include <utility>

namespace {
constexpr const char* kDebouncerQueueLabel = "com.koru.layer.zero.debouncer";
}  // namespace

std::shared_ptr<KORUDebouncer> KORUDebouncer::debouncerWithQueue(platform::dispatch::QueuePtr queue,
                                                                 double interval) {
  return std::shared_ptr<KORUDebouncer>(new KORUDebouncer(std::move(queue), interval));
}

KORUDebouncer::KORUDebouncer(platform::dispatch::QueuePtr queue, double interval)
    : interval_(interval),
      queue_(platform::dispatch::Queue::createSerial(kDebouncerQueueLabel, std::move(queue))) {}

KORUDebouncer::~KORUDebouncer() {
  std::shared_ptr<platform::dispatch::TimerSource> source;
  {
    platform::MutexLock lock(mutex_);
    source = std::move(source_);
    pendingRequest_ = 0;
  }
  if (source) source->cancel();
}

void KORUDebouncer::invokeWithBlock(std::function<void()> block) {
  std::shared_ptr<platform::dispatch::TimerSource> replaced;
  {
    platform::MutexLock lock(mutex_);
    replaced = std::move(source_);
    pendingRequest_ = 0;
    if (block) {
      const uint64_t request = ++lastRequest_;
      auto source = platform::dispatch::TimerSource::create(queue_);
      // The handler holds the debouncer weakly (a pending request must not keep it alive) and the
      // block strongly; cancelling the source drops both.
      std::weak_ptr<KORUDebouncer> weakSelf = weak_from_this();
      source->setEventHandler([weakSelf, request, block = std::move(block)] {
        if (auto self = weakSelf.lock()) self->fire(request, block);
      });
      // Truncated to whole nanoseconds; a negative or NaN interval fires at once.
      const double nanos = interval_ > 0 ? std::trunc(interval_ * 1e9) : 0.0;
      const uint64_t delay = nanos >= 1.8e19 ? platform::dispatch::kForever : static_cast<uint64_t>(nanos);
      source->setTimerAfter(delay, platform::dispatch::kForever, 0);
      source->resume();
      source_ = std::move(source);
      pendingRequest_ = request;
    }
  }
  // Cancelled outside the lock: cancelling drops the old handler and with it the old block, whose
  // destruction may run arbitrary code (even a call back into this debouncer).
  if (replaced) replaced->cancel();
}

void KORUDebouncer::fire(uint64_t request, const std::function<void()>& block) {
  std::shared_ptr<platform::dispatch::TimerSource> fired;
  {
    platform::MutexLock lock(mutex_);
    // A newer request (or a cancel) came while this timer was already firing: the newer request
    // stands and this older block is dropped.
    if (request != pendingRequest_) return;
    fired = std::move(source_);
    pendingRequest_ = 0;
  }
  // Keep the block alive across the cancel, which drops the handler that owns it.
  std::function<void()> run = block;
  if (fired) fired->cancel();
  run();
}
