// HEIF files as phones write them (grids of tiles, 10-bit samples, an Exif item, turned by 'irot'
// or mirrored by 'imir'), checked against heif-convert's pixels for them; and files no phone
// writes, each written by the test around those files' pictures (heif_fixture::file): filler NAL
// units, a turned 'ispe', an Exif item after the pictures, tiles that share their bytes, a
// thumbnail item, and each fault a refusal names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "platform/files/file_system.h"
#include "platform/images/heif_coding.h"
#include "platform/images/image.h"
#include "platform/images/image_metadata.h"
#include "platform/images/image_source.h"
#include "tests/platform/files/scratch_directory.h"
#include "tests/platform/images/formats_fixture.h"
#include "tests/platform/images/heif_fixtures.h"
#include "tests/platform/images/refusal_fixture.h"
#include "tests/platform/process/diagnostic_lines.h"

namespace {

using refusal_fixture::refusedAs;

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

/// `rgb` (`width` x `height`) reduced by `factor` each side, each block of `factor` x `factor`
/// averaged (one cut by the right or bottom edge over the pixels it has), as Pillow's reduce does.
std::vector<uint8_t> blockReduced(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height, uint32_t factor) {
  const uint32_t w = (width + factor - 1) / factor, h = (height + factor - 1) / factor;
  std::vector<uint8_t> out(size_t{w} * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t x1 = std::min(width, (x + 1) * factor), y1 = std::min(height, (y + 1) * factor);
      for (int c = 0; c < 3; ++c) {
        uint32_t sum = 0;
        for (uint32_t sy = y * factor; sy < y1; ++sy) {
          for (uint32_t sx = x * factor; sx < x1; ++sx) sum += rgb[(size_t{sy} * width + sx) * 3 + c];
        }
        const uint32_t area = (x1 - x * factor) * (y1 - y * factor);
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
    platform::Ref<platform::DecodedImage> whole = heif_fixture::decoded(bytes.data(), bytes.size(), bounds);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->width(), c.width);
    ASSERT_EQ(whole->height(), c.height);
    const auto [mean, largest] = differenceFromRGB(whole->rgba(), expected);
    EXPECT_LE(mean, 1.0);
    EXPECT_LE(largest, 4);
    // Written as PNG from its file, row by row as it is decoded, or, turned by 'irot' or 'imir' (or
    // its Exif), from the bitmap turned as it is made: the pixels the driver decodes it to.
    const platform::testing::ScratchDirectory scratch("kv-heif-written-");
    const std::string in = scratch.path() + "/in.heic";
    const std::string out = scratch.path() + "/out.png";
    ASSERT_TRUE(platform::fs::writeFile(in, std::string(bytes.begin(), bytes.end())));
    ASSERT_TRUE(platform::DecodedImage::writePNGFromFile(in, out, bounds));
    const platform::Ref<platform::DecodedImage> written = platform::DecodedImage::imageWithContentsOfFile(out, bounds);
    const platform::Ref<platform::DecodedImage> read = platform::DecodedImage::imageWithContentsOfFile(in, bounds);
    ASSERT_TRUE(written && read);
    EXPECT_EQ(written->rgba(), read->rgba());
    // Scaled as its rows come (and turned as the scaled rows are written): heif-convert's pixels
    // averaged over the same boxes.
    platform::Ref<platform::DecodedImage> scaled = heif_fixture::decoded(bytes.data(), bytes.size(), bounds, 40);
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
        (heif_fixture::decoded(bytes.data(), bytes.size(), platform::DecodeBounds{1u << 20, middle}, 40) ? decodes : fails) =
            middle;
      }
    }
    platform::testing::DiagnosticLines told;
    platform::Ref<platform::DecodedImage> least =
        heif_fixture::decoded(bytes.data(), bytes.size(), platform::DecodeBounds{1u << 20, decodes}, 40);
    ASSERT_TRUE(least);
    ASSERT_EQ(told.lines().size(), 1u);
    EXPECT_NE(told.lines()[0].find("without its sample-adaptive-offset filter"), std::string::npos) << told.lines()[0];
    const auto [leastMean, leastLargest] =
        differenceFromRGB(least->rgba(), boxReduced(expected, c.width, c.height, least->width(), least->height()));
    EXPECT_LE(leastMean, 2.0);
    EXPECT_LE(leastLargest, 8);
  }
}

