// The event queue that carries finished marker records from the caller's thread to the record
// processor, one at a time and in hand-over order. Two forms: a serial dispatch queue
// ("halvern.perflogger.queue"), and a form that hands tasks to an executor the owner supplies.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/dispatch/queue.h"

namespace halvern::perflogger {

/// Runs tasks for ExecutorAsyncDataQueue; tasks handed to it must run one at a time, in order.
class MRKExecutor {
 public:
  virtual ~MRKExecutor() = default;
  virtual void add(std::function<void()> task) = 0;
};

namespace internal {

/// A prefetch with intent to write; it never faults, so a stale address does no harm.
inline void prefetchForWrite(const void* address) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
#else
  __builtin_prefetch(address, 1);
#endif
}

/// A lock held only briefly (a table step, a listener call, an append to a list), so a waiter spins
/// briefly and then yields; uncontended it costs one exchange and one store.
class SpinLock {
 public:
  void lock() {
    if (locked_.exchange(true, std::memory_order_acquire)) lockContended();
  }
  void unlock() { locked_.store(false, std::memory_order_release); }
  /// One step of a wait for another thread: a pause for the first 63 steps, then a yield.
  static void relax(int spins);

 private:
  [[gnu::noinline]] void lockContended() {
    for (int spins = 0;;) {
      while (locked_.load(std::memory_order_relaxed)) relax(++spins);
      if (!locked_.exchange(true, std::memory_order_acquire)) return;
    }
  }
  std::atomic<bool> locked_{false};
};

/// Filling a slot of the marker queue needs a full barrier between a producer's announcement and
/// its read of the slot, or one on the rare side that takes slots back, for every thread at once.
/// `asymmetricBarrierReady`: the second is set up (once per process, `prepareAsymmetricBarrier`),
/// so a producer need not fence; it stays so. `asymmetricBarrier`: a full barrier on this thread,
/// and on every thread of the process when set up (or being set up by another thread).
inline std::atomic<int> gAsymmetricBarrier{0};  // 0 not tried, 1 set up, -1 not available
[[nodiscard]] inline bool asymmetricBarrierReady() {
  return gAsymmetricBarrier.load(std::memory_order_relaxed) == 1;
}
void prepareAsymmetricBarrier();
void asymmetricBarrier();

/// A lock that the thread which takes it many times in a row gets for itself ("biased"): while it
/// holds the bias, that thread takes and releases the lock with plain stores, no locked
/// instruction: it marks itself busy in a word of its own, then checks that it still holds the
/// bias. Any other thread takes an inner spin lock and, finding the bias held by another, revokes
/// it: it clears the bias, makes every thread of the process pass a full barrier
/// (`asymmetricBarrier`), so the holder either saw the bias gone or is seen busy, and waits until
/// the holder is no longer busy. A revocation costs some microseconds; the run of takes that earns
/// a bias doubles with each one (from 256 up to about a million), so threads that take turns soon
/// keep to the inner lock. No bias is given where the process-wide barrier is not available.
class BiasedLock {
 public:
  /// A thread's identity for the bias and its busy word (the lock it holds by its bias, or null),
  /// one line each; never freed (a lock may name it after its thread ended, and a thread that
  /// starts later may reuse it).
  struct alignas(64) Token {
    std::atomic<const BiasedLock*> busy{nullptr};
    Token* nextFree = nullptr;
  };

  [[gnu::always_inline]] void lock() {
    Token* me = tToken;
    // A thread holds at most one lock by its bias at a time; a second one it takes inside the
    // first goes through the inner lock.
    if (me != nullptr && bias_.load(std::memory_order_relaxed) == me &&
        me->busy.load(std::memory_order_relaxed) == nullptr) {
      me->busy.store(this, std::memory_order_relaxed);
      // The bias was given only where the barrier is set up: a revoking thread makes this thread
      // pass a full barrier, so no fence is needed here.
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (bias_.load(std::memory_order_acquire) == me) return;
      me->busy.store(nullptr, std::memory_order_release);
    }
    lockSlowly();
  }
  [[gnu::always_inline]] void unlock() {
    Token* me = tToken;
    if (me != nullptr && me->busy.load(std::memory_order_relaxed) == this) {
      me->busy.store(nullptr, std::memory_order_release);
      return;
    }
    inner_.unlock();
  }

  /// Holds the lock for a scope, with both steps inlined where it stands (a marker's start and
  /// end take it once each).
  class Guard {
   public:
    [[gnu::always_inline]] explicit Guard(BiasedLock& lock) : lock_(lock) { lock_.lock(); }
    [[gnu::always_inline]] ~Guard() { lock_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    BiasedLock& lock_;
  };

