// PNG decoding (internal to platform/images: the driver of image.h reaches it through
// image_decoders.h). The file's bytes are read where they lie (source_reader.h), by libpng through
// its read function, never the file whole; its chunks are walked first (their names and lengths
// only), so a file of more than kPNGMaxChunks chunks or kMaxAnimationFrames frames is refused
// before anything is decoded. libpng gives rows of 8-bit RGBA, any bit depth and colour type, at
// the picture's own size, which the driver's row filter scales as they come, so neither a picture
// over the pixel bound nor a PNG written from one is held whole; an interlaced one gathers its
// passes in a bitmap of the whole picture, to which the pixel bound applies. A picture asked for
// whole is its own size or nothing.
#pragma once

#include <memory>
#include <string>

#include "platform/images/decoded_image.h"
#include "platform/images/source_reader.h"

namespace platform {

/// The PNG `reader` reads (bytes in memory, or a file read as it decodes) as a header, its profile
/// and its rows (PictureRows: the driver chooses the size and checks the bounds before any row is
/// decoded). Null when the codec library is missing.
[[nodiscard]] std::unique_ptr<PictureRows> openPNGRows(SourceReader& reader, const DecodeBounds& bounds);

}  // namespace platform
