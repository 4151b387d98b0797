// What a decode allocates at its peak on each of its roads (into a bitmap, its rows to a PNG, an
// image source's thumbnail), for every format, against the one reckoning of it
// (platform::reckonDecodeBytes) that its bound checks and a caller admits it by: never less than
// what is allocated, and within a quarter of it (beside the room kept for a colour profile, which
// these files do not embed), so that admission is neither unsafe nor needlessly serial.
#include <gtest/gtest.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/files/file_system.h"
#include "platform/images/image.h"
#include "platform/images/image_source.h"
#include "tests/platform/images/color_fixture.h"
#include "tests/platform/images/exif_fixture.h"
#include "tests/platform/images/formats_fixture.h"
#include "tests/platform/images/heif_fixtures.h"
#include "tests/platform/images/heif_memory/counting_allocator.h"
#include "tests/platform/images/jpeg_fixture.h"
#include "tests/platform/images/png_fixture.h"

namespace decode_memory {

/// A `width` x `height` picture of busy detail (each pixel's colour pseudo-random about a
/// gradient), so that every format codes it at a photo's rate; with alpha when `alpha`.
std::vector<uint8_t> busyPicture(uint32_t width, uint32_t height, bool alpha = false) {
  std::vector<uint8_t> rgba = formats_fixture::rgbaPicture(width, height);
  uint32_t state = 1;
  for (size_t at = 0; at < rgba.size(); ++at) {
    state = state * 1103515245u + 12345u;
    if (at % 4 == 3) {
      if (alpha) rgba[at] = static_cast<uint8_t>(128 + (state >> 25));
    } else {
      rgba[at] = static_cast<uint8_t>(rgba[at] / 2 + (state >> 25));
    }
  }
  return rgba;
}

std::vector<uint8_t> pngOf(uint32_t width, uint32_t height, bool alpha) {
  const platform::DecodedImage image(width, height, busyPicture(width, height, alpha));
  const platform::Ref<platform::Data> png = image.pngData();
  return png ? png->bytes() : std::vector<uint8_t>{};
}

std::vector<uint8_t> jpegOf(uint32_t width, uint32_t height, bool progressive) {
  if (progressive) return jpeg_fixture::detailedProgressiveJPEG(width, height);
  const std::vector<uint8_t> rgba = busyPicture(width, height);
  return jpeg_fixture::encoded(width, height, 3, JCS_RGB, [](jpeg_compress_struct&) {}, {}, nullptr, [&](uint32_t y) {
    std::vector<uint8_t> row(size_t{width} * 3);
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) row[size_t{x} * 3 + c] = rgba[(size_t{y} * width + x) * 4 + c];
    }
    return row;
  });
}

std::vector<uint8_t> webpOf(uint32_t width, uint32_t height, bool lossless, bool alpha) {
  const std::vector<uint8_t> rgba = lossless ? formats_fixture::rgbaPicture(width, height) : busyPicture(width, height, alpha);
  uint8_t* out = nullptr;
  const int stride = static_cast<int>(width) * 4;
  const size_t size = lossless ? WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(width), static_cast<int>(height), stride, &out)
                               : WebPEncodeRGBA(rgba.data(), static_cast<int>(width), static_cast<int>(height), stride, 80, &out);
  std::vector<uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

struct Case {
  const char* name;
  std::vector<uint8_t> (*make)();
  /// The worker threads its picture may be decoded on (DecodeBounds::decodeThreads).
  unsigned threads = 0;
};

/// A HEIF of the 1280 x 960 picture of `name` turned a quarter by 'irot'.
std::vector<uint8_t> turnedHEIF(const char* name) {
  heif_fixture::File spec{{heif_fixture::pictureOf(heifFixture(name))}};
  spec.irot = 1;
  return heif_fixture::file(spec);
}

/// A HEIF grid of 6 x 6 tiles of grid-8bit.heic's first, turned a quarter by 'irot'.
std::vector<uint8_t> turnedGrid() {
  heif_fixture::File spec{std::vector<heif_fixture::Picture>(36, heif_fixture::pictureOf(heifFixture("grid-8bit.heic"))), 6};
  spec.irot = 1;
  return heif_fixture::file(spec);
}

