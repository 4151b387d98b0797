// PNG decoding (internal to platform/images: the driver of image.h reaches it through
// image_decoders.h). libpng gives rows of 8-bit RGBA, any bit depth and colour type; a picture
// not interlaced is scaled row by row as it is read (row_scaler.h), so neither a picture over the
// pixel bound nor a PNG written from one is held whole; an interlaced one gathers its passes in a
// bitmap of the whole picture, to which the pixel bound applies.
#pragma once

#include <cstdio>
#include <string>

#include "platform/files/file_system.h"
#include "platform/images/decoded_image.h"

namespace platform {

/// The PNG of `source` (bytes, or a file read as it goes) as `request` asks (image_decoders.h).
[[nodiscard]] Ref<DecodedImage> decodePNGPicture(const EncodedSource& source, const DecodeBounds& bounds,
                                                 const DecodeRequest& request, std::string* refusal);

/// The PNG of `file` handed to `sink` as PNG at the withinBound size, row by row as it is read: no
/// bitmap of it is held, but for an interlaced file, whose passes are gathered whole within the
/// pixel bound. False as transcodeJPEGToPNG.
[[nodiscard]] bool transcodePNGToPNG(std::FILE* file, const DecodeBounds& bounds, const fs::ByteSink& sink,
                                     std::string* refusal);

}  // namespace platform
