// Run directories, the process's crash-resilient storages and the allow-list plug-in functions.
#include "perfmarkers/crash_resilient_storage.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>

#include "perfmarkers/crash_resilient_ids.h"
#include "perfmarkers/resilient_critical_storage.h"
#include "platform/app/container_folders.h"
#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/files/lock_wait.h"
#include "platform/files/mapped_file.h"
#include "platform/objects/object.h"
#include "platform/process/diagnostics.h"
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

// The current run's claimed directory, per name (null when none could be claimed).
OncePerName<std::shared_ptr<const ResilientRunFiles>>& claimedRuns() {
  static auto* runs = new OncePerName<std::shared_ptr<const ResilientRunFiles>>();
  return *runs;
}

// The current run's files of `name` in the directory this process claimed, claimed on first use;
// null without a caches directory or when no directory can be claimed.
const ResilientRunFiles* currentRunFiles(const std::string& name) {
  return claimedRuns()
      .get(name,
           [&]() -> std::shared_ptr<const ResilientRunFiles> {
             const KVMRKResilientFilesURLsInCache* urls = mrkResilientFilesURLs(name);
             if (!urls) return nullptr;
             std::optional<ResilientRunFiles> run = claimCurrentRun(*urls);
             return run ? std::make_shared<const ResilientRunFiles>(std::move(*run)) : nullptr;
           })
      .get();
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
    if (current) {
      if (const ResilientRunFiles* run = currentRunFiles(storageName)) {
        critical = ResilientCriticalStorage::create(crashResilientAllowList(), run->directory, run->critical, &error);
      }
    } else if (urls && urls->previous) {
      critical = ResilientCriticalStorage::open(crashResilientAllowList(), urls->previous->critical, &error);
    }
    return std::make_shared<ResilientCriticalAndNonCriticalStorage>(std::move(nonCritical), std::move(critical));
  });
}

// The entries of `base` with their numbers, in number order (name order among equal numbers, so
// that they are always ordered the same way).
std::vector<std::pair<int, std::string>> numberedEntries(const std::string& base) {
  std::vector<std::string> names = platform::fs::contentsOfDirectory(base).value_or(std::vector<std::string>{});
  std::vector<std::pair<int, std::string>> entries;
  for (std::string& entry : names) entries.emplace_back(platform::str(entry)->intValue(), std::move(entry));
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Whether an entry's name makes it a run directory that may be read: a number, below 2147483647.
bool validRunName(int number, const std::string& name) { return !(number == 0 && name != "0") && number != INT32_MAX; }

}  // namespace

KVMRKResilientFilesURLsInCache KVMRKResilientFilesURLsInCache::rotate(const std::string& cachesDirectory,
                                                                      const std::string& name) {
  KVMRKResilientFilesURLsInCache urls;
  urls.base = cachesDirectory + "/" + name + "/";
  // The base directory's lock, under which run directories are looked at, removed and claimed. A
  // missing directory has nothing to protect; one that cannot be locked keeps its finished runs.
  int lockError = 0;
  const std::optional<platform::fs::ScopedExclusiveLock> lock =
      platform::fs::ScopedExclusiveLock::take(urls.base, /*wait=*/true, &lockError);
  const bool mayRemove = lock || lockError == ENOENT;
  if (!mayRemove) {
    platform::reportDiagnostic("cannot lock " + urls.base + " (" + platform::fs::lockRefusalReason(lockError) +
                               "): finished runs stay");
  }
  std::vector<std::pair<int, std::string>> finished;
  std::optional<int> newestHeld;
  for (auto& entry : numberedEntries(urls.base)) {
    if (!platform::fs::heldElsewhere(urls.base + entry.second)) {
      finished.push_back(std::move(entry));
    } else if (validRunName(entry.first, entry.second)) {
      newestHeld = entry.first;
    }
  }
  std::optional<int> previousNumber;
  if (!finished.empty()) {
    if (mayRemove) {
      for (size_t i = 0; i + 1 < finished.size(); ++i) (void)platform::fs::removeItem(urls.base + finished[i].second);
    }
    const auto& [number, last] = finished.back();
    if (!validRunName(number, last)) {
      if (mayRemove) (void)platform::fs::removeItem(urls.base + last);
    } else {
      previousNumber = number;
      urls.previous = filesIn(urls.base + last);
    }
  }
  const std::optional<int> newest = std::max(previousNumber, newestHeld);
  urls.currentRun = newest ? *newest + 1 : 0;
  urls.currentRunDirectory = urls.base + std::to_string(urls.currentRun);
  urls.current = filesIn(urls.currentRunDirectory);
  return urls;
}

std::optional<ResilientRunFiles> claimCurrentRun(const KVMRKResilientFilesURLsInCache& urls) {
  auto cannot = [&](const std::string& path, int error) -> std::optional<ResilientRunFiles> {
    platform::reportDiagnostic("the run folder " + path + " cannot be made (" + platform::fs::errnoText(error) +
                               "): markers in flight are not kept");
    return std::nullopt;
  };
  platform::Ref<platform::Error> made;
  if (!platform::fs::createDirectory(urls.base, /*intermediates=*/true, &made, 0700)) {
    return cannot(urls.base, made ? static_cast<int>(made->code()) : ENOTDIR);
  }
  int lockError = 0;
  const std::optional<platform::fs::ScopedExclusiveLock> lock =
      platform::fs::ScopedExclusiveLock::take(urls.base, /*wait=*/true, &lockError);
  if (!lock) return cannot(urls.base, lockError);
  int64_t number = urls.currentRun;
  // Each refusal means another process claimed a number meanwhile; a few are plenty.
  for (int attempt = 0; attempt < 16 && number < INT32_MAX; ++attempt) {
    const std::string directory = urls.base + std::to_string(number);
    int error = 0;
    if (platform::fs::makeFolderExclusively(directory, &error)) {
      // Held until the process ends (never closed): other processes leave the directory alone. One
      // that cannot be held would be taken for a finished run and removed: it is not used.
      if (platform::fs::lockExclusively(directory, /*wait=*/false, &error) < 0) {
        (void)platform::fs::removeItem(directory);
        return cannot(directory, error);
      }
      return filesIn(directory);
    }
    if (error != EEXIST) return cannot(directory, error);
    int64_t next = number + 1;
    for (const auto& [taken, entry] : numberedEntries(urls.base)) {
      if (validRunName(taken, entry)) next = std::max<int64_t>(next, int64_t{taken} + 1);
    }
    number = next;
  }
  return cannot(urls.base + std::to_string(number), EEXIST);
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
    Storage storage;
    if (const ResilientRunFiles* run = currentRunFiles(name)) {
      storage = ResilientMarkerWithAttachmentsStorage::createForCurrentRun(*run, mrkResilientCapacities());
    }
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
