// See media_time.h.
#include "platform/media/media_time.h"

#include <cmath>
#include <limits>

namespace platform {

CMTime CMTimeMake(int64_t value, int32_t timescale) {
  if (timescale <= 0) return kCMTimeInvalid;
  return CMTime{value, timescale, kCMTimeFlags_Valid, 0};
}

CMTime CMTimeMakeWithSeconds(double seconds, int32_t preferredTimescale) {
  if (preferredTimescale <= 0 || !std::isfinite(seconds)) return kCMTimeInvalid;
  // Under the default rounding mode halves go to the even unit: 2.5 seconds at timescale 1 gives
  // 2.
  const double units = std::nearbyint(seconds * preferredTimescale);
  // 2^63 is the first double out of range.
  if (!(units >= -9.2233720368547758e18 && units < 9.2233720368547758e18)) return kCMTimeInvalid;
  return CMTimeMake(static_cast<int64_t>(units), preferredTimescale);
}

int32_t CMTimeCompare(const CMTime& a, const CMTime& b) {
  // The flag alone is not enough: cross-multiplying keeps the order only for positive timescales.
  const bool aValid = CMTimeIsValid(a) && a.timescale > 0;
  const bool bValid = CMTimeIsValid(b) && b.timescale > 0;
  if (!aValid || !bValid) return aValid == bValid ? 0 : (aValid ? -1 : 1);
  // The epoch outranks the value: whatever their seconds, epoch 0 comes before epoch 1.
  if (a.epoch != b.epoch) return a.epoch < b.epoch ? -1 : 1;
  // Cross-multiplied in 128 bits: exact for every value and timescale.
  const __int128 left = static_cast<__int128>(a.value) * b.timescale;
  // For 1/2 against 2/3, left is 1 * 3 = 3 and right is 2 * 2 = 4, so the result is -1.
  const __int128 right = static_cast<__int128>(b.value) * a.timescale;
  return left < right ? -1 : (left > right ? 1 : 0);
}

double CMTimeGetSeconds(const CMTime& time) {
  if (!CMTimeIsValid(time) || time.timescale <= 0) return std::numeric_limits<double>::quiet_NaN();
  // Values beyond 2^53 may be rounded here.
  return static_cast<double>(time.value) / time.timescale;
}

}  // namespace platform
