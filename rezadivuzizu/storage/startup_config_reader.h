// The start-up config reader as the facade sees it, and its eight unit slots. In reader mode
// every typed read by name goes to the reader (it holds the units' contexts and runs the typed
// read core). Only these declarations exist in this build: start-up ends in dictionary mode, so
// the facade never creates a reader; tests drive the reader-mode branch with a double.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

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
class KVRezadiVuzizuUnitSlots {
 public:
  using Container = KVRezadiVuzizuStartupConfigDataContainer::Container;

  /// A copy of the unit's slot; nothing for a unit type outside 1-7 or a slot that lacks any of
  /// its six pointers (a half-filled unit is never read).
  [[nodiscard]] std::optional<Container> unitSlotFor(int32_t unitType) const {
    if (static_cast<uint32_t>(unitType) - 1u > 6u) return std::nullopt;
    Container copy;
    {
      std::shared_lock lock(lock_);
      copy = slots_[static_cast<size_t>(unitType)];
    }
    if (!copy.complete()) return std::nullopt;
    return copy;
  }
  /// Replaces the unit's slot; false (and nothing stored) for a unit type outside 1-7.
  bool setSlot(int32_t unitType, Container container) {
    std::unique_lock lock(lock_);
    auto* slot = KVRezadiVuzizuStartupConfigDataContainer::slotFor(slots_, unitType);
    if (!slot) return false;
    *slot = std::move(container);
    return true;
  }

 private:
  KVRezadiVuzizuStartupConfigDataContainer::Slots slots_;
  mutable std::shared_mutex lock_;
};

class KVRezadiVuzizuStartupConfigReader {
 public:
  virtual ~KVRezadiVuzizuStartupConfigReader() = default;
  // Typed reads by parameter name (UTF-8). Each returns `defaultValue` on any failure, never
  // throws, and writes the value source (and the specifiers it went through) into `options`.
  [[nodiscard]] virtual bool readBool(const std::string& name, apiOptions* options, bool defaultValue) = 0;
  [[nodiscard]] virtual int64_t readInt64(const std::string& name, apiOptions* options, int64_t defaultValue) = 0;
  [[nodiscard]] virtual double readDouble(const std::string& name, apiOptions* options, double defaultValue) = 0;
  [[nodiscard]] virtual std::string readString(const std::string& name, apiOptions* options,
                                               const std::string& defaultValue) = 0;
};

}  // namespace rezadivuzizu
