// HEIF files as phones write them (grids of tiles, 10-bit samples, an Exif item, turned by 'irot'
// or mirrored by 'imir'), checked against heif-convert's pixels for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/images/heif_coding.h"
#include "platform/images/image.h"
#include "platform/images/image_metadata.h"
#include "platform/images/image_source.h"
#include "tests/platform/images/heif_fixtures.h"
#include "tests/platform/process/diagnostic_lines.h"

namespace {

/// `rgb` (`width` x `height`) reduced to `w` x `h` by averaging boxes, as RGB.
std::vector<uint8_t> boxReduced(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height, uint32_t w, uint32_t h) {
  std::vector<uint8_t> out(size_t{w} * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t x0 = x * width / w, x1 = std::max(x0 + 1, (x + 1) * width / w);
      const uint32_t y0 = y * height / h, y1 = std::max(y0 + 1, (y + 1) * height / h);
      for (int c = 0; c < 3; ++c) {
        uint32_t sum = 0;
        for (uint32_t sy = y0; sy < y1; ++sy) {
          for (uint32_t sx = x0; sx < x1; ++sx) sum += rgb[(size_t{sy} * width + sx) * 3 + c];
        }
        const uint32_t area = (x1 - x0) * (y1 - y0);
        out[(size_t{y} * w + x) * 3 + c] = static_cast<uint8_t>((sum + area / 2) / area);
      }
    }
  }
  return out;
}

/// The mean and largest differences of an RGBA bitmap's colours from RGB ones.
std::pair<double, int> differenceFromRGB(const std::vector<uint8_t>& rgba, const std::vector<uint8_t>& rgb) {
  if (rgba.size() / 4 != rgb.size() / 3 || rgb.empty()) return {1e9, 1000};
  double sum = 0;
  int largest = 0;
  for (size_t i = 0; i < rgb.size(); ++i) {
    const int d = std::abs(int{rgba[i / 3 * 4 + i % 3]} - int{rgb[i]});
    sum += d;
    largest = std::max(largest, d);
  }
  return {sum / static_cast<double>(rgb.size()), largest};
}

TEST(HEIFFiles, PicturesMatchHeifConvertsWholeAndScaled) {
  // heif-convert's 16-bit output of a 10-bit file is read at its high byte: a level apart.
  struct Case {
    const char* name;
    uint32_t width, height;  // as shown
  };
  const Case cases[] = {
      {"grid-8bit", 120, 90},                // a 2 x 2 grid, its tiles cut at the right and bottom
      {"grid-10bit-turned", 90, 120},        // a grid of 10-bit tiles, turned a quarter by 'irot'
      {"single-10bit", 120, 90},             // one 10-bit picture
      {"single-8bit-mirrored", 120, 90},     // mirrored top to bottom by 'imir'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = heifFixture(std::string(c.name) + ".heic");
    const std::vector<uint8_t> expected = heifFixture(std::string(c.name) + ".rgb");
    ASSERT_EQ(expected.size(), size_t{c.width} * c.height * 3);
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(platform::readHEIFSize(bytes.data(), bytes.size(), width, height));
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    const platform::DecodeBounds bounds = platform::DecodeBounds::ofBitmap(1u << 20);
    platform::Ref<platform::DecodedImage> whole = platform::decodeHEIF(bytes.data(), bytes.size(), bounds);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->width(), c.width);
    ASSERT_EQ(whole->height(), c.height);
    const auto [mean, largest] = differenceFromRGB(whole->rgba(), expected);
    EXPECT_LE(mean, 1.0);
    EXPECT_LE(largest, 4);
    // Scaled as its rows come (and turned as the scaled rows are written): heif-convert's pixels
    // averaged over the same boxes.
    platform::Ref<platform::DecodedImage> scaled = platform::decodeHEIF(bytes.data(), bytes.size(), bounds, 40);
    ASSERT_TRUE(scaled);
    ASSERT_EQ(std::max(scaled->width(), scaled->height()), 40u);
    const auto [scaledMean, scaledLargest] =
        differenceFromRGB(scaled->rgba(), boxReduced(expected, c.width, c.height, scaled->width(), scaled->height()));
    EXPECT_LE(scaledMean, 1.0);
    EXPECT_LE(scaledLargest, 3);
    // Under the least bound it decodes within, the offset filter is left out (told), and the
    // picture comes from planes of its own after its decoder is gone: its coding's ringing
    // unsmoothed, a level or so from heif-convert's.
    uint64_t fails = 0, decodes = 16u << 20;
    {
      platform::testing::DiagnosticLines quiet;
      while (decodes - fails > 1024) {
        const uint64_t middle = fails + (decodes - fails) / 2;
        (platform::decodeHEIF(bytes.data(), bytes.size(), platform::DecodeBounds{1u << 20, middle}, 40) ? decodes : fails) =
            middle;
      }
    }
    platform::testing::DiagnosticLines told;
    platform::Ref<platform::DecodedImage> least =
        platform::decodeHEIF(bytes.data(), bytes.size(), platform::DecodeBounds{1u << 20, decodes}, 40);
    ASSERT_TRUE(least);
    ASSERT_EQ(told.lines().size(), 1u);
    EXPECT_NE(told.lines()[0].find("without its sample-adaptive-offset filter"), std::string::npos) << told.lines()[0];
    const auto [leastMean, leastLargest] =
        differenceFromRGB(least->rgba(), boxReduced(expected, c.width, c.height, least->width(), least->height()));
    EXPECT_LE(leastMean, 2.0);
    EXPECT_LE(leastLargest, 8);
  }
}