// Each format's files: a photo's size (1600 x 1200, the HEIF files 1280 x 960), their kinds of
// decode (interlaced, progressive, lossless, with alpha, tiled, a grid, 10 bits, turned).
const Case kCases[] = {
    {"PNG", [] { return pngOf(1600, 1200, false); }},
    {"PNG with alpha", [] { return pngOf(1600, 1200, true); }},
    {"interlaced PNG", [] { return png_fixture::interlacedPNG(1600, 1200, {200, 120, 40}); }},
    {"JPEG", [] { return jpegOf(1600, 1200, false); }},
    {"JPEG turned by its EXIF", [] { return exif_fixture::photo(1600, 1200, 6, "Camera"); }},
    {"progressive JPEG", [] { return jpegOf(1600, 1200, true); }},
    {"WebP", [] { return webpOf(1600, 1200, false, false); }},
    {"WebP with alpha", [] { return webpOf(1600, 1200, false, true); }},
    {"lossless WebP", [] { return webpOf(1600, 1200, true, false); }},
    {"GIF", [] { return formats_fixture::gifOf(1600, 1200, 1, false); }},
    {"interlaced GIF", [] { return formats_fixture::gifOf(1600, 1200, 1, true, true); }},
    {"TIFF", [] { return formats_fixture::tiffOf(busyPicture(1600, 1200), 1600, 1200, 8, false); }},
    {"tiled TIFF", [] { return formats_fixture::tiffOf(busyPicture(1600, 1200), 1600, 1200, 8, true); }},
    {"BMP", [] { return formats_fixture::bmpOf(busyPicture(1600, 1200), 1600, 1200, false); }},
    {"BMP with alpha", [] { return formats_fixture::bmpOf(busyPicture(1600, 1200, true), 1600, 1200, true); }},
    {"HEIF of one picture", [] { return heifFixture("single-8bit-1280.heic"); }},
    {"HEIF of one 10-bit picture", [] { return heifFixture("single-10bit-1280.heic"); }},
    {"HEIF grid", [] { return heifFixture("grid-10bit-1280.heic"); }},
    {"HEIF of one picture turned", [] { return turnedHEIF("single-10bit-1280.heic"); }},
    {"HEIF grid turned", turnedGrid},
    {"HEIF with alpha", [] { return formats_fixture::heifOf(busyPicture(1280, 960, true), 1280, 960, true); }},
    // A photo's busy detail as heif-enc -q 85 codes it (its filters on): coded data of a photo's
    // rate, which libde265 copies and indexes.
    {"HEIF of one busy picture", [] { return formats_fixture::heifOf(busyPicture(1280, 960), 1280, 960, false, {}, 0, 85); }},
    // Decoded on worker threads: filtered into a second picture, then its planes kept alone.
    {"HEIF of one picture on 4 threads", [] { return heifFixture("single-8bit-1280.heic"); }, 4},
    {"HEIF of one busy picture on 4 threads",
     [] { return formats_fixture::heifOf(busyPicture(1280, 960), 1280, 960, false, {}, 0, 85); }, 4},
    {"HEIF unfiltered on 2 threads", [] { return heifFixture("single-8bit-1280-unfiltered.heic"); }, 2},
    {"HEIF of one 10-bit picture on 4 threads", [] { return heifFixture("single-10bit-1280.heic"); }, 4},
    {"HEIF of one picture turned on 4 threads", [] { return turnedHEIF("single-10bit-1280.heic"); }, 4},
    {"HEIF with alpha on 4 threads",
     [] { return formats_fixture::heifOf(busyPicture(1280, 960, true), 1280, 960, true, {}, 0, 85); }, 4},
};

/// The roads a file is decoded on.
enum class Road { bitmap, pngRows, thumbnail };

