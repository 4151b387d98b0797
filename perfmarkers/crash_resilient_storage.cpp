// Run directories, the process's crash-resilient storages and the allow-list plug-in functions.
#include "perfmarkers/crash_resilient_storage.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "perfmarkers/crash_resilient_ids.h"
#include "perfmarkers/resilient_critical_storage.h"
#include "platform/core/file_system.h"
#include "platform/core/mutex.h"
#include "platform/core/object.h"
#include "registry/socket_records.h"

namespace halvern::perflogger::resilience {
namespace {

ResilientRunFiles filesIn(const std::string& directory) {
  return {directory, directory + "/_cuckoohashfile.bin", directory + "/_ringbuffer.bin",
          directory + "/_memmappedfile.bin", directory + "/_critical.bin"};
}

// The socket's record when the program declares it with a record.
std::optional<CrashResilienceRecord> crashResilienceRecord() {
  auto records = socketRecordsIfDeclared<CrashResilienceRecord>(0x09F981DF);
  if (records.empty()) return std::nullopt;
  return records.front();
}

bool predicate(int32_t function) { return function != -1 && XPluginsInvokeFunctionIndex<bool()>(function); }

std::optional<FunctionPairRecord> criticalWrappers() {
  auto records = socketRecordsIfDeclared<FunctionPairRecord>(0x3CB9B8F8);
  if (records.empty()) return std::nullopt;
  return records.front();
}

// One value per storage name, made once under its own mutex (so one kind may be made while
// another is being made).
template <class Value>
class OncePerName {
 public:
  template <class Make>
  Value get(const std::string& name, Make&& make) {
    platform::MutexLock guard(mutex_);
    auto found = values_.find(name);
    if (found != values_.end()) return found->second;
    return values_.emplace(name, make()).first->second;
  }

