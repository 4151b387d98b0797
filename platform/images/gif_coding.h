// GIF decoding through giflib: the first frame, as it is shown on the file's logical screen (the
// canvas: what the frame does not cover is clear), its transparent colour clear. The file's
// bytes are read where they lie (source_reader.h), by giflib through its read function, never the
// file whole. Its blocks are walked first (their lengths only, nothing decompressed), so a file of more than
// kMaxAnimationFrames frames (image.h) is refused before any is decoded, as an animated PNG is.
//
// A frame's rows are converted and scaled (row_scaler.h) as giflib decodes them; an interlaced
// frame's rows come in four passes, so its palette indices (a byte a pixel) on the screen are
// gathered first. A frame larger than the screen is drawn cut to it; one whose rows to decode are
// over four times the screen's pixels (and 65536) is refused. giflib holds its LZW tables and the
// colour maps besides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/images/decoded_image.h"

namespace platform {

/// The logical screen's size; false when the bytes are no GIF.
[[nodiscard]] bool readGIFSize(const uint8_t* bytes, size_t size, uint32_t& width, uint32_t& height);

/// Decodes the first frame of the GIF file `bytes` onto its canvas, into RGBA at the size
/// decodeSize (decode_scale.h) chooses under `bounds` for `minLongestSide`. Null for a damaged or
/// truncated file, one without a frame, or one over a bound (checked before any pixel is decoded,
/// worded into `refusal` when given).
[[nodiscard]] Ref<DecodedImage> decodeGIF(const uint8_t* bytes, size_t size, const DecodeBounds& bounds,
                                          uint32_t minLongestSide = 0, std::string* refusal = nullptr);

/// The GIF of `source` (bytes in memory, or a file read as it decodes) as `request` asks
/// (image_decoders.h): decodeGIF covering the request's longer side.
[[nodiscard]] Ref<DecodedImage> decodeGIFPicture(const EncodedSource& source, const DecodeBounds& bounds,
                                                 const DecodeRequest& request, std::string* refusal);

}  // namespace platform
