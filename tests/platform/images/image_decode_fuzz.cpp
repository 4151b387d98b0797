// libFuzzer target of the image decoders (built and run by scripts/fuzz.sh media): PNG, JPEG,
// WebP, HEIF, GIF, TIFF and BMP bytes from outside, the colour profiles they embed included, give
// an image within its bounds or none, and one scaled as it is decoded (a PNG by rows, a WebP by
// libwebp) no larger than asked; an image with a profile keeps it through PNG and JPEG encoding and converts to
// sRGB without one.
#include <cstdint>
#include <cstdlib>

#include "platform/images/image.h"
#include "platform/images/jpeg_coding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kPixels = 256 * 256;
  // A HEIF's coded pixels bounded as the bitmap (format_decode_fuzz.cpp's kBounds).
  const platform::DecodeBounds bounds{
      .maxPixels = kPixels, .maxBytes = 16u << 20, .profileForDrawing = false, .maxCodedPixels = kPixels};
  if (const platform::Ref<platform::DecodedImage> scaled =
          platform::decodeImageScaledTo(platform::EncodedSource{data, size, nullptr}, 64, 48, bounds)) {
    if (scaled->width() > 64 || scaled->height() > 48 ||
        scaled->rgba().size() != size_t{scaled->width()} * scaled->height() * 4) {
      std::abort();
    }
  }
  const platform::Ref<platform::DecodedImage> image = platform::DecodedImage::imageWithBytes(data, size, bounds);
  if (!image) return 0;
  if (uint64_t{image->width()} * image->height() > kPixels ||
      image->rgba().size() != size_t{image->width()} * image->height() * 4) {
    std::abort();
  }
  const platform::ColorProfile& profile = image->colorProfile();
  if (!profile) return 0;
  if (platform::DecodedImage::inSRGB(image)->colorProfile()) std::abort();
  for (const platform::Ref<platform::Data>& encoded : {image->pngData(), platform::imageJPEGRepresentation(*image, 0.8)}) {
    const platform::Ref<platform::DecodedImage> again = encoded ? platform::DecodedImage::imageWithData(*encoded) : nullptr;
    if (!again || !again->colorProfile() || *again->colorProfile() != *profile) std::abort();
  }
  return 0;
}
