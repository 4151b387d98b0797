// The check every decoder of this layer makes before it takes pixel memory (internal to
// platform/images): the pixels and the bytes a decode would hold against its DecodeBounds, and
// the one line that words a refusal.
#pragma once

#include <cstdint>
#include <string>

#include "platform/images/byte_counts.h"
#include "platform/images/image.h"

namespace platform {

/// Whether a `kind` image of `width` × `height` is within `bounds.maxPixels`, and its bitmap with
/// its decoder's own memory, `held` bytes, within `bounds.maxBytes`; when not, and the sides are
/// not zero, the bound it passes is worded into `refusal` (when given).
inline bool withinBounds(const char* kind, uint64_t width, uint64_t height, uint64_t held, const DecodeBounds& bounds,
                         std::string* refusal) {
  if (width == 0 || height == 0) return false;
  const std::string what = std::string(kind) + " of " + std::to_string(width) + " x " + std::to_string(height);
  if (width * height > bounds.maxPixels) {
    if (refusal != nullptr) *refusal = what + " pixels, over the bound of " + std::to_string(bounds.maxPixels) + " pixels";
    return false;
  }
  const uint64_t needed = held + width * height * 4;
  if (needed > bounds.maxBytes) {
    if (refusal != nullptr) {
      *refusal = what + " pixels needs " + megabytes(needed) + " to decode, over its bound of " + megabytes(bounds.maxBytes);
    }
    return false;
  }
  return true;
}

}  // namespace platform
