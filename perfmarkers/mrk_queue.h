// The event queue that carries finished marker records from the caller's thread to the record
// processor, one at a time and in hand-over order. Two forms: a serial dispatch queue
// ("halvern.perflogger.queue"), and a form that hands tasks to an executor the owner supplies.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "perfmarkers/mrk_locks.h"
#include "perfmarkers/mrk_queue_overflow.h"
#include "perfmarkers/mrk_slot_ring.h"
#include "platform/base/memory_pages.h"
#include "platform/base/mutex.h"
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
  /// Processes a record on the queue; the record is not its to keep.
  using Processor = void (*)(Record& record, Context& context);
  /// Takes back a record handed over once it is done with (or will not be processed). May run on
  /// any thread.
  using Disposer = void (*)(Record* record, Context& context);

  IAsyncDataQueue(Processor processor, Disposer disposer, Context& context)
      : processor_(processor), disposer_(disposer), context_(context) {}
  /// Returns when every record handed over before the call has been processed.
  virtual void synchronize() = 0;
  /// Hands a record over; the disposer gets it back, at once when the queue keeps a copy of what
  /// it carries, or after it was processed.
  virtual void enqueue(Record* record) = 0;
  virtual ~IAsyncDataQueue() = default;

 protected:
  Processor processor_;
  Disposer disposer_;
  Context& context_;
};

/// Records go into a ring of slots (`SlotRing`, mrk_slot_ring.h) drained by one task at a time,
/// in the order of the slots: a hand-over claims a slot with one compare-and-swap and fills it, and
/// only the claim that finds no drain task scheduled submits one. A light record (one that holds
/// nothing on the heap but its lists, the common case) stays in its slot, and the producer takes
/// back the one the slot held, processed and trimmed (`trim`) by the drain task: the caller reuses
/// it for its next marker, so a steady stream of markers allocates no record. Any other record is
/// handed over itself, and given to the disposer once processed, so that what it keeps for its
/// next use (its annotations' and points' buffers) is not trimmed away. The drain task processes
/// the written slots in order and, once it finds nothing new, keeps looking now and then for some
/// 30 us before it ends, so a steady stream of finished markers costs no queue submission (and no
/// wake-up of a worker thread) per record. While records keep coming it lets a batch gather
/// between looks, rather than taking each slot's line from the producers as soon as it is written.
///
/// When the ring is full the queue does not wait: records go to an overflow list under a lock
/// (`OverflowList`), and no slot is claimed until the drain task has emptied the ring and taken
/// that list, so no record overtakes another. The list keeps a light record packed by value and
/// gives the record back at once; the drain task unpacks each into a record of its own to process
/// it. `Record` has `bool packInto(Packed&) const`, `void unpack(const Packed&)` and `void trim()`
/// (drops what it came to hold, memory included), and a free function `isLight(const Record&)`
/// beside it, true when it holds nothing on the heap but its lists.
template <typename Record, typename Context>
class GCDAsyncDataQueue final : public IAsyncDataQueue<Record, Context> {
 public:
  using Base = IAsyncDataQueue<Record, Context>;
  using Ring = SlotRing;
  /// Slots in the ring.
  static constexpr uint64_t kCapacity = Ring::kCapacity;

  GCDAsyncDataQueue(typename Base::Processor processor, typename Base::Disposer disposer, Context& context)
      : Base(processor, disposer, context), queue_(createPerfLoggerQueue()) {}
  ~GCDAsyncDataQueue() override {
    synchronize();
    // The drain task may still be looking for more: it ends before a block queued after it runs.
    queue_->sync([] {});
    for (Record* kept : cells_->homes) {
      if (kept) this->disposer_(kept, this->context_);
    }
  }

  void synchronize() override {
    // Everything handed over before this call is in a slot claimed before it or on the overflow
    // list. The producer that marked the drain task scheduled may not have submitted it yet; it
    // will, once it has filled its slot.
    const uint64_t claimed = Ring::claimedIn(ring_.state());
    const uint64_t listed = overflowListed_.load(std::memory_order_acquire);
    const auto done = [&] {
      return ring_.head() >= claimed && overflowProcessed_.load(std::memory_order_acquire) >= listed;
    };
    if (done()) return;
    syncsWaiting_.fetch_add(1, std::memory_order_seq_cst);
    {
      platform::UniqueLock lock(syncMutex_);
      // The drain task wakes the call when it has made progress; the timeout is only a backstop.
      while (!done()) syncProgress_.wait_for(lock, std::chrono::milliseconds(1));
    }
    syncsWaiting_.fetch_sub(1, std::memory_order_seq_cst);
  }

  void enqueue(Record* record) override {
    if (Record* back = handOver(record)) this->disposer_(back, this->context_);
  }

