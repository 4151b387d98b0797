/*
 * Turns URLs into cache keys under a configuration that can be replaced while keys are being
 * computed. parseConfig reads the JSON into a plain Document, validates that, and only then builds
 * the map that swapIn installs. generateCacheKey picks the back end from the URL's path and the
 * version from its "ccb" parameter, then keeps the parameters that version allows. The generator's
 * mutex guards the map pointer, while the map itself is not changed once installed. Exceptions
 * from reading or key building are caught in those two functions, logged, and answered with a
 * result code or the URL.
 */
#include "networking/cdncachekey/cdn_cache_key.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "perfmarkers/mrk.h"
#include "support/brindle/conv.h"
#include "support/brindle/dynamic.h"
#include "support/brindle/json.h"
#include "support/brindle/uri.h"

namespace halvern::cdn_cache_key {
namespace {

constexpr int kResultLevel = 2;
constexpr int kErrorLevel = 3;

bool loggerEnabled(const CacheKeyGeneratorLogger* logger) {
  return logger != nullptr && logger->enabled.load(std::memory_order_relaxed);
}

// What the document says, before validation.
struct VersionEntry {
  std::string prefix;
  std::vector<std::string> allowlists;
};
struct Document {
  std::map<int32_t, std::map<int32_t, VersionEntry>> backends;
  std::map<std::string, std::vector<std::string>, std::less<>> lists;
  std::vector<std::string> clientOnly;
};

// A null `value` gives null, so lookups can be nested and a missing outer object simply reads as a
// missing inner one.
const brindle::dynamic* member(const brindle::dynamic* value, std::string_view key) {
  if (value == nullptr) return nullptr;
  (void)value->objectItems();  // a wrong kind is an unreadable document
  return value->find(key);
}

std::vector<std::string> strings(const brindle::dynamic* array) {
  std::vector<std::string> out;
  if (array == nullptr) return out;
  for (const auto& item : array->arrayItems()) out.emplace_back(item.getString());
  return out;
}

int32_t keyNumber(const brindle::dynamic& key) { return brindle::to<int32_t>(key.getString()); }

Document readDocument(std::string_view text) {
  const brindle::dynamic root = brindle::parseJson(text);
  Document doc;
  if (const auto* configs = member(member(&root, "backendConfigs"), "configs")) {
    for (const auto& [typeKey, backend] : configs->objectItems()) {
      // The type is entered before its versions are looked at, so a back end without any stays in
      // the document as an empty map and is rejected by validation instead of being passed over.
      auto& versions = doc.backends[keyNumber(typeKey)];
      const auto* versionObjects = member(&backend, "versions");
      if (versionObjects == nullptr) continue;
      for (const auto& [versionKey, version] : versionObjects->objectItems()) {
        VersionEntry entry;
        if (const auto* prefix = member(&version, "prefix")) entry.prefix = prefix->getString();
        entry.allowlists = strings(member(&version, "allowlists"));
        versions[keyNumber(versionKey)] = std::move(entry);
      }
    }
  }
  if (const auto* lists = member(member(&root, "queryParamLists"), "queryParamAllowlist")) {
    for (const auto& [name, params] : lists->objectItems()) doc.lists[std::string(name.getString())] = strings(&params);
  }
  if (root.isObject()) doc.clientOnly = strings(root.find("clientOnlyParams"));
  return doc;
}

// Types 1 to 4 must each have a version, and each version of any listed type needs a prefix and an
// allowlist name. A further type, say 6, with no versions passes here and is turned down in
// allowlistsValid.
bool backendsValid(const Document& doc) {
  if (doc.backends.empty()) return false;
  for (int32_t type = 1; type <= 4; ++type) {
    const auto it = doc.backends.find(type);
    if (it == doc.backends.end() || it->second.empty()) return false;
  }
  for (const auto& [type, versions] : doc.backends) {
    for (const auto& [number, version] : versions) {
      if (version.prefix.empty() || version.allowlists.empty()) return false;
    }
  }
  return true;
}

// Each allowlist name used by a version must lead to a non-empty list. parseConfig relies on this
// when it dereferences its own lookup of the same names without a check.
bool allowlistsValid(const Document& doc) {
  if (doc.lists.empty()) return false;
  for (const auto& [type, versions] : doc.backends) {
    if (versions.empty()) return false;
    for (const auto& [number, version] : versions) {
      for (const auto& name : version.allowlists) {
        const auto list = doc.lists.find(name);
        if (list == doc.lists.end() || list->second.empty()) return false;
      }
    }
  }
  return true;
}

void swapIn(CacheKeyGenerator& generator, std::shared_ptr<const ConfigMap> map, bool useLock) {
  if (useLock) {
    std::lock_guard lock(generator.mutex);
    generator.config = std::move(map);
  } else {
    generator.config = std::move(map);
  }
}

// The back-end type of "/o", "/emg" and "/m" paths: the prefix, any digits, then "/".
bool hasNumberedPrefix(std::string_view path, std::string_view prefix) {
  // At least two characters must follow the prefix: for "/m", "/m/a" and "/m1/" match, while "/m/"
  // is too short and "/media/a" stops at the "e".
  if (path.substr(0, prefix.size()) != prefix || path.size() <= prefix.size() + 1) return false;
  size_t i = prefix.size();
  while (i < path.size() && path[i] >= '0' && path[i] <= '9') ++i;
  return i < path.size() && path[i] == '/';
}

// A type-1 path matches "(([/]?.+)?\/([0-9]+_){3,}[a-z].*)" as a whole. Its head and tail take any
// text, so that is a search for the middle, which needs no backtracking over the head.
const boost::regex& numberedPathExpression() {
  // Three or more digit groups, each closed by "_", must follow a slash directly:
  // "/v/12_34_56_n.jpg" matches at "/12_34_56_n", while "/12_34_n.jpg" has one group too few.
  static const boost::regex re("/([0-9]+_){3,}[a-z]", boost::regex::perl | boost::regex::no_mod_m);
  return re;
}

cpp2::BackendType backendTypeOf(std::string_view path) {
  // The prefixes are tried first, so "/o1/12_34_56_n.jpg" is a kObject path although the numbered
  // expression would match it too.
  if (hasNumberedPrefix(path, "/o")) return cpp2::BackendType::kObject;
  if (hasNumberedPrefix(path, "/emg")) return cpp2::BackendType::kEdgeMedia;
  if (hasNumberedPrefix(path, "/m")) return cpp2::BackendType::kMedia;
  if (boost::regex_search(path.begin(), path.end(), numberedPathExpression())) {
    return cpp2::BackendType::kNumberedPath;
  }
  return cpp2::BackendType::kUnknown;
}

// "<digits>-<digits>" gives the number after the dash; anything else the largest version.
int32_t requestedVersion(const std::vector<std::pair<std::string, std::string>>& params) {
  constexpr int32_t kLatest = std::numeric_limits<int32_t>::max();
  const auto ccb = std::find_if(params.begin(), params.end(), [](const auto& p) { return p.first == "ccb"; });
  if (ccb == params.end()) return kLatest;
  const std::string& value = ccb->second;
  const size_t dash = value.find('-');
  // Values such as "7", "7-" and "1-2-3" ask for the latest version, while "7-12" asks for 12.
  if (dash == std::string::npos || dash + 1 == value.size() || value.find('-', dash + 1) != std::string::npos) {
    return kLatest;
  }
  for (size_t i = 0; i < value.size(); ++i) {
    if (i != dash && (value[i] < '0' || value[i] > '9')) return kLatest;
  }
  int64_t number = 0;
  for (size_t i = dash + 1; i < value.size(); ++i) {
    number = number * 10 + (value[i] - '0');
    // Checked after each digit: `number` is at most 2147483647 before the next step, so ten times
    // it plus 9 still fits in 64 bits however long the text is.
    if (number > kLatest) return kLatest;
  }
  return static_cast<int32_t>(number);
}

std::string computeKey(CacheKeyGenerator& generator, std::string_view url) {
  const brindle::Uri uri(url);
  const cpp2::BackendType type = backendTypeOf(uri.path());
  if (type == cpp2::BackendType::kUnknown) throw std::runtime_error("Unknown backend type");
  auto params = uri.getQueryParams();
  // Read before the filter below, which drops "ccb" from the parameters unless the configuration
  // allows it.
  const int32_t requested = requestedVersion(params);

  std::shared_ptr<const ConfigMap> map;
  {
    std::shared_lock lock(generator.mutex);
    map = generator.config;
  }
  if (!map) throw std::runtime_error("Configs were never initialized");
  const auto backend = map->find(type);
  const std::string typeNumber = std::to_string(static_cast<int32_t>(type));
  if (backend == map->end()) throw std::runtime_error("BackendType " + typeNumber + " not found in config.");
  const VersionConfigs& versions = backend->second;
  if (versions.empty()) throw std::runtime_error("No version configs found for BackendType " + typeNumber);
  // upper_bound finds the first version above the requested one, and the step back gives the
  // newest that is not above it. With versions 1, 3 and 7, a request for 5 lands on 7 and steps
  // back to 3; the latest lands on the end and gives 7; 0 gives 1.
  auto chosen = versions.upper_bound(requested);
  if (chosen == versions.begin()) {
    chosen = versions.begin();  // every configured version is newer: the oldest serves
  } else {
    --chosen;
  }
  const KeyConfig& keyConfig = chosen->second;

  std::erase_if(params, [&](const auto& p) { return !keyConfig.allowedParams.contains(p.first); });
  // Sorting by name gives URLs with differently ordered names one order, and the stable sort keeps
  // repeated names as the URL had them. With "a" and "b" allowed, "?b=2&x=9&a=1" ends the key as
  // "?a=1&b=2".
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string key = keyConfig.prefix;
  key += uri.path();
  for (size_t i = 0; i < params.size(); ++i) {
    key += i == 0 ? '?' : '&';
    key += params[i].first;
    key += '=';
    key += params[i].second;
  }
  return key;
}

}  // namespace

void CacheKeyGeneratorLogger::log(const LogField* fields, std::size_t count, int /*level*/) {
  if (!enabled.load(std::memory_order_relaxed)) return;
  perflogger::MRKAnnotations annotations;
  annotations.reserve(count);
  for (size_t i = 0; i < count; ++i) annotations.emplace_back(fields[i].name, fields[i].value);
  perflogger::mrkSharedLogger(kMRKSharedLoggerSelector)
      ->markerPointWithAnnotations(kMarkerId, "", std::move(annotations), 7, 0, 0, -1);
}

CacheKeyGenerator::CacheKeyGenerator(std::shared_ptr<CacheKeyGeneratorLogger> logger) : logger(std::move(logger)) {}

void logCacheKeyGeneratorError(CacheKeyGeneratorLogger* logger, std::string_view message,
                               std::string_view configText) {
  if (!loggerEnabled(logger)) return;
  const LogField fields[] = {{"message", std::string(message)}, {"config", std::string(configText)}};
  logger->log(fields, 2, kErrorLevel);
}

void logCacheKeyMessage(CacheKeyGeneratorLogger* logger, std::string_view message, std::string_view url,
                        std::string_view originalKey) {
  if (!loggerEnabled(logger)) return;
  const LogField fields[] = {
      {"message", std::string(message)}, {"url", sanitizeUrl(url)}, {"original key", sanitizeUrl(originalKey)}};
  logger->log(fields, 3, kErrorLevel);
}

// The first failed check decides the result code, so a document with both a missing back end and
// an empty allowlist gives kBackendConfigsInvalid. Empty text is the one rejected input that
// changes the generator: it clears the map.
int parseConfig(CacheKeyGenerator& generator, std::string_view configText, bool includeClientOnly, bool useLock) {
  CacheKeyGeneratorLogger* logger = generator.logger.get();
  if (configText.empty()) {
    // `everConfigured` stays as it was, so after an earlier accepted configuration
    // generateCacheKey goes on to computeKey, which throws on the null map, and the URL comes back
    // unchanged.
    swapIn(generator, nullptr, useLock);
    logCacheKeyGeneratorError(logger, "Empty config string supplied", "");
    return kEmptyText;
  }
  Document doc;
  try {
    doc = readDocument(configText);
  } catch (const std::exception& error) {
    logCacheKeyGeneratorError(logger, error.what(), configText);
    return kUnreadable;
  }
  if (!backendsValid(doc)) {
    logCacheKeyGeneratorError(logger, "Backend configs file badly formatted", configText);
    return kBackendConfigsInvalid;
  }
  if (!allowlistsValid(doc)) {
    logCacheKeyGeneratorError(logger, "Allowlists file badly formatted", configText);
    return kAllowlistsInvalid;
  }
  if (includeClientOnly && doc.clientOnly.empty()) {
    logCacheKeyGeneratorError(logger, "No client-only parameters specified", configText);
    return kBackendConfigsInvalid;
  }
  auto map = std::make_shared<ConfigMap>();
  for (const auto& [type, versions] : doc.backends) {
    auto& out = (*map)[static_cast<cpp2::BackendType>(type)];
    for (const auto& [number, version] : versions) {
      KeyConfig& config = out[number];
      config.prefix = version.prefix;
      for (const auto& listName : version.allowlists) {
        const auto& names = doc.lists.find(listName)->second;
        // The lists of a version are merged into one set: lists with "a", "b" and "b", "c" allow
        // "a", "b" and "c".
        config.allowedParams.insert(names.begin(), names.end());
      }
      if (includeClientOnly) config.allowedParams.insert(doc.clientOnly.begin(), doc.clientOnly.end());
    }
  }
  swapIn(generator, std::move(map), useLock);
  // Set after the map is in, so a thread that sees true in generateCacheKey does not run ahead of
  // the first configuration.
  generator.everConfigured.store(true, std::memory_order_release);
  if (loggerEnabled(logger)) {
    const LogField fields[] = {{"message", "initialized"}};
    logger->log(fields, 1, kResultLevel);
  }
  return kAccepted;
}

std::string generateCacheKey(CacheKeyGenerator& generator, std::string_view url, std::string_view originalKey) {
  CacheKeyGeneratorLogger* logger = generator.logger.get();
  if (!generator.everConfigured.load(std::memory_order_acquire)) {
    logCacheKeyMessage(logger, "Configs are not initialized properly", url, originalKey);
    return std::string(url);
  }
  try {
    std::string key = computeKey(generator, url);
    if (loggerEnabled(logger)) {
      // The key is masked too: a configuration may allow one of the sensitive parameters.
      const LogField fields[] = {
          {"url", sanitizeUrl(url)}, {"key", sanitizeUrl(key)}, {"original key", sanitizeUrl(originalKey)}};
      logger->log(fields, 3, kResultLevel);
    }
    return key;
  } catch (const std::exception& error) {
    logCacheKeyMessage(logger, error.what(), url, originalKey);
    return std::string(url);
  }
}

// Masks each value in place, up to the next "&" or the end, so the text keeps its length:
// "?oh=12&b=3" becomes "?oh=xx&b=3". A name that merely ends in a listed one is caught too, as in
// "data=5", which becomes "data=x".
std::string sanitizeUrl(std::string_view text) {
  static constexpr std::string_view kSensitive[] = {"a", "access_token", "mdk2", "oh", "s_sc"};
  try {
    std::string out(text);
    for (const std::string_view name : kSensitive) {
      const std::string needle = std::string(name) + "=";
      for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) {
        for (size_t i = at + needle.size(); i < out.size() && out[i] != '&'; ++i) out[i] = 'x';
      }
    }
    return out;
  } catch (const std::exception&) {
    return "Sanitization Error";
  }
}

}  // namespace halvern::cdn_cache_key
