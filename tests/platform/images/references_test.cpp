// BMP, TIFF and GIF variants decoded as an independent decoder decodes them: the pictures in
// references/ and Pillow's pixels for each, written by scripts/make-format-references.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/images/formats_fixture.h"
#include "platform/images/image.h"

// A namespace of its own: the tests of this folder are compiled as one unit.
namespace format_references {

using platform::DecodeBounds;
using platform::DecodedImage;
using platform::Ref;

std::vector<uint8_t> readReference(const std::string& name) {
  std::ifstream in(std::string(KV_IMAGE_REFERENCES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Pillow's pixels: width and height (little-endian 32 bits each), then RGBA.
struct Pixels {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

Pixels pillowPixels(const std::string& name) {
  const std::vector<uint8_t> bytes = readReference(name);
  Pixels out;
  if (bytes.size() < 8) return out;
  for (int i = 0; i < 4; ++i) {
    out.width |= uint32_t{bytes[i]} << (8 * i);
    out.height |= uint32_t{bytes[4 + i]} << (8 * i);
  }
  out.rgba.assign(bytes.begin() + 8, bytes.end());
  return out;
}

/// Checks `image` against Pillow's `expected`: the same size and alpha, each colour channel within
/// `largest` levels and their mean within `mean`.
void expectNear(const Ref<DecodedImage>& image, const Pixels& expected, int largest, double mean) {
  ASSERT_TRUE(image);
  ASSERT_EQ(expected.rgba.size(), size_t{expected.width} * expected.height * 4);
  ASSERT_EQ(image->width(), expected.width);
  ASSERT_EQ(image->height(), expected.height);
  const std::vector<uint8_t>& got = image->rgba();
  int worst = 0;
  double sum = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const int difference = std::abs(int{got[i]} - int{expected.rgba[i]});
    if (i % 4 == 3) {
      ASSERT_EQ(got[i], expected.rgba[i]) << "alpha of pixel " << i / 4;
      continue;
    }
    worst = std::max(worst, difference);
    sum += difference;
  }
  EXPECT_LE(worst, largest);
  EXPECT_LE(sum / (static_cast<double>(got.size()) * 3 / 4), mean);
}

Ref<DecodedImage> decode(const std::vector<uint8_t>& bytes, DecodeBounds bounds = DecodeBounds::ofBitmap(1u << 20),
                         std::string* refusal = nullptr) {
  return DecodedImage::imageWithBytes(bytes.data(), bytes.size(), bounds, refusal);
}

TEST(FormatReferences, VariantsDecodeAsPillowDecodesThem) {
  struct Case {
    const char* picture;
    const char* pixels;
    int largest;
    double mean;
  };
  const Case cases[] = {
      {"rle8.bmp", "rle8.rgba", 0, 0},
      {"rle4.bmp", "rle4.rgba", 0, 0},
      // Samples in planes of their own; JPEG-compressed YCbCr (4:2:0) read as RGB, in tiles or strips.
      {"planar.tif", "planar.rgba", 0, 0},
      {"jpeg-tiles.tif", "jpeg-tiles.rgba", 2, 1},
      {"jpeg-strips.tif", "jpeg-strips.rgba", 2, 1},
      // A frame larger than its screen: drawn cut to the screen.
      {"wide-frame.gif", "wide-frame.rgba", 0, 0},
      {"wide-frame-interlaced.gif", "wide-frame-interlaced.rgba", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    std::string refusal;
    Ref<DecodedImage> image = decode(readReference(c.picture), DecodeBounds::ofBitmap(1u << 20), &refusal);
    EXPECT_EQ(refusal, "");
    expectNear(image, pillowPixels(c.pixels), c.largest, c.mean);
  }
}

// Scaled as its rows come, every source row counts: the last output row is the mean of the rows
// left at the bottom, each pixel the mean of its box of source pixels as Pillow gives it.
TEST(FormatReferences, AScaledDecodeAveragesEveryRowOfItsBox) {
  const std::vector<uint8_t> bytes = readReference("rle8.bmp");
  Ref<DecodedImage> half = decode(bytes, DecodeBounds{15 * 7, 1u << 20});
  expectNear(half, pillowPixels("rle8-half.rgba"), 1, 0.5);
}

/// A BMP of `width` x `height` palette indices of 8 bits, RLE8-coded as `data`; colour i of its
/// palette is (i * 40, 255 - i * 40, 7).
std::vector<uint8_t> rle8(uint32_t width, uint32_t height, const std::vector<uint8_t>& data) {
  using formats_fixture::put16;
  using formats_fixture::put32;
  std::vector<uint8_t> out = {'B', 'M'};
  put32(out, static_cast<uint32_t>(14 + 40 + 16 + data.size()));
  put32(out, 0);
  put32(out, 14 + 40 + 16);
  for (uint32_t field : {40u, width, height}) put32(out, field);
  put16(out, 1);
  put16(out, 8);
  for (uint32_t field : {1u, static_cast<uint32_t>(data.size()), 0u, 0u, 4u, 0u}) put32(out, field);
  for (uint8_t i = 0; i < 4; ++i) out.insert(out.end(), {7, static_cast<uint8_t>(255 - i * 40), static_cast<uint8_t>(i * 40), 0});
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TEST(FormatReferences, RunLengthRowsMoveAndEndWithinTheirPicture) {
  // Bottom row: a move of 2 right and 1 up; top row: from x 2, runs of one 3 and one 2.
  const std::vector<uint8_t> moved = rle8(4, 2, {0, 2, 2, 1, 1, 3, 1, 2, 0, 0, 0, 1});
  Ref<DecodedImage> image = decode(moved);
  ASSERT_TRUE(image);
  const uint8_t expected[2][4] = {{0, 0, 3, 2}, {0, 0, 0, 0}};  // what the moves skip is colour 0
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 4; ++x) {
      const uint8_t* p = &image->rgba()[(y * 4 + x) * 4];
      EXPECT_EQ(p[0], expected[y][x] * 40) << x << "," << y;
      EXPECT_EQ(p[3], 255);
    }
  }
  // Damaged runs end the decode, saying why on one line.
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    const char* refusal;
  };
  const Case cases[] = {
      {"a run past its row", {5, 1, 0, 0, 4, 1, 0, 1}, "a BMP of 4 x 2 pixels with a run-length run past the end of its row"},
      {"indices past their row", {2, 1, 0, 3, 1, 2, 3, 0}, "a BMP of 4 x 2 pixels with a run-length run past the end of its row"},
      {"a move past the picture", {0, 2, 1, 2, 0, 1}, "a BMP of 4 x 2 pixels with a run-length move past its picture"},
      {"a move past its row", {2, 1, 0, 2, 3, 0, 0, 1}, "a BMP of 4 x 2 pixels with a run-length move past its picture"},
      {"rows ending early", {4, 1, 0, 0}, "a BMP of 4 x 2 pixels whose run-length rows end before its picture does"},
      {"indices cut short", {0, 4, 1, 2}, "a BMP of 4 x 2 pixels whose run-length rows end before its picture does"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string refusal;
    EXPECT_FALSE(decode(rle8(4, 2, c.data), DecodeBounds::ofBitmap(1u << 20), &refusal));
    EXPECT_EQ(refusal, c.refusal);
  }
}

TEST(FormatReferences, BMPFieldsAreReadWithinTheHeaderAndTheFile) {
  // A 52-byte info header has the masks of red, green and blue but none for alpha, whatever its
  // compression (6: bit fields with alpha) says: the pixels are opaque, and no byte past the
  // header (here the first pixel's) is taken for a mask.
  using formats_fixture::put16;
  using formats_fixture::put32;
  std::vector<uint8_t> bmp = {'B', 'M'};
  put32(bmp, 14 + 52 + 8);
  put32(bmp, 0);
  put32(bmp, 14 + 52);
  for (uint32_t field : {52u, 2u, 1u}) put32(bmp, field);
  put16(bmp, 1);
  put16(bmp, 32);
  for (uint32_t field : {6u, 8u, 0u, 0u, 0u, 0u, 0x00FF0000u, 0x0000FF00u, 0x000000FFu}) put32(bmp, field);
  const std::vector<uint8_t> header = bmp;
  for (uint32_t pixel : {0x0F102030u, 0xF0405060u}) put32(bmp, pixel);
  Ref<DecodedImage> image = decode(bmp);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgba(), (std::vector<uint8_t>{0x10, 0x20, 0x30, 255, 0x40, 0x50, 0x60, 255}));
  // The header alone (the fuzz seed that read its alpha mask past the file): refused, saying so.
  std::string refusal;
  EXPECT_FALSE(decode(header, DecodeBounds::ofBitmap(1u << 20), &refusal));
  EXPECT_EQ(refusal, "a BMP of 2 x 1 pixels whose rows end past the file (cut short)");

  // Rows one byte short of the last: refused before any row is read.
  const std::vector<uint8_t> rgba = formats_fixture::rgbaPicture(5, 3);
  for (bool alpha : {false, true}) {
    std::vector<uint8_t> whole = formats_fixture::bmpOf(rgba, 5, 3, alpha);
    ASSERT_TRUE(decode(whole));
    whole.pop_back();
    refusal.clear();
    EXPECT_FALSE(decode(whole, DecodeBounds::ofBitmap(1u << 20), &refusal));
    EXPECT_EQ(refusal, "a BMP of 5 x 3 pixels whose rows end past the file (cut short)");
  }
  // A kind this reader does not read is named.
  std::vector<uint8_t> jpeg = formats_fixture::bmpOf(rgba, 5, 3, false);
  jpeg[30] = 4;
  refusal.clear();
  EXPECT_FALSE(decode(jpeg, DecodeBounds::ofBitmap(1u << 20), &refusal));
  EXPECT_EQ(refusal, "a BMP of 5 x 3 pixels holding a JPEG, which this reader does not read");
}

}  // namespace format_references
