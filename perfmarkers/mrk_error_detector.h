// The misuse detector: an instrumentation listener that keeps the keys it believes in flight and
// reports calls on markers that are not (or a second start of one that is), and the reporter that
// turns the reports into "mrk_error_detector" instant events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "perfmarkers/mrk_listener.h"
#include "platform/base/mutex.h"

namespace halvern::perflogger {

/// Error codes: 1 start of a key in flight ("invalidStart"), 2 end of a key not in flight
/// ("actionId N"), 3 drop ("invalidDrop"), 4 annotation (the key), 5 tag ("invalidTag"),
/// 6 point (the point name).
class MRKInstrumentationErrorDetectorListener final : public MRKInstrumentationListener {
 public:
  /// Without `checkedMarkerIds` every marker is checked.
  explicit MRKInstrumentationErrorDetectorListener(
      std::vector<std::shared_ptr<MRKInstrumentationErrorListener>> reporters,
      std::optional<std::unordered_set<int32_t>> checkedMarkerIds = std::nullopt);

  void onStart(MRKBase& engine, int32_t markerId, int32_t instanceKey) override;
  void onAnnotate(MRKBase& engine, int32_t markerId, int32_t instanceKey, std::string_view key) override;
  void onTag(MRKBase& engine, int32_t markerId, int32_t instanceKey) override;
  void onPoint(MRKBase& engine, int32_t markerId, int32_t instanceKey, std::string_view name) override;
  void onEnd(MRKBase& engine, int32_t markerId, int32_t instanceKey, int16_t actionId) override;
  void onDrop(MRKBase& engine, int32_t markerId, int32_t instanceKey) override;

 private:
  [[nodiscard]] bool checks(int32_t markerId) const;
  void report(MRKBase& engine, int32_t code, int32_t markerId, int32_t instanceKey, const std::string& message);
  /// Checks membership under the mutex; reports outside it (a reporter logs into the engine).
  void checkInFlight(MRKBase& engine, int32_t code, int32_t markerId, int32_t instanceKey, const std::string& message);

  std::optional<std::unordered_set<int32_t>> checkedMarkerIds_;
  std::vector<std::shared_ptr<MRKInstrumentationErrorListener>> reporters_;
  std::unordered_set<int64_t> inFlight_ KV_GUARDED_BY(mutex_);
  platform::Mutex mutex_;
};

/// Logs codes 1, 2, 4 and 6 as instant events "mrk_error_detector" at level 3 on the same marker
/// id, with action ids 10086, 10294, 10087 and 10088 and the annotations "instanceId" and
/// "debugInfo". Codes 3 and 5 are not logged.
class KVMRKInstrumentationErrorReporter final : public MRKInstrumentationErrorListener {
 public:
  void onInstrumentationError(MRKBase& engine, const int32_t& code, int32_t markerId, int32_t instanceKey,
                              const std::string& message) override;
};

}  // namespace halvern::perflogger
