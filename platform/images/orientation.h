// Turning a decoded picture upright (internal to platform/images): the one piece of code that
// applies an orientation. The decode driver (image.h) turns a whole picture for the orientation
// its file names (read once, for every format and road: namedOrientation, image_metadata.h), and
// so do image sources' thumbnails (image_source.h); the row filter (ScaledBitmap, row_scaler.h)
// places the rows of a decoder that has them turned as they are written (a HEIF's own 'irot' and
// 'imir': RowsHeader::turned) through uprightIndex.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace platform {

/// The EXIF orientation values: 1 upright; 2 mirrored; 3 turned 180°; 4 mirrored top to bottom;
/// 5 transposed; 6 to be turned 90° clockwise; 7 transversed; 8 to be turned 90° anticlockwise.
/// Whether `orientation` swaps the picture's sides once it is upright (5 to 8).
constexpr bool orientationSwapsSides(uint32_t orientation) { return orientation >= 5 && orientation <= 8; }

/// Where the pixel at (`x`, `y`) of a stored `width` × `height` picture is once it is upright for
/// `orientation` (any value but 2 to 8: where it is).
constexpr std::pair<uint64_t, uint64_t> uprightPlace(uint64_t x, uint64_t y, uint64_t width, uint64_t height,
                                                     uint32_t orientation) {
  switch (orientation) {
    case 2: return {width - 1 - x, y};
    case 3: return {width - 1 - x, height - 1 - y};
    case 4: return {x, height - 1 - y};
    case 5: return {y, x};
    case 6: return {height - 1 - y, x};
    case 7: return {height - 1 - y, width - 1 - x};
    case 8: return {y, width - 1 - x};
    default: return {x, y};
  }
}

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

/// uprightPlace as an index into the upright picture's rows (`height` wide for 5 to 8): for a
/// decoder that writes each row's pixels a step apart.
constexpr uint64_t uprightIndex(uint64_t x, uint64_t y, uint64_t width, uint64_t height, uint32_t orientation) {
  const auto [X, Y] = uprightPlace(x, y, width, height, orientation);
  return Y * (orientationSwapsSides(orientation) ? height : width) + X;
}

}  // namespace platform