TEST(HEIFFiles, TilesAndItemsAreCountedBeforeAnyIsRead) {
  const std::vector<uint8_t> grid = heifFixture("grid-8bit.heic");
  ASSERT_FALSE(grid.empty());
  const auto refusalOf = [](const std::vector<uint8_t>& bytes) {
    std::string refusal;
    EXPECT_FALSE(platform::decodeHEIF(bytes.data(), bytes.size(), platform::DecodeBounds::ofBitmap(1u << 24), 0, &refusal));
    uint32_t width = 0, height = 0;
    EXPECT_FALSE(platform::readHEIFSize(bytes.data(), bytes.size(), width, height));
    // A thumbnail of it says the same, not only that it is no image.
    platform::Ref<platform::ImageSource> source =
        platform::ImageSource::createWithData(std::make_shared<platform::Data>(bytes.data(), bytes.size()));
    std::string thumbnailRefusal;
    EXPECT_FALSE(source && source->createThumbnailAtIndex(
                               0, platform::dict({{platform::kCGImageSourceCreateThumbnailFromImageAlways, true}}),
                               &thumbnailRefusal));
    EXPECT_EQ(thumbnailRefusal, refusal);
    return refusal;
  };
  // The grid says 33 x 32 tiles (its descriptor in 'idat': version, flags, rows - 1, columns - 1).
  std::vector<uint8_t> tiles = grid;
  const auto idat = std::search(tiles.begin(), tiles.end(), std::begin("idat"), std::end("idat") - 1);
  ASSERT_NE(idat, tiles.end());
  idat[6] = 32;
  idat[7] = 31;
  EXPECT_EQ(refusalOf(tiles), "a HEIF grid of 1056 tiles, over the bound of 1024");
  // The item list says 5000 items.
  std::vector<uint8_t> items = grid;
  const auto iinf = std::search(items.begin(), items.end(), std::begin("iinf"), std::end("iinf") - 1);
  ASSERT_NE(iinf, items.end());
  iinf[8] = 5000 >> 8;
  iinf[9] = 5000 & 255;
  EXPECT_EQ(refusalOf(items), "a HEIF file of 5000 items, over the bound of 2048");
}

TEST(HEIFFiles, TheExifItemGivesTheCameraAndAnOrientationTheFileDoesNotGiveItself) {
  struct Case {
    const char* name;
    const char* model;            // null: none
    uint32_t orientation;         // 0: none
    uint32_t width, height;
  };
  const Case cases[] = {
      // Its Exif says 3, but 'irot' turns it: the size is as shown and no orientation is given.
      {"grid-10bit-turned", "Pixel Test", 0, 90, 120},
      // No transformation of its own: the Exif orientation stands, as a JPEG's does.
      {"single-10bit", "Pixel Test", 6, 120, 90},
      {"grid-8bit", nullptr, 0, 120, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = heifFixture(std::string(c.name) + ".heic");
    const std::optional<platform::ImageMetadata> metadata = platform::readImageMetadata(bytes.data(), bytes.size());
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->format, platform::ImageSignature::heif);
    EXPECT_EQ(metadata->width, c.width);
    EXPECT_EQ(metadata->height, c.height);
    EXPECT_EQ(metadata->exif.model.value_or(""), c.model == nullptr ? "" : c.model);
    EXPECT_EQ(metadata->exif.orientation.value_or(0), c.orientation);
  }
}

}  // namespace
