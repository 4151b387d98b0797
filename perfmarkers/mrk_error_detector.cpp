// The misuse detector and its reporter.
#include "perfmarkers/mrk_error_detector.h"

#include "perfmarkers/mrk.h"
#include "platform/base/mutex.h"

namespace halvern::perflogger {

namespace {

// Tracks which marker instances are open and passes calls that don't fit that state to the
// reporters. A start inserts the packed key into `inFlight_`, an end or drop erases it, and
// annotations, tags and points only look it up through `checkInFlight`. Each path first skips
// marker ids outside the configured set, then touches `inFlight_` under `mutex_` and calls
// `report` after releasing it. The reporter at the end maps the code to an action id and logs an
// instant event into the same engine.
int64_t detectorKey(int32_t markerId, int32_t instanceKey) {
  // Marker 5 with instance 2 gives 0x0000000200000005. The uint32_t cast on the marker id matters:
  // -1 would otherwise sign-extend and overwrite the instance half.
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(instanceKey)) << 32) |
                              static_cast<uint32_t>(markerId));
}

}  // namespace

MRKInstrumentationErrorDetectorListener::MRKInstrumentationErrorDetectorListener(
    std::vector<std::shared_ptr<MRKInstrumentationErrorListener>> reporters,
    std::optional<std::unordered_set<int32_t>> checkedMarkerIds)
    : checkedMarkerIds_(std::move(checkedMarkerIds)), reporters_(std::move(reporters)) {}

bool MRKInstrumentationErrorDetectorListener::checks(int32_t markerId) const {
  // A set that is present but empty turns checking off for every marker.
  return !checkedMarkerIds_ || checkedMarkerIds_->count(markerId) != 0;
}

void MRKInstrumentationErrorDetectorListener::report(MRKBase& engine, int32_t code, int32_t markerId,
                                                     int32_t instanceKey, const std::string& message) {
  for (const auto& reporter : reporters_) reporter->onInstrumentationError(engine, code, markerId, instanceKey, message);
}

void MRKInstrumentationErrorDetectorListener::onStart(MRKBase& engine, int32_t markerId, int32_t instanceKey) {
  if (!checks(markerId)) return;
  bool inserted;
  {
    platform::MutexLock lock(mutex_);
    // A repeated start leaves a single entry, so start, start, end, end on one key reports code 1
    // at the second start and code 2 at the second end.
    inserted = inFlight_.insert(detectorKey(markerId, instanceKey)).second;
  }
  if (!inserted) report(engine, 1, markerId, instanceKey, "invalidStart");
}

void MRKInstrumentationErrorDetectorListener::onEnd(MRKBase& engine, int32_t markerId, int32_t instanceKey,
                                                    int16_t actionId) {
  if (!checks(markerId)) return;
  bool erased;
  {
    platform::MutexLock lock(mutex_);
    // Erasing tests and removes in one step, so when two threads end the same key at once, one
    // succeeds and the other reports.
    erased = inFlight_.erase(detectorKey(markerId, instanceKey)) != 0;
  }
  if (!erased) report(engine, 2, markerId, instanceKey, "actionId " + std::to_string(actionId));
}

void MRKInstrumentationErrorDetectorListener::onDrop(MRKBase& engine, int32_t markerId, int32_t instanceKey) {
  if (!checks(markerId)) return;
  bool erased;
  {
    platform::MutexLock lock(mutex_);
    // Drops and ends share the set: a drop after an end reports code 3, an end after a drop code
    // 2.
    erased = inFlight_.erase(detectorKey(markerId, instanceKey)) != 0;
  }
  if (!erased) report(engine, 3, markerId, instanceKey, "invalidDrop");
}

void MRKInstrumentationErrorDetectorListener::checkInFlight(MRKBase& engine, int32_t code, int32_t markerId,
                                                            int32_t instanceKey, const std::string& message) {
  if (!checks(markerId)) return;
  bool present;
  {
    platform::MutexLock lock(mutex_);
    present = inFlight_.count(detectorKey(markerId, instanceKey)) != 0;
  }
  if (!present) report(engine, code, markerId, instanceKey, message);
}

void MRKInstrumentationErrorDetectorListener::onAnnotate(MRKBase& engine, int32_t markerId, int32_t instanceKey,
                                                         std::string_view key) {
  checkInFlight(engine, 4, markerId, instanceKey, std::string(key));
}

void MRKInstrumentationErrorDetectorListener::onTag(MRKBase& engine, int32_t markerId, int32_t instanceKey) {
  checkInFlight(engine, 5, markerId, instanceKey, "invalidTag");
}

void MRKInstrumentationErrorDetectorListener::onPoint(MRKBase& engine, int32_t markerId, int32_t instanceKey,
                                                      std::string_view name) {
  checkInFlight(engine, 6, markerId, instanceKey, std::string(name));
}

void KVMRKInstrumentationErrorReporter::onInstrumentationError(MRKBase& engine, const int32_t& code, int32_t markerId,
                                                               int32_t instanceKey, const std::string& message) {
  int16_t actionId;
  switch (code) {
    case 1: actionId = 10086; break;
    case 2: actionId = 10294; break;
    case 4: actionId = 10087; break;
    case 6: actionId = 10088; break;
    default: return;  // drops and tags of unknown keys are not worth an event
  }
  MRKAnnotations annotations;
  // The event call takes no instance key, so it travels as an annotation. A second end of instance
  // 3 with action 2 logs action 10294, instanceId 3 and debugInfo "actionId 2".
  annotations.emplace_back("instanceId", MRKAnnotationValue(static_cast<int64_t>(instanceKey)));
  annotations.emplace_back("debugInfo", MRKAnnotationValue(message));
  engine.logInstantEvent(markerId, "mrk_error_detector", 3, actionId, std::move(annotations));
}

}  // namespace halvern::perflogger