 private:
  static constexpr uint64_t kFirstBiasRun = 256;
  static constexpr uint64_t kLongestBiasRun = uint64_t{1} << 20;
  [[gnu::noinline]] void lockSlowly();
  static Token* enrollThread();

  static inline thread_local Token* tToken = nullptr;  // constant-initialised: no guard on each use
  alignas(64) std::atomic<Token*> bias_{nullptr};
  // Written under the inner lock only.
  alignas(64) SpinLock inner_;
  Token* runOwner_ = nullptr;
  uint64_t run_ = 0;
  uint64_t biasRun_ = kFirstBiasRun;
};

/// The label of the marker queue.
inline constexpr const char* kPerfLoggerQueueLabel = "halvern.perflogger.queue";

/// The serial queue "halvern.perflogger.queue".
[[nodiscard]] platform::dispatch::QueuePtr createPerfLoggerQueue();

/// Storage for a large object whose constructor writes all of it: fresh pages made present in one
/// call (std::bad_alloc when that fails; pages satisfy any alignment up to their size), or heap
/// storage under AddressSanitizer; and its release.
[[nodiscard]] void* allocatePresentPages(size_t bytes, std::align_val_t alignment);
void releasePresentPages(void* pages, size_t bytes, std::align_val_t alignment) noexcept;
/// Zeroed storage in pages of its own that stay untouched (and cost no page fault) until first
/// used (std::bad_alloc when that fails; page-aligned), or zeroed heap storage under
/// AddressSanitizer; and its release.
[[nodiscard]] void* allocateZeroedPages(size_t bytes);
void releaseZeroedPages(void* pages, size_t bytes) noexcept;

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

/// Records go into a ring of slots drained by one task at a time, in the order of the slots. A
/// producer thread claims a run of consecutive slots with one compare-and-swap on a word that holds
/// the number of slots claimed so far and whether a drain task is scheduled, and fills the run's
/// slots one record at a time without touching that word again, so a steady stream of records
/// from one thread moves no line it shares with other producers. A thread keeps using its run only
/// while no slot was claimed after it (else a record it hands over later could be processed before
/// one another thread handed over earlier): otherwise it gives the rest of the run back and claims
/// anew. Runs grow up to kRunSlots while they are used whole and shrink while they are given back,
/// so threads that take turns claim a slot or two at a time.
///
/// Each slot has a word that says, for the position last claimed there, whether its producer has
/// written it, or whether it is skipped (given back, possibly with the slots after it in the same
/// run). The drain task may take back a slot not yet written, with a compare-and-swap: it does so
/// while a `synchronize` waits, and when it has found the same slot unwritten for some 30 us (a
/// thread that stopped handing records over, or ended, in the middle of its run); a producer whose
/// slot was taken back claims a new run. A thread that ends gives its runs back. A producer fills
/// its slot with no locked instruction: it announces the position it is filling in a word of its
/// own, then reads the slot's word, and publishes the slot with one release store. Taking slots
/// back is the rare side, and pays for both: after its compare-and-swaps the drain task makes every
/// thread of the process pass a full barrier (`asymmetricBarrier`), so a producer either saw the
/// slot taken back or is seen announcing it, and then waits until no producer announces a slot it
/// took back before it reads those slots again (a producer that had not seen it take the slot back
/// has written it).
///
/// Each slot keeps the light record last handed over in it (one that holds nothing on the heap but
/// its lists, the common case): a producer puts such a record in the slot and takes back the one
/// the slot held, which the drain task processed and trimmed (`trim`) before the slot could be
/// claimed again, so a hand-over copies nothing and a producer never waits for the drain task to
/// give a record back; the record it takes back is the caller's to reuse (a slot's first use gives
/// none back, and the queue gives the records its slots still hold to the disposer as it goes).
/// Any other record is handed over itself, and given to the disposer once processed, so that what
/// it keeps for its next use (its annotations' and points' buffers) is not trimmed away. Only the claim that finds no task scheduled submits one. The drain
/// task processes the written slots in order (records a few slots ahead are prefetched, so the
/// lines each moves from the producer's core arrive together rather than one after another) and,
/// once it finds nothing new, keeps looking now and then for some 30 us before it ends, so a steady
/// stream of finished markers costs no queue submission (and no wake-up of a worker thread) per
/// record.
///
/// When the ring is full the queue does not wait: records go to an overflow list under a lock, and
/// no slot is claimed (nor a run filled on) until the drain task has emptied the ring and taken that
/// list, so no record overtakes another. The list keeps a light record packed by value
/// (`Record::Packed`, a few cache lines, in blocks it keeps between turns) and gives the record back
/// at once, so a caller that outruns the drain task, as when its thread is off its core for a
/// while, neither allocates a record per marker nor waits for the drain task to free one; the drain
/// task unpacks each into a record of its own to process it.
///
/// `Record` has `bool packInto(Packed&) const` and `void unpack(const Packed&)` for the overflow
/// list; free functions `listStorage(const Record&)`, naming the heap block its lists use (or
/// null), and `isLight(const Record&)`, true when it holds nothing on the heap but its lists; and
/// `trim()`, which drops what a record came to hold, memory included, so that slots keep no large
/// buffers and a record taken back from a slot holds nothing on the heap but its lists.
template <typename Record, typename Context>
class GCDAsyncDataQueue final : public IAsyncDataQueue<Record, Context> {
 public:
  using Base = IAsyncDataQueue<Record, Context>;
  /// Slots in the ring.
  static constexpr uint64_t kCapacity = 4096;
  /// The most slots a thread claims at once.
  static constexpr uint64_t kRunSlots = 32;

