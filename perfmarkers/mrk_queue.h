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

/// Records are pushed onto a lock-free list drained by one task at a time. Only a push that finds
/// the list empty while no drain task is scheduled submits one; the task drains the list in
/// hand-over order and, once it finds the list empty, keeps watching it for some 25 us (2000
/// looks) before it ends, so a steady stream of finished markers costs no queue submission (and no
/// wake-up of a worker thread) per record. A record is never overtaken: one task drains at a
/// time, and each takes the whole list. `Record` has a `next` pointer member for the list.
template <typename Record, typename Context>
class GCDAsyncDataQueue final : public IAsyncDataQueue<Record, Context> {
 public:
  using Base = IAsyncDataQueue<Record, Context>;
  GCDAsyncDataQueue(typename Base::Processor processor, Context& context)
      : Base(processor, context), queue_(createPerfLoggerQueue()) {}
  ~GCDAsyncDataQueue() override { synchronize(); }

  void synchronize() override {
    // A record pushed before this call is either taken by the drain task running or scheduled
    // now (which ends only after it finds the list empty), or it submitted a drain task, or it
    // found one scheduled that had not yet taken the list; each of those runs before this block.
    queue_->sync([] {});
  }

  void enqueue(Record* record) override {
    Record* head = pending_.load(std::memory_order_relaxed);
    do {
      record->next = head;
    } while (!pending_.compare_exchange_weak(head, record, std::memory_order_seq_cst, std::memory_order_relaxed));
    // The list was empty: unless a drain task is scheduled (most often one still watching the
    // list), submit one. Read before the exchange, which would claim the line on every record.
    if (head == nullptr && !scheduled_.load(std::memory_order_seq_cst) &&
        !scheduled_.exchange(true, std::memory_order_seq_cst)) {
      queue_->async([this] { drain(); });
    }
  }

 private:
  // How many empty looks at the list (with a pause between them) a drain task takes before ending.
  static constexpr int kIdleLooks = 2000;

  void drain() {
    for (int idle = 0;;) {
      // Looked at before it is taken, so that an idle drain task keeps the list's line shared
      // instead of claiming it on every look.
      if (pending_.load(std::memory_order_relaxed) != nullptr) {
        process(pending_.exchange(nullptr, std::memory_order_acquire));
        idle = 0;
        continue;
      }
      if (++idle < kIdleLooks) {
        pause();
        continue;
      }
      // Unscheduled first, then one more look: a push that came before the look is taken here; one
      // after it finds `scheduled_` false and submits a task of its own.
      scheduled_.store(false, std::memory_order_seq_cst);
      if (pending_.load(std::memory_order_seq_cst) == nullptr || scheduled_.exchange(true, std::memory_order_seq_cst)) {
        return;
      }
      idle = 0;
    }
  }

  void process(Record* taken) {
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

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  platform::dispatch::QueuePtr queue_;
  std::atomic<Record*> pending_{nullptr};
  std::atomic<bool> scheduled_{false};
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
