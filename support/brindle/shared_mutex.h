// brindle::SharedMutex, a reader-writer lock tuned for many short shared holds.
//
// A reader usually parks one word in a process-wide array of deferred reader slots instead of
// touching the mutex's own state word, so readers on different processors do not contend on one
// cache line. A writer first moves those deferred readers back into the state word (counting each
// as an inline reader) and then waits for every reader to leave. Waiting spins for up to 4000 ns,
// yields, and finally sleeps on the emulated futex (futex.h).
//
// State word bits (the constants below): 0..4 waiting flags, 5 has-upgrade, 6 begun-exclusive,
// 7 has-exclusive, 8 previously-deferred, 9 may-defer, 10 reserved, 11..31 the inline reader
// count (2048 per reader).
//
// Lifecycle of a read hold, by token type:
//   inline    counted in the state word; released by subtracting 2048
//   deferred  parked in slot `slot` (the slot holds the mutex's address); released by clearing
//             the slot, or inline when a writer has migrated it meanwhile
//   tokenless parked in some slot as address + 1; released by clearing any slot holding that
//             value, or inline when none does
// The mutex must not be destroyed while held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace brindle {

namespace detail {

// `sysconf` of the configured processors, or 32 when that is below 1. Computed once.
std::size_t processorCount();

// The slot count the reader slots would have with `processors` processors: 2 when fewer than 2,
// else min(512, 2 * the smallest power of two not below `processors`).
std::size_t deferredSlotCountFor(std::size_t processors);

// Stripe table: 17 rows (stripe counts 0..16) by 16 columns (processor numbers modulo 16).
class ProcessorStripes {
 public:
  static constexpr std::size_t kMaxStripes = 16;
  explicit ProcessorStripes(std::size_t processors);
  // The stripe in [0, max(stripes, 1)) of processor guess `processor` (low four bits used).
  std::uint8_t stripe(std::size_t stripes, std::size_t processor) const {
    return table_[stripes][processor & (kMaxStripes - 1)];
  }
  // The table for this machine's processor count, built once.
  static const ProcessorStripes& instance();

 private:
  std::uint8_t table_[kMaxStripes + 1][kMaxStripes];
};

// The calling thread's processor guess: the low 32 bits of the Wang 64->32 steps applied to the
// thread's kernel id (cached per thread).
std::uint32_t hashedThreadProcessor();

// Wakes sleepers on `state` per `wakeMask` and clears the mask's waiting bits from it.
void clearFlagsAndWake(std::atomic<std::uint32_t>& state, std::uint32_t observed,
                       std::uint32_t wakeMask);

}  // namespace detail

class SharedMutex {
 public:
  static constexpr std::uint32_t kWaitingS = 1u << 0;
  static constexpr std::uint32_t kWaitingU = 1u << 1;
  static constexpr std::uint32_t kWaitingESingle = 1u << 2;
  static constexpr std::uint32_t kWaitingEMultiple = 1u << 3;
  static constexpr std::uint32_t kWaitingNotS = 1u << 4;
  static constexpr std::uint32_t kHasU = 1u << 5;
  static constexpr std::uint32_t kBegunE = 1u << 6;
  static constexpr std::uint32_t kHasE = 1u << 7;
  static constexpr std::uint32_t kPrevDefer = 1u << 8;
  static constexpr std::uint32_t kMayDefer = 1u << 9;
  static constexpr std::uint32_t kReserved = 1u << 10;
  static constexpr std::uint32_t kIncrHasS = 1u << 11;
  static constexpr std::uint32_t kHasS = ~(kIncrHasS - 1);
  static constexpr std::uint32_t kWaitingAny = 0xF;
  static constexpr std::uint32_t kWaitingE = kWaitingESingle | kWaitingEMultiple;

  // How long a waiter spins before yielding and sleeping.
  static constexpr std::int64_t kSpinNanos = 4000;

  struct Token {
    enum class Type : std::uint16_t { kNone = 0, kTokenless = 1, kInline = 2, kDeferred = 3 };
    Type type = Type::kNone;
    std::uint16_t slot = 0;
  };

  // RAII shared hold with a token.
  class ReadHold {
   public:
    explicit ReadHold(SharedMutex& mutex) : mutex_(&mutex) { mutex.lockShared(&token_); }
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;
    ~ReadHold() { release(); }
    // Releases the hold unless already released.
    void release() {
      if (token_.type != Token::Type::kNone) {
        mutex_->unlockShared(&token_);
      }
    }
    const Token& token() const { return token_; }

   private:
    SharedMutex* mutex_;
    Token token_;
  };

  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;
  ~SharedMutex() { clearLeftoverTokenlessSlots(); }

  // Shared hold. With `token`, the hold is recorded there and must be released with it; without
  // one the hold is tokenless and any unlockShared(nullptr) of this mutex releases it.
  void lockShared(Token* token = nullptr);
  void unlockShared(Token* token = nullptr);

  void lock();
  void unlock();
  // Exclusive hold if it can be had within the spin phase; otherwise false with the state as
  // before (waiters possibly woken).
  [[nodiscard]] bool tryLockBriefly();
  // Turns the exclusive hold into an inline shared hold, recorded in `token` when given.
  void downgradeToShared(Token* token = nullptr);

  // Standard names, so std::lock_guard and std::shared_lock work.
  void lock_shared() { lockShared(nullptr); }
  void unlock_shared() { unlockShared(nullptr); }

  // The number of usable deferred reader slots, computed once.
  static std::size_t deferredSlotCount();

  // The state word, for inspection.
  std::uint32_t stateForTesting() const { return state_.load(); }
  // The value of deferred slot `i` (0 when free).
  static std::uintptr_t deferredSlotForTesting(std::size_t i);

 private:
  bool waitUntilBitsClear(std::uint32_t goal, std::uint32_t waitBit, bool spinOnly,
                          std::uint32_t& state);
  bool lockExclusiveImpl(bool spinOnly);
  void migrateDeferredReaders();
  bool releaseTokenlessSlot();
  void releaseInlineReader();
  void clearLeftoverTokenlessSlots();

  std::uintptr_t tokenfulSlotValue() const { return reinterpret_cast<std::uintptr_t>(this); }
  std::uintptr_t tokenlessSlotValue() const { return tokenfulSlotValue() | 1; }

  std::atomic<std::uint32_t> state_{0};
};

}  // namespace brindle
