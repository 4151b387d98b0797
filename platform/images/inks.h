// CMYK pixels without a profile of their own turned into RGB (internal to platform/images: the
// JPEG and TIFF decoders).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

/// A row of `width` CMYK pixels turned into RGBA in place: each channel is what the paper keeps of
/// the light through its ink and the black, (255 - ink) × (255 - black) / 255. A file with an Adobe
/// marker stores its inks inverted (as Adobe's programs write them).
inline void inksToRGBA(uint8_t* row, size_t width, bool inverted) {
  const auto share = [](uint32_t a, uint32_t b) {  // a × b / 255, rounded
    const uint32_t t = a * b + 128;
    return ((t >> 8) + t) >> 8;
  };
  for (size_t x = 0; x < width; ++x, row += 4) {
    uint32_t ink[4] = {row[0], row[1], row[2], row[3]};
    if (inverted) {
      for (uint32_t& value : ink) value = 255 - value;
    }
    const uint32_t light = 255 - ink[3];
    for (int c = 0; c < 3; ++c) row[c] = static_cast<uint8_t>(light - share(ink[c], light));
    row[3] = 255;
  }
}

}  // namespace platform
