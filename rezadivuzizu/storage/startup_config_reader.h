// The start-up config reader's eight unit slots (the reader itself is
// core/context/config_reader.h, above the contexts the slots hold).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/base/mutex.h"
#include "rezadivuzizu/core/specifier.h"

namespace rezadivuzizu {

// The engine objects a unit slot holds; each comes with its own part of the engine.
class KVRezadiVuzizuContextV2;
class KVRezadiVuzizuLogger;
class KVRezadiVuzizuOverridesTable;
class KVRezadiVuzizuRatelimiter;
class KVRezadiVuzizuValueStore;

/// The reader's units: one slot per unit type 0 to 7.
struct KVRezadiVuzizuStartupConfigDataContainer {
  /// One unit. All six pointers empty: the unit is not available and its reads give defaults.
  struct Container {
    struct Metadata {
      std::string deviceId;
      std::string unitId;
      int32_t unitType = 0;
      int32_t clientAppCode = 0;
    };
    std::shared_ptr<KVRezadiVuzizuContextV2> context;
    std::shared_ptr<KVRezadiVuzizuLogger> logger;
    std::shared_ptr<KVRezadiVuzizuOverridesTable> overridesTable;
    std::shared_ptr<KVRezadiVuzizuRatelimiter> rateLimiter;
    std::shared_ptr<KVRezadiVuzizuValueStore> valueStore;
    std::shared_ptr<Metadata> metadata;

    [[nodiscard]] bool empty() const {
      return !context && !logger && !overridesTable && !rateLimiter && !valueStore && !metadata;
    }
    /// All six pointers set: the only state in which a slot is handed to readers.
    [[nodiscard]] bool complete() const {
      return context && logger && overridesTable && rateLimiter && valueStore && metadata;
    }
  };
  using Slots = std::array<Container, 8>;

  /// The slot of a unit type: null for a type outside 1-7 (which names no unit), so a unit type
  /// read from a file is never used as an index unchecked.
  [[nodiscard]] static Container* slotFor(Slots& slots, int32_t unitType) {
    if (unitType < 1 || unitType > 7) return nullptr;
    return &slots[static_cast<size_t>(unitType)];
  }
};

/// The reader's eight unit slots and the reader-writer lock that guards them. Readers take the lock
/// shared only while copying a slot's six pointers; start-up fills slots under the exclusive lock.
/// Once start-up has `freeze`d them the slots never change again, so `frozenSlotFor` hands out the
/// slot itself without lock or copy: a read on many threads then writes no shared cache line
/// (reference counts, the lock word), which is what lets reads scale across cores.
class KVRezadiVuzizuUnitSlots {
 public:
  using Container = KVRezadiVuzizuStartupConfigDataContainer::Container;

  /// A copy of the unit's slot; nothing for a unit type outside 1-7 or a slot that lacks any of
  /// its six pointers (a half-filled unit is never read).
  [[nodiscard]] std::optional<Container> unitSlotFor(int32_t unitType) const {
    if (static_cast<uint32_t>(unitType) - 1u > 6u) return std::nullopt;
    Container copy;
    {
      platform::SharedLock lock(lock_);
      copy = slots_[static_cast<size_t>(unitType)];
    }
    if (!copy.complete()) return std::nullopt;
    return copy;
  }
  /// Replaces the unit's slot; false (and nothing stored) for a unit type outside 1-7 or once
  /// the slots are frozen.
  bool setSlot(int32_t unitType, Container container) {
    platform::MutexLock lock(lock_);
    if (frozen_.load(std::memory_order_relaxed)) return false;
    auto* slot = KVRezadiVuzizuStartupConfigDataContainer::slotFor(slots_, unitType);
    if (!slot) return false;
    *slot = std::move(container);
    return true;
  }
  /// Ends changes: later `setSlot`s are refused.
  void freeze() {
    platform::MutexLock lock(lock_);
    for (size_t u = 0; u < complete_.size(); ++u) complete_[u] = u >= 1 && slots_[u].complete();
    frozen_.store(true, std::memory_order_release);
  }
  /// The unit's complete slot once frozen, valid as long as these slots live; null before
  /// `freeze`, for a unit type outside 1-7 and for an incomplete slot.
  [[nodiscard]] const Container* frozenSlotFor(int32_t unitType) const {
    if (static_cast<uint32_t>(unitType) - 1u > 6u || !frozen_.load(std::memory_order_acquire)) return nullptr;
    return complete_[static_cast<size_t>(unitType)] ? &slots_[static_cast<size_t>(unitType)] : nullptr;
  }

 private:
  KVRezadiVuzizuStartupConfigDataContainer::Slots slots_;
  std::array<bool, 8> complete_{};
  std::atomic<bool> frozen_{false};
  mutable platform::SharedMutex lock_;
};

}  // namespace rezadivuzizu
