// The in-memory recording listener.
#include "perfmarkers/mrk_recording_listener.h"
#include "platform/base/mutex.h"

#include <cstdio>

namespace halvern::perflogger {

// Turns each listener callback into one `Event` and appends it through `add`, the one place that
// writes to the list besides `clear`. Nothing tracks which markers are in flight, so a point or an
// end is kept even if no start was heard. Times are stored as they arrive, and the flag telling
// whether the caller supplied them is dropped. The queries scan or copy the list under the same
// mutex.
void MRKRecordingListener::add(Event event) {
  platform::MutexLock lock(mutex_);
  events_.push_back(std::move(event));
}

void MRKRecordingListener::onMarkerStart(int32_t markerId, int32_t instanceKey, int64_t startTimeNs, bool) {
  // Events are built by position, so the values follow the field order of `Event`: name,
  // annotations, level, action id, time.
  add({Kind::Start, markerId, instanceKey, {}, {}, 0, 0, startTimeNs});
}

void MRKRecordingListener::onMarkerEnd(int32_t markerId, int32_t instanceKey, int16_t actionId, int64_t endTimeNs,
                                       bool) {
  add({Kind::End, markerId, instanceKey, {}, {}, 0, actionId, endTimeNs});
}

void MRKRecordingListener::onMarkerDrop(int32_t markerId, int32_t instanceKey) {
  add({Kind::Drop, markerId, instanceKey, {}, {}, 0, 0, 0});
}

void MRKRecordingListener::onInstantEvent(int32_t markerId, const std::string& typeName, int32_t level,
                                          const MRKAnnotations& annotations, int64_t timeNs) {
  // Instant events belong to no instance, so the key is 0; the action id also stays 0, as this
  // callback brings none.
  add({Kind::Instant, markerId, 0, typeName, annotations, level, 0, timeNs});
}

void MRKRecordingListener::onMarkerAnnotate(int32_t markerId, int32_t instanceKey, const std::string& key,
                                            const MRKAnnotationValue& value) {
  // The key serves as the event's name for `annotation` to match, and the single list entry
  // carries the value.
  add({Kind::Annotate, markerId, instanceKey, key, {{key, value}}, 0, 0, 0});
}

void MRKRecordingListener::onMarkerTag(int32_t markerId, int32_t instanceKey, const std::string& tag) {
  add({Kind::Tag, markerId, instanceKey, tag, {}, 0, 0, 0});
}

void MRKRecordingListener::onMarkerPoint(int32_t markerId, const std::string& name, const MRKAnnotations& annotations,
                                         int32_t level, int32_t instanceKey, int64_t timeNs, bool) {
  add({Kind::Point, markerId, instanceKey, name, annotations, level, 0, timeNs});
}

std::vector<MRKRecordingListener::Event> MRKRecordingListener::events() const {
  platform::MutexLock lock(mutex_);
  return events_;
}

std::vector<std::string> MRKRecordingListener::pointNames(int32_t markerId, int32_t instanceKey) const {
  std::vector<std::string> out;
  platform::MutexLock lock(mutex_);
  for (const auto& e : events_) {
    if (e.kind == Kind::Point && e.markerId == markerId && e.instanceKey == instanceKey) out.push_back(e.name);
  }
  return out;
}

MRKAnnotationValue MRKRecordingListener::annotation(int32_t markerId, int32_t instanceKey,
                                                    const std::string& key) const {
  MRKAnnotationValue out;
  platform::MutexLock lock(mutex_);
  for (const auto& e : events_) {
    if (e.kind == Kind::Annotate && e.markerId == markerId && e.instanceKey == instanceKey && e.name == key) {
      // The scan runs to the end, so with values 1 and then 2 under one key the result is 2.
      out = e.annotations.front().value;
    }
  }
  return out;
}

std::string MRKRecordingListener::dump() const {
  // Indexed by `Kind`: a new kind needs its name at the same position here.
  static const char* kNames[] = {"start", "annotate", "point", "end", "drop", "instant", "tag"};
  std::string out;
  for (const auto& e : events()) {
    // Only the kind, id and key go through this buffer. The longest case, "annotate
    // 0xFFFFFFFF/-2147483648", takes 31 characters; names and values of free length are appended
    // to the string instead.
    char head[96];
    std::snprintf(head, sizeof head, "%s 0x%X/%d", kNames[static_cast<int>(e.kind)],
                  static_cast<unsigned>(e.markerId), e.instanceKey);
    out += head;
    if (!e.name.empty()) out += " " + e.name;
    if (e.kind == Kind::Point || e.kind == Kind::Instant) out += " level=" + std::to_string(e.level);
    if (e.kind == Kind::End) out += " action=" + std::to_string(e.actionId);
    for (const auto& a : e.annotations) {
      // An annotation's key was already printed as the name, so only its value follows, as in
      // "annotate 0xA/2 k = v"; other kinds print key=value pairs.
      if (e.kind == Kind::Annotate) {
        out += " = " + mrkAnnotationValueText(a.value);
      } else {
        out += " " + a.key + "=" + mrkAnnotationValueText(a.value);
      }
    }
    out += "\n";
  }
  return out;
}

void MRKRecordingListener::clear() {
  platform::MutexLock lock(mutex_);
  events_.clear();
}

}  // namespace halvern::perflogger
