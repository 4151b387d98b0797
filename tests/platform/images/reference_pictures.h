// The small pictures of tests/platform/images/references (scripts/make-image-references.py) and
// the pixels Pillow shows of each, for tests that compare what the layer decodes with an
// independent decoder's result.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/images/image.h"

namespace reference_pictures {

/// The folder of the pictures: KV_IMAGE_REFERENCES, which the tests' build defines.
inline std::string folder() { return KV_IMAGE_REFERENCES; }

inline std::string path(const std::string& name) { return folder() + "/" + name; }

/// The bytes of the picture `name` (empty when missing).
inline std::vector<uint8_t> bytes(const std::string& name) {
  std::ifstream in(path(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// What Pillow shows of a picture: its sides and straight RGBA pixels.
struct Shown {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

/// The pixels of the .rgba file at `file` (its sides, then straight RGBA), as the reference scripts
/// write them.
inline Shown readShown(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Shown out;
  if (raw.size() < 8) return out;
  const auto side = [&](size_t at) {
    return uint32_t{raw[at]} | uint32_t{raw[at + 1]} << 8 | uint32_t{raw[at + 2]} << 16 | uint32_t{raw[at + 3]} << 24;
  };
  out.width = side(0);
  out.height = side(4);
  out.rgba.assign(raw.begin() + 8, raw.end());
  return out;
}

/// What Pillow shows of the picture `name` (its .rgba beside it).
inline Shown shown(const std::string& name) { return readShown(path(name.substr(0, name.rfind('.')) + ".rgba")); }

/// The part of `shown` from `left`, `top`, `width` x `height`.
inline Shown cropped(const Shown& shown, uint32_t left, uint32_t top, uint32_t width, uint32_t height) {
  Shown out{width, height, {}};
  for (uint32_t y = top; y < top + height; ++y) {
    const auto row = shown.rgba.begin() + static_cast<std::ptrdiff_t>((size_t{y} * shown.width + left) * 4);
    out.rgba.insert(out.rgba.end(), row, row + static_cast<std::ptrdiff_t>(width) * 4);
  }
  return out;
}

/// `shown` reduced by `factor` on each side (its sides multiples of it), each pixel the mean of
/// its box weighted by alpha, as Pillow's box filter reduces a picture with alpha.
inline Shown reduced(const Shown& shown, uint32_t factor) {
  Shown out{shown.width / factor, shown.height / factor, {}};
  out.rgba.resize(size_t{out.width} * out.height * 4);
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      double sum[4] = {0, 0, 0, 0};
      for (uint32_t sy = y * factor; sy < (y + 1) * factor; ++sy) {
        for (uint32_t sx = x * factor; sx < (x + 1) * factor; ++sx) {
          const uint8_t* p = &shown.rgba[(size_t{sy} * shown.width + sx) * 4];
          for (int c = 0; c < 3; ++c) sum[c] += static_cast<double>(p[c]) * p[3];
          sum[3] += p[3];
        }
      }
      uint8_t* q = &out.rgba[(size_t{y} * out.width + x) * 4];
      for (int c = 0; c < 3; ++c) q[c] = sum[3] == 0 ? 0 : static_cast<uint8_t>(sum[c] / sum[3] + 0.5);
      q[3] = static_cast<uint8_t>(sum[3] / (factor * factor) + 0.5);
    }
  }
  return out;
}

/// How far `image` is from `shown`: the mean and the largest difference of a channel, alpha
/// included, colours only where either is not clear (a clear pixel has no colour); both 1000 when
/// the sides differ.
struct Difference {
  double mean = 1000;
  int largest = 1000;
};

inline Difference difference(const platform::DecodedImage& image, const Shown& shown) {
  Difference out;
  if (image.width() != shown.width || image.height() != shown.height || image.rgba().size() != shown.rgba.size() ||
      shown.rgba.empty()) {
    return out;
  }
  const std::vector<uint8_t>& a = image.rgba();
  const std::vector<uint8_t>& b = shown.rgba;
  double sum = 0;
  size_t counted = 0;
  out.largest = 0;
  for (size_t i = 0; i < a.size(); i += 4) {
    const bool clear = a[i + 3] == 0 && b[i + 3] == 0;
    for (size_t c = clear ? 3 : 0; c < 4; ++c) {
      const int d = std::abs(int{a[i + c]} - int{b[i + c]});
      sum += d;
      ++counted;
      out.largest = std::max(out.largest, d);
    }
  }
  out.mean = sum / static_cast<double>(counted);
  return out;
}

}  // namespace reference_pictures
