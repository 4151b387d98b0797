// The check every decoder of this layer makes before it takes pixel memory (internal to
// platform/images): the pixels and the bytes a decode would hold against its DecodeBounds, and
// the one line that words a refusal.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/images/byte_counts.h"
#include "platform/images/decoded_image.h"
#include "platform/images/decode_scale.h"
#include "platform/images/picture_refusal.h"
#include "platform/images/row_scaler.h"

namespace platform {

/// The words of an image's pixel count, for a refusal: "a PNG of 1,170 x 2,532 pixels".
inline std::string imageOf(const char* kind, uint64_t width, uint64_t height) {
  return std::string(kind) + " of " + groupedCount(width) + " x " + groupedCount(height) + " pixels";
}

/// The words of a refusal of a picture over the pixel bound of `bounds`, at its own size or, for a
/// decode that scales, `evenAtEighth` (every decoder's words for it).
inline std::string overPixelBound(const DecodeBounds& bounds, bool evenAtEighth = false) {
  return ", over the bound of " + groupedCount(bounds.maxPixels) + (evenAtEighth ? " pixels even at 1/8 of its size" : " pixels");
}

/// A refusal for a bound of `subject` (imageOf), `width` x `height`, worded `reason`, into `refusal`
/// when given (`memory`: a bound of the memory the decode may hold); false.
inline bool boundRefused(PictureRefusal* refusal, const std::string& subject, uint64_t width, uint64_t height,
                         std::string reason, uint64_t needed, uint64_t bound, bool memory = false) {
  if (refusal == nullptr) return false;
  // Of the format its decoder set.
  *refusal = PictureRefusal::overBound({refusal->format, subject, static_cast<uint32_t>(width), static_cast<uint32_t>(height)},
                                       std::move(reason), needed, bound, memory);
  return false;
}

/// Whether `needed` bytes are within `bounds.maxBytes`; when not, the refusal of `subject` (imageOf,
/// `width` x `height`) is made into `refusal` (when given), its memory in MB.
inline bool bytesWithin(const std::string& subject, uint64_t width, uint64_t height, uint64_t needed,
                        const DecodeBounds& bounds, PictureRefusal* refusal) {
  if (needed <= bounds.maxBytes) return true;
  // Both in MB, with the decimals that tell them apart; a bound that would read "0.0 MB" in bytes.
  const int decimals = megabyteDecimalsApart(needed, bounds.maxBytes);
  const bool inBytes = bounds.maxBytes < (uint64_t{1} << 20) / 20;
  return boundRefused(refusal, subject, width, height,
                      "needs " + (inBytes ? byteWords(needed) : megabytes(needed, decimals)) +
                          " to decode, over its bound of " +
                          (inBytes ? byteWords(bounds.maxBytes) : megabytes(bounds.maxBytes, decimals)),
                      needed, bounds.maxBytes, true);
}

/// Whether a `kind` image of `width` × `height`, decoded at `size` (decodeSize under
/// `bounds.maxPixels`; 0 × 0 when even 1/8 is over it), and its decoder's own memory, `held`
/// bytes, are within `bounds`: the bitmap of `size` and what scales into it (ScaledBitmap) with
/// `held` within `bounds.maxBytes`. When not, the refusal for the bound it passes is made into
/// `refusal` (when given), naming the image's own size.
inline bool scaledDecodeFits(const char* kind, uint64_t width, uint64_t height, const DecodeSize& size, uint64_t held,
                             const DecodeBounds& bounds, PictureRefusal* refusal) {
  if (width == 0 || height == 0) return false;
  const std::string subject = imageOf(kind, width, height);
  if (size.width == 0 || size.height == 0) {
    return boundRefused(refusal, subject, width, height, overPixelBound(bounds, true), width * height, bounds.maxPixels);
  }
  const uint64_t needed =
      held + ScaledBitmap::heldBytes(static_cast<uint32_t>(width), static_cast<uint32_t>(height), size.width, size.height);
  return bytesWithin(subject, width, height, needed, bounds, refusal);
}

}  // namespace platform