TEST(HEIFFiles, AGridScaledByHalvesIsShrunkAsItsTilesAreCopiedIn) {
  // Written as PNG at a half, a quarter and an eighth of its size (the pixel bound choosing the
  // scale, as Pushmend's does), a grid's tiles are shrunk into their band: heif-convert's pixels
  // averaged over the same blocks, those cut by the picture's edges over the pixels they have (its
  // tiles' padding left out). Turned, the blocks are the coded picture's, the rows turned after.
  struct Case {
    const char* name;
    uint32_t width, height;  // as shown
  };
  for (const Case& c : {Case{"grid-8bit", 120, 90}, Case{"grid-10bit-turned", 90, 120}}) {
    const std::vector<uint8_t> bytes = heifFixture(std::string(c.name) + ".heic");
    const std::vector<uint8_t> expected = heifFixture(std::string(c.name) + ".rgb");
    ASSERT_EQ(expected.size(), size_t{c.width} * c.height * 3);
    const platform::testing::ScratchDirectory scratch("kv-heif-shrunk-");
    const std::string in = scratch.path() + "/in.heic";
    const std::string out = scratch.path() + "/out.png";
    ASSERT_TRUE(platform::fs::writeFile(in, std::string(bytes.begin(), bytes.end())));
    for (uint32_t factor : {2u, 4u, 8u}) {
      SCOPED_TRACE(std::string(c.name) + " at 1/" + std::to_string(factor));
      const uint32_t width = (c.width + factor - 1) / factor, height = (c.height + factor - 1) / factor;
      ASSERT_TRUE(platform::DecodedImage::writePNGFromFile(in, out, platform::DecodeBounds{size_t{width} * height, 64u << 20}));
      const platform::Ref<platform::DecodedImage> written =
          platform::DecodedImage::imageWithContentsOfFile(out, platform::DecodeBounds::ofBitmap(1u << 20));
      ASSERT_TRUE(written);
      ASSERT_EQ(written->width(), width);
      ASSERT_EQ(written->height(), height);
      const bool turned = c.width < c.height;
      const auto [mean, largest] = differenceFromRGB(
          written->rgba(), turned ? boxReduced(expected, c.width, c.height, width, height)
                                  : blockReduced(expected, c.width, c.height, factor));
      // Upright, the same blocks: a level apart (heif-convert's 16-bit output read at its high
      // byte, the averages of 8-bit samples rounded); turned, the boxes of a side cut short by the
      // picture's edge placed a pixel apart (and at a quarter or less, libde265's in-loop filters
      // left out), two.
      EXPECT_LE(mean, turned ? 2.0 : 1.0);
      EXPECT_LE(largest, turned ? 12 : 3);
    }
    // Drawn covering a size a quarter or less of a shrunk band's, from the band's rows scaled by
    // the row filter: heif-convert's pixels averaged over the same boxes, a level or so apart.
    const platform::Ref<platform::DecodedImage> small =
        heif_fixture::decoded(bytes.data(), bytes.size(), platform::DecodeBounds{1u << 20, 64u << 20}, 10);
    ASSERT_TRUE(small);
    ASSERT_EQ(std::max(small->width(), small->height()), 10u);
    const auto [mean, largest] =
        differenceFromRGB(small->rgba(), boxReduced(expected, c.width, c.height, small->width(), small->height()));
    EXPECT_LE(mean, 1.5) << largest;
  }
}

