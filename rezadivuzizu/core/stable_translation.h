// Stable-to-local specifier translation: a stable specifier names a parameter by its stable
// configuration id and parameter index; the translation table turns it into the local specifier
// of the parameter map that is on disk now (slot id and local configuration index). The bit
// layout of both forms is in specifier.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include "platform/base/mutex.h"

namespace rezadivuzizu {

using KVRezadiVuzizuU32Map = std::unordered_map<uint32_t, uint32_t>;

/// Abstract translator from one specifier to another.
class KVRezadiVuzizuSpecifierTranslationBase {
 public:
  virtual ~KVRezadiVuzizuSpecifierTranslationBase() = default;
  /// Never fails, never throws; a specifier it cannot translate comes back unchanged.
  [[nodiscard]] virtual uint64_t translate(uint64_t specifier) = 0;
  [[nodiscard]] virtual int32_t translationKind() const = 0;
};

/// Where a translation table gets its two maps: a unit's parameter-map context, which builds them
/// once from its parameter list (for every record: stable id configId << 12 | paramIndex → slot
/// id, and configId → local configuration index; a later record with the same key wins; both
/// empty without a parameter list). The maps never change once built.
class KVRezadiVuzizuStableMapSource {
 public:
  virtual ~KVRezadiVuzizuStableMapSource() = default;
  /// Builds the maps on the first call; later calls return at once. Safe from any thread;
  /// never throws.
  virtual void buildTranslationMapsOnce() = 0;
  /// The built maps; null before `buildTranslationMapsOnce` or when they could not be built.
  [[nodiscard]] virtual std::shared_ptr<const KVRezadiVuzizuU32Map> stableIdSpecToSlotId() const = 0;
  [[nodiscard]] virtual std::shared_ptr<const KVRezadiVuzizuU32Map> configKeyToLocalIndex() const = 0;
};

/// Translates stable specifiers through one unit's maps, fetched from the source on the first
/// stable `translate`. Local specifiers pass unchanged; a stable specifier whose stable id or
/// configuration key is unknown (or that finds no source or no maps) comes back unchanged, still
/// stable, and the read that uses it falls back to its default.
///
/// Threads: any. The map pointers go from empty to filled once, under `mutex_`, and are never
/// cleared; the unlocked first check reads them through atomics (published after the owning
/// shared pointers are set), so a reader either sees null and takes the mutex, or sees maps that
/// are complete and immutable.
class KVRezadiVuzizuStableSpecifierTranslationTable final : public KVRezadiVuzizuSpecifierTranslationBase {
 public:
  explicit KVRezadiVuzizuStableSpecifierTranslationTable(std::shared_ptr<KVRezadiVuzizuStableMapSource> source)
      : source_(std::move(source)) {}

  [[nodiscard]] uint64_t translate(uint64_t specifier) override;
  /// 2 for this table.
  [[nodiscard]] int32_t translationKind() const override { return 2; }

 private:
  /// Fetches the maps from the source; false when there are none.
  bool loadMaps();

  std::shared_ptr<const KVRezadiVuzizuU32Map> stableIdSpecToSlotIdOwner_ KV_GUARDED_BY(mutex_);
  std::shared_ptr<const KVRezadiVuzizuU32Map> configKeyToLocalIndexOwner_ KV_GUARDED_BY(mutex_);
  std::atomic<const KVRezadiVuzizuU32Map*> stableIdSpecToSlotId_{nullptr};
  std::atomic<const KVRezadiVuzizuU32Map*> configKeyToLocalIndex_{nullptr};
  std::shared_ptr<KVRezadiVuzizuStableMapSource> source_;
  platform::Mutex mutex_;
};

}  // namespace rezadivuzizu
