// Turning a decoded picture upright (internal to platform/images): the one place a picture's
// orientation is applied, by the decode driver (image.h) for every format whose file names one (a
// JPEG's or a PNG's or a WebP's EXIF block, a TIFF's orientation tag) and by image sources'
// thumbnails (image_source.h). A HEIF's decoder turns its picture itself (its irot and imir
// boxes), and its files name no EXIF orientation here.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

/// The EXIF orientation values: 1 upright; 2 mirrored; 3 turned 180°; 4 mirrored top to bottom;
/// 5 transposed; 6 to be turned 90° clockwise; 7 transversed; 8 to be turned 90° anticlockwise.
/// Whether `orientation` swaps the picture's sides once it is upright (5 to 8).
constexpr bool orientationSwapsSides(uint32_t orientation) { return orientation >= 5 && orientation <= 8; }

/// Turns the `width` × `height` pixels of 4 bytes in `rgba` upright for the EXIF `orientation`,
/// `width` and `height` becoming the upright sides. A picture whose sides swap is copied turned, a
/// tile at a time, into a second bitmap when `spare` bytes hold one (what the caller's decode can
/// spare once it holds the picture), else turned in place, slower (a bit a pixel marks the pixels
/// moved: turnUprightBytes); the others are turned in place. Any other value than 2 to 8 leaves
/// everything as it is; so does a buffer whose size is not the sides'.
void turnUpright(std::vector<uint8_t>& rgba, uint32_t& width, uint32_t& height, uint32_t orientation,
                 uint64_t spare = 0);

/// What turnUpright holds besides the pixels, at least, for a picture of `width` × `height`.
constexpr uint64_t turnUprightBytes(uint32_t width, uint32_t height, uint32_t orientation) {
  return orientationSwapsSides(orientation) ? (uint64_t{width} * height + 7) / 8 : 0;
}

/// Where the pixel at (`x`, `y`) of a `width` × `height` picture as stored lies once the picture is
/// turned upright for the EXIF `orientation`: its index in the upright picture's rows (`height`
/// wide for 5 to 8); any other value than 2 to 8 leaves it where it is. The one mapping of what
/// each orientation means, as turnUpright applies it.
constexpr uint64_t uprightIndex(uint64_t x, uint64_t y, uint64_t width, uint64_t height, uint32_t orientation) {
  switch (orientation) {
    case 2: return y * width + (width - 1 - x);
    case 3: return (height - 1 - y) * width + (width - 1 - x);
    case 4: return (height - 1 - y) * width + x;
    case 5: return x * height + y;
    case 6: return x * height + (height - 1 - y);
    case 7: return (width - 1 - x) * height + (height - 1 - y);
    case 8: return (width - 1 - x) * height + y;
    default: return y * width + x;
  }
}

}  // namespace platform
