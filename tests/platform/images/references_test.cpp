// The layer's pictures against Pillow's for the same files (tests/platform/images/references):
// orientation, and scaling pictures with clear areas.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files/file_system.h"
#include "platform/images/image.h"
#include "platform/images/image_source.h"
#include "platform/images/jpeg_coding.h"
#include "platform/objects/object.h"
#include "tests/platform/images/reference_pictures.h"

namespace {

using platform::DecodeBounds;
using platform::DecodedImage;
using platform::Ref;
namespace refs = reference_pictures;

void expectNear(const Ref<DecodedImage>& image, const refs::Shown& shown, double mean, int largest,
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
  for (const char* name : {"exif3.jpg", "exif6.jpg", "exif8.jpg", "orient3.tif", "orient6.tif", "orient8.tif"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = refs::bytes(name);
    const refs::Shown shown = refs::shown(name);
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(shown.width * shown.height * 4, shown.rgba.size());
    // A JPEG decoded by another libjpeg build may differ by a level or two; a TIFF is exact.
    const bool jpeg = std::string(name).ends_with(".jpg");
    const double mean = jpeg ? 2 : 0;
    const int largest = jpeg ? 12 : 0;
    expectNear(DecodedImage::imageWithBytes(bytes.data(), bytes.size(), bounds), shown, mean, largest, "bytes");
    expectNear(DecodedImage::imageWithContentsOfFile(refs::path(name), bounds), shown, mean, largest, "file");
    ASSERT_TRUE(DecodedImage::writePNGFromFile(refs::path(name), png, bounds));
    expectNear(DecodedImage::imageWithContentsOfFile(png, bounds), shown, mean, largest, "written as PNG");
    (void)platform::fs::removeItem(png);

    // Scaled to half its stored sides: 20 x 12 stored, shown 12 x 20 when turned a quarter.
    const refs::Shown half = refs::reduced(shown, 2);
    const platform::EncodedSource inMemory{bytes.data(), bytes.size(), nullptr};
    expectNear(platform::decodeImageScaledTo(inMemory, 20, 12, bounds), half, mean + 1, largest + 4, "scaled");
    if (jpeg) {
      std::FILE* file = std::fopen(refs::path(name).c_str(), "rb");
      ASSERT_NE(file, nullptr);
      expectNear(platform::decodeImageScaledTo(platform::EncodedSource{nullptr, 0, file}, 20, 12, bounds), half,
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
    expectNear(thumbnail(true), half, mean + 1, largest + 4, "thumbnail");
    // Without the transform the thumbnail is as stored.
    const Ref<DecodedImage> stored = thumbnail(false);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->width(), 20u);
    EXPECT_EQ(stored->height(), 12u);
  }
  (void)platform::fs::removeItem(pattern);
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
    expectNear(platform::decodeImageScaledTo(inMemory, 10, 5, bounds), shown, 1, 3, "scaled");
    if (std::string(name).ends_with(".png")) {
      std::FILE* file = std::fopen(refs::path(name).c_str(), "rb");
      ASSERT_NE(file, nullptr);
      expectNear(platform::decodeImageScaledTo(platform::EncodedSource{nullptr, 0, file}, 10, 5, bounds), shown, 1, 3,
                 "scaled from the file");
      std::fclose(file);
    }
    Ref<platform::ImageSource> source =
        platform::ImageSource::createWithData(std::make_shared<platform::Data>(bytes.data(), bytes.size()));
    ASSERT_TRUE(source);
    expectNear(source->createThumbnailAtIndex(0, platform::dict({{platform::kCGImageSourceCreateThumbnailFromImageAlways, true},
                                                                 {platform::kCGImageSourceThumbnailMaxPixelSize, 10}})),
               shown, 1, 3, "thumbnail");
  }
}

}  // namespace
