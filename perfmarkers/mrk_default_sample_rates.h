// The default marker sample rates, used while the server's logging policy gives a marker none:
// a table by full marker id, then one by module, then 10000. Both tables are generated at build
// time from perfmarkers/tables/default_sample_rates.txt (gen_default_sample_rates.py); lookups
// allocate nothing and take no lock.
#pragma once

#include <cstdint>

namespace halvern::perflogger {

/// The rate the build can fall back to for markers of no listed module.
inline constexpr int32_t kMRKDefaultSampleRateFallback = 10000;

/// The marker table's rate, or -1 when the id has no row (no row holds -1).
[[nodiscard]] int32_t mrkDefaultMarkerSampleRate(uint32_t markerId);
/// The module table's rate, or -1 when the module has no row.
[[nodiscard]] int32_t mrkDefaultModuleSampleRate(int32_t module);
/// The marker's row, else its module's row (module = id >> 16 with sign, so ids with the sign bit
/// set never match), else 10000.
[[nodiscard]] int32_t mrkDefaultSampleRate(int32_t markerId);

}  // namespace halvern::perflogger
