// JPEG coding: the one JPEG decoder of this layer (image.h decodes through it), which decodes at
// a reduced size with libjpeg-turbo's DCT scaling, either to stay under a pixel cap or because a
// smaller image is wanted, so a large photo is never decoded whole; and JPEG encoding with a
// quality.
//
// What a decode may hold is bounded by DecodeBounds (image.h): the bitmap it makes (`maxPixels`,
// over which the file is decoded scaled down) and everything held at once (`maxBytes`: the bitmap
// when it is made whole, and libjpeg's own memory). A progressive file (or one whose components
// come in separate scans) is gathered whole before its first row comes out, so it holds the DCT
// coefficients of the whole image at full size whatever the scale (2 bytes a sample: an 8192 ×
// 8192 progressive photo needs 192 MB even at 1/8, a 566-byte file can declare it); every file
// holds a few rows of samples. This is reckoned from the header, before any of it is taken, and
// such a file is refused; libjpeg's own memory limit (`max_memory_to_use`) is set to what is left
// as a second fence, and going over it is a decoding error like any other.
//
// A decode is bounded in time too: a multi-scan file passes over all its coefficients once a
// scan, and a scan header is a few bytes, so a file of 1 MB can ask for 100,000 passes. The
// decoders count scans through libjpeg's progress monitor and stop a file of more than
// kJPEGMaxScans (libjpeg-turbo's own tools and fuzzers use this limit); and in a multi-scan file
// scans out of progression order stop the decode as libjpeg-turbo's strict mode would, unless the
// file had already ended (a file cut short keeps the rows it has, padded by libjpeg). A scan that
// ends before its data (a few bytes lost) is finished by libjpeg and drawn, as djpeg draws it: a
// file of thousands of such scans is stopped by the scan limit all the same.
//
// The colour profile a JPEG embeds (APP2 markers "ICC_PROFILE", up to 255: the file's own bound) is
// read once the header is: its pieces, noted where they lie as libjpeg meets them, in any order,
// are read in their order into one buffer, and kept with the decoded image (color_profile.h) when
// it fits in what the decode can spare beside its own memory (DecodeBounds::maxBytes), its
// transform's building counted too; else it is dropped, told on one line naming memory, and the
// image kept as sRGB. An image only drawn (DecodeBounds::profileForDrawing) keeps only the tags
// its conversion reads. Pieces that make no profile (one twice, one missing, their counts at odds)
// drop it, told why. The encoder writes an image's profile back in APP2 markers. A grey or CMYK
// file's profile (of its own colour model) converts its rows to sRGB as they are decoded instead
// (only the tags that conversion reads are kept), and the image carries none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/files/file_system.h"
#include "platform/images/decoded_image.h"

namespace platform {

/// The most scans a JPEG may have: ordinary progressive files have about ten.
inline constexpr int kJPEGMaxScans = 500;

/// Decodes a JPEG into RGBA (grey, YCbCr, RGB, and CMYK or YCCK turned into RGB; a file with an
/// Adobe marker stores its inks inverted). The scale: with `minLongestSide` 0 the full size, or
/// 1/2, 1/4 or 1/8 when the full size is over `bounds.maxPixels`; otherwise the smallest of 1/8,
/// 2/8, ... 8/8 whose longer side still covers `minLongestSide` (or a smaller one when that is
/// over the pixel bound). Null for a damaged file, when even 1/8 is over the pixel bound, when the
/// decode would hold more than `bounds.maxBytes` (see above; both checked before any pixel memory
/// is taken), or when it is stopped for its scans. A refusal for one of these is worded into
/// `refusal` (when given) as one line: what the image is and which bound it passes; other
/// failures leave it as it is.
[[nodiscard]] Ref<DecodedImage> decodeJPEG(const EncodedSource& source, const DecodeBounds& bounds,
                                           uint32_t minLongestSide = 0, std::string* refusal = nullptr);

/// The JPEG read from `source` handed to `destination` as PNG (opaque, so RGB; its profile in an
/// iCCP chunk) at the scale
/// decodeJPEG would choose under `bounds`, one row at a time: no bitmap of the whole image is ever
/// held, so only the decoder's own memory counts against `bounds.maxBytes`. False for a damaged
/// file, one that cannot be read, one over a bound (worded into `refusal` as decodeJPEG does), or
/// a piece the sink refused (what it took stays: the caller gives it up, as fs::writeFile does).
[[nodiscard]] bool transcodeJPEGToPNG(std::FILE* source, const DecodeBounds& bounds, const fs::ByteSink& destination,
                                      std::string* refusal = nullptr);

/// decodeJPEG of bytes in memory under DecodeBounds::ofBitmap(DecodedImage::kMaxPixels), covering
/// `minLongestSide`.
[[nodiscard]] Ref<DecodedImage> decodeJPEGScaled(const uint8_t* bytes, size_t size, uint32_t minLongestSide);

/// `UIImageJPEGRepresentation`: the image as baseline JPEG (alpha dropped) with `quality` from 0
/// to 1 (clamped), its profile (when it has one) in APP2 markers; null when encoding fails.
[[nodiscard]] Ref<Data> imageJPEGRepresentation(const DecodedImage& image, double quality);

}  // namespace platform
