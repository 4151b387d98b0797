// The ids held by the crash-resilient marker storage of the previous run: the markers that were
// running when an earlier process died. Crash reports carry them so that a crash can be matched to
// the work in flight. Computed once per process (the first call rotates the run directories and
// reads the newest one, perfmarkers/crash_resilient_storage.h); empty without a previous run.
#pragma once

#include <cstdint>
#include <set>

[[nodiscard]] std::set<int64_t> mrkResilientMarkerIdsForCrashReport();
