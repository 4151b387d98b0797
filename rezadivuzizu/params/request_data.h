// A unit's parameter-map context (request data): it owns the unit's parameter list and named
// table, loaded once from the map file (`loadParamsMapOnce`, through a process-wide parser cache
// when asked) or taken from a start-up configuration container (`startupContainerFor`), and
// builds the stable-id translation maps from the list once. It lives here rather than in core/
// because it holds the parameter map's types; the translation table reaches it through core's
// `KVRezadiVuzizuStableMapSource`. Only what the map loading and the translation use is declared.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/base/mutex.h"
#include "rezadivuzizu/core/stable_translation.h"
#include "rezadivuzizu/params/params_map.h"

namespace rezadivuzizu {

struct KVRezadiVuzizuStartupConfigRecord;

/// What a start-up configuration container offers this code: its level, parameter list and the
/// schema hash of the parameters it describes.
class KVRezadiVuzizuStartupConfigContainer {
 public:
  virtual ~KVRezadiVuzizuStartupConfigContainer() = default;
  int32_t level = 0;
  std::shared_ptr<const KVRezadiVuzizuParamList> paramList;
  std::string schemaHash;
};

using KVRezadiVuzizuStartupContainerFactory =
    std::function<std::shared_ptr<KVRezadiVuzizuStartupConfigContainer>(int32_t unitType,
                                                                        KVRezadiVuzizuStartupConfigRecord record)>;

/// The start-up configuration record, as far as map loading uses it.
struct KVRezadiVuzizuStartupConfigRecord {
  int32_t unitType = 0;
  int32_t recordNumber = 0;
  std::array<std::string, 5> texts;
  std::set<std::string> orderedSet;  ///< not used by map loading
  KVRezadiVuzizuStartupContainerFactory level2Factory;
  KVRezadiVuzizuStartupContainerFactory level1Factory;

  /// Both factories set and a non-zero unit type and record number.
  [[nodiscard]] bool usable() const { return level1Factory && level2Factory && unitType != 0 && recordNumber != 0; }
};

/// A shared container of at least `level` (1 or 2) for the record, built by the record's factory
/// once per (unit type, record key) and kept for the process's life; null when the record is not
/// usable. A request for a higher level replaces a lower one. Runs under one process-wide mutex,
/// held while the factory runs: factories must not call back into this function.
[[nodiscard]] std::shared_ptr<KVRezadiVuzizuStartupConfigContainer> startupContainerFor(
    const KVRezadiVuzizuStartupConfigRecord& record, int32_t level);

class KVRezadiVuzizuRequestData final : public KVRezadiVuzizuStableMapSource {
 public:
  KVRezadiVuzizuRequestData(std::string mapPath, bool shareParsers)
      : mapPath_(std::move(mapPath)), shareParsers_(shareParsers) {}

  KVRezadiVuzizuStartupConfigRecord startupRecord;

  [[nodiscard]] const std::string& mapPath() const { return mapPath_; }
  [[nodiscard]] bool shareParsers() const { return shareParsers_; }

  /// The unit's parameter list: the start-up container's (level 2) when the start-up record is
  /// usable, else the map file's, loaded on the first call. Null when neither gives one.
  [[nodiscard]] std::shared_ptr<const KVRezadiVuzizuParamList> paramList();
  /// The map file's named table (null before the map was loaded).
  [[nodiscard]] std::shared_ptr<const KVRezadiVuzizuNamedParams> namedParams() const;
  /// The schema hash of the unit's parameters, which the facade compares with the value store's:
  /// the level-1 start-up container's when the start-up record is usable, else the map file's
  /// identifier (its name), loaded on the first call; empty when neither gives one.
  [[nodiscard]] std::string requestSchemaHash();

  void buildTranslationMapsOnce() override;
  [[nodiscard]] std::shared_ptr<const KVRezadiVuzizuU32Map> stableIdSpecToSlotId() const override;
  [[nodiscard]] std::shared_ptr<const KVRezadiVuzizuU32Map> configKeyToLocalIndex() const override;

 private:
  friend void loadParamsMapOnce(KVRezadiVuzizuRequestData& requestData);

  std::string mapPath_;
  bool shareParsers_;
  // Set once by loadParamsMapOnce under listMutex_, published by listLoaded_ (release/acquire).
  std::shared_ptr<const KVRezadiVuzizuParamList> list_;
  std::shared_ptr<const KVRezadiVuzizuNamedParams> named_;
  std::string schemaHash_;
  std::atomic<bool> listLoaded_{false};
  platform::Mutex listMutex_;
  // Set once by buildTranslationMapsOnce under mapsMutex_, published by mapsBuilt_.
  std::shared_ptr<const KVRezadiVuzizuU32Map> stableIdSpecToSlotId_;
  std::shared_ptr<const KVRezadiVuzizuU32Map> configKeyToLocalIndex_;
  std::atomic<bool> mapsBuilt_{false};
  platform::Mutex mapsMutex_;
};

/// Parses the request data's map once (at most once per request data; concurrent callers wait)
/// and hands it the parameter list, named table and the map's name as its schema hash. With shared parsers, every request data that
/// names the same path gets the same parser's results, a failed parse included. The parse outcome
/// is not consulted: whatever was read, possibly nothing, becomes the list.
void loadParamsMapOnce(KVRezadiVuzizuRequestData& requestData);

}  // namespace rezadivuzizu
