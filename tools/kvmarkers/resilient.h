// kvmarkers' crash-resilient marker storage: the switch its registry's socket 0x09F981DF answers
// with (set by `run --product --resilient` and by `resilient-report`), and the report of the
// previous run's files.
#pragma once

#include <atomic>

namespace kvmarkers {

/// What both predicates of socket 0x09F981DF answer: the storage and the critical file are on.
inline std::atomic<bool> gResilient{false};
/// The predicate function of socket 0x09F981DF (kvmarkers.overlay).
bool resilientSwitch();

/// `kvmarkers resilient-report`: opens the previous run (rotating the run directories) and prints
/// its report as one JSON object (an empty report without a readable previous run). Returns 0.
int resilientReportCommand();

}  // namespace kvmarkers
