// PNG encoding (`UIImagePNGRepresentation`, and straight into a file as it is made), tuned for photos: an opaque image is written as RGB
// (a quarter less to compress), rows are filtered adaptively, and zlib runs at level 3, which on
// photos costs a few per cent of size against the default level and takes about half the time.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/files/file_system.h"
#include "platform/images/decoded_image.h"

namespace platform {

/// How the encoder spends its time. Small: as described above. Fast: for pictures drawn to be
/// looked at once (flat colours, gradients, text), where the adaptive filter choice and the
/// lazy matching cost more than the bytes they save: rows unfiltered, zlib at level 1.
enum class PNGEffort { Small, Fast };

/// The PNG bytes of `image`, its profile (when it has one) in an iCCP chunk; null when the image is empty, inconsistent or over DecodedImage::kMaxPixels.
[[nodiscard]] Ref<Data> encodePNG(const DecodedImage& image);

/// The same encoding handed to `sink` as it is made, in pieces of up to 64 KB (no second copy in
/// memory); false when the image cannot be encoded or the sink takes a piece not (what it took
/// stays: the caller gives it up, as fs::writeFile does).
[[nodiscard]] bool encodePNGTo(const DecodedImage& image, const fs::ByteSink& sink, PNGEffort effort = PNGEffort::Small);

/// Fills row `y` of the picture into `out`: 3 bytes a pixel (R, G, B) when it is opaque, else 4
/// (straight R, G, B, A). Rows are asked for in order, each written before the next is asked for;
/// false (the source failed) ends the encoding with false.
using PNGRowFiller = std::function<bool(uint32_t y, uint8_t* out)>;

/// The same encoding of a picture handed over row by row (no copy of the whole picture is made),
/// in the colour space of `profile` (null: sRGB; else written in an iCCP chunk), handed to `sink`
/// as it is made; false as encodePNGTo.
[[nodiscard]] bool encodePNGRowsTo(uint32_t width, uint32_t height, bool opaque, const PNGRowFiller& fillRow,
                                   const fs::ByteSink& sink, PNGEffort effort, const ColorProfile& profile = nullptr);

}  // namespace platform
