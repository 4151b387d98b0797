// brindle::SharedMutex (shared_mutex.h): the state-word protocol, the deferred reader slots and
// the spin/yield/sleep waiting.
//
// Every change to the state word and to the slot words is a sequentially consistent
// compare-and-swap or read-modify-write. A deferred reader becomes visible to a writer only
// through the slot array; a writer clears may-defer (so no new reader defers) before it scans the
// slots, and a reader re-checks may-defer after claiming a slot, so every deferred reader is
// either seen by the writer's scan or backs out by itself.
#include "support/brindle/shared_mutex.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "support/brindle/futex.h"
#include "support/brindle/hash.h"
#include "support/brindle/thread_id.h"

namespace brindle {
namespace {

constexpr std::size_t kMaxDeferredSlots = 512;
// Slots sit four words (32 bytes) apart so neighbouring slots do not share a cache line.
constexpr std::size_t kSlotStride = 4;

alignas(64) std::atomic<std::uintptr_t> deferredSlots[kMaxDeferredSlots * kSlotStride];

std::atomic<std::uintptr_t>& slotWord(std::size_t i) { return deferredSlots[i * kSlotStride]; }

// Per thread: where this thread last found a free reader slot, the first to try next time.
thread_local std::uint32_t lastDeferredSlot = 0;
// Per thread: the slot of this thread's last reader lock taken without a token.
thread_local std::uint32_t lastTokenlessSlot = 0;

inline void pauseInstruction() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("isb" ::: "memory");
#endif
}

using SteadyClock = std::chrono::steady_clock;

}  // namespace

namespace detail {

std::size_t processorCount() {
  static const std::size_t count = [] {
    long n = ::sysconf(_SC_NPROCESSORS_CONF);
    return n < 1 ? std::size_t{32} : static_cast<std::size_t>(n);
  }();
  return count;
}

std::size_t deferredSlotCountFor(std::size_t processors) {
  if (processors < 2) {
    return 2;
  }
  std::size_t power = 1;
  while (power < processors) {
    power <<= 1;
  }
  return std::min(kMaxDeferredSlots, 2 * power);
}

ProcessorStripes::ProcessorStripes(std::size_t processors) {
  const std::size_t columns = std::min(processors, kMaxStripes);
  for (std::size_t w = 0; w <= kMaxStripes; ++w) {
    for (std::size_t j = 0; j < kMaxStripes; ++j) {
      table_[w][j] = static_cast<std::uint8_t>(std::max<std::size_t>(w, 1) * (j % columns) /
                                               processors);
    }
  }
}

const ProcessorStripes& ProcessorStripes::instance() {
  static const ProcessorStripes stripes(processorCount());
  return stripes;
}

std::uint32_t hashedThreadProcessor() {
  return static_cast<std::uint32_t>(hash::mix64(currentThreadOsId()));
}

void clearFlagsAndWake(std::atomic<std::uint32_t>& state, std::uint32_t observed,
                       std::uint32_t wakeMask) {
  constexpr std::uint32_t kWaitingE = SharedMutex::kWaitingE;
  // Several writers wait and no one else does: waking one is enough, it wakes the next in turn.
  if ((wakeMask & kWaitingE) == kWaitingE &&
      (observed & wakeMask & SharedMutex::kWaitingAny) == kWaitingE &&
      futexWakeEmulated(&state, 1, kWaitingE) > 0) {
    return;
  }
  if ((observed & wakeMask) != 0) {
    std::uint32_t prev = state.fetch_and(~wakeMask);
    if ((prev & wakeMask) != 0) {
      futexWakeEmulated(&state, INT_MAX, wakeMask);
    }
  }
}

}  // namespace detail

std::size_t SharedMutex::deferredSlotCount() {
  static const std::size_t count = detail::deferredSlotCountFor(detail::processorCount());
  return count;
}

std::uintptr_t SharedMutex::deferredSlotForTesting(std::size_t i) { return slotWord(i).load(); }

bool SharedMutex::waitUntilBitsClear(std::uint32_t goal, std::uint32_t waitBit, bool spinOnly,
                                     std::uint32_t& state) {
  const auto deadline = SteadyClock::now() + std::chrono::nanoseconds(kSpinNanos);
  for (;;) {
    state = state_.load();
    if ((state & goal) == 0) {
      return true;
    }
    if (SteadyClock::now() >= deadline) {
      break;
    }
    pauseInstruction();
  }
  if (spinOnly) {
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (i < 2) {
      ::sched_yield();
    }
    state = state_.load();
    if ((state & goal) == 0) {
      return true;
    }
  }
  for (;;) {
    state = state_.load();
    if ((state & goal) == 0) {
      return true;
    }
    std::uint32_t bit = waitBit;
    if (waitBit == kWaitingE) {
      bit = (state & kWaitingESingle) != 0 ? kWaitingEMultiple : kWaitingESingle;
    }
    const std::uint32_t after = state | bit;
    if (after != state && !state_.compare_exchange_strong(state, after)) {
      continue;
    }
    emulatedFutexWait(&state_, after, std::nullopt, std::nullopt, bit);
  }
}