TEST(HEIFFiles, TilesAndItemsAreCountedBeforeAnyIsRead) {
  const std::vector<uint8_t> grid = heifFixture("grid-8bit.heic");
  ASSERT_FALSE(grid.empty());
  // A bound of the file's layout, which more memory does not move: its count and bound kept.
  const auto refusalOf = [](const std::vector<uint8_t>& bytes, uint64_t count, uint64_t bound) {
    platform::PictureRefusal record;
    EXPECT_FALSE(platform::decodePicture(*platform::imageDecoder(platform::ImageSignature::heif),
                                         platform::EncodedSource{bytes.data(), bytes.size(), nullptr},
                                         platform::DecodeBounds::ofBitmap(1u << 24), {}, &record));
    EXPECT_EQ(record.kind, platform::RefusalKind::bound);
    EXPECT_FALSE(record.memory);
    EXPECT_EQ(record.format, platform::ImageSignature::heif);
    EXPECT_EQ(record.needed, count);
    EXPECT_EQ(record.bound, bound);
    uint32_t width = 0, height = 0;
    EXPECT_FALSE(platform::readHEIFSize(bytes.data(), bytes.size(), width, height));
    // A thumbnail of it says the same, not only that it is no image.
    platform::Ref<platform::ImageSource> source =
        platform::ImageSource::createWithData(std::make_shared<platform::Data>(bytes.data(), bytes.size()));
    platform::PictureRefusal thumbnailRefusal;
    EXPECT_FALSE(source && source->createThumbnailAtIndex(
                               0, platform::dict({{platform::kCGImageSourceCreateThumbnailFromImageAlways, true}}),
                               &thumbnailRefusal));
    EXPECT_EQ(thumbnailRefusal.kind, record.kind) << thumbnailRefusal.words();
    EXPECT_EQ(thumbnailRefusal.needed, count) << thumbnailRefusal.words();
    EXPECT_EQ(thumbnailRefusal.bound, bound) << thumbnailRefusal.words();
  };
  // The grid says 33 x 32 tiles (its descriptor in 'idat': version, flags, rows - 1, columns - 1).
  std::vector<uint8_t> tiles = grid;
  const auto idat = std::search(tiles.begin(), tiles.end(), std::begin("idat"), std::end("idat") - 1);
  ASSERT_NE(idat, tiles.end());
  idat[6] = 32;
  idat[7] = 31;
  refusalOf(tiles, 1056, platform::kHEIFMaxTiles);
  // The item list says 5000 items.
  std::vector<uint8_t> items = grid;
  const auto iinf = std::search(items.begin(), items.end(), std::begin("iinf"), std::end("iinf") - 1);
  ASSERT_NE(iinf, items.end());
  iinf[8] = 5000 >> 8;
  iinf[9] = 5000 & 255;
  refusalOf(items, 5000, platform::kHEIFMaxItems);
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

/// `bytes` decoded under the bounds of a 4-megapixel bitmap (and `maxCodedPixels`), covering
/// `side` (0: whole), from memory or through a file; the refusal in `refusal`.
platform::Ref<platform::DecodedImage> heifDecoded(const std::vector<uint8_t>& bytes, uint32_t side = 0, bool fromFile = false,
                                              platform::PictureRefusal* refusal = nullptr, uint64_t maxCodedPixels = 0) {
  platform::DecodeBounds bounds = platform::DecodeBounds::ofBitmap(4u << 20);
  bounds.maxCodedPixels = maxCodedPixels;
  if (!fromFile) return heif_fixture::decoded(bytes.data(), bytes.size(), bounds, side, refusal);
  FILE* file = fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb");
  if (file == nullptr) return nullptr;
  platform::Ref<platform::DecodedImage> image = heif_fixture::decodedFile(file, bounds, side, refusal);
  std::fclose(file);
  return image;
}

/// The picture of single-8bit-mirrored.heic (120 x 90, 8-bit), and the first tile of
/// grid-8bit.heic (64 x 64).
heif_fixture::Picture picture8() { return heif_fixture::pictureOf(heifFixture("single-8bit-mirrored.heic")); }
heif_fixture::Picture tile8() { return heif_fixture::pictureOf(heifFixture("grid-8bit.heic")); }

/// The NAL units of a decoder configuration of the type `type`.
std::vector<std::vector<uint8_t>> configurationUnits(const std::vector<uint8_t>& hvcC, unsigned type) {
  std::vector<std::vector<uint8_t>> units;
  size_t at = 23;
  for (unsigned a = 0; a < hvcC[22]; ++a) {
    const unsigned count = unsigned{hvcC[at + 1]} << 8 | hvcC[at + 2];
    at += 3;
    for (unsigned n = 0; n < count; ++n) {
      const size_t length = size_t{hvcC[at]} << 8 | hvcC[at + 1];
      if (((hvcC[at + 2] >> 1) & 0x3f) == type) units.emplace_back(hvcC.begin() + at + 2, hvcC.begin() + at + 2 + length);
      at += 2 + length;
    }
  }
  return units;
}

TEST(HEIFHostileFiles, FillerUnitsAreSkippedAsTheyAreRead) {
  const heif_fixture::Picture picture = picture8();
  ASSERT_EQ(picture.width, 120u);
  const std::vector<uint8_t> plain = heif_fixture::file({{picture}});
  // Fillers before the picture's own units, and an array of them in its configuration.
  const std::vector<uint8_t> filled = heif_fixture::file({{heif_fixture::withFillers(picture, 20000, 5000)}});
  ASSERT_GT(filled.size(), 150000u);
  platform::Ref<platform::DecodedImage> expected = heifDecoded(plain);
  ASSERT_TRUE(expected);
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "from a file" : "from memory");
    platform::PictureRefusal refusal;
    platform::Ref<platform::DecodedImage> image = heifDecoded(filled, 0, fromFile, &refusal);
    ASSERT_TRUE(image) << refusal.words();
    EXPECT_EQ(image->rgba(), expected->rgba());
    platform::Ref<platform::DecodedImage> scaled = heifDecoded(filled, 40, fromFile);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->rgba(), heifDecoded(plain, 40)->rgba());
  }
  // The units handed over are bounded, and refused naming them before any is handed over: more
  // slice segments than a picture may have, more parameter sets than HEVC numbers.
  heif_fixture::Picture slices = picture;
  for (size_t i = 1; i <= platform::kHEIFMaxSliceSegments; ++i) heif_fixture::append(slices.data, picture.data);
  platform::PictureRefusal refusal;
  EXPECT_FALSE(heifDecoded(heif_fixture::file({{slices}}), 0, true, &refusal));
  EXPECT_EQ(refusal.kind, platform::RefusalKind::bound) << refusal.words();
  EXPECT_FALSE(refusal.memory);
  const std::vector<std::vector<uint8_t>> pictureSets = configurationUnits(picture.hvcC, 34);
  ASSERT_FALSE(pictureSets.empty());
  heif_fixture::Picture sets = picture;
  sets.data.clear();
  for (size_t i = 0; i <= platform::kHEIFMaxParameterSets; ++i) {
    heif_fixture::put32(sets.data, static_cast<uint32_t>(pictureSets[0].size()));
    heif_fixture::append(sets.data, pictureSets[0]);
  }
  heif_fixture::append(sets.data, picture.data);
  refusal = {};
  EXPECT_FALSE(heifDecoded(heif_fixture::file({{sets}}), 0, false, &refusal));
  EXPECT_EQ(refusal.kind, platform::RefusalKind::bound) << refusal.words();
  EXPECT_FALSE(refusal.memory);
  // Units no camera writes so many of, skipped or not, are refused before any is decoded.
  const std::vector<uint8_t> flooded =
      heif_fixture::file({{heif_fixture::withFillers(picture, platform::kHEIFMaxUnitsRead, 0)}});
  refusal = {};
  EXPECT_FALSE(heifDecoded(flooded, 0, true, &refusal));
  EXPECT_EQ(refusal.kind, platform::RefusalKind::bound) << refusal.words();
  EXPECT_FALSE(refusal.memory);
}