  /// Hands a record over as `enqueue` does, but returns the record its slot gave back instead of
  /// giving that to the disposer (null when none): the caller's to reuse, processed and trimmed,
  /// holding nothing on the heap but its lists.
  Record* handOver(Record* record) {
    Record* back = nullptr;
    bool submitting = false;
    if (!ring_.push(submitting, [&](uint64_t index) { back = fill(index, record); })) {
      enqueueSlowly(record);
      return nullptr;
    }
    if (submitting) submit();
    return back;
  }

 private:
  // After a look that finds nothing new, or fewer than kBatchWanted records while more keep
  // coming, the drain task waits kPausesPerLook pauses (some 16 us) before the next, rather than
  // looking continuously: each look moves the lines of the slots it reads to its thread, and the
  // producer must take them back, so while it waits the producers keep the lines and records
  // gather into a batch. After kIdleLooks empty looks in a row (some 30 us) the task ends.
  static constexpr int kPausesPerLook = 1024;
  static constexpr int kIdleLooks = 2;
  static constexpr uint64_t kBatchWanted = 512;
  static constexpr int kGatherLooks = 8;
  // The drain task publishes its progress at least this often, so a long batch frees slots early.
  static constexpr uint64_t kPublishEvery = 64;

  // Puts the record into the claimed slot at `index` and returns the record the slot gave back
  // (null when none). A light record stays in the slot (the one there before, which the drain task
  // processed and trimmed before the slot could be claimed again, goes back to the caller); any
  // other is handed over itself, to keep its buffers for its next use.
  Record* fill(uint64_t index, Record* record) {
    Record* back = nullptr;
    Record* handed = nullptr;
    if (isLight(*record)) {
      back = std::exchange(cells_->homes[index], record);
    } else {
      handed = record;
    }
    cells_->handed[index] = handed;
    return back;
  }