void SharedMutex::lockShared(Token* token) {
  std::uint32_t state = state_.load();
  if ((state & (kHasE | kMayDefer | kHasS)) == 0 &&
      state_.compare_exchange_strong(state, state + kIncrHasS)) {
    if (token != nullptr) {
      *token = Token{Token::Type::kInline, 0};
    }
    return;
  }

  const std::size_t slots = deferredSlotCount();
  for (;;) {
    state = state_.load();
    if ((state & kHasE) != 0) {
      waitUntilBitsClear(kHasE, kWaitingS, false, state);
    }
    // Nobody holds or defers: an inline hold costs no more than a deferred one.
    if ((state & ~0x5FFu) == 0) {
      if (state_.compare_exchange_strong(state, state + kIncrHasS)) {
        if (token != nullptr) {
          *token = Token{Token::Type::kInline, 0};
        }
        return;
      }
      continue;
    }

    std::uint32_t slot = lastDeferredSlot;
    if (slotWord(slot).load() != 0) {
      const std::size_t stripes = std::min(slots, detail::ProcessorStripes::kMaxStripes);
      slot = detail::ProcessorStripes::instance().stripe(stripes, detail::hashedThreadProcessor());
      if (slotWord(slot).load() != 0) {
        slot ^= 1;
        if (slotWord(slot).load() != 0) {
          // Both candidate slots are taken: count this reader in the state word.
          if ((state & kHasE) == 0 && state_.compare_exchange_strong(state, state + kIncrHasS)) {
            if (token != nullptr) {
              *token = Token{Token::Type::kInline, 0};
            }
            return;
          }
          continue;
        }
      }
    }

    if ((state & kMayDefer) == 0) {
      if ((state & kHasE) != 0 || !state_.compare_exchange_strong(state, state | kMayDefer)) {
        continue;
      }
      state |= kMayDefer;
    }
    if ((state & kHasE) != 0) {
      continue;
    }

    if (token != nullptr) {
      std::uintptr_t expected = 0;
      if (!slotWord(slot).compare_exchange_strong(expected, tokenfulSlotValue())) {
        continue;
      }
      lastDeferredSlot = slot;
      if ((state_.load() & kMayDefer) != 0) {
        *token = Token{Token::Type::kDeferred, static_cast<std::uint16_t>(slot)};
        return;
      }
      // A writer cleared may-defer after the claim. If it already migrated the slot it counted
      // this reader inline; undo that count instead.
      expected = tokenfulSlotValue();
      if (!slotWord(slot).compare_exchange_strong(expected, 0)) {
        releaseInlineReader();
      }
      continue;
    }

    std::uintptr_t expected = 0;
    if (!slotWord(slot).compare_exchange_strong(expected, tokenlessSlotValue())) {
      continue;
    }
    lastDeferredSlot = slot;
    lastTokenlessSlot = slot;
    if ((state_.load() & kMayDefer) != 0) {
      return;
    }
    if (!releaseTokenlessSlot()) {
      releaseInlineReader();
    }
  }
}

bool SharedMutex::releaseTokenlessSlot() {
  const std::size_t slots = deferredSlotCount();
  const std::uint32_t last = lastTokenlessSlot;
  for (std::uint32_t i = 0; i < slots; ++i) {
    const std::uint32_t slot = last ^ i;
    std::uintptr_t expected = tokenlessSlotValue();
    if (slotWord(slot).load() == expected &&
        slotWord(slot).compare_exchange_strong(expected, 0)) {
      lastTokenlessSlot = slot;
      return true;
    }
  }
  return false;
}

void SharedMutex::releaseInlineReader() {
  const std::uint32_t after = state_.fetch_sub(kIncrHasS) - kIncrHasS;
  if ((after & kHasS) == 0 && (after & kWaitingNotS) != 0) {
    detail::clearFlagsAndWake(state_, after, kWaitingNotS);
  }
}

