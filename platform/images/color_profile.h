// Colour profiles of decoded images. A decoded image knows its colour space: the ICC profile its
// file embeds (a JPEG's APP2 markers, a PNG's iCCP chunk, a WebP's ICCP chunk), or sRGB when it
// has none. A program that stores the image again writes the profile with it, byte for byte as
// the source had it (jpeg_coding.h, png_coding.h), so no colour is lost; a program that draws it
// converts its pixels to sRGB, the drawing's space, here. littlecms does the parsing and the
// converting; it is reached through codec_libraries.h like the codecs, so a run that meets no
// profile never loads it.
//
// A profile littlecms cannot parse or convert from, one whose header or tag table is malformed,
// one that is not of RGB data, or one over kMaxColorProfileBytes is dropped as the file is
// decoded: the image is kept, as sRGB, never refused for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

/// The most bytes of an embedded profile (a phone's Display P3 profile is under 1 KB, a printer's
/// with tables a few hundred KB); a larger one is dropped unread.
inline constexpr size_t kMaxColorProfileBytes = 1u << 20;

/// An ICC profile as its file stored it; null for sRGB.
using ColorProfile = std::shared_ptr<const std::vector<uint8_t>>;

/// `bytes` as a profile an image may carry: null when they are empty, over kMaxColorProfileBytes,
/// malformed (a header or tag table the stored files could not carry), describe no RGB data, give
/// no conversion to sRGB, or when littlecms is missing.
[[nodiscard]] ColorProfile usableColorProfile(const uint8_t* bytes, size_t size);

/// How the pixels given to convertToSRGB lie: straight R, G, B, A bytes (a decoded image), or
/// premultiplied B, G, R, A (the drawing surfaces).
enum class PixelOrder { RGBA, premultipliedBGRA };

/// Converts `count` pixels at `pixels` from `profile` to sRGB in place, alpha kept, with the
/// profile's preferred intent when it is perceptual or relative colorimetric (perceptual for
/// saturation, relative colorimetric for absolute colorimetric); false, the pixels as they were,
/// when no conversion could be made.
[[nodiscard]] bool convertToSRGB(uint8_t* pixels, size_t count, PixelOrder order, const std::vector<uint8_t>& profile);

}  // namespace platform