  GCDAsyncDataQueue(typename Base::Processor processor, typename Base::Disposer disposer, Context& context)
      : Base(processor, disposer, context), queue_(createPerfLoggerQueue()) {
    Registry& live = registry();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.queues.emplace_back(id_, this);
  }
  ~GCDAsyncDataQueue() override {
    {
      // From now on a thread that ends leaves its runs here to the drain task.
      Registry& live = registry();
      std::lock_guard<std::mutex> lock(live.mutex);
      std::erase_if(live.queues, [this](const auto& entry) { return entry.second == this; });
    }
    synchronize();
    // The drain task may still be looking for more: it ends before a block queued after it runs.
    queue_->sync([] {});
    for (uint64_t index = 0; index < kCapacity; ++index) {
      if (Record* kept = homeAt(index).load(std::memory_order_relaxed)) this->disposer_(kept, this->context_);
    }
  }

  void synchronize() override {
    // Everything handed over before this call is in a slot claimed before it or on the overflow
    // list. Slots claimed but not yet written (the rest of a thread's run) are taken back by the
    // drain task while a call waits here, so the call never waits for a thread that hands nothing
    // more over. The producer that marked the drain task scheduled may not have submitted it yet;
    // it will, once it has filled its slot.
    const uint64_t claimed = state_.load(std::memory_order_acquire) >> kSlotShift;
    const uint64_t listed = overflowListed_.load(std::memory_order_acquire);
    const auto done = [&] {
      return head_.load(std::memory_order_acquire) >= claimed &&
             overflowProcessed_.load(std::memory_order_acquire) >= listed;
    };
    if (done()) return;
    syncsWaiting_.fetch_add(1, std::memory_order_seq_cst);
    {
      std::unique_lock<std::mutex> lock(syncMutex_);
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
    Run& run = threadRun();
    Record* back = nullptr;
    bool submitting = false;
    for (;;) {
      uint64_t state = state_.load(std::memory_order_relaxed);
      if (run.next != run.end) {
        // Nothing claimed after the run and no overflow list: the run's next slot comes after
        // every record handed over before this one.
        if ((state >> kSlotShift) == run.end && (state & kOverflowing) == 0) {
          if (fill(run.next, record, back)) {
            if (++run.next == run.end) run.length = std::min(run.length * 2, kRunSlots);
            break;
          }
          run.next = run.end;  // the drain task took the rest back
        } else {
          giveBack(run.next, run.end);
          run.next = run.end;
        }
        run.length = std::max<uint64_t>(run.length / 2, 1);
      }
      uint64_t length = 0;
      bool slow = false;
      do {
        const uint64_t claimed = state >> kSlotShift;
        const uint64_t room = kCapacity - (claimed - head_.load(std::memory_order_acquire));
        if ((state & kOverflowing) != 0 || room == 0) {
          slow = true;
          break;
        }
        length = std::min(run.length, room);
      } while (!state_.compare_exchange_weak(state, (state + length * kOneSlot) | kScheduled,
                                             std::memory_order_seq_cst, std::memory_order_relaxed));
      if (slow) {
        enqueueSlowly(record);
        break;
      }
      if ((state & kScheduled) == 0) submitting = true;
      run.next = state >> kSlotShift;
      run.end = run.next + length;
    }
    if (submitting) submit();
    return back;
  }

 private:
  // `state_`: bit 0 a drain task is scheduled, bit 1 records are going to the overflow list, the
  // rest the number of slots claimed so far.
  static constexpr uint64_t kScheduled = 1;
  static constexpr uint64_t kOverflowing = 2;
  static constexpr int kSlotShift = 2;
  static constexpr uint64_t kOneSlot = uint64_t{1} << kSlotShift;

  // A slot's word: (position + 1) << kWordShift for the position last claimed there, with a mark in
  // the low bits and, for a skipped slot, the number of slots skipped from it (the rest of its run)
  // in the bits between. 0: never claimed.
  static constexpr int kWordShift = 8;
  static constexpr uint64_t kMarkMask = 3;
  static constexpr uint64_t kWritten = 2;
  static constexpr uint64_t kSkipped = 3;
  static_assert(kRunSlots < (uint64_t{1} << (kWordShift - 2)));
  static constexpr uint64_t slotWord(uint64_t position, uint64_t mark, uint64_t skipped = 0) {
    return ((position + 1) << kWordShift) | (skipped << 2) | mark;
  }
  // True when the word belongs to `position` or a later claim of its slot.
  static constexpr bool taken(uint64_t word, uint64_t position) { return (word >> kWordShift) > position; }

  // After a look that finds nothing new, or fewer than kBatchWanted records while more keep
  // coming, the drain task waits kPausesPerLook pauses (some 16 us) before the next, rather than
  // looking continuously: each look moves the lines of the slots it reads to its thread, and the
  // producer must take them back, so while it waits the producers keep the lines and records
  // gather into a batch. After kIdleLooks empty looks in a row (some 30 us) the task ends; after as
  // many looks that find the same slot unwritten it takes that slot back.
  static constexpr int kPausesPerLook = 1024;
  static constexpr int kIdleLooks = 2;
  static constexpr uint64_t kBatchWanted = 512;
  static constexpr int kGatherLooks = 8;
  // How many slots ahead the drain task prefetches records.
  static constexpr uint64_t kPrefetchAhead = 4;
  // The drain task publishes its progress at least this often, so a long batch frees slots early.
  static constexpr uint64_t kPublishEvery = 64;

  // A thread's run of claimed slots in one queue: [next, end) are its to fill.
  struct Run {
    uint64_t queue = 0;  // the queue's id; 0: none
    uint64_t next = 0;
    uint64_t end = 0;
    uint64_t length = 0;  // of the next run to claim
  };
  // The runs of the last few queues the thread used (a run pushed out is left to the drain task),
  // and the position + 1 of the slot the thread is filling now (0: none), in any queue: the drain
  // tasks read it after taking slots back.
  static constexpr size_t kThreadRuns = 4;
  struct ThreadState {
    std::array<Run, kThreadRuns> runs{};
    std::atomic<uint64_t> filling{0};
    bool enrolled = false;  // `filling` is in the registry, and the thread's exit hook is set
  };
  static ThreadState& threadState() {
    thread_local ThreadState state{};  // constant-initialised: no guard on each use
    return state;
  }
  static std::array<Run, kThreadRuns>& threadRuns() { return threadState().runs; }
  // Queues that a thread ending may give its runs back to, by id (ids are never reused), and the
  // `filling` words of the threads that fill slots.
  struct Registry {
    std::mutex mutex;
    std::vector<std::pair<uint64_t, GCDAsyncDataQueue*>> queues;
    std::vector<const std::atomic<uint64_t>*> fillers;
  };
  static Registry& registry() {
    static auto* live = new Registry;  // never destroyed: threads may end after static destruction
    return *live;
  }
  struct ExitHook {
    bool armed = false;
    ~ExitHook() {
      if (!armed) return;
      Registry& live = registry();
      std::lock_guard<std::mutex> lock(live.mutex);
      std::erase(live.fillers, &threadState().filling);
      for (Run& run : threadRuns()) {
        if (run.next == run.end) continue;
        for (const auto& [id, queue] : live.queues) {
          if (id == run.queue) queue->giveBack(run.next, run.end);
        }
        run.next = run.end;
      }
    }
  };
  static ExitHook& exitHook() {
    thread_local ExitHook hook;
    return hook;
  }
  // Once per thread, before it first fills a slot: its `filling` word joins the registry, and its
  // runs are given back when it ends.
  [[gnu::noinline]] static void enroll(ThreadState& state) {
    ExitHook& hook = exitHook();
    Registry& live = registry();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.fillers.push_back(&state.filling);
    hook.armed = true;
    state.enrolled = true;
  }
  static uint64_t nextId() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  Run& threadRun() {
    std::array<Run, kThreadRuns>& runs = threadRuns();
    for (Run& run : runs) {
      if (run.queue == id_) return run;
    }
    std::move_backward(runs.begin(), runs.end() - 1, runs.end());
    runs[0] = Run{id_, 0, 0, kFirstRunSlots};
    return runs[0];
  }
  static constexpr uint64_t kFirstRunSlots = 8;

  // Marks the slots [next, end) of a run skipped, unless the drain task took them back first: the
  // first slot still unmarked carries the number of slots from it to the run's end.
  void giveBack(uint64_t next, uint64_t end) {
    for (uint64_t position = next; position < end; ++position) {
      const std::atomic_ref<uint64_t> slot = writtenAt(position & (kCapacity - 1));
      uint64_t word = slot.load(std::memory_order_relaxed);
      while (!taken(word, position)) {
        if (slot.compare_exchange_weak(word, slotWord(position, kSkipped, end - position), std::memory_order_seq_cst,
                                       std::memory_order_relaxed)) {
          return;
        }
      }
    }
  }

  // Puts the record into the slot of the claimed `position`, marks it written and sets `back` to
  // the record the slot held (null on its first use): true. False when the drain task took the
  // slot back, and the record is still the caller's to place.
  [[gnu::always_inline]] bool fill(uint64_t position, Record* record, Record*& back) {
    const uint64_t index = position & (kCapacity - 1);
    const std::atomic_ref<uint64_t> slot = writtenAt(index);
    ThreadState& thread = threadState();
    if (!thread.enrolled) enroll(thread);
    // Announced before the slot's word is read: a drain task taking the slot back either is seen
    // to have taken it here, or sees the announcement (and waits until it is withdrawn).
    thread.filling.store(position + 1, std::memory_order_relaxed);
    if (asymmetricBarrierReady()) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    if (taken(slot.load(std::memory_order_relaxed), position)) {
      thread.filling.store(0, std::memory_order_relaxed);
      return false;
    }
    // `isLight` and `listStorage` are found by argument-dependent lookup beside the record type.
    Record* handed = nullptr;
    if (isLight(*record)) {
      // The slot's record was processed and trimmed by the drain task before the slot could be
      // claimed again: it is this producer's now.
      back = homeAt(index).load(std::memory_order_relaxed);
      homeAt(index).store(record, std::memory_order_relaxed);
      // Most often the same as for the slot's last record (a thread reuses a few records in
      // turn): written only when it changes, its line stays shared with the other producers.
      const void* storage = listStorage(*record);
      if (homeStorageAt(index).load(std::memory_order_relaxed) != storage) {
        homeStorageAt(index).store(storage, std::memory_order_relaxed);
      }
    } else {
      handed = record;
    }
    // Most often null, as for the slot's last record: written only when it changes, its line stays
    // shared with the drain task, which reads it.
    if (handedAt(index).load(std::memory_order_relaxed) != handed) {
      handedAt(index).store(handed, std::memory_order_relaxed);
    }
    slot.store(slotWord(position, kWritten), std::memory_order_release);
    thread.filling.store(0, std::memory_order_release);
    // The slot four on is most likely this thread's four hand-overs on: the record it gives back
    // then is reused by the start that follows, which writes its first lines and the storage its
    // lists point to.
    // Those last sat with the drain task: ask for them now, so they have arrived when they are
    // wanted. The addresses are the ones the slot's last producer left: a stale one costs nothing.
    const uint64_t next = (index + 4) & (kCapacity - 1);
    if (const Record* nextHome = homeAt(next).load(std::memory_order_relaxed)) {
      prefetchForWrite(nextHome);
      prefetchForWrite(reinterpret_cast<const char*>(nextHome) + 64);
    }
    if (const void* storage = homeStorageAt(next).load(std::memory_order_relaxed)) prefetchForWrite(storage);
    // The slots' words, eight to a line, come back from the drain task's core a line at a time: the
    // next line of each array is asked for a line ahead (to write for the slot words and records,
    // to read for the two that are most often left as they are).
    const uint64_t lineAhead = (index + 8) & (kCapacity - 1);
    prefetchForWrite(&cells_->written[lineAhead]);
    prefetchForWrite(&cells_->homes[lineAhead]);
    __builtin_prefetch(&cells_->handed[lineAhead]);
    __builtin_prefetch(&cells_->homeStorage[lineAhead]);
    return true;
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
    std::lock_guard<std::mutex> lock(syncMutex_);
    syncProgress_.notify_all();
  }

  // The ring is full, or was: append to the overflow list, or claim a slot after all if the drain
  // task has meanwhile taken the list and made room.
  void enqueueSlowly(Record* record) {
    std::unique_lock<SpinLock> lock(overflowLock_);
    uint64_t state = state_.load(std::memory_order_relaxed);
    // The overflow flag is set and cleared only under the lock, and while it is set a drain task
    // stays scheduled: the record joins the list without touching `state_`.
    if ((state & kOverflowing) != 0) {
      countListed();
      if (overflow_.add(record)) {
        lock.unlock();
        this->disposer_(record, this->context_);
      }
      return;
    }
    bool submitting = false;
    for (;;) {
      if ((state & kOverflowing) == 0 && !full(state)) {
        if (!state_.compare_exchange_weak(state, (state + kOneSlot) | kScheduled, std::memory_order_seq_cst,
                                          std::memory_order_relaxed)) {
          continue;
        }
        submitting |= (state & kScheduled) == 0;
        Record* back = nullptr;
        if (!fill(state >> kSlotShift, record, back)) {
          // A `synchronize` had the drain task take the slot back before it was written.
          state = state_.load(std::memory_order_relaxed);
          continue;
        }
        lock.unlock();
        if (back) this->disposer_(back, this->context_);
        break;
      }
      if (state_.compare_exchange_weak(state, state | kOverflowing | kScheduled, std::memory_order_seq_cst,
                                       std::memory_order_relaxed)) {
        submitting |= (state & kScheduled) == 0;
        countListed();
        if (overflow_.add(record)) {
          lock.unlock();
          this->disposer_(record, this->context_);
        }
        break;
      }
    }
    if (submitting) submit();
  }

  [[nodiscard]] bool full(uint64_t state) const {
    return (state >> kSlotShift) - head_.load(std::memory_order_acquire) >= kCapacity;
  }

  void drain() {
    prepareAsymmetricBarrier();
    uint64_t head = head_.load(std::memory_order_relaxed);  // only the drain task writes it
    uint64_t gatheredEnd = 0;  // the slots claimed at the last look that let a batch gather
    for (int idle = 0, stalled = 0, gathered = 0;;) {
      const uint64_t state = state_.load(std::memory_order_acquire);
      const uint64_t end = state >> kSlotShift;
      if (head < end) {
        idle = 0;
        // Slots left unwritten for long, or while a `synchronize` waits, are taken back.
        const bool revoke = stalled >= kIdleLooks || syncsWaiting_.load(std::memory_order_relaxed) != 0;
        // While records keep coming, let a batch gather for up to kGatherLooks looks: read now,
        // the slots' lines would go back and forth with a producer still writing beside them. The
        // count of slots claimed tells, without reading a slot a producer may be writing; records
        // that stopped coming are processed at the next look. Not after a look that found nothing
        // to process, so a stall is counted look by look.
        const bool stopped = revoke || stalled != 0 || end == gatheredEnd;
        const bool ready = stopped || end - head >= kBatchWanted;
        if (!ready && gathered < kGatherLooks) {
          ++gathered;
          gatheredEnd = end;
          for (int i = 0; i < kPausesPerLook; ++i) pause();
          continue;
        }
        gathered = 0;
        gatheredEnd = 0;
        // While records keep coming, the last run's worth of slots is left to the next look: the
        // producer may be filling them, and reading their lines would take them from it.
        const uint64_t upTo = !stopped && end - head > 2 * kRunSlots ? end - kRunSlots : end;
        const uint64_t from = head;
        head = processSlots(head, upTo, revoke);
        wakeSynchronizers();
        if (head != from) {
          stalled = 0;
          // A small batch means the task keeps up: let the next one gather.
          if (head - from >= kBatchWanted) continue;
        } else {
          ++stalled;
        }
      } else if ((state & kOverflowing) != 0) {
        stalled = 0;
        // Every slot claimed before the list began is processed, and none is claimed while it
        // grows; once it is taken, producers claim slots again.
        {
          std::lock_guard<SpinLock> lock(overflowLock_);
          taken_.swap(overflow_);
          state_.fetch_and(~kOverflowing, std::memory_order_seq_cst);
        }
        for (size_t i = 0; i < taken_.size; ++i) {
          if (i + kPrefetchAhead < taken_.size) prefetchWhole(taken_.at(i + kPrefetchAhead).handed);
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
      } else if (stalled = 0; ++idle >= kIdleLooks) {
        // The records stopped: the overflow lists keep only a few blocks. `taken_` is this task's
        // (the queue runs one at a time), `overflow_` the producers'.
        taken_.shrink();
        {
          std::lock_guard<SpinLock> lock(overflowLock_);
          overflow_.shrink();
        }
        // Unscheduled only if nothing was claimed since the look; otherwise go on.
        uint64_t expected = state;
        if (state_.compare_exchange_strong(expected, state & ~kScheduled, std::memory_order_seq_cst)) return;
        idle = 0;
        continue;
      }
      for (int i = 0; i < kPausesPerLook; ++i) pause();
    }
  }

  // Takes back every slot in [from, end) not written yet, and returns once no producer may still
  // write one of them without having seen it taken back: a producer that announced such a slot
  // before it could see that has written the slot (or given up on it) when its announcement goes.
  void revokeUnwritten(uint64_t from, uint64_t end) {
    for (uint64_t position = from; position < end; ++position) {
      const std::atomic_ref<uint64_t> slot = writtenAt(position & (kCapacity - 1));
      uint64_t word = slot.load(std::memory_order_acquire);
      while (!taken(word, position) &&
             !slot.compare_exchange_weak(word, slotWord(position, kSkipped, 1), std::memory_order_seq_cst,
                                         std::memory_order_acquire)) {
      }
    }
    asymmetricBarrier();
    Registry& live = registry();
    std::lock_guard<std::mutex> lock(live.mutex);
    for (const std::atomic<uint64_t>* filling : live.fillers) {
      for (int spins = 0;;) {
        const uint64_t announced = filling->load(std::memory_order_acquire);
        if (announced <= from || announced > end) break;
        if (++spins < 64) {
          pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }

  // The record in a written slot: the one handed over itself, or the light one the slot keeps.
  Record* recordAt(uint64_t index) const {
    Record* handed = handedAt(index).load(std::memory_order_relaxed);
    return handed ? handed : homeAt(index).load(std::memory_order_relaxed);
  }

  // Processes the claimed slots from `head` in order, up to `end` or the first slot not written
  // yet (taken back instead when `revoke`), and returns where it stopped.
  uint64_t processSlots(uint64_t head, uint64_t end, bool revoke) {
    uint64_t position = head;
    uint64_t published = head;
    while (position < end) {
      const uint64_t index = position & (kCapacity - 1);
      const std::atomic_ref<uint64_t> slot = writtenAt(index);
      uint64_t word = slot.load(std::memory_order_acquire);
      if (!taken(word, position)) {
        // Claimed but not written by its producer yet.
        if (!revoke) break;
        revokeUnwritten(position, end);
        revoke = false;  // each slot is read again: written after all, or skipped
        continue;
      }
      const uint64_t mark = word & kMarkMask;
      if (mark == kSkipped) {
        position += (word >> 2) & ((uint64_t{1} << (kWordShift - 2)) - 1);
        continue;
      }
      // The record kPrefetchAhead slots on is fetched whole; the one half as far, whose own lines
      // should have arrived by now, gets what it points to fetched (`prefetchContents`, found by
      // argument-dependent lookup beside the record type). Only written slots: the rest of a
      // producer's run is the producer's to write next, and fetching its lines here would take them
      // from the producer just before it wants them.
      if (position + kPrefetchAhead < end) {
        const uint64_t ahead = (position + kPrefetchAhead) & (kCapacity - 1);
        if (writtenAt(ahead).load(std::memory_order_acquire) == slotWord(position + kPrefetchAhead, kWritten)) {
          prefetchWhole(recordAt(ahead));
        }
      }
      if (position + kPrefetchAhead / 2 < end) {
        const uint64_t near = (position + kPrefetchAhead / 2) & (kCapacity - 1);
        if (writtenAt(near).load(std::memory_order_acquire) ==
            slotWord(position + kPrefetchAhead / 2, kWritten)) {
          prefetchContents(*recordAt(near));
        }
      }
      if (Record* handed = handedAt(index).load(std::memory_order_relaxed)) {
        this->processor_(*handed, this->context_);
        this->disposer_(handed, this->context_);
      } else {
        // The record stays in its slot until the slot's next producer takes it back: trimmed now,
        // it holds nothing on the heap then but its lists.
        Record& record = *homeAt(index).load(std::memory_order_relaxed);
        this->processor_(record, this->context_);
        record.trim();
      }
      ++position;
      if (position - published >= kPublishEvery) {
        head_.store(position, std::memory_order_release);
        published = position;
      }
    }
    if (position != published) head_.store(position, std::memory_order_release);
    return position;
  }

  static void prefetchWhole(const Record* record) {
    if (record == nullptr) return;
    const char* bytes = reinterpret_cast<const char*>(record);
    for (size_t offset = 0; offset < sizeof(Record); offset += 64) __builtin_prefetch(bytes + offset);
  }

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  platform::dispatch::QueuePtr queue_;
  // Each group on lines of its own, so that a thread writing one does not take another's line.
  // Written by producers.
  alignas(64) std::atomic<uint64_t> state_{0};
  // Written by the drain task only: every slot before it is processed and its record released.
  alignas(64) std::atomic<uint64_t> head_{0};
  // An overflow list: in order, each entry a record handed over or one packed. Entries live in
  // blocks of fresh pages made present in one call (a page fault per page costs more than the
  // entries written to it), and a list keeps a few for its next turn, so a long overflow neither
  // copies what it holds as it grows nor faults in new pages each time.
  struct Overflow {
    static constexpr size_t kBlockEntries = 2048;
    // While records keep overflowing a list keeps up to kBusyBlocks for its next turn (a sustained
    // overflow then reuses the same pages); once the drain task finds nothing to do, kIdleBlocks.
    static constexpr size_t kBusyBlocks = 8;
    static constexpr size_t kIdleBlocks = 1;
    struct Entry {
      Record* handed;  // null: `packed` holds the record
      typename Record::Packed packed;
    };
    static_assert(std::is_trivially_destructible_v<Entry>);
    // Storage for entries, each made when it is appended: initialising a whole block when it is
    // made would write it all once more.
    struct Block {
      alignas(Entry) unsigned char bytes[sizeof(Entry) * kBlockEntries];
    };
    struct BlockRelease {
      void operator()(Block* block) const noexcept {
        releasePresentPages(block, sizeof(Block), std::align_val_t{alignof(Block)});
      }
    };
    std::vector<std::unique_ptr<Block, BlockRelease>> blocks;  // the first `size` entries are in use
    size_t size = 0;

    void* place(size_t i) const { return blocks[i / kBlockEntries]->bytes + (i % kBlockEntries) * sizeof(Entry); }
    Entry& at(size_t i) const { return *std::launder(static_cast<Entry*>(place(i))); }
    // Appends the record; true when it was packed and the caller keeps it.
    bool add(Record* record) {
      if (size == blocks.size() * kBlockEntries) {
        blocks.emplace_back(static_cast<Block*>(allocatePresentPages(sizeof(Block), std::align_val_t{alignof(Block)})));
      }
      Entry& entry = *new (place(size++)) Entry;
      // The entry after next last sat with the drain task (a block is used again on a later turn):
      // ask for its lines now, so the store that fills it need not wait for them.
      if (size + 1 < blocks.size() * kBlockEntries) {
        const char* ahead = static_cast<const char*>(place(size + 1));
        prefetchForWrite(ahead);
        prefetchForWrite(ahead + sizeof(Entry) - 1);
      }
      if (record->packInto(entry.packed)) {
        entry.handed = nullptr;
        return true;
      }
      entry.handed = record;
      return false;
    }
    // After processing: empty, keeping blocks for the next turn.
    void clear() {
      size = 0;
      if (blocks.size() > kBusyBlocks) blocks.resize(kBusyBlocks);
    }
    // Gives back the blocks an idle queue need not keep.
    void shrink() {
      const size_t kept = std::max(kIdleBlocks, (size + kBlockEntries - 1) / kBlockEntries);
      if (blocks.size() > kept) blocks.resize(kept);
    }
    void swap(Overflow& other) noexcept {
      blocks.swap(other.blocks);
      std::swap(size, other.size);
    }
  };
  using Entry = typename Overflow::Entry;
  alignas(64) SpinLock overflowLock_;
  std::atomic<uint64_t> overflowListed_{0};  // records listed so far; written under overflowLock_
  std::atomic<uint64_t> overflowProcessed_{0};  // of them, processed; written by the drain task
  Overflow overflow_;  // guarded by overflowLock_
  Overflow taken_;     // the drain task's, swapped with `overflow_`
  Record unpacked_;    // the drain task's: each packed record in turn
  // Waiting `synchronize` calls, and where they wait for the drain task's progress.
  std::atomic<int> syncsWaiting_{0};
  std::mutex syncMutex_;
  std::condition_variable syncProgress_;
  const uint64_t id_ = nextId();
  // Per slot: its word (see `slotWord`); the record handed over itself, if it was not light; and
  // the light record last handed over in it, kept until the slot's next producer takes it back.
  // The pointers are atomic only so that the drain task may peek at slots ahead. Per slot too,
  // where the light record's lists keep their elements; written and read by producers only. All
  // zero at first, read and written as atomics, in zeroed pages of their own (128 KB): a process
  // that logs a few markers touches the first page of each array, not all of them.
  struct Cells {
    uint64_t written[kCapacity];
    Record* handed[kCapacity];
    Record* homes[kCapacity];
    const void* homeStorage[kCapacity];
  };
  struct ReleaseCells {
    void operator()(Cells* cells) const noexcept { releaseZeroedPages(cells, sizeof(Cells)); }
  };
  const std::unique_ptr<Cells, ReleaseCells> cells_{static_cast<Cells*>(allocateZeroedPages(sizeof(Cells)))};
  std::atomic_ref<uint64_t> writtenAt(uint64_t index) const { return std::atomic_ref<uint64_t>(cells_->written[index]); }
  std::atomic_ref<Record*> handedAt(uint64_t index) const { return std::atomic_ref<Record*>(cells_->handed[index]); }
  std::atomic_ref<Record*> homeAt(uint64_t index) const { return std::atomic_ref<Record*>(cells_->homes[index]); }
  std::atomic_ref<const void*> homeStorageAt(uint64_t index) const {
    return std::atomic_ref<const void*>(cells_->homeStorage[index]);
  }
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
  std::mutex mutex_;
  std::condition_variable condition_;
};

}  // namespace internal
}  // namespace halvern::perflogger