void SharedMutex::unlockShared(Token* token) {
  if (token == nullptr || token->type == Token::Type::kTokenless) {
    if ((state_.load() & (kMayDefer | kPrevDefer)) == 0 || !releaseTokenlessSlot()) {
      releaseInlineReader();
    }
  } else if (token->type == Token::Type::kDeferred) {
    std::uintptr_t expected = tokenfulSlotValue();
    if (!slotWord(token->slot).compare_exchange_strong(expected, 0)) {
      releaseInlineReader();  // a writer migrated this hold into the state word
    }
  } else {
    releaseInlineReader();
  }
  if (token != nullptr) {
    token->type = Token::Type::kNone;
  }
}

void SharedMutex::lock() { lockExclusiveImpl(false); }

bool SharedMutex::tryLockBriefly() { return lockExclusiveImpl(true); }

bool SharedMutex::lockExclusiveImpl(bool spinOnly) {
  std::uint32_t state = state_.load();
  if ((state & (kHasE | kBegunE | kHasU | kMayDefer | kHasS)) == 0 &&
      state_.compare_exchange_strong(state, (state & ~kHasU) | kHasE)) {
    return true;
  }
  for (;;) {
    if (!waitUntilBitsClear(kHasE | kBegunE | kHasU, kWaitingE, spinOnly, state)) {
      return false;  // nothing of ours is in the state yet
    }
    std::uint32_t after = (state & ~(kMayDefer | kHasU)) | kHasE;
    if ((state & kMayDefer) != 0) {
      after |= kPrevDefer;
    }
    if (state_.compare_exchange_strong(state, after)) {
      state = after;
      break;
    }
  }
  if ((state & kPrevDefer) != 0) {
    migrateDeferredReaders();
  }
  if (!waitUntilBitsClear(kHasS, kWaitingNotS, spinOnly, state)) {
    constexpr std::uint32_t kUndo = kHasE | kBegunE | kPrevDefer | kWaitingNotS;
    const std::uint32_t prev = state_.fetch_and(~kUndo);
    detail::clearFlagsAndWake(state_, prev & ~kUndo, kWaitingAny);
    return false;
  }
  return true;
}

void SharedMutex::migrateDeferredReaders() {
  const std::size_t slots = deferredSlotCount();
  const auto deadline = SteadyClock::now() + std::chrono::nanoseconds(kSpinNanos);
  std::size_t i = 0;
  for (; i < slots; ++i) {
    bool outOfTime = false;
    for (;;) {
      const std::uintptr_t v = slotWord(i).load();
      if (v != tokenfulSlotValue() && v != tokenlessSlotValue()) {
        break;
      }
      if (SteadyClock::now() >= deadline) {
        outOfTime = true;
        break;
      }
      pauseInstruction();
    }
    if (outOfTime) {
      break;
    }
  }
  if (i == slots) {
    return;  // every deferred reader left by itself
  }
  ::sched_yield();
  ::sched_yield();
  std::uint32_t migrated = 0;
  for (; i < slots; ++i) {
    std::uintptr_t v = slotWord(i).load();
    if ((v == tokenfulSlotValue() || v == tokenlessSlotValue()) &&
        slotWord(i).compare_exchange_strong(v, 0)) {
      ++migrated;
    }
  }
  if (migrated != 0) {
    state_.fetch_add(migrated * kIncrHasS);
  }
}

void SharedMutex::unlock() {
  constexpr std::uint32_t kClear = kWaitingNotS | kPrevDefer | kHasE;
  const std::uint32_t prev = state_.fetch_and(~kClear);
  if ((prev & kWaitingAny) != 0) {
    detail::clearFlagsAndWake(state_, prev & ~kClear, kWaitingAny);
  }
}

void SharedMutex::downgradeToShared(Token* token) {
  constexpr std::uint32_t kClear = kWaitingAny | kWaitingNotS | kHasE | kPrevDefer;
  std::uint32_t state = state_.load();
  while (!state_.compare_exchange_strong(state, (state & ~kClear) + kIncrHasS)) {
  }
  if ((state & kWaitingAny) != 0) {
    detail::futexWakeEmulated(&state_, INT_MAX, kWaitingAny);
  }
  if (token != nullptr) {
    *token = Token{Token::Type::kInline, 0};
  }
}

void SharedMutex::clearLeftoverTokenlessSlots() {
  std::uint32_t state = state_.load();
  if ((state & kHasS) == 0) {
    return;
  }
  const std::size_t slots = deferredSlotCount();
  for (std::size_t i = 0; i < slots; ++i) {
    std::uintptr_t expected = tokenlessSlotValue();
    if (slotWord(i).compare_exchange_strong(expected, 0)) {
      state += kIncrHasS;
      if ((state & kHasS) == 0) {
        break;
      }
    }
  }
}

}  // namespace brindle
