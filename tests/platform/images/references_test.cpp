// The layer's pictures against Pillow's for the same files (tests/platform/images/references):
// orientation, scaling pictures with clear areas, and the variants of BMP, TIFF and GIF.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files/file_system.h"
#include "platform/images/image.h"
#include "platform/images/image_source.h"
#include "platform/images/formats_fixture.h"
#include "platform/images/jpeg_coding.h"
#include "platform/images/refusal_fixture.h"
#include "platform/objects/object.h"
#include "tests/platform/images/reference_pictures.h"

namespace {

using platform::DecodeBounds;
using platform::DecodedImage;
using platform::Ref;
namespace refs = reference_pictures;
using refusal_fixture::refusedAs;

void expectNearReference(const Ref<DecodedImage>& image, const refs::Shown& shown, double mean, int largest,
                const std::string& what) {
  ASSERT_TRUE(image) << what;
  const refs::Difference d = refs::difference(*image, shown);
  EXPECT_EQ(image->width(), shown.width) << what;
  EXPECT_EQ(image->height(), shown.height) << what;
  EXPECT_LE(d.mean, mean) << what;
  EXPECT_LE(d.largest, largest) << what;
}

// Every road to a picture turns it as Pillow's ImageOps.exif_transpose does: decoding bytes or a
// file whole, writing it as PNG (a notification's attachment), decoding it scaled (a widget's
// thumbnail) from bytes or from a file, and an image source's thumbnail with the transform.
TEST(ImageReferences, EveryRoadShowsAPictureTurnedAsItsFileSays) {
  const DecodeBounds bounds = DecodeBounds::ofBitmap(1u << 20);
  char pattern[] = "/tmp/kv-references-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::string png = std::string(pattern) + "/upright.png";
  for (const char* name : {"exif2.jpg", "exif3.jpg", "exif4.jpg", "exif5.jpg", "exif6.jpg", "exif7.jpg", "exif8.jpg",
                           "orient3.tif", "orient6.tif", "orient8.tif"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = refs::bytes(name);
    const refs::Shown shown = refs::shown(name);
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(shown.width * shown.height * 4, shown.rgba.size());
    // A JPEG decoded by another libjpeg build may differ by a level or two; a TIFF is exact.
    const bool jpeg = std::string(name).ends_with(".jpg");
    const double mean = jpeg ? 2 : 0;
    const int largest = jpeg ? 12 : 0;
    expectNearReference(DecodedImage::imageWithBytes(bytes.data(), bytes.size(), bounds), shown, mean, largest, "bytes");
    // Turned through a second bitmap, or in place when the bound spares none.
    const platform::EncodedSource asStored{bytes.data(), bytes.size(), nullptr};
    const uint32_t orientation = static_cast<uint32_t>(std::string(name)[std::string(name).find_first_of("2345678")] - '0');
    for (const uint64_t spare : {uint64_t{0}, uint64_t{1} << 20}) {
      expectNearReference(DecodedImage::upright(platform::decodeImageScaledTo(asStored, 40, 24, bounds, static_cast<platform::PictureRefusal*>(nullptr),
                                                                     platform::Orientation::asStored),
                                       orientation, spare),
                 shown, mean, largest, spare == 0 ? "turned in place" : "turned through a copy");
    }
    expectNearReference(DecodedImage::imageWithContentsOfFile(refs::path(name), bounds), shown, mean, largest, "file");
    ASSERT_TRUE(DecodedImage::writePNGFromFile(refs::path(name), png, bounds));
    expectNearReference(DecodedImage::imageWithContentsOfFile(png, bounds), shown, mean, largest, "written as PNG");
    (void)platform::fs::removeItem(png);

    // Scaled to half its stored sides: 20 x 12 stored, shown 12 x 20 when turned a quarter.
    const refs::Shown half = refs::reduced(shown, 2);
    const platform::EncodedSource inMemory{bytes.data(), bytes.size(), nullptr};
    expectNearReference(platform::decodeImageScaledTo(inMemory, 20, 12, bounds), half, mean + 1, largest + 4, "scaled");
    if (jpeg) {
      std::FILE* file = std::fopen(refs::path(name).c_str(), "rb");
      ASSERT_NE(file, nullptr);
      expectNearReference(platform::decodeImageScaledTo(platform::EncodedSource{nullptr, 0, file}, 20, 12, bounds), half,
                 mean + 1, largest + 4, "scaled from the file");
      std::fclose(file);
    }
    Ref<platform::ImageSource> source =
        platform::ImageSource::createWithData(std::make_shared<platform::Data>(bytes.data(), bytes.size()));
    ASSERT_TRUE(source);
    const auto thumbnail = [&](bool transform) {
      return source->createThumbnailAtIndex(
          0, platform::dict({{platform::kCGImageSourceCreateThumbnailFromImageAlways, true},
                             {platform::kCGImageSourceCreateThumbnailWithTransform, transform},
                             {platform::kCGImageSourceThumbnailMaxPixelSize, 20}}));
    };
    expectNearReference(thumbnail(true), half, mean + 1, largest + 4, "thumbnail");
    // Without the transform the thumbnail is as stored.
    const Ref<DecodedImage> stored = thumbnail(false);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->width(), 20u);
    EXPECT_EQ(stored->height(), 12u);
  }
  (void)platform::fs::removeItem(pattern);
}

// A JPEG wanted at a size that is none of libjpeg's eighths (72 x 48 to 24 x 16) is decoded at the
// least eighth that covers it (3/8, 27 x 18) and its rows box-filtered the rest of the way: it shows
// as Pillow's whole decode box-reduced, from bytes, from a file and as an image source's thumbnail.
TEST(ImageReferences, AJPEGCoveringASizeIsFilteredFromItsLeastEighth) {
  const DecodeBounds bounds = DecodeBounds::ofBitmap(1u << 20);
  const std::vector<uint8_t> bytes = refs::bytes("covering.jpg");
  const refs::Shown shown = refs::shown("covering.jpg");
  ASSERT_EQ(shown.width, 24u);
  expectNearReference(platform::decodeImageScaledTo(platform::EncodedSource{bytes.data(), bytes.size(), nullptr}, 24, 16,
                                                    bounds),
                      shown, 3, 16, "bytes");
  std::FILE* file = std::fopen(refs::path("covering.jpg").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  expectNearReference(platform::decodeImageScaledTo(platform::EncodedSource{nullptr, 0, file}, 24, 16, bounds), shown, 3,
                      16, "file");
  std::fclose(file);
  Ref<platform::ImageSource> source =
      platform::ImageSource::createWithData(std::make_shared<platform::Data>(bytes.data(), bytes.size()));
  ASSERT_TRUE(source);
  expectNearReference(source->createThumbnailAtIndex(
                          0, platform::dict({{platform::kCGImageSourceCreateThumbnailFromImageAlways, true},
                                             {platform::kCGImageSourceThumbnailMaxPixelSize, 24}})),
                      shown, 3, 16, "thumbnail");
}

// A picture with clear areas is reduced as Pillow's box filter reduces it, averaging premultiplied
// values: red beside clear pixels stays red, only less opaque (no dark rim). The same in each
// format's rows (a palette PNG with tRNS by rows, from bytes and from a file; a GIF; an RGBA TIFF)
// and in an image source's thumbnail.
TEST(ImageReferences, ScalingWeighsColoursByAlpha) {
  const DecodeBounds bounds = DecodeBounds::ofBitmap(1u << 20);
  for (const char* name : {"trns.png", "clear.gif", "alpha.tif"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = refs::bytes(name);
    const refs::Shown shown = refs::shown(name);
    ASSERT_EQ(shown.width, 10u);
    const platform::EncodedSource inMemory{bytes.data(), bytes.size(), nullptr};
    expectNearReference(platform::decodeImageScaledTo(inMemory, 10, 5, bounds), shown, 1, 3, "scaled");
    if (std::string(name).ends_with(".png")) {
      std::FILE* file = std::fopen(refs::path(name).c_str(), "rb");
      ASSERT_NE(file, nullptr);
      expectNearReference(platform::decodeImageScaledTo(platform::EncodedSource{nullptr, 0, file}, 10, 5, bounds), shown, 1, 3,
                 "scaled from the file");
      std::fclose(file);
    }
    Ref<platform::ImageSource> source =
        platform::ImageSource::createWithData(std::make_shared<platform::Data>(bytes.data(), bytes.size()));
    ASSERT_TRUE(source);
    expectNearReference(source->createThumbnailAtIndex(0, platform::dict({{platform::kCGImageSourceCreateThumbnailFromImageAlways, true},
                                                                 {platform::kCGImageSourceThumbnailMaxPixelSize, 10}})),
               shown, 1, 3, "thumbnail");
  }
}

// A palette PNG with tRNS written as PNG row by row as it is decoded (a notification's attachment)
// keeps its clear and faint pixels: the PNG written, scaled as Pillow scaled the original, is
// Pillow's picture, not one with its clear half made opaque.
TEST(ImageReferences, APaletteWithTRNSIsWrittenWithItsAlpha) {
  const DecodeBounds bounds = DecodeBounds::ofBitmap(1u << 20);
  char pattern[] = "/tmp/kv-references-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::string png = std::string(pattern) + "/written.png";
  ASSERT_TRUE(DecodedImage::writePNGFromFile(refs::path("trns.png"), png, bounds));
  std::FILE* file = std::fopen(png.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  expectNearReference(platform::decodeImageScaledTo(platform::EncodedSource{nullptr, 0, file}, 10, 5, bounds),
                      refs::shown("trns.png"), 1, 3, "written as PNG, scaled");
  std::fclose(file);
  (void)platform::fs::removeItem(pattern);
}

Ref<DecodedImage> decodeBytes(const std::vector<uint8_t>& bytes, DecodeBounds bounds = DecodeBounds::ofBitmap(1u << 20),
                              platform::PictureRefusal* refusal = nullptr) {
  return DecodedImage::imageWithBytes(bytes.data(), bytes.size(), bounds, refusal);
}

TEST(ImageReferences, VariantsDecodeAsPillowDecodesThem) {
  struct Case {
    const char* picture;
    int largest;
    double mean;
  };
  const Case cases[] = {
      {"rle8.bmp", 0, 0},
      {"rle4.bmp", 0, 0},
      // Samples in planes of their own; JPEG-compressed YCbCr (4:2:0) read as RGB, in tiles or strips.
      {"planar.tif", 0, 0},
      // Associated alpha: its colours divided by their alpha, as Pillow divides them.
      {"assoc-alpha.tif", 1, 0.5},
      {"jpeg-tiles.tif", 2, 1},
      {"jpeg-strips.tif", 2, 1},
      // A frame larger than its screen: drawn cut to the screen.
      {"wide-frame.gif", 0, 0},
      {"wide-frame-interlaced.gif", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    platform::PictureRefusal refusal;
    expectNearReference(decodeBytes(refs::bytes(c.picture), DecodeBounds::ofBitmap(1u << 20), &refusal), refs::shown(c.picture),
               c.mean, c.largest, "decoded");
    // The same read from the file as it decodes.
    expectNearReference(DecodedImage::imageWithContentsOfFile(refs::path(c.picture), DecodeBounds::ofBitmap(1u << 20), &refusal),
                        refs::shown(c.picture), c.mean, c.largest, "from the file");
    EXPECT_FALSE(refusal.refused()) << refusal.words();
  }
}

// Scaled as its rows come, every source row counts: the last output row is the mean of the rows
// left at the bottom, each pixel the mean of its box of source pixels as Pillow gives it.
TEST(ImageReferences, AScaledDecodeAveragesEveryRowOfItsBox) {
  const std::vector<uint8_t> bytes = refs::bytes("rle8.bmp");
  expectNearReference(decodeBytes(bytes, DecodeBounds{15 * 7, 1u << 20}), refs::shown("rle8-half"), 0.5, 1, "at half its size");
}

// An interlaced PNG's passes, gathered whole, give Pillow's pixels on every road: decoded whole
// (into the bitmap itself), from bytes or as its file is read; scaled to half (from a bitmap of its
// own, its rows then filtered); and written as PNG, its rows pulled one at a time.
TEST(ImageReferences, AnInterlacedPNGShowsPillowsPixelsOnEveryRoad) {
  const DecodeBounds bounds = DecodeBounds::ofBitmap(1u << 20);
  const std::string name = "interlaced.png";
  const std::vector<uint8_t> bytes = refs::bytes(name);
  const refs::Shown shown = refs::shown(name);
  ASSERT_EQ(shown.width, 40u);
  ASSERT_EQ(shown.height, 24u);
  const refs::Shown half = refs::reduced(shown, 2);
  expectNearReference(decodeBytes(bytes, bounds), shown, 0, 0, "bytes");
  expectNearReference(DecodedImage::imageWithContentsOfFile(refs::path(name), bounds), shown, 0, 0, "file");
  const platform::EncodedSource inMemory{bytes.data(), bytes.size(), nullptr};
  expectNearReference(platform::decodeImageScaledTo(inMemory, 20, 12, bounds), half, 0.5, 1, "scaled");
  std::FILE* file = std::fopen(refs::path(name).c_str(), "rb");
  ASSERT_NE(file, nullptr);
  expectNearReference(platform::decodeImageScaledTo(platform::EncodedSource{nullptr, 0, file}, 20, 12, bounds), half, 0.5, 1,
                      "scaled from the file");
  std::fclose(file);
  char pattern[] = "/tmp/kv-references-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::string png = std::string(pattern) + "/written.png";
  ASSERT_TRUE(DecodedImage::writePNGFromFile(refs::path(name), png, bounds));
  expectNearReference(DecodedImage::imageWithContentsOfFile(png, bounds), shown, 0, 0, "written as PNG");
  (void)platform::fs::removeItem(pattern);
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

TEST(ImageReferences, RunLengthRowsMoveAndEndWithinTheirPicture) {
  // Bottom row: a move of 2 right and 1 up; top row: from x 2, runs of one 3 and one 2.
  const std::vector<uint8_t> moved = rle8(4, 2, {0, 2, 2, 1, 1, 3, 1, 2, 0, 0, 0, 1});
  Ref<DecodedImage> image = decodeBytes(moved);
  ASSERT_TRUE(image);
  const uint8_t expected[2][4] = {{0, 0, 3, 2}, {0, 0, 0, 0}};  // what the moves skip is colour 0
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 4; ++x) {
      const uint8_t* p = &image->rgba()[(y * 4 + x) * 4];
      EXPECT_EQ(p[0], expected[y][x] * 40) << x << "," << y;
      EXPECT_EQ(p[3], 255);
    }
  }
  // Damaged runs end the decode, refused as damage.
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"a run past its row", {5, 1, 0, 0, 4, 1, 0, 1}},
      {"indices past their row", {2, 1, 0, 3, 1, 2, 3, 0}},
      {"a move past the picture", {0, 2, 1, 2, 0, 1}},
      {"a move past its row", {2, 1, 0, 2, 3, 0, 0, 1}},
      {"rows ending early", {4, 1, 0, 0}},
      {"indices cut short", {0, 4, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::PictureRefusal refusal;
    EXPECT_FALSE(decodeBytes(rle8(4, 2, c.data), DecodeBounds::ofBitmap(1u << 20), &refusal));
    EXPECT_TRUE(refusedAs(refusal, {platform::RefusalKind::damage, platform::ImageSignature::bmp, 4, 2}));
  }
}

TEST(ImageReferences, BMPFieldsAreReadWithinTheHeaderAndTheFile) {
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
  Ref<DecodedImage> image = decodeBytes(bmp);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgba(), (std::vector<uint8_t>{0x10, 0x20, 0x30, 255, 0x40, 0x50, 0x60, 255}));
  // The header alone (the fuzz seed that read its alpha mask past the file): refused, saying so.
  platform::PictureRefusal refusal;
  EXPECT_FALSE(decodeBytes(header, DecodeBounds::ofBitmap(1u << 20), &refusal));
  EXPECT_TRUE(refusedAs(refusal, {platform::RefusalKind::damage, platform::ImageSignature::bmp, 2, 1}));

  // Rows one byte short of the last: refused before any row is read.
  const std::vector<uint8_t> rgba = formats_fixture::rgbaPicture(5, 3);
  for (bool alpha : {false, true}) {
    std::vector<uint8_t> whole = formats_fixture::bmpOf(rgba, 5, 3, alpha);
    ASSERT_TRUE(decodeBytes(whole));
    whole.pop_back();
    refusal = {};
    EXPECT_FALSE(decodeBytes(whole, DecodeBounds::ofBitmap(1u << 20), &refusal));
    EXPECT_TRUE(refusedAs(refusal, {platform::RefusalKind::damage, platform::ImageSignature::bmp, 5, 3}));
  }
  // A kind this reader does not read is named.
  std::vector<uint8_t> jpeg = formats_fixture::bmpOf(rgba, 5, 3, false);
  jpeg[30] = 4;
  refusal = {};
  EXPECT_FALSE(decodeBytes(jpeg, DecodeBounds::ofBitmap(1u << 20), &refusal));
  EXPECT_TRUE(refusedAs(refusal, {platform::RefusalKind::unread, platform::ImageSignature::bmp, 5, 3}));
}

}  // namespace
