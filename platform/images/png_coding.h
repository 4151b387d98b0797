// PNG encoding (`UIImagePNGRepresentation`, and straight into a file), tuned for photos: an opaque image is written as RGB
// (a quarter less to compress), rows are filtered adaptively, and zlib runs at level 3, which on
// photos costs a few per cent of size against the default level and takes about half the time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "platform/images/image.h"

namespace platform {

/// The PNG bytes of `image`; null when the image is empty, inconsistent or over DecodedImage::kMaxPixels.
[[nodiscard]] Ref<Data> encodePNG(const DecodedImage& image);

/// The same encoding written to `file` as it is made (no second copy in memory); false when the
/// image cannot be encoded or a write fails (what was written stays: the caller removes it).
[[nodiscard]] bool encodePNGToFile(const DecodedImage& image, std::FILE* file);

/// The same encoding of an image given one RGBA row at a time: `rowAt(y)` is asked for rows 0 to
/// height - 1 in order, and its row is used before the next is asked for (so the source may reuse
/// one buffer); null from it ends the encoding with false.
[[nodiscard]] bool encodePNGRowsToFile(uint32_t width, uint32_t height, bool opaque,
                                       const std::function<const uint8_t*(uint32_t)>& rowAt, std::FILE* file);

}  // namespace platform