/// What decoding the file at `path` on `road` allocates at its peak beyond what was held before,
/// under bounds that hold it; and what it is reckoned to hold.
void measure(const std::string& path, Road road, unsigned threads, int64_t& used, uint64_t& reckoned) {
  const platform::DecodeBounds bounds{platform::DecodedImage::kMaxPixels, 1u << 30, false, 0, threads};
  const std::string png = path + ".png";
  used = -1;
  reckoned = 0;
  if (road == Road::thumbnail) {
    const platform::Ref<platform::ImageSource> source = platform::ImageSource::createWithFile(path, 64u << 20);
    ASSERT_TRUE(source);
    const platform::Ref<platform::Dictionary> options =
        platform::dict({{platform::kCGImageSourceCreateThumbnailFromImageAlways, true},
                        {platform::kCGImageSourceCreateThumbnailWithTransform, true},
                        {platform::kCGImageSourceThumbnailMaxPixelSize, 500},
                        {platform::kImageSourceThumbnailDecodeThreads, threads}});
    const std::optional<uint64_t> figure = source->thumbnailBytesAtIndex(0, options);
    ASSERT_TRUE(figure);
    reckoned = *figure;
    const int64_t before = counting_allocator::allocated();
    counting_allocator::restartPeak();
    ASSERT_TRUE(source->createThumbnailAtIndex(0, options));
    used = counting_allocator::peak() - before;
    return;
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  const std::optional<uint64_t> figure = platform::reckonDecodeBytes(
      platform::EncodedSource{nullptr, 0, file}, bounds,
      road == Road::bitmap ? platform::DecodeRequest{} : platform::DecodeRequest{platform::DecodeRequest::Size::withinBound},
      road == Road::bitmap ? platform::DecodeRoad::bitmap : platform::DecodeRoad::pngRows);
  std::fclose(file);
  ASSERT_TRUE(figure);
  reckoned = *figure;
  const int64_t before = counting_allocator::allocated();
  counting_allocator::restartPeak();
  if (road == Road::bitmap) {
    // A decoder that lets go of what it held to make its picture tells how much less it holds from
    // then on: what is allocated after that is within the reckoning less it.
    int64_t peakBeforeTold = -1;
    uint64_t fewer = 0;
    const platform::DecodePeakWatch watch([&](uint64_t fewerBytes) {
      peakBeforeTold = counting_allocator::peak() - before;
      fewer = fewerBytes;
      counting_allocator::restartPeak();
    });
    ASSERT_TRUE(platform::DecodedImage::imageWithContentsOfFile(path, bounds));
    used = counting_allocator::peak() - before;
    if (peakBeforeTold >= 0) {
      EXPECT_LE(used, static_cast<int64_t>(reckoned - fewer)) << "after the decoder let go of " << fewer << " bytes";
      used = std::max(used, peakBeforeTold);
    }
  } else {
    ASSERT_TRUE(platform::DecodedImage::writePNGFromFile(path, png, bounds));
    used = counting_allocator::peak() - before;
  }
  (void)platform::fs::removeItem(png);
}

TEST(DecodeMemory, EveryRoadOfEveryFormatIsReckonedAtWhatItAllocates) {
  const std::string dir = ::testing::TempDir() + "decode-memory-" + std::to_string(::getpid());
  ASSERT_TRUE(platform::fs::createDirectory(dir));
  for (const Case& c : kCases) {
    const std::vector<uint8_t> bytes = c.make();
    ASSERT_FALSE(bytes.empty()) << c.name;
    const std::string path = dir + "/" + c.name;
    ASSERT_TRUE(platform::fs::writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    for (Road road : {Road::bitmap, Road::pngRows, Road::thumbnail}) {
      SCOPED_TRACE(std::string(c.name) + (road == Road::bitmap ? " into a bitmap" : road == Road::pngRows ? " as rows to a PNG" : " as a thumbnail"));
      int64_t used = 0;
      uint64_t reckoned = 0;
      // Once first: what the libraries keep for the process (their tables, a transform) is no decode's.
      ASSERT_NO_FATAL_FAILURE(measure(path, road, c.threads, used, reckoned));
      ASSERT_NO_FATAL_FAILURE(measure(path, road, c.threads, used, reckoned));
      const auto figure = static_cast<int64_t>(reckoned);
      std::printf("%-40s %-10s allocated %10lld reckoned %10lld (%.2f)\n", c.name,
                  road == Road::bitmap ? "bitmap" : road == Road::pngRows ? "png rows" : "thumbnail",
                  static_cast<long long>(used), static_cast<long long>(figure), double(figure) / double(used));
      EXPECT_LE(used, figure) << "allocated at the peak " << used << ", reckoned " << figure;
      EXPECT_LE((figure - static_cast<int64_t>(platform::kProfileRoomBytes)) * 4, used * 5)
          << "allocated at the peak " << used << ", reckoned " << figure;
    }
    (void)platform::fs::removeItem(path);
  }
}

// A JPEG's profile written as its rows are: read from its pieces where they lie as the PNG's iCCP
// chunk is deflated, never held whole, so the peak is the one reckoning's without it, whatever the
// profile's size (4 MB here: the reckoning keeps kProfileRoomBytes for it). Each file's profile is
// its own (a profile met before may be kept by the transforms' cache, made outside the peak).
TEST(DecodeMemory, AJPEGsProfileWrittenAsItsRowsAreIsNotHeld) {
  const std::string dir = ::testing::TempDir() + "decode-memory-profile-" + std::to_string(::getpid());
  ASSERT_TRUE(platform::fs::createDirectory(dir));
  const std::vector<uint8_t> rgba = busyPicture(1600, 1200);
  const auto file = [&](size_t padding) {
    const std::vector<uint8_t> profile = color_fixture::displayP3Profile(padding);  // twice its padding: UTF-16
    const std::vector<uint8_t> bytes = jpeg_fixture::encoded(
        1600, 1200, 3, JCS_RGB, [](jpeg_compress_struct&) {}, {},
        [&](jpeg_compress_struct& info) {
          jpeg_write_icc_profile(&info, profile.data(), static_cast<unsigned int>(profile.size()));
        },
        [&](uint32_t y) {
          std::vector<uint8_t> row(size_t{1600} * 3);
          for (uint32_t x = 0; x < 1600; ++x) {
            for (int c = 0; c < 3; ++c) row[size_t{x} * 3 + c] = rgba[(size_t{y} * 1600 + x) * 4 + c];
          }
          return row;
        });
    const std::string path = dir + "/profiled-" + std::to_string(padding) + ".jpg";
    EXPECT_TRUE(platform::fs::writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    return path;
  };
  int64_t used = 0;
  uint64_t reckoned = 0;
  // Once first, another profile: what the libraries keep for the process is no decode's.
  ASSERT_NO_FATAL_FAILURE(measure(file(1999999), Road::pngRows, 0, used, reckoned));
  ASSERT_NO_FATAL_FAILURE(measure(file(2000000), Road::pngRows, 0, used, reckoned));
  std::printf("JPEG with a 4 MB profile, png rows: allocated %lld reckoned %llu\n", static_cast<long long>(used),
              static_cast<unsigned long long>(reckoned));
  EXPECT_LE(used, static_cast<int64_t>(reckoned)) << "allocated at the peak " << used << ", reckoned " << reckoned;
  (void)platform::fs::removeItem(dir);
}

}  // namespace decode_memory