  // Under the overflow lock, the only writer.
  void countListed() {
    overflowListed_.store(overflowListed_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  void submit() {
    queue_->async([this] { drain(); });
  }

  // Wakes the `synchronize` calls waiting, if any, after the drain task made progress.
  void wakeSynchronizers() {
    // A read-modify-write rather than a load: a waiter whose count comes after it in the count's
    // order sees the progress published before it; one whose count comes before is seen here.
    if (syncsWaiting_.fetch_add(0, std::memory_order_seq_cst) == 0) return;
    platform::MutexLock lock(syncMutex_);
    syncProgress_.notify_all();
  }

  // The ring is full or closed: append to the overflow list, or claim a slot after all if the
  // drain task has meanwhile taken the list and made room. The ring is closed and opened only
  // under the lock, and while it is closed a drain task stays scheduled.
  void enqueueSlowly(Record* record) {
    bool submitting = false;
    Record* giveBack = nullptr;  // to the disposer once the lock is let go
    {
      platform::MutexLock lock(overflowLock_);
      for (;;) {
        if ((ring_.state() & Ring::kClosed) != 0 || ring_.closeIfFull(submitting)) {
          countListed();
          if (overflow_.add(record)) giveBack = record;
          break;
        }
        Record* back = nullptr;
        if (ring_.push(submitting, [&](uint64_t index) { back = fill(index, record); })) {
          giveBack = back;
          break;
        }
      }
    }
    if (giveBack) this->disposer_(giveBack, this->context_);
    if (submitting) submit();
  }

  void drain() {
    uint64_t head = ring_.head();  // only the drain task moves it
    uint64_t gatheredEnd = 0;      // the slots claimed at the last look that let a batch gather
    for (int idle = 0, gathered = 0;;) {
      const uint64_t state = ring_.state();
      const uint64_t end = Ring::claimedIn(state);
      if (head < end) {
        idle = 0;
        // While records keep coming, let a batch gather for up to kGatherLooks looks. The count
        // of slots claimed tells, without reading a slot a producer may be writing; records that
        // stopped coming, or that a `synchronize` waits for, are processed at once.
        const bool ready = end == gatheredEnd || end - head >= kBatchWanted ||
                           syncsWaiting_.load(std::memory_order_relaxed) != 0;
        if (!ready && gathered < kGatherLooks) {
          ++gathered;
          gatheredEnd = end;
          for (int i = 0; i < kPausesPerLook; ++i) Ring::pause();
          continue;
        }
        gathered = 0;
        gatheredEnd = 0;
        const uint64_t from = head;
        head = processSlots(head, end);
        wakeSynchronizers();
        // A small batch means the task keeps up: let the next one gather.
        if (head - from >= kBatchWanted) continue;
      } else if ((state & Ring::kClosed) != 0) {
        // Every slot claimed before the list began is processed, and none is claimed while it
        // grows; once it is taken, producers claim slots again.
        {
          platform::MutexLock lock(overflowLock_);
          taken_.swap(overflow_);
          ring_.open();
        }
        for (size_t i = 0; i < taken_.size; ++i) {
          const Entry& entry = taken_.at(i);
          if (Record* handed = entry.handed) {
            this->processor_(*handed, this->context_);
            this->disposer_(handed, this->context_);
          } else {
            unpacked_.unpack(entry.packed);
            this->processor_(unpacked_, this->context_);
            unpacked_.trim();
          }
        }
        overflowProcessed_.store(overflowProcessed_.load(std::memory_order_relaxed) + taken_.size,
                                 std::memory_order_release);
        taken_.clear();
        wakeSynchronizers();
        idle = 0;
        continue;
      } else if (++idle >= kIdleLooks) {
        // The records stopped: the overflow lists keep only a few blocks. `taken_` is this task's
        // (the queue runs one at a time), `overflow_` the producers'.
        taken_.shrink();
        {
          platform::MutexLock lock(overflowLock_);
          overflow_.shrink();
        }
        // Unscheduled only if nothing was claimed since the look; otherwise go on.
        if (ring_.unschedule(state)) return;
        idle = 0;
        continue;
      }
      for (int i = 0; i < kPausesPerLook; ++i) Ring::pause();
    }
  }

  // Processes the claimed slots [head, end) in order and returns `end`.
  uint64_t processSlots(uint64_t head, uint64_t end) {
    for (uint64_t position = head; position < end; ++position) {
      const uint64_t index = ring_.take(position);
      if (Record* handed = cells_->handed[index]) {
        this->processor_(*handed, this->context_);
        this->disposer_(handed, this->context_);
      } else {
        // The record stays in its slot until the slot's next producer takes it back: trimmed now,
        // it holds nothing on the heap then but its lists.
        Record& record = *cells_->homes[index];
        this->processor_(record, this->context_);
        record.trim();
      }
      if ((position + 1 - head) % kPublishEvery == 0) ring_.release(position + 1);
    }
    ring_.release(end);
    return end;
  }

  platform::dispatch::QueuePtr queue_;
  Ring ring_;
  using Entry = typename OverflowList<Record>::Entry;
  alignas(64) SpinLock overflowLock_;
  std::atomic<uint64_t> overflowListed_{0};     // records listed so far; written under overflowLock_
  std::atomic<uint64_t> overflowProcessed_{0};  // of them, processed; written by the drain task
  OverflowList<Record> overflow_ KV_GUARDED_BY(overflowLock_);
  OverflowList<Record> taken_;     // the drain task's, swapped with `overflow_`
  Record unpacked_;                // the drain task's: each packed record in turn
  // Waiting `synchronize` calls, and where they wait for the drain task's progress.
  std::atomic<int> syncsWaiting_{0};
  platform::Mutex syncMutex_;
  platform::CondVar syncProgress_;
  // Per slot, written by its producer and read by the drain task in the order the ring gives: the
  // record handed over itself, if it was not light; and the light record last handed over in it,
  // kept until the slot's next producer takes it back. Zero at first, in zeroed pages of their own
  // (64 KB) that cost no page fault until touched.
  struct Cells {
    Record* handed[kCapacity];
    Record* homes[kCapacity];
  };
  struct ReleaseCells {
    void operator()(Cells* cells) const noexcept { platform::releaseZeroedPages(cells, sizeof(Cells)); }
  };
  const std::unique_ptr<Cells, ReleaseCells> cells_{static_cast<Cells*>(platform::allocateZeroedPages(sizeof(Cells)))};
};

template <typename Record, typename Context>
class ExecutorAsyncDataQueue final : public IAsyncDataQueue<Record, Context> {
 public:
  using Base = IAsyncDataQueue<Record, Context>;
  ExecutorAsyncDataQueue(typename Base::Processor processor, typename Base::Disposer disposer, Context& context,
                         std::unique_ptr<MRKExecutor> executor)
      : Base(processor, disposer, context), executor_(std::move(executor)) {}
  ~ExecutorAsyncDataQueue() override {
    stopped_.store(true);
    synchronize();
  }

  void synchronize() override {
    bool done = false;
    executor_->add([this, &done] {
      platform::MutexLock lock(mutex_);
      done = true;
      condition_.notify_all();
    });
    platform::UniqueLock lock(mutex_);
    condition_.wait(lock, [&done] { return done; });
  }

  void enqueue(Record* record) override {
    // After the queue stopped, the record is not processed (nor leaked).
    if (stopped_.load()) {
      this->disposer_(record, this->context_);
      return;
    }
    executor_->add([this, record] {
      this->processor_(*record, this->context_);
      this->disposer_(record, this->context_);
    });
  }

 private:
  std::unique_ptr<MRKExecutor> executor_;
  std::atomic<bool> stopped_{false};
  platform::Mutex mutex_;
  platform::CondVar condition_;
};

}  // namespace internal
}  // namespace halvern::perflogger