TEST(HEIFHostileFiles, TheSizeIsTheCodedPicturesAndIspeIsAClaim) {
  const heif_fixture::Picture picture = picture8();
  const std::vector<uint8_t> plain = heif_fixture::file({{picture}});
  platform::Ref<platform::DecodedImage> expected = heifDecoded(plain);
  ASSERT_TRUE(expected);
  // An 'ispe' of the coded size turned a quarter is read as the coded picture, as heif-convert
  // shows it: whole and scaled.
  heif_fixture::File turned{{picture}};
  turned.width = 90;
  turned.height = 120;
  const std::vector<uint8_t> turnedBytes = heif_fixture::file(turned);
  uint32_t width = 0, height = 0;
  ASSERT_TRUE(platform::readHEIFSize(turnedBytes.data(), turnedBytes.size(), width, height));
  EXPECT_EQ(width, 120u);
  EXPECT_EQ(height, 90u);
  platform::Ref<platform::DecodedImage> image = heifDecoded(turnedBytes);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgba(), expected->rgba());
  image = heifDecoded(turnedBytes, 40);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 40u);
  EXPECT_EQ(image->rgba(), heifDecoded(plain, 40)->rgba());
  // Any other disagreement is refused, naming both sizes.
  heif_fixture::File other{{picture}};
  other.width = 100;
  other.height = 90;
  const std::vector<uint8_t> otherBytes = heif_fixture::file(other);
  platform::PictureRefusal sizeRefusal;
  EXPECT_FALSE(platform::readHEIFSize(otherBytes.data(), otherBytes.size(), width, height, &sizeRefusal));
  EXPECT_EQ(sizeRefusal.kind, platform::RefusalKind::damage) << sizeRefusal.words();
  EXPECT_EQ(sizeRefusal.format, platform::ImageSignature::heif);
  platform::PictureRefusal refusal;
  EXPECT_FALSE(heifDecoded(otherBytes, 0, true, &refusal));
  EXPECT_EQ(refusal.kind, platform::RefusalKind::damage) << refusal.words();
  EXPECT_EQ(refusal.format, platform::ImageSignature::heif);

  // libheif's encoder given an orientation writes the picture as coded with 'irot' and 'imir',
  // and an 'ispe' of the size turned: the picture is shown as libheif shows it, whole and scaled.
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    const std::vector<uint8_t> bytes = formats_fixture::heifOfYCbCr(130, 98, true, 6, true, orientation);
    uint32_t libheifWidth = 0, libheifHeight = 0;
    const std::vector<uint8_t> libheif = formats_fixture::heifRGBA(bytes, libheifWidth, libheifHeight);
    ASSERT_FALSE(libheif.empty());
    ASSERT_TRUE(platform::readHEIFSize(bytes.data(), bytes.size(), width, height));
    EXPECT_EQ(width, libheifWidth);
    EXPECT_EQ(height, libheifHeight);
    std::vector<uint8_t> rgb;
    for (size_t i = 0; i < libheif.size(); ++i) {
      if (i % 4 != 3) rgb.push_back(libheif[i]);
    }
    platform::Ref<platform::DecodedImage> whole = heifDecoded(bytes);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->width(), libheifWidth);
    EXPECT_LE(differenceFromRGB(whole->rgba(), rgb).first, 0.5);
    // At half its size, whose boxes are the same however the picture is turned.
    platform::Ref<platform::DecodedImage> scaled = heifDecoded(bytes, 65);
    ASSERT_TRUE(scaled);
    ASSERT_EQ(scaled->width(), libheifWidth / 2);
    const auto [mean, largest] =
        differenceFromRGB(scaled->rgba(), boxReduced(rgb, libheifWidth, libheifHeight, scaled->width(), scaled->height()));
    EXPECT_LE(mean, 1.0);
  }
}

/// `rgba` with its colours multiplied by its alpha: pictures compared as they are drawn, whatever
/// colour a clear pixel keeps.
std::vector<uint8_t> premultiplied(std::vector<uint8_t> rgba) {
  for (size_t i = 0; i < rgba.size(); i += 4) {
    for (size_t c = 0; c < 3; ++c) rgba[i + c] = static_cast<uint8_t>((rgba[i + c] * rgba[i + 3] + 127) / 255);
  }
  return rgba;
}

/// The RGB of the RGBA `rgba`.
std::vector<uint8_t> rgbOf(const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> rgb;
  for (size_t i = 0; i < rgba.size(); ++i) {
    if (i % 4 != 3) rgb.push_back(rgba[i]);
  }
  return rgb;
}

/// The RGBA picture `rgba` of `width` x `height` as stored, shown upright for the EXIF orientation
/// `orientation` (its sides swapped for 5 to 8).
std::vector<uint8_t> shownFor(const std::vector<uint8_t>& rgba, uint32_t& width, uint32_t& height, int orientation) {
  const uint32_t w = width, h = height;
  const bool swaps = orientation >= 5;
  const uint32_t outWidth = swaps ? h : w, outHeight = swaps ? w : h;
  std::vector<uint8_t> out(rgba.size());
  for (uint32_t y = 0; y < outHeight; ++y) {
    for (uint32_t x = 0; x < outWidth; ++x) {
      uint32_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
        default: break;
      }
      std::memcpy(&out[(size_t{y} * outWidth + x) * 4], &rgba[(size_t{sy} * w + sx) * 4], 4);
    }
  }
  width = outWidth;
  height = outHeight;
  return out;
}

TEST(HEIFHostileFiles, AQuarterTurnedIspeIsTheCodedPictureWhateverTheLayout) {
  const heif_fixture::Picture tile = tile8();  // 64 x 64, of a 120 x 90 grid of 2 x 2
  heif_fixture::File plain{{tile, tile, tile, tile}, 2};
  plain.width = 120;
  plain.height = 90;
  const platform::Ref<platform::DecodedImage> expected = heifDecoded(heif_fixture::file(plain));
  ASSERT_TRUE(expected);
  // A grid's 'ispe' of its size turned (a tile's: its picture's turned) is read as the grid coded.
  heif_fixture::File turnedGrid = plain;
  turnedGrid.ispeWidth = 90;
  turnedGrid.ispeHeight = 120;
  heif_fixture::File turnedTile = plain;
  turnedTile.tileSizes = {{0, 0}, {0, 0}, {0, 0}, {64, 64}};
  const heif_fixture::Picture wide = heif_fixture::pictureOf(heifFixture("single-8bit-mirrored.heic"));  // 120 x 90
  heif_fixture::File wideTiles{{wide, wide}, 2};
  wideTiles.width = 240;
  wideTiles.height = 90;
  const platform::Ref<platform::DecodedImage> wideExpected = heifDecoded(heif_fixture::file(wideTiles));
  ASSERT_TRUE(wideExpected);
  heif_fixture::File turnedWideTile = wideTiles;
  turnedWideTile.tileSizes = {{0, 0}, {90, 120}};
  for (const auto& [name, spec, shown] : {std::tuple{"grid", turnedGrid, expected},
                                           std::tuple{"tile", turnedTile, expected},
                                           std::tuple{"wide tile", turnedWideTile, wideExpected}}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = heif_fixture::file(spec);
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(platform::readHEIFSize(bytes.data(), bytes.size(), width, height));
    EXPECT_EQ(width, shown->width());
    EXPECT_EQ(height, shown->height());
    for (bool fromFile : {false, true}) {
      const platform::Ref<platform::DecodedImage> image = heifDecoded(bytes, 0, fromFile);
      ASSERT_TRUE(image);
      EXPECT_EQ(image->rgba(), shown->rgba());
    }
  }
  // Any other disagreement is refused, naming both sizes: the grid's, a tile's (its 'ispe' neither
  // the first tile's nor that turned).
  heif_fixture::File otherGrid = plain;
  otherGrid.ispeWidth = 100;
  otherGrid.ispeHeight = 120;
  heif_fixture::File otherTile = plain;
  otherTile.tileSizes = {{0, 0}, {0, 0}, {64, 48}, {0, 0}};
  heif_fixture::File otherWideTile = wideTiles;
  otherWideTile.tileSizes = {{0, 0}, {120, 96}};
  const std::pair<heif_fixture::File, const char*> refused[] = {
      {otherGrid, "the grid's 'ispe'"},
      {otherTile, "a tile's 'ispe'"},
      {otherWideTile, "a wide tile's 'ispe'"},
  };
  for (const auto& [spec, what] : refused) {
    SCOPED_TRACE(what);
    const std::vector<uint8_t> bytes = heif_fixture::file(spec);
    platform::PictureRefusal sizeRefusal;
    uint32_t width = 0, height = 0;
    EXPECT_FALSE(platform::readHEIFSize(bytes.data(), bytes.size(), width, height, &sizeRefusal));
    EXPECT_EQ(sizeRefusal.kind, platform::RefusalKind::damage) << sizeRefusal.words();
    platform::PictureRefusal refusal;
    EXPECT_FALSE(heifDecoded(bytes, 0, true, &refusal));
    EXPECT_EQ(refusal.kind, platform::RefusalKind::damage) << refusal.words();
    EXPECT_EQ(refusal.format, platform::ImageSignature::heif) << refusal.words();
    // The decode refuses it as the size's reader does.
    EXPECT_EQ(refusal.words(), sizeRefusal.words());
  }
}

