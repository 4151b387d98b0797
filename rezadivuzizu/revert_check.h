// The revert checker: a diagnostic run when a configuration object has been created and again a
// minute later. For a list of watched parameters it reads each one's value and value source,
// compares them with what the previous run recorded in a persistent cache, and reports through
// marker 13642166 which parameters "reverted" (were served from the server before, from a default
// or override now). It never changes a parameter value.
//
// Every piece (the cache store, the watched list, extra annotations) comes from the plug-in of
// registry data socket 0x68B60309, a record of five functions (signatures below); with that
// socket empty (every program of this build) the check returns at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/user_defaults_interface.h"
#include "foundation/value_object.h"
#include "platform/objects/object.h"
#include "rezadivuzizu/api.h"
#include "rezadivuzizu/debug_api.h"

/// Phases of the check: right after creation, and one minute later.
inline constexpr int32_t kKVRezadiVuzizuRevertCheckAfterInit = 1;
inline constexpr int32_t kKVRezadiVuzizuRevertCheckOneMinutePastInit = 2;

/// The checker's marker.
inline constexpr int32_t kKVRezadiVuzizuRevertCheckMarkerId = 13642166;
/// The cache layout the checker writes; a store holding another version is cleared first.
inline constexpr long long kKVRezadiVuzizuRevertCheckCacheVersion = 3;

/// The watched parameters of one run: a tag (the first part of every cache key) and the
/// parameters in order, each as (specifier, parameter name).
struct KVRezadiVuzizuRevertCheckWatchList {
  std::string tag;
  std::vector<std::pair<uint64_t, std::string>> parameters;
};

using KVRezadiVuzizuRevertCacheStore = std::shared_ptr<foundation::KVUserDefaultsInterface>;

// Signatures of the five functions of socket 0x68B60309's record, in record order.
/// annotations: (session) → extra marker annotations, or null.
using KVRezadiVuzizuRevertCheckAnnotationsFunction = platform::Ref<platform::Dictionary>(const platform::Id& session);
/// cacheForSession: (unit type, session) → the cache store, or null.
using KVRezadiVuzizuRevertCheckCacheForSessionFunction = KVRezadiVuzizuRevertCacheStore(int32_t unitType,
                                                                                        const platform::Id& session);
/// cacheForArgument: (unit type, the caller's cache argument) → the cache store, or null.
using KVRezadiVuzizuRevertCheckCacheForArgumentFunction = KVRezadiVuzizuRevertCacheStore(int32_t unitType,
                                                                                         const platform::Id& cache);
/// clearCache: (unit type, session) → nothing; empties the cache store.
using KVRezadiVuzizuRevertCheckClearCacheFunction = void(int32_t unitType, const platform::Id& session);
/// watchedParameters: (phase, unit type, session) → the watched list.
using KVRezadiVuzizuRevertCheckWatchedParametersFunction = KVRezadiVuzizuRevertCheckWatchList(int32_t phase,
                                                                                             int32_t unitType,
                                                                                             const platform::Id& session);

/// `KVRezadiVuzizuRevertCheck` (session or null, configuration object, phase, read options or
/// null, cache argument or null). Reports nothing back and throws nothing. Runs on the caller's
/// thread; it takes no lock, so the cache store and the marker logger must be thread-safe.
void KVRezadiVuzizuRevertCheck(const platform::Id& session, const std::shared_ptr<KVRezadiVuzizuAPI>& rezadivuzizu,
                               int32_t phase, const KVRezadiVuzizuOptionsRef& options, const platform::Id& cache);

/// One parameter's cache entry as the previous run wrote it.
class RevertCheckerCacheRow final : public foundation::KVValueObject {
 public:
  RevertCheckerCacheRow() = default;
  RevertCheckerCacheRow(uint64_t valueSource, const platform::Ref<platform::String>& exposureId,
                        const platform::Ref<platform::Number>& cacheTime);
  /// The row of a cache entry: null unless the entry is a dictionary. "value_source" is read with
  /// its integer value (0 when absent); a non-text "exposure_id" and a non-number "cache_time"
  /// read as absent.
  [[nodiscard]] static platform::Ref<RevertCheckerCacheRow> fromCacheEntry(const platform::Id& entry);

  [[nodiscard]] uint64_t valueSource() const { return valueSource_; }
  [[nodiscard]] const platform::Ref<platform::String>& exposureId() const { return exposureId_; }
  [[nodiscard]] const platform::Ref<platform::Number>& cacheTime() const { return cacheTime_; }

  [[nodiscard]] const foundation::FieldTable& fieldTable() const override;
  [[nodiscard]] std::string className() const override { return "RevertCheckerCacheRow"; }

 private:
  uint64_t valueSource_ = 0;
  platform::Ref<platform::String> exposureId_;
  platform::Ref<platform::Number> cacheTime_;
};

/// The checker's marker logger when socket 0x13047F54 names none: forwards to the process's shared
/// marker logger with the timestamp "now". Events are not forwarded.
class KVMCRevertCheckerDefaultLogger final : public platform::Object, public KVRezadiVuzizuPerfLoggerProtocol {
 public:
  void markerStart(int32_t markerId, int32_t instanceKey) override;
  void markerEnd(int32_t markerId, int16_t action, int32_t instanceKey) override;
  void markerPoint(int32_t markerId, int32_t instanceKey, const std::string& name,
                   const platform::Ref<platform::Dictionary>& annotations) override;
  void markerAnnotate(int32_t markerId, int32_t instanceKey,
                      const platform::Ref<platform::Dictionary>& annotations) override;
  void markEvent(int32_t, const std::string&, int32_t, const platform::Ref<platform::Dictionary>&) override {}
  /// A 32-bit random number.
  [[nodiscard]] int32_t generateInstanceKey() override;

  [[nodiscard]] std::string className() const override { return "KVMCRevertCheckerDefaultLogger"; }
};

namespace rezadivuzizu {

/// The name the checker gives a value source: the value-source table's, "SERVER" above 23.
[[nodiscard]] std::string revertCheckSourceName(int64_t valueSource);
/// The single distinct name of a list, "MULTIPLE_SOURCES" for more than one, "" for none.
[[nodiscard]] std::string revertCheckSourceSummary(const std::vector<std::string>& names);
/// Unit type names; 0, 5 and unknown types are "kRezadiVuzizuNullUnitType".
[[nodiscard]] std::string_view revertCheckUnitTypeName(int32_t unitType);
/// Entry-point names of the phases 0 to 9; "" past them.
[[nodiscard]] std::string_view revertCheckEntryPointName(int32_t phase);

}  // namespace rezadivuzizu
