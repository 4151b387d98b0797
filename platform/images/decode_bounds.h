// The check every decoder of this layer makes before it takes pixel memory (internal to
// platform/images): the pixels and the bytes a decode would hold against its DecodeBounds, and
// the one line that words a refusal.
#pragma once

#include <cstdint>
#include <string>

#include "platform/images/byte_counts.h"
#include "platform/images/decoded_image.h"
#include "platform/images/decode_scale.h"
#include "platform/images/row_scaler.h"

namespace platform {

/// The words of an image's pixel count, for a refusal: "a PNG of 1170 x 2532 pixels".
inline std::string imageOf(const char* kind, uint64_t width, uint64_t height) {
  return std::string(kind) + " of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

/// The reason of a refusal of `what` (imageOf) over the pixel bound of `bounds`, at its own size or,
/// for a decode that scales, `evenAtEighth` (every decoder's words for it).
inline std::string overPixelBound(const std::string& what, const DecodeBounds& bounds, bool evenAtEighth = false) {
  return what + ", over the bound of " + std::to_string(bounds.maxPixels) + (evenAtEighth ? " pixels even at 1/8" : " pixels");
}

/// The reason of a refusal of `what` (imageOf) whose decode needs `needed` bytes, over the memory
/// bound of `bounds`, in MB with one decimal (every decoder's words for it).
inline std::string overMemoryBound(const std::string& what, uint64_t needed, const DecodeBounds& bounds) {
  return what + " needs " + megabytes(needed) + " to decode, over its bound of " + megabytes(bounds.maxBytes);
}

/// Whether `needed` bytes are within `bounds.maxBytes`; when not, the refusal is worded into
/// `refusal` (when given) naming `what` and the memory.
inline bool bytesWithin(const std::string& what, uint64_t needed, const DecodeBounds& bounds, std::string* refusal) {
  if (needed <= bounds.maxBytes) return true;
  if (refusal != nullptr) {
    *refusal = overMemoryBound(what, needed, bounds);
  }
  return false;
}

/// Whether a `kind` image of `width` × `height`, decoded at `size` (decodeSize under
/// `bounds.maxPixels`; 0 × 0 when even 1/8 is over it), and its decoder's own memory, `held`
/// bytes, are within `bounds`: the bitmap of `size` and what scales into it (ScaledBitmap) with
/// `held` within `bounds.maxBytes`. When not, the bound it passes is worded into `refusal` (when
/// given) as one line naming the image's own size.
inline bool scaledDecodeFits(const char* kind, uint64_t width, uint64_t height, const DecodeSize& size, uint64_t held,
                             const DecodeBounds& bounds, std::string* refusal) {
  if (width == 0 || height == 0) return false;
  if (size.width == 0 || size.height == 0) {
    if (refusal != nullptr) *refusal = overPixelBound(imageOf(kind, width, height), bounds, true) + " of its size";
    return false;
  }
  const uint64_t needed =
      held + ScaledBitmap::heldBytes(static_cast<uint32_t>(width), static_cast<uint32_t>(height), size.width, size.height);
  return bytesWithin(imageOf(kind, width, height), needed, bounds, refusal);
}

}  // namespace platform
