// WebP decoding (internal to platform/images: the driver of image.h reaches it through
// image_decoders.h), from bytes in memory: a still picture scaled by libwebp as it decodes (a lossy
// one holds its rows and alpha plane, a lossless one its whole picture, to which the pixel bound
// applies); an animation's first frame as composed on its canvas (two canvases held).
#pragma once

#include <string>

#include "platform/images/decoded_image.h"

namespace platform {

/// The WebP of `source` (bytes in memory) as `request` asks (image_decoders.h).
[[nodiscard]] Ref<DecodedImage> decodeWebPPicture(const EncodedSource& source, const DecodeBounds& bounds,
                                                  const DecodeRequest& request, std::string* refusal);

}  // namespace platform
