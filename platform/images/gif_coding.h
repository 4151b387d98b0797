// GIF decoding through giflib: the first frame, as it is shown on the file's logical screen (the
// canvas: what the frame does not cover is clear), its transparent colour clear. The file's
// bytes are read where they lie (source_reader.h), by giflib through its read function, never the
// file whole. Its blocks are walked first (their lengths only, nothing decompressed), so a file of more than
// kMaxAnimationFrames frames (image.h) is refused before any is decoded, as an animated PNG is.
//
// A frame's rows are converted as giflib decodes them and handed to the driver's row filter; an interlaced
// frame's rows come in four passes, so its palette indices (a byte a pixel) on the screen are
// gathered first. A frame larger than the screen is drawn cut to it; one whose rows to decode are
// over four times the screen's pixels (and 65536) is refused. giflib holds its LZW tables and the
// colour maps besides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/images/decoded_image.h"
#include "platform/images/source_reader.h"

namespace platform {

/// The logical screen's size; false when the bytes are no GIF.
[[nodiscard]] bool readGIFSize(const uint8_t* bytes, size_t size, uint32_t& width, uint32_t& height);

/// The first frame of the GIF `reader` reads (bytes in memory, or a file read as it decodes), given
/// onto its canvas as a header and rows (PictureRows: the driver chooses the size and checks the
/// bounds before any row is decoded). Null when the codec library is missing.
[[nodiscard]] std::unique_ptr<PictureRows> openGIFRows(SourceReader& reader, const DecodeBounds& bounds);

}  // namespace platform
