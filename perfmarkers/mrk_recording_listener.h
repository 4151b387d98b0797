// A listener that keeps every step of the markers it follows in memory: programs add it to print
// the markers of a run (pushmend --markers), tests to check them.
#pragma once

#include <string>
#include <vector>

#include "perfmarkers/mrk_listener.h"
#include "platform/base/mutex.h"

namespace halvern::perflogger {

class MRKRecordingListener final : public MRKListener {
 public:
  enum class Kind { Start, Annotate, Point, End, Drop, Instant, Tag };
  struct Event {
    Kind kind;
    int32_t markerId = 0;
    int32_t instanceKey = 0;  // 0 for instant events
    std::string name;  // point or instant-event name, annotation key, tag
    MRKAnnotations annotations;  // point data, instant-event data, or the one annotation
    int32_t level = 0;
    int16_t actionId = 0;
    int64_t timeNs = 0;
  };

  void onMarkerStart(int32_t markerId, int32_t instanceKey, int64_t startTimeNs, bool timeSuppliedByCaller) override;
  void onMarkerEnd(int32_t markerId, int32_t instanceKey, int16_t actionId, int64_t endTimeNs,
                   bool timeSuppliedByCaller) override;
  void onMarkerDrop(int32_t markerId, int32_t instanceKey) override;
  void onInstantEvent(int32_t markerId, const std::string& typeName, int32_t level, const MRKAnnotations& annotations,
                      int64_t timeNs) override;
  void onMarkerAnnotate(int32_t markerId, int32_t instanceKey, const std::string& key,
                        const MRKAnnotationValue& value) override;
  void onMarkerTag(int32_t markerId, int32_t instanceKey, const std::string& tag) override;
  void onMarkerPoint(int32_t markerId, const std::string& name, const MRKAnnotations& annotations, int32_t level,
                     int32_t instanceKey, int64_t timeNs, bool timeSuppliedByCaller) override;

  [[nodiscard]] std::vector<Event> events() const;
  /// Names of the points heard on one marker instance, in order.
  [[nodiscard]] std::vector<std::string> pointNames(int32_t markerId, int32_t instanceKey) const;
  /// The last value annotated under `key` on a marker instance (code 0 when none).
  [[nodiscard]] MRKAnnotationValue annotation(int32_t markerId, int32_t instanceKey, const std::string& key) const;
  /// One line per event, e.g. "point 0x3538EE/0 initialize_plugins level=7 dirty_mem_b=1234".
  [[nodiscard]] std::string dump() const;
  void clear();

 private:
  void add(Event event);

  mutable platform::Mutex mutex_;
  std::vector<Event> events_ KV_GUARDED_BY(mutex_);
};

}  // namespace halvern::perflogger
