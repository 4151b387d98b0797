// Background-task marker listeners; contracts in background_task_markers.h.
#include "widgetsupport/host/background_task_markers.h"

#include "perfmarkers/mrk.h"

namespace widgetsupport {

namespace {

// The marker logger keys instances by 32 bits; identifiers are small counters, so no two open
// tasks share a key.
int32_t instanceKey(uint64_t taskIdentifier) { return static_cast<int32_t>(taskIdentifier); }

}  // namespace

void QMBackgroundTaskMarkerStarted(uint64_t taskIdentifier, const std::string& name) {
  // Taken before any marker work, so the time spent on starting and annotating counts as part of
  // the interval.
  const int64_t now = halvern::perflogger::mrkSharedLogger(kMRKSharedLoggerSelector)->currentMonotonicTimestamp();
  mrkMarkerStart(kMRKSharedLoggerSelector, kQMBackgroundTaskMarkerId, instanceKey(taskIdentifier), now, 0);
  mrkMarkerAnnotateWithBlock(kMRKSharedLoggerSelector, kQMBackgroundTaskMarkerId, instanceKey(taskIdentifier),
                             [&](const MRKAnnotationAdder& add) {
                               add("name", platform::str(name.empty() ? "(unknown)" : name));
                               // Keeps the full 64-bit identifier, since the instance key holds
                               // only its low 32 bits.
                               add("taskIdentifier", platform::Number::withUnsignedLongLong(taskIdentifier));
                             });
}

// Leaves the instance open. QMBackgroundTaskMarkerEnded must still follow, so an expired task also
// gets exactly one end.
void QMBackgroundTaskMarkerExpired(uint64_t taskIdentifier, const std::string&) {
  mrkMarkerAnnotateWithBlock(kMRKSharedLoggerSelector, kQMBackgroundTaskMarkerId, instanceKey(taskIdentifier),
                             [](const MRKAnnotationAdder& add) { add("expired", platform::boolean(true)); });
}

// The end action is the same for expired and finished tasks; only the "expired" annotation tells
// them apart. The key must come from the same identifier as at the start, or the end misses its
// instance.
void QMBackgroundTaskMarkerEnded(uint64_t taskIdentifier, const std::string&) {
  mrkMarkerEndOnSharedLogger(kMRKSharedLoggerSelector, kQMBackgroundTaskMarkerId, instanceKey(taskIdentifier),
                             kQMBackgroundTaskMarkerEndAction);
}

// No instance was opened for a refused task, so there is nothing to annotate or end.
void QMBackgroundTaskMarkerStartFailed(uint64_t, const std::string&) {}

}  // namespace widgetsupport
