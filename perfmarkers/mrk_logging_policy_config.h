// The in-memory marker logging policy (`KVMRKLoggingPolicyConfig`, parsed and updated in
// mrk_logging_policy_config.cpp; the model's coding is mrk_logging_policy_model.cpp): per-marker and per-module
// rates, methods and metadata masks, the blocklist, crash-resilience settings and pivots, plus the
// resolution cache the product delegate fills. One object is shared by reference between the
// policy that rebuilds it in place (perfmarkers/product/mrk_logging_policy.h), the product
// delegate and the crash-resilient listener. The model it is rebuilt from, one JSON text per
// section as the server sends them, is `KVMRKLoggingPolicyModel`.
//
// Section formats (every section is a JSON text; a text that is not JSON, or not an object, keeps
// that section's previous contents; the blocklist is emptied first and stays empty):
//   "sampling", "sampling_method", "metadata": {"*": default, "<module>": value,
//       "<module>": {"*": value, "<marker>": value}}; in "sampling_method" and "metadata" an inner
//       value may be {"type": value}. Keys: module << 16, (module << 16) | marker, 32 bits.
//   "event_blocklist": [marker id, ...] (integers or integer strings).
//   "crash_resiliency": {"<marker id>": {"annotations": [key...], "points": [name...]}}.
//   "pivots": {"<marker id>": {"<name>": integer}}.
// "Integer" values: numbers, or strings whose leading-digits value is non-zero or which are
// exactly "0"; the integer value of anything else is 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/value_object.h"
#include "perfmarkers/mrk_sampling.h"
#include "platform/base/mutex.h"
#include "platform/objects/object.h"

namespace halvern::perflogger {

/// The server's policy as one JSON text per section; a value object with keyed coding under the
/// "NSString*<property>" keys (older archives may carry only the legacy
/// "NSDictionary<NSString *, NSObject *>*samplingRates" dictionary instead of the sampling text).
class KVMRKLoggingPolicyModel final : public foundation::KVValueObject {
 public:
  static constexpr const char* kClassName = "KVMRKLoggingPolicyModel";
  static constexpr const char* kLegacySamplingRatesKey = "NSDictionary<NSString *, NSObject *>*samplingRates";

  KVMRKLoggingPolicyModel() = default;
  using Text = platform::Ref<platform::String>;
  /// `initWithVersion:checksum:ownerUserID:...`: keeps the nine texts (null stays null).
  [[nodiscard]] static platform::Ref<KVMRKLoggingPolicyModel> make(Text version, Text checksum, Text ownerUserID,
                                                                  Text samplingConfig, Text samplingPoliciesConfig,
                                                                  Text metadataProviderConfig, Text pivotsConfig,
                                                                  Text eventBlockListConfig, Text eventCrashResiliency);
  /// `loggingPolicyModelFrom:version:mrkChecksum:ownerUserID:`: the six sections of `perf`
  /// ("sampling", "sampling_method", "metadata", "pivots", "event_blocklist",
  /// "crash_resiliency"); a section that is not a string is kept as absent.
  [[nodiscard]] static platform::Ref<KVMRKLoggingPolicyModel> from(const platform::Dictionary& perf, Text version,
                                                                  Text checksum, Text ownerUserID);
  /// `loggingPolicyModelFromConfigDictionary:`: null for null; else with the dictionary's
  /// "version" and "checksum" and no owner.
  [[nodiscard]] static platform::Ref<KVMRKLoggingPolicyModel> fromConfigDictionary(
      const platform::Ref<platform::Dictionary>& perf);

  Text version;
  Text checksum;
  Text ownerUserID;
  Text JSONEncodedSamplingConfig;
  Text JSONEncodedSamplingPoliciesConfig;
  Text JSONEncodedMetadataProviderConfig;
  Text JSONEncodedPivotsConfig;
  Text JSONEncodedEventBlockListConfig;
  Text JSONEncodedEventCrashResiliency;

  [[nodiscard]] const foundation::FieldTable& fieldTable() const override;
  [[nodiscard]] std::string className() const override { return kClassName; }
  /// Registers the class for keyed decoding, legacy key included (idempotent).
  static void registerForCoding();
};

/// The parsed form of one marker-value section: a default and values by full marker id or module
/// key (module << 16). Values keep 64 bits; the rate and method tables keep the low 32.
struct KVMRKMarkerValues {
  std::optional<int64_t> defaultValue;
  std::unordered_map<int32_t, int64_t> values;
};

/// One of the policy's marker-value tables, with the table's own lock.
template <class V>
class KVMRKMarkerValueTable {
 public:
  /// The value for `markerId`, else for its module key, else the default, else none.
  [[nodiscard]] std::optional<V> lookup(int32_t markerId) const {
    platform::MutexLock lock(mutex_);
    if (auto it = values_.find(markerId); it != values_.end()) return it->second;
    if (auto it = values_.find(static_cast<int32_t>(static_cast<uint32_t>(markerId) & 0xFFFF0000u));
        it != values_.end()) {
      return it->second;
    }
    return defaultValue_;
  }
  /// Takes over `parsed` under this table's lock.
  void replaceWith(const KVMRKMarkerValues& parsed) {
    std::unordered_map<int32_t, V> values;
    values.reserve(parsed.values.size());
    for (const auto& [key, value] : parsed.values) values.emplace(key, static_cast<V>(value));
    platform::MutexLock lock(mutex_);
    defaultValue_ = parsed.defaultValue ? std::optional<V>(static_cast<V>(*parsed.defaultValue)) : std::nullopt;
    values_ = std::move(values);
  }

