// See orientation.h.
#include "platform/images/orientation.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

uint32_t pixelAt(const uint8_t* rgba, size_t index) {
  uint32_t pixel;
  std::memcpy(&pixel, rgba + index * 4, 4);
  return pixel;
}

void setPixel(uint8_t* rgba, size_t index, uint32_t pixel) { std::memcpy(rgba + index * 4, &pixel, 4); }

void reverseRow(uint8_t* row, uint32_t width) {
  for (uint32_t left = 0, right = width; left + 1 < right; ++left) {
    --right;
    const uint32_t a = pixelAt(row, left);
    setPixel(row, left, pixelAt(row, right));
    setPixel(row, right, a);
  }
}

}  // namespace

void turnUpright(std::vector<uint8_t>& rgba, uint32_t& width, uint32_t& height, uint32_t orientation, uint64_t spare) {
  const uint64_t w = width, h = height;
  const uint64_t count = w * h;
  if (orientation < 2 || orientation > 8 || count == 0 || rgba.size() != count * 4) return;
  uint8_t* pixels = rgba.data();
  const size_t stride = static_cast<size_t>(w) * 4;
  switch (orientation) {
    case 2:
      for (uint64_t y = 0; y < h; ++y) reverseRow(pixels + y * stride, width);
      return;
    case 3: reverseRow(pixels, static_cast<uint32_t>(count)); return;
    case 4: {
      std::vector<uint8_t> row(stride);
      for (uint64_t top = 0, bottom = h - 1; top < bottom; ++top, --bottom) {
        std::memcpy(row.data(), pixels + top * stride, stride);
        std::memcpy(pixels + top * stride, pixels + bottom * stride, stride);
        std::memcpy(pixels + bottom * stride, row.data(), stride);
      }
      return;
    }
    default: break;
  }
  // The sides swap: the upright picture is h wide. The pixel at (x, y) goes to (X, Y) of it.
  if (rgba.size() <= spare) {
    // Copied, a tile at a time so that both pictures are read and written a few cache lines at once.
    constexpr uint64_t kTile = 32;
    std::vector<uint8_t> turned(rgba.size());
    for (uint64_t top = 0; top < h; top += kTile) {
      for (uint64_t left = 0; left < w; left += kTile) {
        for (uint64_t y = top; y < std::min(h, top + kTile); ++y) {
          for (uint64_t x = left; x < std::min(w, left + kTile); ++x) {
            const auto [X, Y] = uprightPlace(x, y, w, h, orientation);
            std::memcpy(turned.data() + (Y * h + X) * 4, pixels + (y * w + x) * 4, 4);
          }
        }
      }
    }
    rgba.swap(turned);
    std::swap(width, height);
    return;
  }
  // In place: each cycle of the permutation followed once (a bit a pixel marks those moved).
  const auto destination = [&](uint64_t index) -> uint64_t {
    const auto [X, Y] = uprightPlace(index % w, index / w, w, h, orientation);
    return Y * h + X;
  };
  std::vector<bool> moved(count);
  for (uint64_t start = 0; start < count; ++start) {
    if (moved[start]) continue;
    uint32_t carried = pixelAt(pixels, start);
    uint64_t at = start;
    do {
      moved[at] = true;
      const uint64_t to = destination(at);
      const uint32_t displaced = pixelAt(pixels, to);
      setPixel(pixels, to, carried);
      carried = displaced;
      at = to;
    } while (at != start);
  }
  std::swap(width, height);
}

}  // namespace platform
