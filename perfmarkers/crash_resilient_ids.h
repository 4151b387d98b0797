// The ids held by the crash-resilient marker storage: the markers that were running when an
// earlier process died. Crash reports carry them so that a crash can be matched to the work in
// flight. No such storage exists in this build yet, so the set is empty; the storage, once built,
// answers here.
#pragma once

#include <cstdint>
#include <set>

[[nodiscard]] inline std::set<int64_t> mrkCrashResilientMarkerIds() { return {}; }
