// PNG encoding (`UIImagePNGRepresentation`), tuned for photos: an opaque image is written as RGB
// (a quarter less to compress), rows are filtered adaptively, and zlib runs at level 3, which on
// photos costs a few per cent of size against the default level and takes about half the time.
#pragma once

#include "platform/images/image.h"

namespace platform {

/// The PNG bytes of `image`; null when the image is empty, inconsistent or over Image::kMaxPixels.
[[nodiscard]] Ref<Data> encodePNG(const Image& image);

}  // namespace platform
