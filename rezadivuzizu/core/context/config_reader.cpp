// The start-up config reader and the typed read core; contracts in config_reader.h.
#include "rezadivuzizu/core/context/config_reader.h"

#include <cstring>
#include <new>

#include "platform/base/mutex.h"
#include "rezadivuzizu/core/context/context.h"
#include "rezadivuzizu/params/consistency.h"
#include "rezadivuzizu/storage/logger.h"
#include "rezadivuzizu/storage/ratelimiter.h"

namespace rezadivuzizu {

// The id becomes part of a file name in rateLimiterPath, so only ASCII letters, digits, "_" and
// "-" pass. Without "/" and "." it cannot add a path component. An id of 64 characters passes; an
// empty one or one of 65 does not.
bool isSafeUnitId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An empty root directory is accepted and turns consistency logging off, because
// shouldLogConsistency then refuses each specifier; reads still work.
KVRezadiVuzizuStartupConfigReader::KVRezadiVuzizuStartupConfigReader(std::string rootDirectory)
    : rootDirectory_(std::move(rootDirectory)) {}

KVRezadiVuzizuStartupConfigReader::~KVRezadiVuzizuStartupConfigReader() = default;

namespace {

// Copies the bytes because p may have any alignment. The result follows the machine's byte order,
// so hashes built on it are for use in memory, not for storing.
uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

/// A hash of a parameter name for the translation cache: the length and three 8-byte words
/// (first, middle, last), mixed. Names share long prefixes ("<config>."), so the words are taken
/// across the whole name; equal hashes are still compared byte for byte.
size_t nameHash(std::string_view name) {
  const size_t n = name.size();
  uint64_t h = n * 0x9E3779B97F4A7C15ull;
  // For 20 bytes the words start at 0, 6 and 12 and overlap, covering the whole name. Up to 24
  // bytes nothing is left out; at 40 bytes, bytes 8 to 15 and 24 to 31 do not enter the hash, so
  // names that differ only there collide.
  if (n >= 8) {
    const char* p = name.data();
    h ^= load64(p);
    h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull;
    h ^= load64(p + (n - 8) / 2);
    h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull;
    h ^= load64(p + n - 8);
  } else {
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  }
  // The cell index is taken from the low bits, so the high half is folded down into them.
  h = (h ^ (h >> 32)) * 0xD6E8FEB86659FD93ull;
  return static_cast<size_t>(h ^ (h >> 32));
}

/// Byte equality of two texts of the same length, 8 bytes at a time.
bool sameBytes(const char* a, const char* b, size_t n) {
  size_t i = 0;
  uint64_t diff = 0;
  // Differences are gathered and tested once at the end. For 13 bytes this loop compares one word
  // and the next one the last 5 bytes.
  for (; i + 8 <= n; i += 8) diff |= load64(a + i) ^ load64(b + i);
  for (; i < n; ++i) diff |= static_cast<uint64_t>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

}  // namespace

KVRezadiVuzizuStartupConfigReader::TranslationCache::~TranslationCache() { clear(); }

// Entries were allocated as char arrays by remember, so they are freed as such. They go at once
// and without a lock, so no other thread may be in find or remember meanwhile.
void KVRezadiVuzizuStartupConfigReader::TranslationCache::clear() {
  for (auto& cell : cells_) {
    cell.hash.store(0, std::memory_order_relaxed);
    delete[] reinterpret_cast<const char*>(cell.entry.exchange(nullptr, std::memory_order_relaxed));
  }
}

bool KVRezadiVuzizuStartupConfigReader::TranslationCache::find(std::string_view name, size_t hash,
                                                               uint64_t* specifier) const {
  // The mask wraps the index around the table, which needs kCells to be a power of two. A miss is
  // not an error: translate then asks the translation function again.
  for (size_t probe = 0; probe < kProbes; ++probe) {
    const Cell& cell = cells_[(hash + probe) & (kCells - 1)];
    // Acquire pairs with the release in remember, so the entry's length, specifier and name bytes
    // are complete once the pointer is seen.
    const Entry* entry = cell.entry.load(std::memory_order_acquire);
    if (!entry) return false;
    if (cell.hash.load(std::memory_order_relaxed) == hash && entry->length == name.size() &&
        sameBytes(entry->bytes(), name.data(), name.size())) {
      *specifier = entry->specifier;
      return true;
    }
  }
  return false;
}

void KVRezadiVuzizuStartupConfigReader::TranslationCache::remember(std::string_view name, size_t hash,
                                                                   uint64_t specifier) {
  // One block holds the entry and, right behind it, a copy of the name, since the caller's text
  // may not outlive the call. The cell that takes the entry owns the block.
  char* block = new char[sizeof(Entry) + name.size()];
  auto* entry = new (block) Entry{hash, specifier, name.size()};
  std::memcpy(block + sizeof(Entry), name.data(), name.size());
  for (size_t probe = 0; probe < kProbes; ++probe) {
    Cell& cell = cells_[(hash + probe) & (kCells - 1)];
    const Entry* expected = nullptr;
    // The hash is stored first; the entry's release publishes both (a reader that sees no entry
    // stops, and one that sees the entry sees its hash).
    if (cell.entry.load(std::memory_order_acquire) == nullptr) {
      size_t noHash = 0;
      // Changing the hash from 0 claims the cell, so of two threads that find it free only one
      // stores its entry; the other goes on. This is why a hash must not be 0.
      if (cell.hash.compare_exchange_strong(noHash, hash, std::memory_order_relaxed)) {
        cell.entry.store(entry, std::memory_order_release);
        return;
      }
    }
    expected = cell.entry.load(std::memory_order_acquire);
    // Another thread remembered the same name first: its answer is the same.
    if (expected && expected->length == name.size() && sameBytes(expected->bytes(), name.data(), name.size())) {
      break;
    }
  }
  // Reached when the name is already held or no probed cell could be claimed. Nothing is evicted,
  // so in the second case the name stays uncached and is translated on each read.
  delete[] block;
}

// Returns 0 when there is no function or the function gives 0, which readByName answers with the
// default. A 0 is cached like any other result, so an unknown name does not reach the function
// each time.
uint64_t KVRezadiVuzizuStartupConfigReader::translate(std::string_view name) const {
  if (!translation_) return 0;
  const size_t hash = nameHash(name) | 1;  // 0 marks an empty cell
  uint64_t specifier = 0;
  if (translationCache_.find(name, hash, &specifier)) return specifier;
  specifier = translation_(name);
  // Parameter names are short; a longer text is translated every time rather than kept.
  if (name.size() <= kMaxRememberedName) translationCache_.remember(name, hash, specifier);
  return specifier;
}

// The cache holds answers of the previous function, so it is emptied with the change. Neither this
// method nor translate locks translation_, so the call must not overlap reads by name.
void KVRezadiVuzizuStartupConfigReader::setTranslationFunction(KVRezadiVuzizuTranslationFunction function,
                                                               bool appUpgrade) {
  translation_ = std::move(function);
  translationCache_.clear();
  appUpgrade_ = appUpgrade;
}

void KVRezadiVuzizuStartupConfigReader::setConsistencyDataFormatter(
    std::shared_ptr<KVRezadiVuzizuConsistencyDataFormatter> formatter) {
  formatter_ = std::move(formatter);
}

// --- Translation functions ---------------------------------------------------------------------

KVRezadiVuzizuTranslationFunction KVRezadiVuzizuStartupConfigReader::createTranslationFunction(
    KVRezadiVuzizuNameToSpecifiers nameToSpec) {
  return [nameToSpec = std::move(nameToSpec)](std::string_view name) -> uint64_t {
    return nameToSpec ? nameToSpec(name).local : 0;
  };
}

// The unit type comes from the stable specifier and picks the table. With stable unit 2, upgraded
// units {2} and a table at index 2, the result is that table's translation of the stable
// specifier; with upgraded units {1} it is the local one.
KVRezadiVuzizuTranslationFunction KVRezadiVuzizuStartupConfigReader::createAppUpgradeTranslationFunction(
    KVRezadiVuzizuNameToSpecifiers nameToSpec, std::set<int32_t> upgradedUnits,
    KVRezadiVuzizuTranslationTables tables) {
  return [nameToSpec = std::move(nameToSpec), upgradedUnits = std::move(upgradedUnits),
          tables = std::move(tables)](std::string_view name) -> uint64_t {
    if (!nameToSpec) return 0;
    mc_ssmc_specifier_t pair = nameToSpec(name);
    uint32_t unit = specifierUnitType(pair.stable);
    // The size test comes first because the unit type indexes the vector; a null table falls back
    // to the local specifier.
    if (unit < tables.size() && tables[unit] && upgradedUnits.count(static_cast<int32_t>(unit)) != 0) {
      return tables[unit]->translate(pair.stable);
    }
    return pair.local;
  };
}

// Makes each read by name return its default, since readByName stops at specifier 0.
KVRezadiVuzizuTranslationFunction KVRezadiVuzizuStartupConfigReader::createAllZeroTranslationFunction() {
  return [](std::string_view) -> uint64_t { return 0; };
}

// --- Consistency gate ----------------------------------------------------------------------------

namespace {
size_t seenFilterSlot(uint64_t specifier, size_t size) {
  // The upper half of the product is used because its low bits depend only on the low bits of the
  // specifier. The mask needs size to be a power of two.
  return static_cast<size_t>((specifier * 0x9E3779B97F4A7C15ull) >> 32) & (size - 1);
}
}  // namespace

// True is final, but false is not: the specifier may be only in seen_, or another thread may be
// adding it, so shouldLogConsistency looks again under the mutex.
bool KVRezadiVuzizuStartupConfigReader::seenWithoutLock(uint64_t specifier) const {
  // Open addressing with linear probing; 0 marks an empty cell (specifier 0 is never read).
  size_t i = seenFilterSlot(specifier, kSeenFilterSize);
  for (size_t probes = 0; probes < kSeenFilterSize; ++probes, i = (i + 1) & (kSeenFilterSize - 1)) {
    uint64_t held = seenFilter_[i].load(std::memory_order_acquire);
    if (held == specifier) return true;
    if (held == 0) return false;
  }
  return false;
}

// The caller holds mutex_ and has found the specifier absent from seen_, so there is one writer at
// a time and no duplicate. Keeping the filter at most half full also guarantees that the probing
// below meets an empty cell.
void KVRezadiVuzizuStartupConfigReader::rememberSeenLocked(uint64_t specifier) {
  seen_.insert(specifier);
  // Past half full the filter stops growing: later specifiers are answered under the mutex.
  if (specifier == 0 || seenFilterCount_ >= kSeenFilterSize / 2) return;
  size_t i = seenFilterSlot(specifier, kSeenFilterSize);
  while (seenFilter_[i].load(std::memory_order_relaxed) != 0) i = (i + 1) & (kSeenFilterSize - 1);
  // Release pairs with the acquire in seenWithoutLock, which reads the cells without the mutex.
  seenFilter_[i].store(specifier, std::memory_order_release);
  ++seenFilterCount_;
}

// An empty result means the unit id was refused, and the caller then refuses the unit. Root "/r"
// and unit id "42" give "/r/ssmc-42.ratelimiter".
std::string KVRezadiVuzizuStartupConfigReader::rateLimiterPath(const Container::Metadata& metadata) const {
  if (!isSafeUnitId(metadata.unitId)) return {};
  return rootDirectory_ + "/ssmc-" + metadata.unitId + ".ratelimiter";
}

// Not a plain query: answering true records the specifier, so each one gets true at most once from
// this reader. Call it only when the event is about to be logged.
bool KVRezadiVuzizuStartupConfigReader::shouldLogConsistency(uint64_t specifier, int32_t unitType) {
  if (rootDirectory_.empty()) return false;
  // The unit type indexes the per-unit arrays below, so types outside 0 to 7 are turned away
  // first.
  if (unitType < 0 || unitType >= 8) return false;
  const auto u = static_cast<size_t>(unitType);
  // Fast answers, the same the mutex path gives: a refused unit stays refused for the process,
  // and a specifier let through stays seen.
  if (unitStates_[u].load(std::memory_order_acquire) == kRefused) return false;
  if (seenWithoutLock(specifier)) return false;

  platform::MutexLock lock(mutex_);
  // Looked up again because another thread may have recorded the specifier after the look without
  // the lock; otherwise both would log it.
  if (seen_.count(specifier) != 0) return false;
  // The rate limiter is asked at most once per unit, by the first specifier to get here, and its
  // answer holds for the later ones. A unit with no slot is not asked about.
  if (!checked_[u]) {
    checked_[u] = true;
    const Container* unit = slots_.frozenSlotFor(unitType);
    if (unit) {
      std::string path = rateLimiterPath(*unit->metadata);
      allowed_[u] = !path.empty() && unit->rateLimiter->check(path, kConsistencyPeriodSeconds);
    }
    // Publishes the decision so that later reads of a refused unit return before taking the mutex.
    unitStates_[u].store(allowed_[u] ? kAllowed : kRefused, std::memory_order_release);
  }
  if (!allowed_[u]) return false;
  rememberSeenLocked(specifier);
  return true;
}

// --- Typed read core ----------------------------------------------------------------------------

bool KVRezadiVuzizuStartupConfigReader::splitParameterName(std::string_view name, std::string_view* configName,
                                                           std::string_view* paramName) {
  // "a.b.c" gives "a" and "b"; "a" and "a." fail and leave the outputs untouched. The results are
  // views into name and are valid only as long as its bytes.
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view rest = name.substr(dot + 1);
  // A stream of "."-terminated tokens ends without a piece when the text ends right after a dot.
  if (rest.empty()) return false;
  *configName = name.substr(0, dot);
  *paramName = rest.substr(0, rest.find('.'));
  return true;
}

template <typename T>
void KVRezadiVuzizuStartupConfigReader::logConsistency(std::string_view name, uint64_t specifier, int32_t unitType,
                                                       const Container& unit, const T& value,
                                                       const apiOptions& options) {
  // A unit refused for the process is answered here, without the call.
  if (unitStates_[static_cast<size_t>(unitType) & 7].load(std::memory_order_acquire) == kRefused) return;
  // The mask above only keeps the index inside the array: type 9 looks at cell 1, but it ends
  // unlogged either way because this call rejects types from 8 up.
  if (!shouldLogConsistency(specifier, unitType)) return;
  std::string_view configName;
  std::string_view paramName;
  if (!splitParameterName(name, &configName, &paramName)) return;
  // By now the specifier counts as seen, so one read while no formatter is set is not logged later
  // either. Set the formatter before the first read.
  if (!formatter_) return;
  // The texts are built only after all the gates, so a read that logs nothing does not pay for
  // them.
  std::string loggingId = unit.context->getLoggingID(specifier);
  std::string data = formatter_->dataText(configName, paramName, KVRezadiVuzizuReadValue(value), options.valueSource,
                                          appUpgrade_, loggingId, specifier);
  std::string flags = formatter_->flagsText(unit.metadata->clientAppCode);
  unit.logger->logEvent(kRezadiVuzizuConsistencyEvent,
                        {{"data", std::move(data)},
                         {"flags", std::move(flags)},
                         {"device_id", unit.metadata->deviceId}});
}

template <typename T, typename Read>
T KVRezadiVuzizuStartupConfigReader::readByName(std::string_view name, apiOptions& options, const T& defaultValue,
                                                Read read) {
  // The path is name, specifier, unit type, frozen slot, context. A 0 specifier, unit type 0 or a
  // missing slot ends it with the default and logs nothing.
  const uint64_t specifier = translate(name);
  if (specifier == 0) return defaultValue;
  const auto unitType = static_cast<int32_t>(specifierUnitType(specifier));
  if (unitType == 0) return defaultValue;
  const Container* unit = slots_.frozenSlotFor(unitType);
  if (!unit) return defaultValue;
  // Set before the read because the consistency event takes options.valueSource afterwards. The
  // options are the caller's own, and the flag stays set on return.
  options.isRequestForValueSource = true;
  T value = read(*unit->context, specifier, defaultValue, options);
  // The slots are frozen, so the second look at the unit finds the same slot.
  logConsistency(name, specifier, unitType, *unit, value, options);
  return value;
}

// The four typed readers differ only in the value type and the context getter they pass; default
// handling and logging are shared in readByName, so a change there reaches them all.
bool KVRezadiVuzizuStartupConfigReader::readBoolByName(std::string_view name, apiOptions& options, bool defaultValue) {
  return readByName<bool>(name, options, defaultValue, [](KVRezadiVuzizuContextV2& c, uint64_t s, bool d,
                                                          apiOptions& o) { return c.getBool(s, d, o); });
}

int64_t KVRezadiVuzizuStartupConfigReader::readInt64ByName(std::string_view name, apiOptions& options,
                                                           int64_t defaultValue) {
  return readByName<int64_t>(name, options, defaultValue, [](KVRezadiVuzizuContextV2& c, uint64_t s, int64_t d,
                                                             apiOptions& o) { return c.getInt64(s, d, o); });
}

double KVRezadiVuzizuStartupConfigReader::readDoubleByName(std::string_view name, apiOptions& options,
                                                           double defaultValue) {
  return readByName<double>(name, options, defaultValue, [](KVRezadiVuzizuContextV2& c, uint64_t s, double d,
                                                            apiOptions& o) { return c.getDouble(s, d, o); });
}

// An early exit copies defaultValue into the result, so the returned text does not refer to the
// caller's default.
std::string KVRezadiVuzizuStartupConfigReader::readStringByName(std::string_view name, apiOptions& options,
                                                                const std::string& defaultValue) {
  return readByName<std::string>(name, options, defaultValue,
                                 [](KVRezadiVuzizuContextV2& c, uint64_t s, const std::string& d, apiOptions& o) {
                                   return c.getString(s, d, o);
                                 });
}

}  // namespace rezadivuzizu
