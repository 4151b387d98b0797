// Test photos with EXIF blocks: a TIFF block with IFD0's orientation and camera model, put into
// JPEG (APP1 "Exif"), PNG (eXIf) and WebP (EXIF) files. The pixels come from the platform's own
// encoders, so a fixture is a real file of its format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/images/image.h"
#include "platform/images/jpeg_coding.h"

namespace exif_fixture {

inline void put16(std::vector<uint8_t>& out, uint32_t v, bool big) {
  if (big) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  } else {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
}

inline void put32(std::vector<uint8_t>& out, uint32_t v, bool big) {
  if (big) {
    put16(out, v >> 16, true);
    put16(out, v & 0xFFFF, true);
  } else {
    put16(out, v & 0xFFFF, false);
    put16(out, v >> 16, false);
  }
}

/// A TIFF block whose IFD0 holds the orientation (SHORT) and the model (ASCII), each when given.
inline std::vector<uint8_t> tiff(std::optional<uint32_t> orientation, std::optional<std::string> model,
                                 bool bigEndian = false) {
  std::vector<uint8_t> out;
  if (bigEndian) {
    out = {'M', 'M', 0, 42};
  } else {
    out = {'I', 'I', 42, 0};
  }
  put32(out, 8, bigEndian);
  const uint32_t count = (model ? 1 : 0) + (orientation ? 1 : 0);
  const uint32_t extraAt = 8 + 2 + 12 * count + 4;
  put16(out, count, bigEndian);
  std::string text = model ? *model + std::string(1, '\0') : "";
  if (model) {
    put16(out, 0x0110, bigEndian);
    put16(out, 2, bigEndian);
    put32(out, static_cast<uint32_t>(text.size()), bigEndian);
    if (text.size() <= 4) {
      text.resize(4, '\0');
      out.insert(out.end(), text.begin(), text.end());
      text.clear();
    } else {
      put32(out, extraAt, bigEndian);
    }
  }
  if (orientation) {
    put16(out, 0x0112, bigEndian);
    put16(out, 3, bigEndian);
    put32(out, 1, bigEndian);
    put16(out, *orientation, bigEndian);
    put16(out, 0, bigEndian);
  }
  put32(out, 0, bigEndian);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

/// `jpeg` with an APP1 "Exif" block holding `tiffBlock` right after its start-of-image marker.
inline std::vector<uint8_t> jpegWithExif(const std::vector<uint8_t>& jpeg, const std::vector<uint8_t>& tiffBlock) {
  std::vector<uint8_t> body = {'E', 'x', 'i', 'f', 0, 0};
  body.insert(body.end(), tiffBlock.begin(), tiffBlock.end());
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  out.push_back(0xFF);
  out.push_back(0xE1);
  put16(out, static_cast<uint32_t>(body.size() + 2), true);
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

/// A picture whose every pixel differs: red counts columns, green counts rows.
inline platform::DecodedImage picture(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &rgba[(size_t{y} * width + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
      p[1] = static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
      p[2] = 64;
      p[3] = 255;
    }
  }
  return platform::DecodedImage(width, height, std::move(rgba));
}

/// A JPEG of `picture(width, height)` with EXIF orientation and model (each when given).
inline std::vector<uint8_t> photo(uint32_t width, uint32_t height, std::optional<uint32_t> orientation,
                                  std::optional<std::string> model) {
  auto jpeg = platform::imageJPEGRepresentation(picture(width, height), 0.9);
  if (!orientation && !model) return jpeg->bytes();
  return jpegWithExif(jpeg->bytes(), tiff(orientation, std::move(model)));
}

}  // namespace exif_fixture
