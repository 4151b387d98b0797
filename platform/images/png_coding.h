// PNG encoding (`UIImagePNGRepresentation`, and straight into a file), tuned for photos: an opaque image is written as RGB
// (a quarter less to compress), rows are filtered adaptively, and zlib runs at level 3, which on
// photos costs a few per cent of size against the default level and takes about half the time.
#pragma once

#include <cstdio>

#include "platform/images/image.h"

namespace platform {

/// The PNG bytes of `image`; null when the image is empty, inconsistent or over DecodedImage::kMaxPixels.
[[nodiscard]] Ref<Data> encodePNG(const DecodedImage& image);

/// The same encoding written to `file` as it is made (no second copy in memory); false when the
/// image cannot be encoded or a write fails (what was written stays: the caller removes it).
[[nodiscard]] bool encodePNGToFile(const DecodedImage& image, std::FILE* file);

}  // namespace platform