TEST(HEIFFiles, LibheifsOddSizedTurnedPicturesAndDeepAlphaAreShownAsLibheifShowsThem) {
  // libheif's encoder writes an odd-sized picture turned a quarter (orientations 5 to 8) as a grid
  // of one tile whose 'ispe' gives the size shown; a 10-bit picture with alpha has a 10-bit alpha
  // picture. Each is shown as libheif decodes it, premultiplied, whole and at half its size.
  struct Case {
    uint32_t width, height;
    int bits;
    bool alpha;
    int orientation;
  };
  std::vector<Case> cases;
  for (int orientation = 5; orientation <= 8; ++orientation) {
    for (int bits : {8, 10}) {
      for (bool alpha : {false, true}) cases.push_back({133, 87, bits, alpha, orientation});
    }
  }
  for (int orientation : {1, 3, 6}) cases.push_back({60, 40, 10, true, orientation});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " + std::to_string(c.bits) + "-bit" +
                 (c.alpha ? " with alpha" : "") + ", orientation " + std::to_string(c.orientation));
    const std::vector<uint8_t> bytes = formats_fixture::heifOfDepth(c.width, c.height, c.bits, c.alpha, c.orientation);
    // libheif's decode as coded, turned here: libheif does not mirror a picture of more than 8 bits.
    uint32_t shownWidth = 0, shownHeight = 0;
    const std::vector<uint8_t> coded = formats_fixture::heifRGBA(bytes, shownWidth, shownHeight, false);
    ASSERT_FALSE(coded.empty());
    const std::vector<uint8_t> shown = premultiplied(shownFor(coded, shownWidth, shownHeight, c.orientation));
    ASSERT_EQ(shownWidth, c.orientation >= 5 ? c.height : c.width);
    if (c.bits == 8) {
      uint32_t libheifWidth = 0, libheifHeight = 0;
      ASSERT_EQ(premultiplied(formats_fixture::heifRGBA(bytes, libheifWidth, libheifHeight)), shown);
    }
    const std::vector<uint8_t> rgb = rgbOf(shown);
    for (bool fromFile : {false, true}) {
      platform::PictureRefusal refusal;
      const platform::Ref<platform::DecodedImage> whole = heifDecoded(bytes, 0, fromFile, &refusal);
      ASSERT_TRUE(whole) << refusal.words();
      ASSERT_EQ(whole->width(), shownWidth);
      ASSERT_EQ(whole->height(), shownHeight);
      const auto [mean, largest] = differenceFromRGB(premultiplied(whole->rgba()), rgb);
      EXPECT_LE(largest, 2) << mean;
    }
    // At half its size: scaled as coded, then turned (a grid's bands), or as shown (a picture held
    // whole) — the boxes of an odd side a pixel apart either way.
    const uint32_t half = std::max(shownWidth, shownHeight) / 2;
    const platform::Ref<platform::DecodedImage> scaled = heifDecoded(bytes, half);
    ASSERT_TRUE(scaled);
    uint32_t reducedWidth = c.orientation >= 5 ? scaled->height() : scaled->width();
    uint32_t reducedHeight = c.orientation >= 5 ? scaled->width() : scaled->height();
    const std::vector<uint8_t> reduced =
        boxReduced(rgbOf(premultiplied(coded)), c.width, c.height, reducedWidth, reducedHeight);
    std::vector<uint8_t> reducedRGBA;
    for (size_t i = 0; i < reduced.size(); i += 3) reducedRGBA.insert(reducedRGBA.end(), {reduced[i], reduced[i + 1], reduced[i + 2], 255});
    const auto [mean, largest] = differenceFromRGB(premultiplied(scaled->rgba()),
                                                   rgbOf(shownFor(reducedRGBA, reducedWidth, reducedHeight, c.orientation)));
    const auto [shownMean, shownLargest] = differenceFromRGB(
        premultiplied(scaled->rgba()), boxReduced(rgb, shownWidth, shownHeight, scaled->width(), scaled->height()));
    EXPECT_LE(std::min(mean, shownMean), 1.0) << largest << ", " << shownLargest;
  }
}

