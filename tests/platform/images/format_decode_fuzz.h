// The body of the libFuzzer targets of each format's decoder (png_decode_fuzz.cpp, jpeg_decode_fuzz.cpp,
// webp_decode_fuzz.cpp, heif_decode_fuzz.cpp and their siblings; built and run by scripts/fuzz.sh
// media): bytes from outside give an image within its bounds or none, at the full size and at a
// thumbnail's, through the format's own decoder (run) and through the driver every program decodes
// through (throughDriver: bytes of the format only), and the headers' size never disagrees with the
// image decoded.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/formats/image_signature.h"
#include "platform/images/image.h"
#include "platform/images/image_decoders.h"
#include "platform/images/image_metadata.h"
#include "platform/images/jpeg_coding.h"

namespace format_fuzz {

using Decode = platform::Ref<platform::DecodedImage> (*)(const uint8_t*, size_t, const platform::DecodeBounds&, uint32_t,
                                                         std::string*);
using ReadSize = bool (*)(const uint8_t*, size_t, uint32_t&, uint32_t&);

/// The decoder of `format` through its row of the decoders' table (decodePicture): the picture
/// whole, or covering `side` x `side`; as a Decode, for a format whose decoder gives its rows.
template <platform::ImageSignature format>
platform::Ref<platform::DecodedImage> decodeThroughTable(const uint8_t* bytes, size_t size,
                                                         const platform::DecodeBounds& bounds, uint32_t side,
                                                         std::string* refusal) {
  const platform::DecodeRequest request =
      side == 0 ? platform::DecodeRequest{} : platform::DecodeRequest{platform::DecodeRequest::Size::covering, side, side};
  return platform::decodePicture(*platform::imageDecoder(format), platform::EncodedSource{bytes, size, nullptr}, bounds,
                                 request, refusal);
}

/// The bitmap a fuzzed decode may make, and the bounds it decodes within: the pixels a HEIF decodes
/// bounded by the bitmap's (a grid whose tiles name the same bytes again and again is refused
/// before any is decoded, as the programs refuse one over theirs), so no input outlasts a tenth of
/// the fuzz scripts' timeout under the sanitizers.
inline constexpr size_t kPixels = 256 * 256;
inline constexpr platform::DecodeBounds kBounds{
    .maxPixels = kPixels, .maxBytes = 16u << 20, .profileForDrawing = false, .maxCodedPixels = kPixels};

inline int run(Decode decode, ReadSize readSize, const uint8_t* data, size_t size) {
  const platform::DecodeBounds& bounds = kBounds;
  for (uint32_t side : {0u, 16u}) {
    std::string refusal;
    const platform::Ref<platform::DecodedImage> image = decode(data, size, bounds, side, &refusal);
    if (!image) continue;
    if (uint64_t{image->width()} * image->height() > kPixels ||
        image->rgba().size() != size_t{image->width()} * image->height() * 4) {
      std::abort();
    }
    uint32_t width = 0, height = 0;
    if (!readSize(data, size, width, height) || image->width() > width || image->height() > height) std::abort();
  }
  return 0;
}

/// Bytes of `format` (others are left to its sibling targets) through the driver: decoded whole,
/// within the pixel bound, and covering a 16 x 16 thumbnail, each within its bounds, upright within
/// the headers' sides (swapped for an orientation of 5 to 8), the thumbnail within 16 x 16.
inline int throughDriver(platform::ImageSignature format, const uint8_t* data, size_t size) {
  if (platform::imageSignatureOf(data, size) != format) return 0;
  const platform::DecodeBounds& bounds = kBounds;
  const std::optional<platform::ImageMetadata> metadata = platform::readImageMetadata(data, size);
  const bool swapped = metadata && metadata->exif.orientation.value_or(1) >= 5;
  const auto within = [&](const platform::Ref<platform::DecodedImage>& image, uint32_t maxWidth, uint32_t maxHeight) {
    if (!image) return;
    if (uint64_t{image->width()} * image->height() > kPixels ||
        image->rgba().size() != size_t{image->width()} * image->height() * 4 || image->width() > maxWidth ||
        image->height() > maxHeight) {
      std::abort();
    }
  };
  uint32_t width = UINT32_MAX, height = UINT32_MAX;
  if (metadata && metadata->width > 0) {
    width = swapped ? metadata->height : metadata->width;
    height = swapped ? metadata->width : metadata->height;
  }
  std::string refusal;
  within(platform::DecodedImage::imageWithBytes(data, size, bounds, &refusal), width, height);
  within(platform::decodeImageScaledTo(platform::EncodedSource{data, size, nullptr}, 16, 16, bounds, &refusal), 16, 16);
  return 0;
}

}  // namespace format_fuzz
