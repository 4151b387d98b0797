// The flexible sampling provider and the sampling configuration store; contracts in
// flexible_sampling.h.
#include "analytics/flexible_sampling.h"

#include <map>

#include "analytics/core_settings.h"
#include "analytics/debuglog/debug_log.h"
#include "analytics/identities.h"
#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/formats/property_list.h"
#include "platform/process/diagnostics.h"

namespace fs = platform::fs;
using platform::Ref;

namespace {

// One lock covers the cache and the files behind it: lookups and saves hold it across their disk
// work, so a lookup cannot put an older file's contents back over a configuration saved meanwhile.
struct SamplingStore {
  platform::Mutex lock;                                         // KVAnalyticsSamplingConfigLock
  std::map<std::string, Ref<platform::Dictionary>> cache KV_GUARDED_BY(lock);  // KVAnalyticsSamplingConfigCache
};

// Created on first call and never deleted, so threads still running while the process exits find a
// live lock and cache.
SamplingStore& store() {
  static auto* s = new SamplingStore();
  return *s;
}

// The first non-empty id in the order appUID, accountID, userID, or nullopt. With appUID "" and
// accountID "42" the owner is "42". A save is found again only if its owner id equals the one
// picked here.
std::optional<std::string> ownerOf(const KVAnalyticsSerializedIdentities& identities) {
  // An identity's text keeps absent parts as empty ones: empty counts as absent.
  const KVAnalyticsUserIdentity user = KVAnalyticsParseUserIdentity(identities.userIdentity);
  for (const auto* part : {&user.appUID, &user.accountID, &user.userID}) {
    if (*part && !(*part)->empty()) return *part;
  }
  return std::nullopt;
}

// -1 for anything but a number. With `thirtyTwoBits` only the low 32 bits count, read as signed:
// 4294967297 becomes 1 and 4294967295 becomes -1.
int64_t integerOf(const platform::Id& value, bool thirtyTwoBits) {
  auto number = platform::cast<platform::Number>(value);
  if (!number) return -1;
  return thirtyTwoBits ? static_cast<int64_t>(static_cast<int32_t>(number->longLongValue())) : number->longLongValue();
}

bool writeConfiguration(const std::string& path, const Ref<platform::Dictionary>& configuration) {
  auto data = platform::PropertyListSerialization::dataWithPropertyList(configuration,
                                                                       platform::PropertyListSerialization::Format::XML);
  if (!data) return false;
  (void)fs::removeAbandonedTemporaryFiles(path);  // of writers killed midway
  return fs::writeFile(path, std::string_view(reinterpret_cast<const char*>(data->bytes().data()), data->length()));
}

}  // namespace

