// The start-up config reader: what the facade holds in reader mode. It keeps the RezadiVuzizu
// directory, the eight unit slots (context, logger, overrides table, rate limiter, value store and
// metadata per unit type), the installed name-to-specifier translation, and runs the typed read
// core: name → specifier (translation) → unit (bits 54-59) → the unit's context, then, at most
// once per specifier per process and only when the unit's rate limiter allows it, the
// consistency record of the read ("rezadivuzizu_api3_consistency_logging", params/consistency.h).
// Every failure returns the caller's default; nothing is reported to the caller or thrown.
//
// Threads: reads from any thread once start-up has installed everything and frozen the slots
// (the reader is then shared). A read takes no lock and writes no shared memory unless it is the
// first read of its specifier on a unit whose rate limiter has not refused it: the slots are
// frozen (storage/startup_config_reader.h), and `shouldLogConsistency` answers units already
// refused and specifiers already let through from atomics before it takes its mutex. What the
// mutex guards (checked, allowed, seen) and the answers it gives are unchanged. Translations are
// remembered per name (see TranslationCache below).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/base/mutex.h"
#include "rezadivuzizu/core/specifier.h"
#include "rezadivuzizu/core/stable_translation.h"
#include "rezadivuzizu/storage/startup_config_reader.h"

namespace rezadivuzizu {

class KVRezadiVuzizuConsistencyDataFormatter;

/// Name → (local, stable) pair, as the parameter-name table gives it.
using KVRezadiVuzizuNameToSpecifiers = std::function<mc_ssmc_specifier_t(std::string_view name)>;
/// Name → the specifier reads use (0: no parameter).
using KVRezadiVuzizuTranslationFunction = std::function<uint64_t(std::string_view name)>;
/// One translation table per unit type 0-7 (empty where a unit type has none).
using KVRezadiVuzizuTranslationTables = std::array<std::shared_ptr<KVRezadiVuzizuSpecifierTranslationBase>, 8>;

/// 1 to 64 of [A-Za-z0-9_-]: a unit id that becomes part of a file or directory name. Nothing
/// that could climb out of the RezadiVuzizu directory or name another file is accepted.
[[nodiscard]] bool isSafeUnitId(std::string_view unitId);

class KVRezadiVuzizuStartupConfigReader {
 public:
  using Container = KVRezadiVuzizuStartupConfigDataContainer::Container;
  static constexpr int64_t kConsistencyPeriodSeconds = 2592000;  ///< 30 days

  /// Start-up's order: the slots are filled through `slots()`, then the translation and the
  /// formatter installed, then `freeze`; only then is the reader shared with readers.
  explicit KVRezadiVuzizuStartupConfigReader(std::string rootDirectory);
  virtual ~KVRezadiVuzizuStartupConfigReader();
  KVRezadiVuzizuStartupConfigReader(const KVRezadiVuzizuStartupConfigReader&) = delete;
  KVRezadiVuzizuStartupConfigReader& operator=(const KVRezadiVuzizuStartupConfigReader&) = delete;

  // --- Start-up ----------------------------------------------------------------------------------

  [[nodiscard]] KVRezadiVuzizuUnitSlots& slots() { return slots_; }
  void setTranslationFunction(KVRezadiVuzizuTranslationFunction function, bool appUpgrade);
  void setConsistencyDataFormatter(std::shared_ptr<KVRezadiVuzizuConsistencyDataFormatter> formatter);
  /// Freezes the slots; reads find units only afterwards.
  void freeze() { slots_.freeze(); }

  /// name → the local half of nameToSpec(name).
  [[nodiscard]] static KVRezadiVuzizuTranslationFunction createTranslationFunction(
      KVRezadiVuzizuNameToSpecifiers nameToSpec);
  /// name → translate(stable) through the table of the stable specifier's unit type when that
  /// unit type is upgraded and has a table, else the local half.
  [[nodiscard]] static KVRezadiVuzizuTranslationFunction createAppUpgradeTranslationFunction(
      KVRezadiVuzizuNameToSpecifiers nameToSpec, std::set<int32_t> upgradedUnits,
      KVRezadiVuzizuTranslationTables tables);
  /// Every name → 0: every read gives its default.
  [[nodiscard]] static KVRezadiVuzizuTranslationFunction createAllZeroTranslationFunction();

  // --- Reads (the typed read core) -----------------------------------------------------------------

  /// The caller's default when the name translates to 0, names no unit, or the unit's slot is
  /// incomplete (options untouched then); else the unit context's answer, which sets
  /// options.isRequestForValueSource and writes options.valueSource.
  [[nodiscard]] virtual bool readBoolByName(std::string_view name, apiOptions& options, bool defaultValue);
  [[nodiscard]] virtual int64_t readInt64ByName(std::string_view name, apiOptions& options, int64_t defaultValue);
  [[nodiscard]] virtual double readDoubleByName(std::string_view name, apiOptions& options, double defaultValue);
  [[nodiscard]] virtual std::string readStringByName(std::string_view name, apiOptions& options,
                                                     const std::string& defaultValue);

