// The CDN cache-key generator: turns a media URL into a canonical key made of the configured
// prefix, the URL's path and only the allowed query parameters in name order, so that URLs that
// differ only in volatile parameters share one key.
//
// The configuration is a JSON document parsed, validated and swapped in as a whole; keys are
// computed on a reference to the map taken under the read lock, so a replacement never changes a
// key being computed. Nothing here throws to the caller: configuration problems give a result
// code, key problems give the URL back unchanged; both are logged.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "support/brindle/shared_mutex.h"

namespace cpp2 {

// CDN back ends, identified in configurations by number only.
enum class BackendType : int32_t {
  kNumberedPath = 1,  // paths ending in ".../<digits>_<digits>_<digits>_<letter>..."
  kMedia = 2,         // "/m[digits]/..."
  kObject = 3,        // "/o[digits]/..."
  kEdgeMedia = 4,     // "/emg[digits]/..."
  kUnknown = 5,       // never configured
};

}  // namespace cpp2

namespace halvern::cdn_cache_key {

struct KeyConfig {
  std::string prefix;
  std::set<std::string, std::less<>> allowedParams;
};

using VersionConfigs = std::map<int32_t, KeyConfig>;
using ConfigMap = std::map<cpp2::BackendType, VersionConfigs>;

struct LogField {
  std::string name;
  std::string value;
};

// Level 2 for results, 3 for errors. When enabled, each call becomes one point of marker
// 0x029612A5 on the shared marker logger with one string annotation per field; the level is not
// passed on.
class CacheKeyGeneratorLogger {
 public:
  static constexpr int32_t kMarkerId = 0x029612A5;

  virtual ~CacheKeyGeneratorLogger() = default;
  virtual void log(const LogField* fields, std::size_t count, int level);

  std::atomic<bool> enabled{true};
};

struct CacheKeyGenerator {
  explicit CacheKeyGenerator(std::shared_ptr<CacheKeyGeneratorLogger> logger = nullptr);

  std::shared_ptr<CacheKeyGeneratorLogger> logger;
  // Null until a configuration is accepted, and again after an empty one.
  std::shared_ptr<const ConfigMap> config;
  brindle::SharedMutex mutex;
  // Set once a configuration was ever accepted.
  std::atomic<bool> everConfigured{false};
  // For the owner, which configures the generator once.
  std::atomic<bool> initialized{false};
};

// Result codes of parseConfig.
enum ParseResult : int {
  kBackendConfigsInvalid = 0,  // also: client-only parameters missing
  kAllowlistsInvalid = 1,
  kUnreadable = 2,
  kEmptyText = 3,
  kAccepted = 4,
};

// Validates `configText` and, when accepted, swaps the new map in; a rejected document leaves
// the previous map in place. With `useLock` false the caller already holds the write lock.
int parseConfig(CacheKeyGenerator& generator, std::string_view configText, bool includeClientOnly, bool useLock);

// The key for `url`, or `url` itself on any failure. `originalKey` is only logged.
std::string generateCacheKey(CacheKeyGenerator& generator, std::string_view url, std::string_view originalKey);

// A copy of `text` with the values of "a", "access_token", "mdk2", "oh" and "s_sc" masked with
// "x" (plain substring search for "<name>="); for logs only.
std::string sanitizeUrl(std::string_view text);

// Logs "message" and "config" at level 3.
void logCacheKeyGeneratorError(CacheKeyGeneratorLogger* logger, std::string_view message, std::string_view configText);
// Logs "message", "url" and "original key" (both sanitised) at level 3.
void logCacheKeyMessage(CacheKeyGeneratorLogger* logger, std::string_view message, std::string_view url,
                        std::string_view originalKey);

}  // namespace halvern::cdn_cache_key
