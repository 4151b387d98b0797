// The lock-free ring under the marker queue: producers claim a slot each and fill it, and one
// consumer, the queue's drain task, takes the slots in claim order. The queue itself
// (its serial dispatch queue, the drain task's pacing, the overflow list) is in mrk_queue.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/base/memory_pages.h"

namespace halvern::perflogger::internal {

/// A bounded ring of slots, any number of producers, one consumer. The ring orders the slots and
/// hands each between a producer and the consumer; what a slot carries lives in the caller's
/// arrays, by slot index. Besides the count of slots
/// claimed so far, its state word carries two flags the queue uses: a consumer is scheduled (set
/// by every claim, so the claim that finds it clear knows to schedule one) and the ring is closed
/// to claims (while the queue lists records elsewhere).
///
/// A slot's life, for the position p claimed in it (slot p mod kCapacity):
///
///   | state    | slot word   | moved on by                         | to       |
///   |----------|-------------|-------------------------------------|----------|
///   | free     | below p + 1 | a producer's claim of p (`state_`)  | claimed  |
///   | claimed  | below p + 1 | that producer: `fill`, then word    | written  |
///   | written  | p + 1       | the consumer: reads it, `head_` > p | free     |
///
/// A claim never takes the count of claimed slots more than kCapacity past `head_`, so a slot is
/// claimed again (for p + kCapacity) only once the consumer has taken what it held. The word is
/// stored with release after `fill` and read with acquire before the consumer reads the slot; the
/// consumer's release of `head_` and the claim's acquire of it order its reads before the next
/// fill. A slot claimed but not yet written holds the consumer back: it waits for the producer,
/// which writes it at once.
class SlotRing {
 public:
  static constexpr uint64_t kCapacity = 4096;
  static constexpr uint64_t kScheduled = 1;
  static constexpr uint64_t kClosed = 2;

  [[nodiscard]] static constexpr uint64_t claimedIn(uint64_t state) { return state >> kCountShift; }

  /// Claims a slot, has `fill(index)` write what the slot carries (into the caller's arrays, at
  /// `index`), then publishes it, marking a consumer scheduled. False when the ring is full or
  /// closed (nothing changed). `scheduleConsumer`: no consumer was scheduled before the claim.
  template <typename Fill>
  bool push(bool& scheduleConsumer, Fill&& fill) {
    uint64_t state = state_.load(std::memory_order_relaxed);
    do {
      if ((state & kClosed) != 0 || full(state)) return false;
    } while (!state_.compare_exchange_weak(state, (state + kOne) | kScheduled, std::memory_order_seq_cst,
                                           std::memory_order_relaxed));
    scheduleConsumer = (state & kScheduled) == 0;
    const uint64_t position = claimedIn(state);
    const uint64_t index = position & (kCapacity - 1);
    fill(index);
    wordAt(index).store(position + 1, std::memory_order_release);
    return true;
  }

  /// Closes the ring to claims and marks a consumer scheduled, unless a claim would succeed now:
  /// true when it closed it. `scheduleConsumer` as for `push`. Closing and opening are the caller's
  /// to serialise.
  bool closeIfFull(bool& scheduleConsumer) {
    uint64_t state = state_.load(std::memory_order_relaxed);
    do {
      if ((state & kClosed) == 0 && !full(state)) return false;
    } while (!state_.compare_exchange_weak(state, state | kClosed | kScheduled, std::memory_order_seq_cst,
                                           std::memory_order_relaxed));
    scheduleConsumer = (state & kScheduled) == 0;
    return true;
  }
  void open() { state_.fetch_and(~kClosed, std::memory_order_seq_cst); }

  /// The state word: the count of slots claimed so far (`claimedIn`) and the flags.
  [[nodiscard]] uint64_t state() const { return state_.load(std::memory_order_acquire); }
  /// Every slot before it was taken by the consumer.
  [[nodiscard]] uint64_t head() const { return head_.load(std::memory_order_acquire); }

  // The consumer's side.

  /// The index of the slot claimed at `position` (below the count claimed, at or after `head`),
  /// once its producer has published it: what `fill` wrote there is the consumer's to read until
  /// it releases the slot.
  uint64_t take(uint64_t position) const {
    const uint64_t index = position & (kCapacity - 1);
    for (int spins = 0; wordAt(index).load(std::memory_order_acquire) != position + 1;) {
      if (++spins < 64) {
        pause();
      } else {
        std::this_thread::yield();
      }
    }
    return index;
  }
  /// Frees every slot before `position` for producers to claim again.
  void release(uint64_t position) { head_.store(position, std::memory_order_release); }
  /// Clears the scheduled flag if the state word is still `seen`: true when it did (nothing was
  /// claimed since, and the next claim schedules a consumer).
  bool unschedule(uint64_t seen) {
    return state_.compare_exchange_strong(seen, seen & ~kScheduled, std::memory_order_seq_cst);
  }

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

 private:
  static constexpr int kCountShift = 2;
  static constexpr uint64_t kOne = uint64_t{1} << kCountShift;

  [[nodiscard]] bool full(uint64_t state) const {
    return claimedIn(state) - head_.load(std::memory_order_acquire) >= kCapacity;
  }

  // Each on a line of its own: producers write `state_`, the consumer `head_`.
  alignas(64) std::atomic<uint64_t> state_{0};
  alignas(64) std::atomic<uint64_t> head_{0};
  // Per slot its word: all zero at first, in zeroed pages of their own (32 KB) that cost no page
  // fault until touched, so a process that logs a few markers touches the first page only.
  struct ReleaseWords {
    void operator()(uint64_t* words) const noexcept {
      platform::releaseZeroedPages(words, sizeof(uint64_t) * kCapacity);
    }
  };
  const std::unique_ptr<uint64_t[], ReleaseWords> words_{
      static_cast<uint64_t*>(platform::allocateZeroedPages(sizeof(uint64_t) * kCapacity))};
  std::atomic_ref<uint64_t> wordAt(uint64_t index) const { return std::atomic_ref<uint64_t>(words_[index]); }
};

}  // namespace halvern::perflogger::internal
