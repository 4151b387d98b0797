// Debugging views of a configuration object and the marker-logger protocol that RezadiVuzizu's
// diagnostics report through. Conformance is a dynamic_cast, as for the protocols of api.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/objects/object.h"
#include "rezadivuzizu/api.h"

namespace rezadivuzizu {

/// What a unit's configuration manager last fetched from the server, as its cache records it.
struct KVRezadiVuzizuLastSyncData {
  std::string timeStampFromCache;
  std::string appVersionFromCache;
  std::string deviceIdFromCache;
  /// Milliseconds since 1970 of the last sync; absent when none is known.
  std::optional<int64_t> lastSyncTimeMs;
};

/// The facts a unit's configuration manager answers for diagnostics. The manager itself (fetching,
/// syncing) belongs to the host app; no program of this build creates one.
class KVRezadiVuzizuManager {
 public:
  virtual ~KVRezadiVuzizuManager() = default;
  [[nodiscard]] virtual int32_t configStatus() = 0;
  /// The initialisation status; absent while the manager has none.
  [[nodiscard]] virtual std::optional<int32_t> initStatus() = 0;
  [[nodiscard]] virtual bool isReadOnly() = 0;
  /// Absent when the manager has not synced or does not keep the data.
  [[nodiscard]] virtual std::optional<KVRezadiVuzizuLastSyncData> lastSyncData() = 0;
};

}  // namespace rezadivuzizu

/// A configuration object that exposes its manager for diagnostics.
class KVRezadiVuzizuDebugAPI : public KVRezadiVuzizuAPI {
 public:
  /// Null when the object has no manager.
  [[nodiscard]] virtual std::shared_ptr<rezadivuzizu::KVRezadiVuzizuManager> configManager() = 0;
};

/// The marker logger of RezadiVuzizu's diagnostics. An implementation must be safe to call from
/// any thread. Annotation dictionaries hold text keys; values are texts, numbers or arrays of them.
class KVRezadiVuzizuPerfLoggerProtocol {
 public:
  virtual ~KVRezadiVuzizuPerfLoggerProtocol() = default;
  virtual void markerStart(int32_t markerId, int32_t instanceKey) = 0;
  virtual void markerEnd(int32_t markerId, int16_t action, int32_t instanceKey) = 0;
  virtual void markerPoint(int32_t markerId, int32_t instanceKey, const std::string& name,
                           const platform::Ref<platform::Dictionary>& annotations) = 0;
  virtual void markerAnnotate(int32_t markerId, int32_t instanceKey,
                              const platform::Ref<platform::Dictionary>& annotations) = 0;
  virtual void markEvent(int32_t markerId, const std::string& subType, int32_t level,
                         const platform::Ref<platform::Dictionary>& annotations) = 0;
  [[nodiscard]] virtual int32_t generateInstanceKey() = 0;
};
