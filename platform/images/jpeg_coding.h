// JPEG coding beyond plain decoding (image.h): decoding at a reduced size with libjpeg-turbo's
// DCT scaling, so that a large photo is never decoded whole when a smaller image is wanted, and
// JPEG encoding with a quality.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/images/image.h"

namespace platform {

/// Decodes the JPEG `bytes` at the smallest of the scales 1/8, 2/8, ... 8/8 whose longer side is
/// still at least `minLongestSide` (the full size when none is). Null for a damaged file, or
/// when the decoded bitmap would exceed Image::kMaxPixels.
[[nodiscard]] Ref<Image> decodeJPEGScaled(const uint8_t* bytes, size_t size, uint32_t minLongestSide);

/// `UIImageJPEGRepresentation`: the image as baseline JPEG (alpha dropped) with `quality` from 0
/// to 1 (clamped); null when encoding fails.
[[nodiscard]] Ref<Data> imageJPEGRepresentation(const Image& image, double quality);

}  // namespace platform
