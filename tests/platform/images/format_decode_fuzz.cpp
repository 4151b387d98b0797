// libFuzzer target of one format's decoder (built and run by scripts/fuzz.sh media), built once for
// each row of the formats' table as <format>_decode_fuzz, the format named by KV_FUZZ_FORMAT
// (CMakeLists.txt here): bytes from outside give an image within its bounds or none, at the full
// size and at a thumbnail's, through the format's own row of the decoders' table (decodePicture)
// and through the driver every program decodes through (bytes of the format only), and the size
// its headers' reader gives never disagrees with the image decoded.
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "platform/formats/image_signature.h"
#include "platform/images/image.h"
#include "platform/images/image_decoders.h"
#include "platform/images/image_metadata.h"

#ifndef KV_FUZZ_FORMAT
#error "KV_FUZZ_FORMAT names the format of kImageFormats this target decodes (CMakeLists.txt)"
#endif

namespace {

using platform::ImageSignature;

constexpr ImageSignature kFormat = ImageSignature::KV_FUZZ_FORMAT;

/// The bitmap a fuzzed decode may make, and the bounds it decodes within: the pixels a HEIF decodes
/// bounded by the bitmap's (a grid whose tiles name the same bytes again and again is refused
/// before any is decoded, as the programs refuse one over theirs), so no input outlasts a tenth of
/// the fuzz scripts' timeout under the sanitizers.
constexpr size_t kPixels = 256 * 256;
constexpr platform::DecodeBounds kBounds{
    .maxPixels = kPixels, .maxBytes = 16u << 20, .profileForDrawing = false, .maxCodedPixels = kPixels};

/// Aborts unless `image` (when one) is within the bounds, its bitmap whole, its sides at most
/// `maxWidth` x `maxHeight`.
void within(const platform::Ref<platform::DecodedImage>& image, uint32_t maxWidth, uint32_t maxHeight) {
  if (!image) return;
  if (uint64_t{image->width()} * image->height() > kPixels ||
      image->rgba().size() != size_t{image->width()} * image->height() * 4 || image->width() > maxWidth ||
      image->height() > maxHeight) {
    std::abort();
  }
}

/// Through the format's row of the decoders' table, whatever the bytes' signature: the picture
/// whole, then covering 16 x 16, each within the size its headers give (as stored, not turned).
void throughItsRow(const uint8_t* data, size_t size) {
  const platform::ImageDecoder& decoder = *platform::imageDecoder(kFormat);
  for (uint32_t side : {0u, 16u}) {
    const platform::DecodeRequest request =
        side == 0 ? platform::DecodeRequest{} : platform::DecodeRequest{platform::DecodeRequest::Size::covering, side, side};
    platform::PictureRefusal refusal;
    const platform::Ref<platform::DecodedImage> image =
        platform::decodePicture(decoder, platform::EncodedSource{data, size, nullptr}, kBounds, request, &refusal);
    if (!image) continue;
    platform::ImageMetadata header;
    decoder.readHeader(data, size, header);
    if (header.width == 0 || header.height == 0) std::abort();
    within(image, header.width, header.height);
  }
}

/// Bytes of the format (others are left to its sibling targets) through the driver: decoded whole,
/// within the pixel bound, and covering a 16 x 16 thumbnail, each within its bounds, upright within
/// the headers' sides (swapped for an orientation of 5 to 8), the thumbnail within 16 x 16.
void throughDriver(const uint8_t* data, size_t size) {
  if (platform::imageSignatureOf(data, size) != kFormat) return;
  const std::optional<platform::ImageMetadata> metadata = platform::readImageMetadata(data, size);
  const bool swapped = metadata && metadata->exif.orientation.value_or(1) >= 5;
  uint32_t width = UINT32_MAX, height = UINT32_MAX;
  if (metadata && metadata->width > 0) {
    width = swapped ? metadata->height : metadata->width;
    height = swapped ? metadata->width : metadata->height;
  }
  platform::PictureRefusal refusal;
  within(platform::DecodedImage::imageWithBytes(data, size, kBounds, &refusal), width, height);
  within(platform::decodeImageScaledTo(platform::EncodedSource{data, size, nullptr}, 16, 16, kBounds, &refusal), 16, 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  throughItsRow(data, size);
  throughDriver(data, size);
  return 0;
}