 private:
  mutable platform::Mutex mutex_;
  std::optional<V> defaultValue_ KV_GUARDED_BY(mutex_);
  std::unordered_map<int32_t, V> values_ KV_GUARDED_BY(mutex_);
};

/// What the crash-resilient listener mirrors of one marker.
struct KVMRKCrashResilienceSetting {
  bool enabled = false;
  std::unordered_set<std::string> annotationKeys;
  std::unordered_set<std::string> pointNames;
};

class KVMRKLoggingPolicyConfig;

/// Told after every update of a configuration it was added to (held weakly).
class KVMRKLoggingPolicyConfigListener {
 public:
  virtual ~KVMRKLoggingPolicyConfigListener() = default;
  virtual void loggingPolicyConfigDidUpdate(KVMRKLoggingPolicyConfig& config) = 0;
};

/// Lock order: `resolutionLock`, then one table's own lock; the listeners' lock only after
/// `resolutionLock` is released. Readers of a single table take only that table's lock.
class KVMRKLoggingPolicyConfig {
 public:
  KVMRKLoggingPolicyConfig();
  KVMRKLoggingPolicyConfig(const KVMRKLoggingPolicyConfig&) = delete;
  KVMRKLoggingPolicyConfig& operator=(const KVMRKLoggingPolicyConfig&) = delete;

  /// Rebuilds every section from the model in place (malformed sections keep their contents, the
  /// blocklist is emptied), empties the resolution cache, then tells the live listeners.
  void updateWithModel(const KVMRKLoggingPolicyModel& model);
  /// Empties every section and the cache in place, then tells the listeners: the state of a new
  /// configuration, seen by every holder of this one.
  void clear();

  void addUpdateListener(std::weak_ptr<KVMRKLoggingPolicyConfigListener> listener);
  [[nodiscard]] bool isBlocklisted(int32_t markerId) const;

  /// A resolution: method in the low 32 bits and rate in the high 32 bits, and the mask.
  struct Resolution {
    int64_t methodAndRate = 0;
    int64_t mask = 0;
  };

  std::unordered_map<int32_t, std::unordered_map<std::string, int32_t>> pivots KV_GUARDED_BY(pivotsMutex);
  mutable platform::Mutex pivotsMutex;
  std::unordered_map<int32_t, KVMRKCrashResilienceSetting> crashResilience KV_GUARDED_BY(crashResilienceMutex);
  mutable platform::Mutex crashResilienceMutex;
  KVMRKMarkerValueTable<int32_t> samplingMethods;
  KVMRKMarkerValueTable<int32_t> sampleRates;
  KVMRKMarkerValueTable<int64_t> metadataMasks;
  std::unordered_set<int32_t> blocklist KV_GUARDED_BY(blocklistMutex);
  mutable platform::Mutex blocklistMutex;
  std::unordered_map<int32_t, Resolution> resolutionCache KV_GUARDED_BY(resolutionLock);
  platform::Mutex resolutionLock;
  const std::unique_ptr<DefaultMetadataProviderConfiguration> defaultMetadataProviderConfiguration;

 private:
  void notifyListeners();
  std::vector<std::weak_ptr<KVMRKLoggingPolicyConfigListener>> updateListeners_ KV_GUARDED_BY(listenersMutex_);
  platform::Mutex listenersMutex_;
};

/// Parses a "sampling" (`typedObjects` false), "sampling_method" or "metadata" (true) section.
/// Nothing when the text is absent, not JSON or not an object.
[[nodiscard]] std::optional<KVMRKMarkerValues> mrkParseMarkerValueSection(const platform::Ref<platform::String>& text,
                                                                         bool typedObjects);
/// Parses an "event_blocklist" section; nothing when the text is absent, empty, not JSON or not
/// an array.
[[nodiscard]] std::optional<std::unordered_set<int32_t>> mrkParseBlocklistSection(
    const platform::Ref<platform::String>& text);
/// Parses a "crash_resiliency" section; nothing when the text is absent, not JSON or not an object.
[[nodiscard]] std::optional<std::unordered_map<int32_t, KVMRKCrashResilienceSetting>> mrkParseCrashResilienceSection(
    const platform::Ref<platform::String>& text);
/// Parses a "pivots" section; nothing when the text is absent, not JSON or not an object.
[[nodiscard]] std::optional<std::unordered_map<int32_t, std::unordered_map<std::string, int32_t>>>
mrkParsePivotsSection(const platform::Ref<platform::String>& text);

}  // namespace halvern::perflogger