TEST(HEIFFiles, APictureDecodedOnWorkerThreadsIsHeifConvertsAsOnOneThread) {
  // A photo's busy detail coded by x265 as heif-enc codes it (in wavefront rows), at a quality
  // where both of libde265's filters change its pixels, decoded from its file on libde265's worker
  // threads: heif-convert's pixels, and on any number of threads the very pixels of the caller's
  // thread alone, whole or scaled.
  const uint32_t width = 1280, height = 960;
  std::vector<uint8_t> rgba = formats_fixture::rgbaPicture(width, height);
  uint32_t state = 7;
  for (size_t at = 0; at < rgba.size(); ++at) {
    state = state * 1103515245u + 12345u;
    if (at % 4 != 3) rgba[at] = static_cast<uint8_t>(rgba[at] / 2 + (state >> 25));
  }
  const std::vector<uint8_t> bytes = formats_fixture::heifOf(rgba, width, height, false, {}, 0, 50);
  const platform::testing::ScratchDirectory scratch("kv-heif-threads-");
  const std::string in = scratch.path() + "/busy.heic", png = scratch.path() + "/busy.png";
  ASSERT_TRUE(platform::fs::writeFile(in, std::string(bytes.begin(), bytes.end())));
  ASSERT_EQ(std::system(("heif-convert --quiet '" + in + "' '" + png + "' >/dev/null 2>&1").c_str()), 0);
  const platform::Ref<platform::DecodedImage> reference =
      platform::DecodedImage::imageWithContentsOfFile(png, platform::DecodeBounds::ofBitmap(1u << 21));
  ASSERT_TRUE(reference);
  ASSERT_EQ(reference->width(), width);
  std::vector<uint8_t> expected;
  for (size_t at = 0; at < reference->rgba().size(); ++at) {
    if (at % 4 != 3) expected.push_back(reference->rgba()[at]);
  }
  platform::Ref<platform::DecodedImage> alone, aloneScaled;
  for (unsigned threads : {0u, 2u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " worker threads");
    const platform::DecodeBounds bounds{1u << 21, 64u << 20, false, 0, threads};
    const platform::Ref<platform::DecodedImage> whole = platform::DecodedImage::imageWithContentsOfFile(in, bounds);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->width(), width);
    const auto [mean, largest] = differenceFromRGB(whole->rgba(), expected);
    EXPECT_LE(mean, 1.0);
    EXPECT_LE(largest, 4);
    std::FILE* file = std::fopen(in.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    const platform::Ref<platform::DecodedImage> scaled = heif_fixture::decodedFile(file, bounds, 480);
    std::fclose(file);
    ASSERT_TRUE(scaled);
    if (threads == 0) {
      alone = whole;
      aloneScaled = scaled;
      continue;
    }
    EXPECT_TRUE(whole->rgba() == alone->rgba());
    EXPECT_TRUE(scaled->rgba() == aloneScaled->rgba());
  }
}

TEST(HEIFFiles, APrimaryOfOnePictureIsToldFromAGridByTheHeadOfItsFile) {
  // One picture, its 'meta' box in the file's head and its data past it; a grid; a cut 'meta'.
  heif_fixture::File one;
  one.tiles = {heif_fixture::withFillers(picture8(), 20000, 0)};
  const std::vector<uint8_t> picture = heif_fixture::file(one);
  ASSERT_GT(picture.size(), 65536u);
  EXPECT_TRUE(platform::readHEIFIsOnePicture(picture.data(), 65536));
  const std::vector<uint8_t> grid = heifFixture("grid-8bit.heic");
  ASSERT_FALSE(grid.empty());
  EXPECT_FALSE(platform::readHEIFIsOnePicture(grid.data(), grid.size()));
  EXPECT_FALSE(platform::readHEIFIsOnePicture(picture.data(), 200));
}

TEST(HEIFHostileFiles, AnExifItemAfterThePicturesIsReadWhereItLies) {
  // 150 KB of fillers before the Exif item: far past the head a format's headers are read from.
  heif_fixture::File spec{{heif_fixture::withFillers(picture8(), 20000, 0)}};
  spec.exif = heif_fixture::exifItem(6);
  const std::vector<uint8_t> bytes = heif_fixture::file(spec);
  ASSERT_GT(bytes.size(), 140000u);
  FILE* file = fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb");
  ASSERT_NE(file, nullptr);
  const platform::HEIFExif exif = platform::readHEIFFileExif(file);
  std::fclose(file);
  EXPECT_FALSE(exif.oriented);
  const std::optional<platform::ExifFields> fields = platform::readExifTIFF(exif.block.data(), exif.block.size());
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->orientation.value_or(0), 6u);
  EXPECT_EQ(platform::readHEIFExif(bytes.data(), bytes.size()).block, exif.block);
  // The driver reads it there too: a picture decoded from the file comes out turned, its sides swapped.
  file = fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(platform::namedOrientation(platform::EncodedSource{nullptr, 0, file}), 6u);
  uint32_t codedWidth = 0, codedHeight = 0;
  ASSERT_TRUE(platform::readHEIFSize(bytes.data(), bytes.size(), codedWidth, codedHeight));
  ASSERT_NE(codedWidth, codedHeight);
  const Ref<platform::DecodedImage> decoded = platform::decodeImageScaledTo(
      platform::EncodedSource{nullptr, 0, file}, codedWidth, codedHeight, platform::DecodeBounds::ofBitmap(1u << 22));
  std::fclose(file);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width(), codedHeight);
  EXPECT_EQ(decoded->height(), codedWidth);
  // Before the pictures, it is read from a head of the file, whose pictures lie past it.
  spec.exifFirst = true;
  const std::vector<uint8_t> first = heif_fixture::file(spec);
  EXPECT_EQ(platform::readHEIFExif(first.data(), 65536).block, exif.block);
  spec.exifFirst = false;
  // Turned by 'irot', the image's own turn governs.
  spec.irot = 1;
  const std::vector<uint8_t> turned = heif_fixture::file(spec);
  file = fmemopen(const_cast<uint8_t*>(turned.data()), turned.size(), "rb");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(platform::readHEIFFileExif(file).oriented);
  std::fclose(file);
}

