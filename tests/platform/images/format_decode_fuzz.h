// The body of the libFuzzer targets of the HEIF, GIF, TIFF and BMP decoders (heif_decode_fuzz.cpp
// and its siblings; built and run by scripts/fuzz.sh media): bytes from outside give an image
// within its bounds or none, at the full size and at a thumbnail's, and the headers' size never
// disagrees with the image decoded.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/images/image.h"

namespace format_fuzz {

using Decode = platform::Ref<platform::DecodedImage> (*)(const uint8_t*, size_t, const platform::DecodeBounds&, uint32_t,
                                                         std::string*);
using ReadSize = bool (*)(const uint8_t*, size_t, uint32_t&, uint32_t&);

inline int run(Decode decode, ReadSize readSize, const uint8_t* data, size_t size) {
  constexpr size_t kPixels = 256 * 256;
  const platform::DecodeBounds bounds{kPixels, 16u << 20};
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

}  // namespace format_fuzz
