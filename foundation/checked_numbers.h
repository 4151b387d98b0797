// Conversions from floating point to integers and floats that are defined for every input: the
// language leaves out-of-range conversions undefined, and payload values can be anything.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace foundation {

/// `value` truncated toward zero; NaN gives 0, values beyond the int64 range saturate.
[[nodiscard]] inline int64_t saturatingInt64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double; every double below it and at or above -2^63 converts.
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

/// `a * b` clamped to the int64 range.
[[nodiscard]] inline int64_t saturatingMultiply(int64_t a, int64_t b) {
  int64_t result;
  if (__builtin_mul_overflow(a, b, &result)) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min()
                                : std::numeric_limits<int64_t>::max();
  }
  return result;
}

/// `a + b` clamped to the int64 range.
[[nodiscard]] inline int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t result;
  if (__builtin_add_overflow(a, b, &result)) {
    return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return result;
}

/// `value` as a float, rounded to nearest as IEEE arithmetic does: beyond the float range that
/// gives ±infinity (what the platform's float accessors answer), NaN stays NaN.
[[nodiscard]] inline float narrowToFloat(double value) {
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between FLT_MAX and the next power of two (2^128): from there on rounding overflows.
  constexpr double kOverflow = kMax + 0x1p103;
  if (std::fabs(value) >= kOverflow) {
    return value > 0 ? std::numeric_limits<float>::infinity()
                     : -std::numeric_limits<float>::infinity();
  }
  if (std::fabs(value) > kMax) {
    return value > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  }
  return static_cast<float>(value);
}

}  // namespace foundation