// The camera model an image source tells (what a share's entry carries) is its Exif item's wherever
// the item lies: after a grid's tiles or one picture's data, far past the head of the file, or
// before them.
TEST(HEIFHostileFiles, TheCameraModelIsTheExifItemsWhereverItLies) {
  const platform::testing::ScratchDirectory scratch("kv-heif-model-");
  const heif_fixture::Picture tile = heif_fixture::withFillers(tile8(), 5000, 0);
  heif_fixture::File grid{std::vector<heif_fixture::Picture>(4, tile), 2};
  heif_fixture::File one{{heif_fixture::withFillers(picture8(), 20000, 0)}};
  for (heif_fixture::File* spec : {&grid, &one}) {
    for (bool first : {false, true}) {
      SCOPED_TRACE(std::string(spec == &grid ? "a grid" : "one picture") + (first ? ", Exif first" : ", Exif last"));
      spec->exif = heif_fixture::exifItemNaming("Pixel Tester 9");
      spec->exifFirst = first;
      const std::vector<uint8_t> bytes = heif_fixture::file(*spec);
      ASSERT_GT(bytes.size(), platform::kFileHeadBytes);
      const std::string path = scratch.path() + "/model.heic";
      ASSERT_TRUE(platform::fs::writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
      const platform::Ref<platform::ImageSource> source = platform::ImageSource::createWithFile(path, 1u << 20);
      ASSERT_TRUE(source);
      const platform::Ref<platform::Dictionary> properties = source->copyPropertiesAtIndex(0);
      ASSERT_TRUE(properties);
      const auto tiff =
          platform::cast<platform::Dictionary>(properties->objectForKey(platform::kCGImagePropertyTIFFDictionary));
      ASSERT_TRUE(tiff);
      const auto model = platform::cast<platform::String>(tiff->objectForKey(platform::kCGImagePropertyTIFFModel));
      ASSERT_TRUE(model);
      EXPECT_EQ(model->utf8(), "Pixel Tester 9");
    }
  }
}

TEST(HEIFHostileFiles, TheWorkIsBoundedBeforeAnyTileIsDecoded) {
  // A grid of 16 x 16 tiles that all name one tile's bytes: 1024 x 1024 pixels to decode.
  heif_fixture::File spec{std::vector<heif_fixture::Picture>(256, tile8()), 16};
  spec.sharedTiles = true;
  const std::vector<uint8_t> bytes = heif_fixture::file(spec);
  ASSERT_LT(bytes.size(), 20000u);
  platform::PictureRefusal refusal;
  EXPECT_FALSE(heifDecoded(bytes, 0, true, &refusal, 500000));
  EXPECT_TRUE(refusedAs(refusal, {platform::RefusalKind::bound, platform::ImageSignature::heif, 1024, 1024}));
  EXPECT_FALSE(refusal.memory) << "a bound of work, which more memory does not move";
  // Unbounded, it decodes, every tile the same.
  platform::Ref<platform::DecodedImage> image = heifDecoded(bytes, 0, true, nullptr, 1048576);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width(), 1024u);
  for (uint32_t y = 0; y < 1024; y += 67) {
    for (uint32_t x = 0; x < 1024; x += 71) {
      const size_t at = (size_t{y} * 1024 + x) * 4, first = (size_t{y % 64} * 1024 + x % 64) * 4;
      ASSERT_EQ(std::memcmp(&image->rgba()[at], &image->rgba()[first], 4), 0) << x << ", " << y;
    }
  }
}

// A grid's square (a thumbnail's centred one) decodes only the tiles it touches: of a grid of 5 x 2
// tiles of 64, 320 x 128, the square of 128 at 96 lies within the middle three columns, so the
// outer columns' tiles, here with no picture in them (a filler unit alone), are never handed to
// the decoder; the whole picture, which needs them, does not decode.
TEST(HEIFHostileFiles, AGridsSquareDecodesOnlyTheTilesItTouches) {
  heif_fixture::Picture damaged = heif_fixture::withFillers(tile8(), 1, 0);
  damaged.data.resize(4 + sizeof heif_fixture::kFiller);
  std::vector<heif_fixture::Picture> tiles;
  for (uint32_t r = 0; r < 2; ++r) {
    for (uint32_t c = 0; c < 5; ++c) tiles.push_back(c == 0 || c == 4 ? damaged : tile8());
  }
  const std::vector<uint8_t> bytes = heif_fixture::file({tiles, 5});
  const platform::DecodeBounds bounds = platform::DecodeBounds::ofBitmap(4u << 20);
  const platform::EncodedSource source{bytes.data(), bytes.size(), nullptr};
  const platform::Ref<platform::DecodedImage> square = platform::decodeImageFilling(source, 64, 64, bounds);
  ASSERT_TRUE(square);
  EXPECT_EQ(square->width(), 64u);
  EXPECT_EQ(square->height(), 64u);
  EXPECT_FALSE(platform::decodeImageScaledTo(source, 160, 64, bounds)) << "the whole picture needs every tile";
}

