// The event queue that carries finished marker records from the caller's thread to the record
// processor, one at a time and in hand-over order. Two forms: a serial dispatch queue
// ("halvern.perflogger.queue"), and a form that hands tasks to an executor the owner supplies.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/queue.h"

namespace halvern::perflogger {

/// Runs tasks for ExecutorAsyncDataQueue; tasks handed to it must run one at a time, in order.
class MRKExecutor {
 public:
  virtual ~MRKExecutor() = default;
  virtual void add(std::function<void()> task) = 0;
};

namespace internal {

/// The label of the marker queue.
inline constexpr const char* kPerfLoggerQueueLabel = "halvern.perflogger.queue";

/// The serial queue "halvern.perflogger.queue".
[[nodiscard]] platform::dispatch::QueuePtr createPerfLoggerQueue();

template <typename Record, typename Context>
class IAsyncDataQueue {
 public:
  using Processor = void (*)(Record* record, Context& context);

  IAsyncDataQueue(Processor processor, Context& context) : processor_(processor), context_(context) {}
  /// Returns when every record handed over before the call has been processed.
  virtual void synchronize() = 0;
  /// Takes ownership of the record; the processor gets it.
  virtual void enqueue(Record* record) = 0;
  virtual ~IAsyncDataQueue() = default;

 protected:
  Processor processor_;
  Context& context_;
};

/// Records are pushed onto a lock-free list; only a push that finds the list empty submits a
/// task, which drains the whole list in hand-over order. So a burst of finished markers costs one
/// queue submission, and a record is never overtaken: a drain submitted later runs after every
/// earlier one on the serial queue. `Record` has a `next` pointer member for the list.
template <typename Record, typename Context>
class GCDAsyncDataQueue final : public IAsyncDataQueue<Record, Context> {
 public:
  using Base = IAsyncDataQueue<Record, Context>;
  GCDAsyncDataQueue(typename Base::Processor processor, Context& context)
      : Base(processor, context), queue_(createPerfLoggerQueue()) {}
  ~GCDAsyncDataQueue() override { synchronize(); }

  void synchronize() override {
    // A record pushed before this call either started a drain task, or found the list non-empty,
    // so a drain task submitted before it has yet to take the list; both run before this block.
    queue_->sync([] {});
  }

  void enqueue(Record* record) override {
    Record* head = pending_.load(std::memory_order_relaxed);
    do {
      record->next = head;
    } while (!pending_.compare_exchange_weak(head, record, std::memory_order_release, std::memory_order_relaxed));
    if (head == nullptr) queue_->async([this] { drain(); });
  }

 private:
  void drain() {
    Record* taken = pending_.exchange(nullptr, std::memory_order_acquire);
    Record* ordered = nullptr;  // the list is newest first; turn it round
    while (taken) {
      Record* next = taken->next;
      taken->next = ordered;
      ordered = taken;
      taken = next;
    }
    while (ordered) {
      Record* next = ordered->next;
      ordered->next = nullptr;
      this->processor_(ordered, this->context_);
      ordered = next;
    }
  }

  platform::dispatch::QueuePtr queue_;
  std::atomic<Record*> pending_{nullptr};
};

template <typename Record, typename Context>
class ExecutorAsyncDataQueue final : public IAsyncDataQueue<Record, Context> {
 public:
  using Base = IAsyncDataQueue<Record, Context>;
  ExecutorAsyncDataQueue(typename Base::Processor processor, Context& context, std::unique_ptr<MRKExecutor> executor)
      : Base(processor, context), executor_(std::move(executor)) {}
  ~ExecutorAsyncDataQueue() override {
    stopped_.store(true);
    synchronize();
  }

  void synchronize() override {
    bool done = false;
    executor_->add([this, &done] {
      std::lock_guard<std::mutex> lock(mutex_);
      done = true;
      condition_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [&done] { return done; });
  }

  void enqueue(Record* record) override {
    // After the queue stopped, the record is not processed (nor leaked).
    if (stopped_.load()) {
      delete record;
      return;
    }
    executor_->add([this, record] { this->processor_(record, this->context_); });
  }

 private:
  std::unique_ptr<MRKExecutor> executor_;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable condition_;
};

}  // namespace internal
}  // namespace halvern::perflogger
