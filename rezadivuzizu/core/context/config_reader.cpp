// The start-up config reader and the typed read core; contracts in config_reader.h.
#include "rezadivuzizu/core/context/config_reader.h"

#include "rezadivuzizu/core/context/context.h"
#include "rezadivuzizu/params/consistency.h"
#include "rezadivuzizu/storage/logger.h"
#include "rezadivuzizu/storage/ratelimiter.h"

namespace rezadivuzizu {

bool isSafeUnitId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

KVRezadiVuzizuStartupConfigReader::KVRezadiVuzizuStartupConfigReader(std::string rootDirectory)
    : rootDirectory_(std::move(rootDirectory)) {}

KVRezadiVuzizuStartupConfigReader::~KVRezadiVuzizuStartupConfigReader() = default;

void KVRezadiVuzizuStartupConfigReader::setTranslationFunction(KVRezadiVuzizuTranslationFunction function,
                                                               bool appUpgrade) {
  translation_ = std::move(function);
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

KVRezadiVuzizuTranslationFunction KVRezadiVuzizuStartupConfigReader::createAppUpgradeTranslationFunction(
    KVRezadiVuzizuNameToSpecifiers nameToSpec, std::set<int32_t> upgradedUnits, KVRezadiVuzizuTranslationTables tables) {
  return [nameToSpec = std::move(nameToSpec), upgradedUnits = std::move(upgradedUnits),
          tables = std::move(tables)](std::string_view name) -> uint64_t {
    if (!nameToSpec) return 0;
    mc_ssmc_specifier_t pair = nameToSpec(name);
    uint32_t unit = specifierUnitType(pair.stable);
    if (unit < tables.size() && tables[unit] && upgradedUnits.count(static_cast<int32_t>(unit)) != 0) {
      return tables[unit]->translate(pair.stable);
    }
    return pair.local;
  };
}

KVRezadiVuzizuTranslationFunction KVRezadiVuzizuStartupConfigReader::createAllZeroTranslationFunction() {
  return [](std::string_view) -> uint64_t { return 0; };
}

// --- Consistency gate ----------------------------------------------------------------------------

namespace {
size_t seenFilterSlot(uint64_t specifier, size_t size) {
  return static_cast<size_t>((specifier * 0x9E3779B97F4A7C15ull) >> 32) & (size - 1);
}
}  // namespace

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

void KVRezadiVuzizuStartupConfigReader::rememberSeenLocked(uint64_t specifier) {
  seen_.insert(specifier);
  // Past half full the filter stops growing: later specifiers are answered under the mutex.
  if (specifier == 0 || seenFilterCount_ >= kSeenFilterSize / 2) return;
  size_t i = seenFilterSlot(specifier, kSeenFilterSize);
  while (seenFilter_[i].load(std::memory_order_relaxed) != 0) i = (i + 1) & (kSeenFilterSize - 1);
  seenFilter_[i].store(specifier, std::memory_order_release);
  ++seenFilterCount_;
}

std::string KVRezadiVuzizuStartupConfigReader::rateLimiterPath(const Container::Metadata& metadata) const {
  if (!isSafeUnitId(metadata.unitId)) return {};
  return rootDirectory_ + "/ssmc-" + metadata.unitId + ".ratelimiter";
}

bool KVRezadiVuzizuStartupConfigReader::shouldLogConsistency(uint64_t specifier, int32_t unitType) {
  if (rootDirectory_.empty()) return false;
  if (unitType < 0 || unitType >= 8) return false;
  const auto u = static_cast<size_t>(unitType);
  // Fast answers, the same the mutex path gives: a refused unit stays refused for the process,
  // and a specifier let through stays seen.
  if (unitStates_[u].load(std::memory_order_acquire) == kRefused) return false;
  if (seenWithoutLock(specifier)) return false;

  std::lock_guard lock(mutex_);
  if (seen_.count(specifier) != 0) return false;
  if (!checked_[u]) {
    checked_[u] = true;
    const Container* unit = slots_.frozenSlotFor(unitType);
    if (unit) {
      std::string path = rateLimiterPath(*unit->metadata);
      allowed_[u] = !path.empty() && unit->rateLimiter->check(path, kConsistencyPeriodSeconds);
    }
    unitStates_[u].store(allowed_[u] ? kAllowed : kRefused, std::memory_order_release);
  }
  if (!allowed_[u]) return false;
  rememberSeenLocked(specifier);
  return true;
}

// --- Typed read core ----------------------------------------------------------------------------

bool KVRezadiVuzizuStartupConfigReader::splitParameterName(std::string_view name, std::string_view* configName,
                                                           std::string_view* paramName) {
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
  if (!shouldLogConsistency(specifier, unitType)) return;
  std::string_view configName;
  std::string_view paramName;
  if (!splitParameterName(name, &configName, &paramName)) return;
  if (!formatter_) return;
  std::string loggingId = unit.context->getLoggingID(specifier);
  std::string data = formatter_->dataText(configName, paramName, KVRezadiVuzizuReadValue(value), options.valueSource,
                                          appUpgrade_, loggingId, specifier);
  std::string flags = formatter_->flagsText(unit.metadata->clientAppCode);
  unit.logger->logEvent(kRezadiVuzizuConsistencyEvent,
                        {{"data", std::move(data)}, {"flags", std::move(flags)}, {"device_id", unit.metadata->deviceId}});
}

template <typename T, typename Read>
T KVRezadiVuzizuStartupConfigReader::readByName(std::string_view name, apiOptions& options, const T& defaultValue,
                                                Read read) {
  const uint64_t specifier = translate(name);
  if (specifier == 0) return defaultValue;
  const auto unitType = static_cast<int32_t>(specifierUnitType(specifier));
  if (unitType == 0) return defaultValue;
  const Container* unit = slots_.frozenSlotFor(unitType);
  if (!unit) return defaultValue;
  options.isRequestForValueSource = true;
  T value = read(*unit->context, specifier, defaultValue, options);
  // The slots are frozen, so the second look at the unit finds the same slot.
  logConsistency(name, specifier, unitType, *unit, value, options);
  return value;
}

bool KVRezadiVuzizuStartupConfigReader::readBoolByName(std::string_view name, apiOptions& options, bool defaultValue) {
  return readByName<bool>(name, options, defaultValue,
                          [](KVRezadiVuzizuContextV2& c, uint64_t s, bool d, apiOptions& o) { return c.getBool(s, d, o); });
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

std::string KVRezadiVuzizuStartupConfigReader::readStringByName(std::string_view name, apiOptions& options,
                                                                const std::string& defaultValue) {
  return readByName<std::string>(name, options, defaultValue,
                                 [](KVRezadiVuzizuContextV2& c, uint64_t s, const std::string& d, apiOptions& o) {
                                   return c.getString(s, d, o);
                                 });
}

}  // namespace rezadivuzizu
