// JPEG coding: the one JPEG decoder of this layer (image.h decodes through it), which decodes at
// a reduced size with libjpeg-turbo's DCT scaling, either to stay under a pixel cap or because a
// smaller image is wanted, so a large photo is never decoded whole; and JPEG encoding with a
// quality.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/images/image.h"

namespace platform {

/// Where encoded bytes are: in memory, or in an open file read as the decoder goes.
struct EncodedSource {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  std::FILE* file = nullptr;
};

/// Decodes a JPEG into RGBA. The scale: with `minLongestSide` 0 the full size, or 1/2, 1/4 or 1/8
/// when the full size is over `maxPixels`; otherwise the smallest of 1/8, 2/8, ... 8/8 whose
/// longer side still covers `minLongestSide` (or a smaller one when that is over `maxPixels`).
/// Null for a damaged file, or when even 1/8 is over `maxPixels` (checked before any pixel
/// memory is taken).
[[nodiscard]] Ref<DecodedImage> decodeJPEG(const EncodedSource& source, size_t maxPixels, uint32_t minLongestSide = 0);

/// The JPEG read from `source` written to `destination` as PNG (opaque, so RGB) at the scale
/// decodeJPEG would choose under `maxPixels`, one row at a time: no bitmap of the whole image is
/// ever held. False for a damaged file, one over `maxPixels` even at 1/8, or a failed write (what
/// was written stays: the caller removes it).
[[nodiscard]] bool transcodeJPEGToPNG(std::FILE* source, size_t maxPixels, std::FILE* destination);

/// decodeJPEG of bytes in memory under DecodedImage::kMaxPixels, covering `minLongestSide`.
[[nodiscard]] Ref<DecodedImage> decodeJPEGScaled(const uint8_t* bytes, size_t size, uint32_t minLongestSide);

/// `UIImageJPEGRepresentation`: the image as baseline JPEG (alpha dropped) with `quality` from 0
/// to 1 (clamped); null when encoding fails.
[[nodiscard]] Ref<Data> imageJPEGRepresentation(const DecodedImage& image, double quality);

}  // namespace platform