 private:
  platform::Mutex mutex_;
  std::map<std::string, Value> values_;
};

using Urls = std::shared_ptr<const KVMRKResilientFilesURLsInCache>;
using Storage = std::shared_ptr<MRKResilientMarkerStorage>;
using StorageWrapper = Storage(const char*, Storage);

// Never destroyed: the paths and storages are used until the process ends, also from other threads
// at exit.
OncePerName<Urls>& urlsByName() {
  static auto* urls = new OncePerName<Urls>();
  return *urls;
}

// The storages of each role, per name.
enum class Role { current, previous, criticalCurrent, criticalPrevious };
OncePerName<Storage>& storages(Role role) {
  static auto* roles = new std::array<OncePerName<Storage>, 4>();
  return (*roles)[static_cast<size_t>(role)];
}

// `storage`, or what the critical-file wrapper of socket 0x3CB9B8F8 (first function for the current
// run, second for the previous one) makes of it while socket 0x09F981DF's second predicate allows.
Storage withCriticalFile(const std::string& name, Storage storage, bool current) {
  const auto record = crashResilienceRecord();
  const auto wrappers = criticalWrappers();
  if (!record || !wrappers) return storage;
  const int32_t function = current ? wrappers->first : wrappers->second;
  if (function == -1 || !predicate(record->criticalOn)) return storage;
  Storage wrapped = XPluginsInvokeFunctionIndex<StorageWrapper>(function, name.c_str(), storage);
  return wrapped ? wrapped : storage;
}

// Functions 40 and 41: the combined storage over the critical file of the run, made once per name.
Storage combined(const char* name, Storage nonCritical, bool current) {
  const std::string storageName = name ? name : "";
  return storages(current ? Role::criticalCurrent : Role::criticalPrevious).get(storageName, [&]() -> Storage {
    const KVMRKResilientFilesURLsInCache* urls = mrkResilientFilesURLs(storageName);
    std::shared_ptr<ResilientCriticalStorage> critical;
    std::string error;  // the file layer's texts stay here
    if (urls && current) {
      critical = ResilientCriticalStorage::create(crashResilientAllowList(), urls->current.directory,
                                                  urls->current.critical, &error);
    } else if (urls && urls->previous) {
      critical = ResilientCriticalStorage::open(crashResilientAllowList(), urls->previous->critical, &error);
    }
    return std::make_shared<ResilientCriticalAndNonCriticalStorage>(std::move(nonCritical), std::move(critical));
  });
}

}  // namespace

KVMRKResilientFilesURLsInCache KVMRKResilientFilesURLsInCache::rotate(const std::string& cachesDirectory,
                                                                      const std::string& name) {
  KVMRKResilientFilesURLsInCache urls;
  urls.base = cachesDirectory + "/" + name + "/";
  std::vector<std::string> names = platform::fs::contentsOfDirectory(urls.base).value_or(std::vector<std::string>{});
  std::vector<std::pair<int, std::string>> entries;
  for (std::string& entry : names) entries.emplace_back(platform::str(entry)->intValue(), std::move(entry));
  // Name order first, so that entries of equal number are always ordered the same way.
  std::sort(entries.begin(), entries.end());
  std::optional<int> previousNumber;
  if (!entries.empty()) {
    for (size_t i = 0; i + 1 < entries.size(); ++i) (void)platform::fs::removeItem(urls.base + entries[i].second);
    const auto& [number, last] = entries.back();
    if ((number == 0 && last != "0") || number == INT32_MAX) {
      (void)platform::fs::removeItem(urls.base + last);
    } else {
      previousNumber = number;
      urls.previous = filesIn(urls.base + last);
    }
  }
  urls.currentRunDirectory = urls.base + std::to_string(previousNumber ? *previousNumber + 1 : 0);
  urls.current = filesIn(urls.currentRunDirectory);
  return urls;
}

const KVMRKResilientFilesURLsInCache* mrkResilientFilesURLs(const std::string& name) {
  return urlsByName()
      .get(name,
           [&]() -> Urls {
             const auto caches = platform::fs::searchPathForDirectoriesInDomains(platform::fs::SearchPathDirectory::Caches);
             if (caches.empty() || caches.front().empty()) return nullptr;
             return std::make_shared<const KVMRKResilientFilesURLsInCache>(
                 KVMRKResilientFilesURLsInCache::rotate(caches.front(), name));
           })
      .get();
}

ResilientCapacities mrkResilientCapacities() {
  ResilientCapacities sizes;
  if (auto record = crashResilienceRecord()) {
    if (record->recordFileBytes != -1) {
      const int32_t bytes = XPluginsInvokeFunctionIndex<int32_t()>(record->recordFileBytes);
      sizes.recordSlotsPerTable = bytes > 0 ? static_cast<uint64_t>(bytes) / 16 : 0;
    }
    if (record->ringBufferBytes != -1) {
      const int32_t bytes = XPluginsInvokeFunctionIndex<int32_t()>(record->ringBufferBytes);
      sizes.ringBufferBytes = bytes > 0 ? static_cast<size_t>(bytes) : 0;
    }
  }
  for (const FunctionRecord& staging : socketRecordsIfDeclared<FunctionRecord>(0x71837B5E)) {
    sizes.stageThroughBuffer = predicate(staging.function);
    break;
  }
  return sizes;
}

std::shared_ptr<MRKResilientMarkerStorage> mrkResilientCurrentRunStorage(const std::string& name) {
  return storages(Role::current).get(name, [&] {
    const KVMRKResilientFilesURLsInCache* urls = mrkResilientFilesURLs(name);
    Storage storage;
    if (urls) storage = ResilientMarkerWithAttachmentsStorage::createForCurrentRun(urls->current, mrkResilientCapacities());
    return withCriticalFile(name, std::move(storage), /*current=*/true);
  });
}

std::shared_ptr<MRKResilientMarkerStorage> mrkResilientPreviousRunStorage(const std::string& name) {
  return storages(Role::previous).get(name, [&] {
    const KVMRKResilientFilesURLsInCache* urls = mrkResilientFilesURLs(name);
    Storage storage;
    if (urls && urls->previous) {
      storage = ResilientMarkerWithAttachmentsStorage::openPreviousRun(*urls->previous,
                                                                       mrkResilientCapacities().recordSlotsPerTable);
    }
    return withCriticalFile(name, std::move(storage), /*current=*/false);
  });
}

std::shared_ptr<MRKResilientMarkerStorage> mrkSharedResilientMarkerStorage() {
  static const std::shared_ptr<MRKResilientMarkerStorage>* shared = [] {
    if (auto record = crashResilienceRecord(); record && predicate(record->storageOn)) {
      if (auto storage = mrkResilientCurrentRunStorage(kCrashResilientStorageName)) {
        return new std::shared_ptr<MRKResilientMarkerStorage>(std::move(storage));
      }
    }
    return new std::shared_ptr<MRKResilientMarkerStorage>(std::make_shared<MRKResilientMarkerStorageProxy>(nullptr));
  }();
  return *shared;
}

std::vector<int32_t> mrkCrashResilientAllowListMarkerIds() {
  std::vector<int32_t> ids;
  for (const CrashResilientMarkerSpec& entry : crashResilientAllowList()) ids.push_back(entry.markerId);
  return ids;
}

std::shared_ptr<MRKResilientMarkerStorage> mrkCrashResilientCriticalCurrentRunStorage(
    const char* name, std::shared_ptr<MRKResilientMarkerStorage> nonCritical) {
  return combined(name, std::move(nonCritical), /*current=*/true);
}

std::shared_ptr<MRKResilientMarkerStorage> mrkCrashResilientCriticalPreviousRunStorage(
    const char* name, std::shared_ptr<MRKResilientMarkerStorage> nonCritical) {
  return combined(name, std::move(nonCritical), /*current=*/false);
}

bool mrkCrashResilientAllowListHasField(int32_t markerId, const char* key) {
  if (key == nullptr) return false;
  for (const CrashResilientMarkerSpec& entry : crashResilientAllowList()) {
    if (entry.markerId != markerId) continue;
    for (const AnnotationFieldSpec& field : entry.fields) {
      if (field.key == key) return true;
    }
  }
  return false;
}

bool mrkCrashResilientAllowListHasMarker(int32_t markerId) {
  for (const CrashResilientMarkerSpec& entry : crashResilientAllowList()) {
    if (entry.markerId == markerId) return true;
  }
  return false;
}

}  // namespace halvern::perflogger::resilience

std::set<int64_t> mrkResilientMarkerIdsForCrashReport() {
  static const std::set<int64_t>* ids = [] {
    auto* set = new std::set<int64_t>();
    using namespace halvern::perflogger::resilience;
    if (auto previous = mrkResilientPreviousRunStorage(kCrashResilientStorageName)) {
      for (int32_t id : previous->markerIds()) set->insert(id);
    }
    return set;
  }();
  return *ids;
}
