// The in-memory recording marker logger.
#include "perfmarkers/mrk_recording.h"

#include <cstdio>

namespace halvern::perflogger {

// Records marker calls as a list of events and answers queries from that list. A start puts the
// marker id and instance key into `active_`; points, annotations, ends and drops are recorded only
// while that pair is there, while instant events skip the test. One mutex guards both sets and the
// list, and it is not recursive, so code holding it must not call a method that locks it. A
// timestamp of -1 becomes the current monotonic time, and other values pass through.
int64_t MRKRecordingLogger::now(int64_t timestamp) {
  return timestamp == -1 ? currentMonotonicTimestamp() : timestamp;
}

bool MRKRecordingLogger::markerStartWithAutoEnd(int32_t markerId, int autoEnd, int32_t instanceKey,
                                                int64_t timestamp) {
  // The clock is read before the lock, so waiting for the mutex does not shift the time; events
  // from two threads may therefore sit slightly out of time order.
  const int64_t t = now(timestamp);
  std::lock_guard<std::mutex> lock(mutex_);
  // A second start of an instance in flight restarts it, as the engine does.
  active_.insert({markerId, instanceKey});
  if (autoEnd) autoEnd_.insert({markerId, instanceKey});
  events_.push_back({Kind::Start, markerId, instanceKey, {}, {}, 0, 0, t});
  return true;
}

void MRKRecordingLogger::markerAnnotate(int32_t markerId, const std::string& key, const platform::Id& value,
                                        int32_t instanceKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_.count({markerId, instanceKey})) return;
  // The key is stored twice: as the event's name, which `annotation` matches, and in the
  // one-element list, whose value it returns.
  events_.push_back({Kind::Annotate, markerId, instanceKey, key, {{key, value}}, 0, 0, 0});
}

void MRKRecordingLogger::endFlaggedMarkers(int16_t actionId) {
  // The pairs are copied first because `markerEnd` takes the same mutex and erases from
  // `autoEnd_`, which would deadlock or break a loop over the set itself.
  std::vector<std::pair<int32_t, int32_t>> flagged;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flagged.assign(autoEnd_.begin(), autoEnd_.end());
  }
  // With -1 each end reads the clock for itself. If another thread ends a marker after the copy,
  // `markerEnd` finds no active pair and records nothing.
  for (auto& [id, key] : flagged) markerEnd(id, actionId, key, -1);
}

void MRKRecordingLogger::markerEnd(int32_t markerId, int16_t actionId, int32_t instanceKey, int64_t timestamp) {
  const int64_t t = now(timestamp);
  std::lock_guard<std::mutex> lock(mutex_);
  // `erase` returns how many pairs it removed, 0 or 1, so one call both tests and clears: a second
  // end of the same instance stops here.
  if (!active_.erase({markerId, instanceKey})) return;
  autoEnd_.erase({markerId, instanceKey});
  events_.push_back({Kind::End, markerId, instanceKey, {}, {}, 0, actionId, t});
}

void MRKRecordingLogger::markerDrop(int32_t markerId, int32_t instanceKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_.erase({markerId, instanceKey})) return;
  autoEnd_.erase({markerId, instanceKey});
  events_.push_back({Kind::Drop, markerId, instanceKey, {}, {}, 0, 0, 0});
}

bool MRKRecordingLogger::isMarkerActive(int32_t markerId, int32_t instanceKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_.count({markerId, instanceKey}) != 0;
}

void MRKRecordingLogger::markerPointWithAnnotations(int32_t markerId, const std::string& name,
                                                    MRKAnnotations annotations, int32_t level, int,
                                                    int32_t instanceKey, int64_t timestamp) {
  const int64_t t = now(timestamp);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_.count({markerId, instanceKey})) return;
  events_.push_back({Kind::Point, markerId, instanceKey, name, std::move(annotations), level, 0, t});
}

void MRKRecordingLogger::logInstantEvent(int32_t markerId, const std::string& typeName, int32_t level,
                                         int16_t actionId, MRKAnnotations annotations) {
  const int64_t t = currentMonotonicTimestamp();
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back({Kind::Instant, markerId, 0, typeName, std::move(annotations), level, actionId, t});
}

std::vector<MRKRecordingLogger::Event> MRKRecordingLogger::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<std::string> MRKRecordingLogger::pointNames(int32_t markerId, int32_t instanceKey) const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& e : events_) {
    if (e.kind == Kind::Point && e.markerId == markerId && e.instanceKey == instanceKey) out.push_back(e.name);
  }
  return out;
}

platform::Id MRKRecordingLogger::annotation(int32_t markerId, int32_t instanceKey, const std::string& key) const {
  platform::Id out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& e : events_) {
    if (e.kind == Kind::Annotate && e.markerId == markerId && e.instanceKey == instanceKey && e.name == key) {
      // No break: a later match overwrites an earlier one. `front()` is valid because
      // `markerAnnotate` stores exactly one annotation.
      out = e.annotations.front().value;
    }
  }
  return out;
}

std::string MRKRecordingLogger::dump() const {
  // Indexed by `Kind`, so the order must follow the enum.
  static const char* kNames[] = {"start", "annotate", "point", "end", "drop", "instant"};
  std::string out;
  // `events()` locks and copies, so this method must not hold the mutex, and the formatting runs
  // unlocked.
  for (const auto& e : events()) {
    char head[96];
    std::snprintf(head, sizeof head, "%s 0x%X/%d", kNames[static_cast<int>(e.kind)],
                  static_cast<unsigned>(e.markerId), e.instanceKey);
    out += head;
    if (!e.name.empty()) out += " " + e.name;
    if (e.kind == Kind::Point || e.kind == Kind::Instant) out += " level=" + std::to_string(e.level);
    if (e.kind == Kind::End) out += " action=" + std::to_string(e.actionId);
    for (const auto& a : e.annotations) {
      if (e.kind == Kind::Annotate) {
        out += " = " + platform::describe(a.value);
      } else {
        out += " " + a.key + "=" + platform::describe(a.value);
      }
    }
    out += "\n";
  }
  return out;
}

void MRKRecordingLogger::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the list is emptied. A marker in flight stays in `active_`, so its later end is still
  // recorded, without a start before it.
  events_.clear();
}

}  // namespace halvern::perflogger
