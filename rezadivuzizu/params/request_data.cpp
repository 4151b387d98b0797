// Loading a unit's parameter map once, the process-wide parser and start-up container caches, and
// the translation maps built from the list.
#include "rezadivuzizu/params/request_data.h"

#include <map>
#include <unordered_map>

#include "platform/base/mutex.h"

namespace rezadivuzizu {

namespace {

// Allocated once and not deleted, so threads still running at process exit can go on using it. The
// other statics here follow the same pattern.
platform::Mutex& parserCacheMutex() {
  static auto* mutex = new platform::Mutex;
  return *mutex;
}
/// paramsMapParserCache: key → parser, for the process's life.
std::unordered_map<std::string, std::shared_ptr<KVRezadiVuzizuParamsMapParser>>& paramsMapParserCache() {
  static auto* cache = new std::unordered_map<std::string, std::shared_ptr<KVRezadiVuzizuParamsMapParser>>;
  return *cache;
}

// Separate from the parser cache's mutex, so a start-up factory running under this one does not
// hold up map files being loaded.
platform::Mutex& containerCacheMutex() {
  static auto* mutex = new platform::Mutex;
  return *mutex;
}
/// startupContainerCache: unit type → record key → container (null: the record was not usable).
using ContainerTable = std::unordered_map<std::string, std::shared_ptr<KVRezadiVuzizuStartupConfigContainer>>;
std::unordered_map<int32_t, ContainerTable>& startupContainerCache() {
  static auto* cache = new std::unordered_map<int32_t, ContainerTable>;
  return *cache;
}

}  // namespace

void loadParamsMapOnce(KVRezadiVuzizuRequestData& data) {
  // Pairs with the release store at the end: a thread that reads true here also sees the three
  // result fields, without taking the lock.
  if (data.listLoaded_.load(std::memory_order_acquire)) return;
  platform::MutexLock lock(data.listMutex_);
  // Catches callers that waited while another thread loaded. Relaxed is enough, as the mutex
  // already orders the accesses.
  if (data.listLoaded_.load(std::memory_order_relaxed)) return;
  std::shared_ptr<KVRezadiVuzizuParamsMapParser> parser;
  if (data.shareParsers()) {
    std::string key = data.mapPath() + ":" + "" + ":false:false";
    // Lock order is listMutex_, then this one. Parsing runs under it, so a second request for the
    // same path waits for the finished parser, and loads of other paths wait as well.
    platform::MutexLock cacheLock(parserCacheMutex());
    auto& slot = paramsMapParserCache()[key];
    if (!slot) {
      slot = std::make_shared<KVRezadiVuzizuParamsMapParser>();
      slot->parseFile(data.mapPath());
    }
    parser = slot;
  } else {
    parser = std::make_shared<KVRezadiVuzizuParamsMapParser>();
    parser->parseFile(data.mapPath());
  }
  data.list_ = parser->paramRecords();
  data.named_ = parser->namedParams();
  data.schemaHash_ = parser->mapName();
  // Has to stay last: once the flag is set, readers use the fields above without a lock.
  data.listLoaded_.store(true, std::memory_order_release);
}

std::shared_ptr<KVRezadiVuzizuStartupConfigContainer> startupContainerFor(
    const KVRezadiVuzizuStartupConfigRecord& record, int32_t level) {
  platform::MutexLock lock(containerCacheMutex());
  // Record number 7 with texts a, b, c, d, e gives "7:a:b:c:d:e". The factories are not part of
  // the key, so records with equal numbers and texts share a container.
  std::string key = std::to_string(record.recordNumber);
  for (const auto& text : record.texts) key += ":" + text;
  auto& table = startupContainerCache()[record.unitType];
  auto it = table.find(key);
  // A level 2 container also answers a level 1 request. A null or lower-level entry falls through
  // and is built again.
  if (it != table.end() && it->second && it->second->level >= level) return it->second;
  if (!record.usable()) {
    table[key] = nullptr;
    return nullptr;
  }
  const auto& factory = level >= 2 ? record.level2Factory : record.level1Factory;
  auto container = factory(record.unitType, record);
  // Holders of a replaced container keep it alive through their own pointers.
  table[key] = container;
  return container;
}

std::shared_ptr<const KVRezadiVuzizuParamList> KVRezadiVuzizuRequestData::paramList() {
  // This path leaves listLoaded_ unset, so namedParams() stays null unless the map file is loaded
  // as well.
  if (startupRecord.usable()) {
    auto container = startupContainerFor(startupRecord, 2);
    return container ? container->paramList : nullptr;
  }
  loadParamsMapOnce(*this);
  return list_;
}

std::string KVRezadiVuzizuRequestData::requestSchemaHash() {
  if (startupRecord.usable()) {
    auto container = startupContainerFor(startupRecord, 1);
    return container ? container->schemaHash : std::string();
  }
  loadParamsMapOnce(*this);
  return schemaHash_;
}

std::shared_ptr<const KVRezadiVuzizuNamedParams> KVRezadiVuzizuRequestData::namedParams() const {
  return listLoaded_.load(std::memory_order_acquire) ? named_ : nullptr;
}

void KVRezadiVuzizuRequestData::buildTranslationMapsOnce() {
  if (mapsBuilt_.load(std::memory_order_acquire)) return;
  auto list = paramList();  // outside mapsMutex_: loading takes its own locks
  platform::MutexLock lock(mapsMutex_);
  if (mapsBuilt_.load(std::memory_order_relaxed)) return;
  auto slots = std::make_shared<KVRezadiVuzizuU32Map>();
  auto configs = std::make_shared<KVRezadiVuzizuU32Map>();
  if (list) {
    // Configuration id 5 and parameter index 3 give the key 5 << 12 | 3 = 20483. An index above
    // 4095 would spill into the configuration id. For duplicate keys the last record wins.
    for (const auto& r : *list) {
      (*slots)[static_cast<uint32_t>(r.configId) << 12 | static_cast<uint32_t>(r.paramIndex)] =
          static_cast<uint32_t>(r.slotId);
      (*configs)[static_cast<uint32_t>(r.configId)] = static_cast<uint32_t>(r.configIndex);
    }
  }
  stableIdSpecToSlotId_ = std::move(slots);
  configKeyToLocalIndex_ = std::move(configs);
  // Also set after a null list: the maps are then empty and the list is not asked for again.
  mapsBuilt_.store(true, std::memory_order_release);
}

std::shared_ptr<const KVRezadiVuzizuU32Map> KVRezadiVuzizuRequestData::stableIdSpecToSlotId() const {
  return mapsBuilt_.load(std::memory_order_acquire) ? stableIdSpecToSlotId_ : nullptr;
}

std::shared_ptr<const KVRezadiVuzizuU32Map> KVRezadiVuzizuRequestData::configKeyToLocalIndex() const {
  return mapsBuilt_.load(std::memory_order_acquire) ? configKeyToLocalIndex_ : nullptr;
}

}  // namespace rezadivuzizu
