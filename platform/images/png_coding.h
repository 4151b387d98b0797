// PNG encoding (`UIImagePNGRepresentation`, and straight into a file), tuned for photos: an opaque image is written as RGB
// (a quarter less to compress), rows are filtered adaptively, and zlib runs at level 3, which on
// photos costs a few per cent of size against the default level and takes about half the time.
#pragma once

#include <cstdio>

#include "platform/images/image.h"

namespace platform {

/// How the encoder spends its time. Small: as described above. Fast: for pictures drawn to be
/// looked at once (flat colours, gradients, text), where the adaptive filter choice and the
/// lazy matching cost more than the bytes they save: rows unfiltered, zlib at level 1.
enum class PNGEffort { Small, Fast };

/// The PNG bytes of `image`; null when the image is empty, inconsistent or over DecodedImage::kMaxPixels.
[[nodiscard]] Ref<Data> encodePNG(const DecodedImage& image);

/// The same encoding written to `file` as it is made (no second copy in memory); false when the
/// image cannot be encoded or a write fails (what was written stays: the caller removes it).
[[nodiscard]] bool encodePNGToFile(const DecodedImage& image, std::FILE* file, PNGEffort effort = PNGEffort::Small);

}  // namespace platform
