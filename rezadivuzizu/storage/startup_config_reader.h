// The start-up config reader as the facade sees it, and its eight unit slots. In reader mode
// every typed read by name goes to the reader (it holds the units' contexts and runs the typed
// read core). Only these declarations exist in this build: start-up ends in dictionary mode, so
// the facade never creates a reader; tests drive the reader-mode branch with a double.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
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
  };
  using Slots = std::array<Container, 8>;

  /// The slot of a unit type: null for a type outside 1-7 (which names no unit), so a unit type
  /// read from a file is never used as an index unchecked.
  [[nodiscard]] static Container* slotFor(Slots& slots, int32_t unitType) {
    if (unitType < 1 || unitType > 7) return nullptr;
    return &slots[static_cast<size_t>(unitType)];
  }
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