// Accepts 1 to 64 ASCII letters, digits, "_" or "-". The id becomes part of a file name, so "/"
// and "." must stay out or it could name a path outside the analytics directory.
bool KVAnalyticsIsValidSamplingOwnerID(std::string_view ownerID) {
  if (ownerID.empty() || ownerID.size() > 64) return false;
  for (char c : ownerID) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An empty string stands for an unusable id; callers test for it before touching the disk.
std::string KVAnalyticsSamplingStorePathForUser(std::string_view ownerID) {
  if (!KVAnalyticsIsValidSamplingOwnerID(ownerID)) return std::string();
  return fs::appendPathComponent(KVAnalyticsDirectoryPath(),
                                 "kvanalyticsSamplingStoreForUid_" + std::string(ownerID) + ".plist");
}

// -2 when all three functions answer null, -1 when there is a configuration but no usable rate for
// the event, otherwise the rate. The third function's answer only decides between -2 and the rest.
int64_t KVFlexibleSamplingRateForEvent(std::string_view eventName, std::string_view subEventName,
                                       const KVAnalyticsSerializedIdentities& identities) {
  const KVAnalyticsGetSamplingConfigFunctions& functions = KVAnalyticsCoreEnvironmentFunctions()->providerB.configuration;
  const platform::Id configuration = functions.first ? functions.first(identities) : nullptr;
  const platform::Id exempt = functions.second ? functions.second(identities) : nullptr;
  const platform::Id third = functions.third ? functions.third(identities) : nullptr;
  if (!configuration && !exempt && !third) return -2;
  const platform::Ref<platform::String> name = platform::str(std::string(eventName));
  // Tested before the configuration, so an exempt event gets 0 even if a rate is listed for it.
  if (auto set = platform::cast<platform::Set>(exempt); set && set->containsObject(name)) return 0;
  auto dictionary = platform::cast<platform::Dictionary>(configuration);
  const platform::Id entry = dictionary ? dictionary->objectForKey(eventName) : nullptr;
  if (!entry) return -1;
  if (platform::isKind<platform::Number>(entry)) return integerOf(entry, true);
  // Rates per sub-event, "*" covering the rest: with {"click": 10, "*": 100}, "click" gives 10,
  // while "scroll" or an empty name gives 100. A listed sub-event whose value is no number gives
  // -1 and does not fall back to "*".
  if (auto bySubEvent = platform::cast<platform::Dictionary>(entry)) {
    if (!subEventName.empty()) {
      if (platform::Id sub = bySubEvent->objectForKey(subEventName)) return integerOf(sub, false);
    }
    const platform::Id rest = bySubEvent->objectForKey("*");
    return rest ? integerOf(rest, false) : -1;
  }
  return -1;
}

// Answers from the cache, else from the owner's file, which then stays cached. Failures are not
// cached, so a later call tries the file again.
platform::Id KVFlexibleSamplingConfigForIdentities(const KVAnalyticsSerializedIdentities& identities) {
  const std::optional<std::string> owner = ownerOf(identities);
  if (!owner) return nullptr;
  SamplingStore& s = store();
  platform::MutexLock lock(s.lock);
  auto found = s.cache.find(*owner);
  if (found != s.cache.end()) return found->second;
  const std::string path = KVAnalyticsSamplingStorePathForUser(*owner);
  if (path.empty()) return nullptr;
  // A dictionary of sampling rates per event; a larger file is refused, never read.
  constexpr uint64_t kMaxSamplingFileBytes = 4 << 20;
  platform::Ref<platform::Error> readError;
  auto bytes = fs::readFile(path, {.maxBytes = kMaxSamplingFileBytes, .finalLink = fs::FinalLink::refuse}, &readError);
  if (!bytes) {
    platform::reportRefusedRead(path, readError);
    return nullptr;
  }
  auto read = platform::cast<platform::Dictionary>(platform::PropertyListSerialization::propertyListWithData(*bytes));
  if (!read) return nullptr;
  s.cache[*owner] = read;
  return read;
}

platform::Id KVAnalyticsReleaseSerializedIdentities(const KVAnalyticsSerializedIdentities&) { return nullptr; }

// False only for a configuration that is neither null nor a dictionary; an unusable owner id or a
// failed write is reported and still answers true. A null configuration deletes the owner's entry,
// and a null owner clears the cached owners whatever the configuration.
bool KVAnalyticsSaveSamplingConfig(const platform::Id& configuration, const Ref<platform::String>& ownerID,
                                   const Ref<platform::String>& checksum) {
  if (configuration && !platform::isKind<platform::Dictionary>(configuration)) return false;
  Ref<platform::MutableDictionary> stored;
  if (auto dictionary = platform::cast<platform::Dictionary>(configuration)) {
    // Edits go to a copy, leaving the caller's dictionary as it was.
    stored = platform::cast<platform::MutableDictionary>(dictionary->mutableCopy());
    // Each listed name becomes an ordinary entry with rate 0, replacing a rate given for it: {"a":
    // 5, "blacklist": ["a", "b"]} is stored with "a" and "b" both 0. Lookups then need no separate
    // list.
    if (auto blocked = platform::cast<platform::Array>(stored->objectForKey("blacklist"))) {
      for (size_t i = 0; i < blocked->count(); ++i) {
        if (auto name = platform::cast<platform::String>(blocked->objectAtIndex(i))) stored->setObject(platform::num(0), name->utf8());
      }
    }
    stored->setObject(checksum ? platform::Id(checksum) : platform::Id(platform::str("")), kKVAnalyticsConfigChecksumKey);
    stored->removeObjectForKey("blacklist");
  }
  SamplingStore& s = store();
  platform::MutexLock lock(s.lock);
  if (ownerID) {
    const std::string owner = ownerID->utf8();
    const std::string path = KVAnalyticsSamplingStorePathForUser(owner);
    if (path.empty()) {
      // An id that cannot name a file inside the analytics directory keeps nothing.
      platform::reportDiagnostic("sampling configuration of an unusable owner id not stored");
      return true;
    }
    if (stored) {
      // Lookups hand out the cached object itself, which callers use after the lock is released,
      // so an immutable copy is cached.
      const Ref<platform::Dictionary> frozen = platform::cast<platform::Dictionary>(stored->copy());
      // Cached before the write: if the write fails, this process still uses the new
      // configuration.
      s.cache[owner] = frozen;
      if (!writeConfiguration(path, frozen)) platform::reportDiagnostic("sampling configuration not written: " + path);
    } else {
      // Cache entry and file go together; with the file left, the next lookup would load the
      // configuration again.
      s.cache.erase(owner);
      (void)fs::removeItem(path);
    }
  } else {
    // The cache supplies the owners, so the files must go before it is cleared. Its keys have all
    // passed the owner id check, so no path here is empty.
    for (const auto& [owner, unused] : s.cache) (void)fs::removeItem(KVAnalyticsSamplingStorePathForUser(owner));
    s.cache.clear();
  }
  return true;
}

// Empties memory only; the files stay, so the next lookup reads from disk.
void KVAnalyticsSamplingConfigCacheResetForTesting() {
  SamplingStore& s = store();
  platform::MutexLock lock(s.lock);
  s.cache.clear();
}
