// Glancewell's background-task listeners (registry socket 0x0972D6A8, one record: expired, start
// failed, ended, started): each background task the extension begins is timed as one instance of
// marker 33095682, keyed by the task identifier. The begin path calls `started` only once the
// platform has granted the task, an expiry calls `expired` before the task ends, and every end
// calls `ended` before the platform task is ended; so an instance reads start, annotations,
// ("expired"), end with action 467.
#pragma once

#include <cstdint>
#include <string>

namespace widgetsupport {

/// Marker 0x01F90002: one background task of the extension.
inline constexpr int32_t kQMBackgroundTaskMarkerId = 33095682;
/// The action the marker ends with.
inline constexpr int16_t kQMBackgroundTaskMarkerEndAction = 467;

/// Started: starts the instance now and annotates "name" (the task's name, or "(unknown)" when it
/// has none) and "taskIdentifier".
void QMBackgroundTaskMarkerStarted(uint64_t taskIdentifier, const std::string& name);
/// Expired: annotates "expired" = true.
void QMBackgroundTaskMarkerExpired(uint64_t taskIdentifier, const std::string& name);
/// Ended: ends the instance with action 467.
void QMBackgroundTaskMarkerEnded(uint64_t taskIdentifier, const std::string& name);
/// Start failed: the begin path never calls it (a refused task has no marker); does nothing.
void QMBackgroundTaskMarkerStartFailed(uint64_t taskIdentifier, const std::string& name);

}  // namespace widgetsupport