TEST(HEIFHostileFiles, EveryRefusalNamesItsReason) {
  const heif_fixture::Picture tile = tile8();
  using platform::RefusalKind;
  struct Case {
    const char* fault;
    const char* line;  // the refusal begins so
    RefusalKind kind;  // a bound of the layout, damage, or a form not read here
  };
  const Case cases[] = {
      {"references", "a HEIF grid of 2 x 2 tiles whose references name 3 pictures", RefusalKind::damage},
      {"missing", "a HEIF grid whose tile reference names item 999, which the file does not have", RefusalKind::damage},
      {"extents", "a HEIF file of 9,004 item extents, over the bound of 8,192", RefusalKind::bound},
      {"past-end", "a HEIF grid's tile (item 5) whose extent of ", RefusalKind::damage},
      {"method",
       "a HEIF grid's tile (item 5) located by construction method 2 (an offset into another item), which is not read here",
       RefusalKind::unread},
      {"cut", "a HEIF file cut short: its 'mdat' box at byte ", RefusalKind::damage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    heif_fixture::File spec{{tile, tile, tile, tile}, 2};
    spec.width = 120;
    spec.height = 90;
    spec.fault = c.fault;
    const std::vector<uint8_t> bytes = heif_fixture::file(spec);
    FILE* file = fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb");
    ASSERT_NE(file, nullptr);
    for (const platform::EncodedSource& source :
         {platform::EncodedSource{bytes.data(), bytes.size(), nullptr}, platform::EncodedSource{nullptr, 0, file}}) {
      platform::PictureRefusal refusal;
      EXPECT_FALSE(platform::decodePicture(*platform::imageDecoder(platform::ImageSignature::heif), source,
                                           platform::DecodeBounds::ofBitmap(4u << 20), {}, &refusal));
      EXPECT_EQ(refusal.words().rfind(c.line, 0), 0u) << refusal.words();
      EXPECT_EQ(refusal.kind, c.kind) << refusal.words();
      EXPECT_FALSE(refusal.memory);
    }
    std::fclose(file);
    platform::PictureRefusal sizeRefusal;
    uint32_t width = 0, height = 0;
    EXPECT_FALSE(platform::readHEIFSize(bytes.data(), bytes.size(), width, height, &sizeRefusal));
    EXPECT_EQ(sizeRefusal.words().rfind(c.line, 0), 0u) << sizeRefusal.words();
    EXPECT_EQ(sizeRefusal.kind, c.kind);
  }
  // The same file whole decodes.
  heif_fixture::File whole{{tile, tile, tile, tile}, 2};
  whole.width = 120;
  whole.height = 90;
  EXPECT_TRUE(heifDecoded(heif_fixture::file(whole)));
}

TEST(HEIFHostileFiles, AThumbnailItemIsDecodedWhereItCoversTheSizeAsked) {
  const heif_fixture::Picture primary = heif_fixture::pictureOf(heifFixture("single-10bit-1280.heic"));
  const heif_fixture::Picture small = heif_fixture::pictureOf(heifFixture("single-10bit.heic"));
  ASSERT_EQ(primary.width, 1280u);
  ASSERT_EQ(small.width, 120u);
  heif_fixture::File spec{{primary}};
  spec.thumbnail = small;
  const std::vector<uint8_t> bytes = heif_fixture::file(spec);
  const std::vector<uint8_t> alone = heif_fixture::file({{primary}}), thumbnailAlone = heif_fixture::file({{small}});
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "from a file" : "from memory");
    // 100 pixels: the thumbnail's 120 cover them.
    platform::Ref<platform::DecodedImage> image = heifDecoded(bytes, 100, fromFile);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 100u);
    EXPECT_EQ(image->rgba(), heifDecoded(thumbnailAlone, 100)->rgba());
    // 200 pixels: they do not; nor does the picture whole.
    image = heifDecoded(bytes, 200, fromFile);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 200u);
    EXPECT_EQ(image->rgba(), heifDecoded(alone, 200)->rgba());
    image = heifDecoded(bytes, 0, fromFile);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 1280u);
  }
  // What a covering decode is made from, told before it: the item where it covers, else the image.
  FILE* file = fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb");
  ASSERT_NE(file, nullptr);
  const auto covering = platform::smallerPictureCovering(file, 100, 75);
  ASSERT_TRUE(covering);
  EXPECT_EQ(*covering, std::make_pair(120u, 90u));
  EXPECT_EQ(std::ftell(file), 0);
  EXPECT_FALSE(platform::smallerPictureCovering(file, 200, 150));
  std::fclose(file);
  // Of several thumbnail items, the smallest that covers the size asked, wherever it is listed.
  heif_fixture::File several{{primary}};
  several.thumbnail = primary;  // covers, but is the picture's size
  several.moreThumbnails = {small};
  const std::vector<uint8_t> severalBytes = heif_fixture::file(several);
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "several, from a file" : "several, from memory");
    platform::Ref<platform::DecodedImage> image = heifDecoded(severalBytes, 100, fromFile);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->rgba(), heifDecoded(thumbnailAlone, 100)->rgba());
  }
  heif_fixture::File secondCovers{{primary}};
  secondCovers.thumbnail = heif_fixture::pictureOf(heifFixture("grid-8bit.heic"));  // 64 x 64: does not cover
  secondCovers.moreThumbnails = {small};
  const std::vector<uint8_t> secondBytes = heif_fixture::file(secondCovers);
  platform::Ref<platform::DecodedImage> second = heifDecoded(secondBytes, 100);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rgba(), heifDecoded(thumbnailAlone, 100)->rgba());
  // A thumbnail whose picture does not decode (a filler unit, no slice) leaves the picture itself.
  heif_fixture::Picture broken = small;
  broken.data = {0, 0, 0, 3, 0x4c, 0x01, 0xff};
  spec.thumbnail = broken;
  const std::vector<uint8_t> brokenBytes = heif_fixture::file(spec);
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "from a file" : "from memory");
    const platform::Ref<platform::DecodedImage> image = heifDecoded(brokenBytes, 100, fromFile);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->rgba(), heifDecoded(alone, 100)->rgba());
  }
}

}  // namespace
