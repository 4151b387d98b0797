// A marker logger that keeps what it is told in memory: the in-flight markers and a list of every
// start, point, annotation, end and instant event. Programs install it to print the markers of
// a run; tests install it to check them. It does no sampling and has no delegates.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "perfmarkers/mrk.h"

namespace halvern::perflogger {

class MRKRecordingLogger final : public MRKBase {
 public:
  enum class Kind { Start, Annotate, Point, End, Drop, Instant };
  struct Event {
    Kind kind;
    int32_t markerId;
    int32_t instanceKey;
    std::string name;  // point or instant-event name, annotation key
    MRKAnnotations annotations;  // point data, instant-event data, or the one annotation
    int32_t level = 0;
    int16_t actionId = 0;
    int64_t timestamp = 0;  // -1 already replaced by the current time
  };

  bool markerStartWithAutoEnd(int32_t markerId, int autoEnd, int32_t instanceKey, int64_t timestamp) override;
  void markerAnnotate(int32_t markerId, const std::string& key, const platform::Id& value,
                      int32_t instanceKey) override;
  void endFlaggedMarkers(int16_t actionId) override;
  void markerEnd(int32_t markerId, int16_t actionId, int32_t instanceKey, int64_t timestamp) override;
  void markerDrop(int32_t markerId, int32_t instanceKey) override;
  bool isMarkerActive(int32_t markerId, int32_t instanceKey) override;
  void markerPointWithAnnotations(int32_t markerId, const std::string& name, MRKAnnotations annotations,
                                  int32_t level, int captureProviderData, int32_t instanceKey,
                                  int64_t timestamp) override;
  void logInstantEvent(int32_t markerId, const std::string& typeName, int32_t level, int16_t actionId,
                       MRKAnnotations annotations) override;
  using MRKBase::logInstantEvent;

  [[nodiscard]] std::vector<Event> events() const;
  /// Names of the points recorded on one marker instance, in order.
  [[nodiscard]] std::vector<std::string> pointNames(int32_t markerId, int32_t instanceKey) const;
  /// The last value annotated under `key` on a marker instance, or null.
  [[nodiscard]] platform::Id annotation(int32_t markerId, int32_t instanceKey, const std::string& key) const;
  /// One line per event, e.g. "point 0x3538EE/0 initialize_plugins level=7".
  [[nodiscard]] std::string dump() const;
  void clear();

 private:
  int64_t now(int64_t timestamp);

  mutable std::mutex mutex_;
  std::set<std::pair<int32_t, int32_t>> active_;      // guarded by mutex_
  std::set<std::pair<int32_t, int32_t>> autoEnd_;     // guarded by mutex_
  std::vector<Event> events_;                         // guarded by mutex_
};

}  // namespace halvern::perflogger