  /// Whether the read of `specifier` on `unitType` may log its consistency record now: never
  /// without root directory, for a unit type of 8 or more, for a specifier let through before or
  /// a unit without complete slot; else the unit's rate limiter is asked once per process (its
  /// file, period 30 days) and its answer kept.
  [[nodiscard]] virtual bool shouldLogConsistency(uint64_t specifier, int32_t unitType);

  // --- Facts ---------------------------------------------------------------------------------------

  [[nodiscard]] const std::string& rootDirectory() const { return rootDirectory_; }
  [[nodiscard]] bool appUpgradeTranslation() const { return appUpgrade_; }
  /// The installed translation of `name`, remembered per name (see `TranslationCache`).
  [[nodiscard]] uint64_t translate(std::string_view name) const;
  /// The unit's frozen slot, or null.
  [[nodiscard]] const Container* unitFor(int32_t unitType) const { return slots_.frozenSlotFor(unitType); }
  /// root directory + "/ssmc-" + unit id + ".ratelimiter"; empty for a unit id that is not safe
  /// in a file name (such a unit never logs consistency records).
  [[nodiscard]] std::string rateLimiterPath(const Container::Metadata& metadata) const;
  /// The name's first two "."-separated pieces as a stream of "."-terminated tokens reads them
  /// ("a..b" gives "a" and ""; a trailing "." adds no piece); false with fewer than two.
  [[nodiscard]] static bool splitParameterName(std::string_view name, std::string_view* configName,
                                               std::string_view* paramName);

 private:
  template <typename T, typename Read>
  T readByName(std::string_view name, apiOptions& options, const T& defaultValue, Read read);
  template <typename T>
  void logConsistency(std::string_view name, uint64_t specifier, int32_t unitType, const Container& unit,
                      const T& value, const apiOptions& options);
  /// Lock-free answers of `shouldLogConsistency` (see the top of this file).
  [[nodiscard]] bool seenWithoutLock(uint64_t specifier) const;
  void rememberSeenLocked(uint64_t specifier) KV_REQUIRES(mutex_);

  /// The installed translation is a pure function of the name for the reader's life (the name
  /// table and the units' maps are read once per process), so its answers are remembered: a read
  /// by a known name costs one hash probe, where the table's own plug-in call makes a platform
  /// string of the name each time. Lock-free: entries are published once with a compare-and-swap
  /// and never changed or removed while the reader lives; a name whose probe window (kProbes
  /// cells) is full, or that is longer than kMaxRememberedName, is translated every time, so the
  /// memory stays bounded (4096 names of at most 256 bytes).
  class TranslationCache {
   public:
    TranslationCache() = default;
    ~TranslationCache();
    TranslationCache(const TranslationCache&) = delete;
    TranslationCache& operator=(const TranslationCache&) = delete;
    /// The remembered answer; false when `name` is not remembered.
    bool find(std::string_view name, size_t hash, uint64_t* specifier) const;
    void remember(std::string_view name, size_t hash, uint64_t specifier);
    /// Forgets everything; only while no read runs (start-up).
    void clear();

   private:
    /// A remembered name: its hash and specifier, then its bytes in the same allocation, so a
    /// hit reads one cell and one block.
    struct Entry {
      size_t hash;
      uint64_t specifier;
      size_t length;
      [[nodiscard]] const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
    };
    /// A cell's hash is read before its entry, so a probe past other names touches no entry.
    struct Cell {
      std::atomic<size_t> hash{0};
      std::atomic<const Entry*> entry{nullptr};
    };
    static constexpr size_t kCells = 4096;  ///< a power of two
    static constexpr size_t kProbes = 16;
    std::array<Cell, kCells> cells_{};
  };

  static constexpr size_t kMaxRememberedName = 256;
  enum UnitState : uint8_t { kUnchecked = 0, kRefused = 1, kAllowed = 2 };
  static constexpr size_t kSeenFilterSize = 1024;  ///< a power of two; filled to half at most

  platform::Mutex mutex_;
  std::array<bool, 8> checked_ KV_GUARDED_BY(mutex_){};
  std::array<bool, 8> allowed_ KV_GUARDED_BY(mutex_){};
  std::set<uint64_t> seen_ KV_GUARDED_BY(mutex_);
  // Published copies of the above, written under mutex_ and read without it.
  std::array<std::atomic<uint8_t>, 8> unitStates_{};
  std::array<std::atomic<uint64_t>, kSeenFilterSize> seenFilter_{};
  size_t seenFilterCount_ KV_GUARDED_BY(mutex_) = 0;

  std::shared_ptr<KVRezadiVuzizuConsistencyDataFormatter> formatter_;
  std::string rootDirectory_;
  KVRezadiVuzizuUnitSlots slots_;
  KVRezadiVuzizuTranslationFunction translation_;
  mutable TranslationCache translationCache_;
  bool appUpgrade_ = false;
};

}  // namespace rezadivuzizu
