// WebP decoding (internal to platform/images: the driver of image.h reaches it through
// image_decoders.h), from the file's bytes in memory (the driver reads a WebP file whole first),
// given as a header, a profile and rows (PictureRows): a still picture at the size the driver
// chooses, scaled by libwebp as it decodes straight into the bitmap (a lossy one holds its rows and
// alpha plane; a lossless one its whole picture, so the pixel bound applies to its own size); an
// animation's first frame as composed on its canvas (two canvases held, the pixel bound at the
// canvas's size), its rows scaled by the driver's row filter.
#pragma once

#include <memory>

#include "platform/images/decoded_image.h"
#include "platform/images/source_reader.h"

namespace platform {

/// The WebP `reader` reads (its bytes in memory), given as its header, its profile and its rows
/// (PictureRows: the driver chooses the size and checks the bounds before anything is decoded).
/// Null when the source is not in memory.
[[nodiscard]] std::unique_ptr<PictureRows> openWebPRows(SourceReader& reader, const DecodeBounds& bounds);

}  // namespace platform
