// A picture of each row of the formats' table (kImageFormats), the one place a test finds a file of
// a format by its row: the walk of the table (format_table_test.cpp) and the refusals of each
// format (refusal_test.cpp) go through it, so a new row needs its picture here and nowhere else.
// Tests that include this link libjpeg, libwebp and formats_fixture.h's libraries.
#pragma once

#include <jpeglib.h>
#include <webp/encode.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/formats/image_signature.h"
#include "platform/images/formats_fixture.h"
#include "platform/images/jpeg_fixture.h"
#include "platform/images/png_fixture.h"

namespace format_pictures {

/// A file of one format, and the straight RGBA pixels it shows.
struct FormatPicture {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> shown;
  double tolerance;  // mean difference of a colour channel allowed (lossy formats)
};

/// The opaque `rgba` of `width` x `height` as a file of `format` (a GIF: formats_fixture::gifOf's own
/// picture of four colours, which `shown` gives); nullopt for a format without its picture here.
inline std::optional<FormatPicture> formatPicture(platform::ImageSignature format, const std::vector<uint8_t>& rgba,
                                                  uint32_t width, uint32_t height) {
  using platform::ImageSignature;
  switch (format) {
    case ImageSignature::png: return FormatPicture{png_fixture::pngFile(width, height, 8, 6, rgba), rgba, 0};
    case ImageSignature::jpeg: {
      const auto rowAt = [&](uint32_t y) {
        std::vector<uint8_t> row;
        for (uint32_t x = 0; x < width; ++x) {
          const uint8_t* p = &rgba[(size_t{y} * width + x) * 4];
          row.insert(row.end(), {p[0], p[1], p[2]});
        }
        return row;
      };
      std::vector<uint8_t> bytes = jpeg_fixture::encoded(
          width, height, 3, JCS_RGB, [](jpeg_compress_struct& info) { jpeg_set_quality(&info, 95, TRUE); }, rowAt(0),
          nullptr, rowAt);
      return FormatPicture{std::move(bytes), rgba, 4};
    }
    case ImageSignature::webp: {
      uint8_t* out = nullptr;
      const size_t size = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(width), static_cast<int>(height),
                                                 static_cast<int>(width * 4), &out);
      std::vector<uint8_t> bytes(out, out + size);
      WebPFree(out);
      return FormatPicture{std::move(bytes), rgba, 0};
    }
    case ImageSignature::heif: return FormatPicture{formats_fixture::heifOf(rgba, width, height, false), rgba, 5};
    case ImageSignature::gif: {
      // gifOf's picture: palette index (x + y) % 4 of red, green, blue, white.
      static constexpr uint8_t kPalette[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
      std::vector<uint8_t> shown(rgba.size());
      for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
          uint8_t* p = &shown[(size_t{y} * width + x) * 4];
          const uint8_t* colour = kPalette[(x + y) % 4];
          p[0] = colour[0], p[1] = colour[1], p[2] = colour[2], p[3] = 255;
        }
      }
      return FormatPicture{formats_fixture::gifOf(width, height, 1, false), shown, 0};
    }
    case ImageSignature::tiff: return FormatPicture{formats_fixture::tiffOf(rgba, width, height, 8, false), rgba, 0};
    case ImageSignature::bmp: return FormatPicture{formats_fixture::bmpOf(rgba, width, height, false), rgba, 0};
    default: break;
  }
  return std::nullopt;
}

}  // namespace format_pictures
