// Media times (`CMTime`): a rational number of seconds, value / timescale, with a validity flag.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr uint32_t kCMTimeFlags_Valid = 1;

struct CMTime {
  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;  // kCMTimeFlags_Valid or 0
  int64_t epoch = 0;
};

/// The invalid time: what an unknown duration reads as.
inline constexpr CMTime kCMTimeInvalid{};

[[nodiscard]] inline bool CMTimeIsValid(const CMTime& time) { return (time.flags & kCMTimeFlags_Valid) != 0; }

/// `value` / `timescale` seconds; invalid for a timescale of zero or less.
[[nodiscard]] CMTime CMTimeMake(int64_t value, int32_t timescale);
/// `seconds` at `preferredTimescale`, rounded to the nearest unit; invalid for a NaN, an infinite
/// value or one that does not fit.
[[nodiscard]] CMTime CMTimeMakeWithSeconds(double seconds, int32_t preferredTimescale);
/// -1, 0 or 1 as `a` is earlier than, equal to or later than `b`, compared exactly. An invalid time
/// is later than every valid one and equal to another invalid one.
[[nodiscard]] int32_t CMTimeCompare(const CMTime& a, const CMTime& b);
/// The time in seconds (NaN when invalid).
[[nodiscard]] double CMTimeGetSeconds(const CMTime& time);

}  // namespace platform
