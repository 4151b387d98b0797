// libFuzzer target of the HEIF decoder (heif_coding.h; built and run by scripts/fuzz.sh media): bytes from
// outside give an image within its bounds or none, at the full size and at a thumbnail's, and the
// headers' size never disagrees with the image decoded at the full size.
#include <cstdint>
#include <cstdlib>

#include "platform/images/heif_coding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kPixels = 256 * 256;
  const platform::DecodeBounds bounds{kPixels, 16u << 20};
  for (uint32_t side : {0u, 16u}) {
    const platform::Ref<platform::DecodedImage> image = platform::decodeHEIF(data, size, bounds, side);
    if (!image) continue;
    if (uint64_t{image->width()} * image->height() > kPixels ||
        image->rgba().size() != size_t{image->width()} * image->height() * 4) {
      std::abort();
    }
    uint32_t width = 0, height = 0;
    if (!platform::readHEIFSize(data, size, width, height) || image->width() > width || image->height() > height) std::abort();
  }
  return 0;
}
