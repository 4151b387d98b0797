// The scale a decoder decodes at (internal to platform/images): one of 1/8, 2/8, ... 8/8, as
// libjpeg's DCT scaling offers them, which the other decoders follow so that an image over a pixel
// bound comes out at the same size whatever its format; a decoder whose rows are scaled as they
// come (every format's through the driver, a JPEG's from the least DCT eighth that covers it)
// decodes a thumbnail at the size that covers it (decodeSize).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace platform {

/// A side of `length` pixels at `num`/8, rounded up (as libjpeg rounds it).
constexpr uint64_t scaledSide(uint64_t length, unsigned num) { return (length * num + 7) / 8; }

/// The scale numerator (of 8) to decode a `width` × `height` image at; 0 when even 1/8 is over
/// `maxPixels`. With `minLongestSide` 0: the full size, or 1/2, 1/4 or 1/8 when the full size is
/// over `maxPixels`; otherwise the smallest of 1/8, 2/8, ... 8/8 whose longer side still covers
/// `minLongestSide` (or a smaller one when that is over `maxPixels`).
constexpr unsigned chooseScale(uint64_t width, uint64_t height, size_t maxPixels, uint32_t minLongestSide) {
  const auto fits = [&](unsigned num) { return scaledSide(width, num) * scaledSide(height, num) <= maxPixels; };
  if (minLongestSide == 0) {
    for (unsigned num : {8u, 4u, 2u, 1u}) {
      if (fits(num)) return num;
    }
    return 0;
  }
  // The smallest scale that still covers the wanted side does the least work and leaves the
  // least to resample.
  const uint64_t longest = std::max(width, height);
  unsigned num = 8;
  for (unsigned candidate = 1; candidate < 8; ++candidate) {
    if (scaledSide(longest, candidate) >= minLongestSide) {
      num = candidate;
      break;
    }
  }
  for (; num >= 1; --num) {
    if (fits(num)) return num;
  }
  return 0;
}

struct DecodeSize {
  uint32_t width = 0, height = 0;  // 0: even 1/8 of the image is over the pixel bound
};

/// The size a `width` × `height` image whose rows are scaled as they come is decoded at: with
/// `minLongestSide` 0 (or not under the longer side) the size chooseScale gives; otherwise the least
/// size whose longer side covers `minLongestSide`, halved while it is over `maxPixels`, down to 1/8
/// of the full size. Either way an image whose 1/8 is over `maxPixels` is refused (0 × 0): its
/// decoder goes through every row of the full size, however small the size wanted.
constexpr DecodeSize decodeSize(uint64_t width, uint64_t height, size_t maxPixels, uint32_t minLongestSide) {
  if (width == 0 || height == 0 || chooseScale(width, height, maxPixels, 0) == 0) return {};
  const uint64_t longest = std::max(width, height);
  if (minLongestSide == 0 || minLongestSide >= longest) {
    const unsigned num = chooseScale(width, height, maxPixels, 0);
    if (num == 0) return {};
    return {static_cast<uint32_t>(scaledSide(width, num)), static_cast<uint32_t>(scaledSide(height, num))};
  }
  // The share of the full size, as a fraction num / den.
  uint64_t num = minLongestSide, den = longest;
  const auto side = [&](uint64_t length) { return std::max<uint64_t>(1, (length * num + den - 1) / den); };
  while (side(width) * side(height) > maxPixels) {
    // Halved, down to 1/8 of the full size.
    if (num * 8 <= den) return {};
    den *= 2;
    if (num * 8 < den) {
      num = 1;
      den = 8;
    }
  }
  return {static_cast<uint32_t>(side(width)), static_cast<uint32_t>(side(height))};
}

/// decodeSize for an image whose decoder gives its rows at libjpeg's eighths (RowSizes::eighths):
/// the same, but a size covering `minLongestSide` that is over `maxPixels` steps down by eighths, as
/// libjpeg's scales go (chooseScale), to the largest eighth within it, rather than by halves.
constexpr DecodeSize eighthsDecodeSize(uint64_t width, uint64_t height, size_t maxPixels, uint32_t minLongestSide) {
  const DecodeSize size = decodeSize(width, height, maxPixels, minLongestSide);
  if (minLongestSide == 0 || size.width == 0) return size;
  const DecodeSize covering = decodeSize(width, height, SIZE_MAX, minLongestSide);
  if (uint64_t{covering.width} * covering.height <= maxPixels) return size;
  const unsigned num = chooseScale(width, height, maxPixels, minLongestSide);
  return {static_cast<uint32_t>(scaledSide(width, num)), static_cast<uint32_t>(scaledSide(height, num))};
}

}  // namespace platform
