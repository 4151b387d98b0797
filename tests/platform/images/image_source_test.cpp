// Image sources: what the headers and EXIF say (also from hostile blocks), thumbnails bounded,
// upright and never enlarged, and JPEG coding.
#include "platform/images/image_source.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/images/exif_fixture.h"
#include "platform/images/image_metadata.h"
#include "platform/images/jpeg_coding.h"
#include "platform/images/codec_libraries.h"
#include "platform/objects/utf8.h"
#include "tests/platform/images/formats_fixture.h"

namespace {

using exif_fixture::photo;
using exif_fixture::picture;
using exif_fixture::tiff;
using platform::ImageSource;
using platform::Ref;

std::optional<platform::ImageMetadata> metadataOf(const std::vector<uint8_t>& bytes) {
  return platform::readImageMetadata(bytes.data(), bytes.size());
}

void appendChunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& body) {
  exif_fixture::put32(png, static_cast<uint32_t>(body.size()), true);
  std::vector<uint8_t> typed(type, type + 4);
  typed.insert(typed.end(), body.begin(), body.end());
  png.insert(png.end(), typed.begin(), typed.end());
  exif_fixture::put32(png, static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))), true);
}

/// A PNG of `image` with an eXIf chunk right after IHDR.
std::vector<uint8_t> pngWithExif(const platform::DecodedImage& image, const std::vector<uint8_t>& tiffBlock) {
  std::vector<uint8_t> plain = image.pngData()->bytes();
  const size_t afterIHDR = 8 + 12 + 13;
  std::vector<uint8_t> out(plain.begin(), plain.begin() + afterIHDR);
  appendChunk(out, "eXIf", tiffBlock);
  out.insert(out.end(), plain.begin() + afterIHDR, plain.end());
  return out;
}

/// An extended WebP (VP8X, the lossless bitstream, EXIF) of a width × height picture.
std::vector<uint8_t> webpWithExif(uint32_t width, uint32_t height, const std::vector<uint8_t>& exifChunk) {
  platform::DecodedImage image = picture(width, height);
  uint8_t* encoded = nullptr;
  const size_t size = WebPEncodeLosslessRGBA(image.rgba().data(), static_cast<int>(width), static_cast<int>(height),
                                             static_cast<int>(width * 4), &encoded);
  std::vector<uint8_t> simple(encoded, encoded + size);
  WebPFree(encoded);
  std::vector<uint8_t> chunks = {'V', 'P', '8', 'X'};
  exif_fixture::put32(chunks, 10, false);
  chunks.insert(chunks.end(), {0x08, 0, 0, 0});  // flags: EXIF present
  for (uint32_t v : {width - 1, height - 1}) chunks.insert(chunks.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)});
  chunks.insert(chunks.end(), simple.begin() + 12, simple.end());  // the VP8L chunk
  chunks.insert(chunks.end(), {'E', 'X', 'I', 'F'});
  exif_fixture::put32(chunks, static_cast<uint32_t>(exifChunk.size()), false);
  chunks.insert(chunks.end(), exifChunk.begin(), exifChunk.end());
  if (exifChunk.size() & 1) chunks.push_back(0);
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
  exif_fixture::put32(out, static_cast<uint32_t>(chunks.size() + 4), false);
  out.insert(out.end(), {'W', 'E', 'B', 'P'});
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

TEST(ImageMetadataTest, SizeOrientationAndModelFromEveryFormat) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t width, height;
    std::optional<uint32_t> orientation;
    std::optional<std::string> model;
  };
  const std::vector<uint8_t> small = platform::imageJPEGRepresentation(picture(40, 30), 0.8)->bytes();
  std::vector<uint8_t> exifWithPrefix = {'E', 'x', 'i', 'f', 0, 0};
  const auto bigTiff = tiff(8, "Big Endian Cam", true);
  exifWithPrefix.insert(exifWithPrefix.end(), bigTiff.begin(), bigTiff.end());
  const std::vector<Case> cases = {
      {"jpeg little-endian", photo(40, 30, 6, "Lumix DC-S5"), 40, 30, 6u, "Lumix DC-S5"},
      {"jpeg big-endian", exif_fixture::jpegWithExif(small, tiff(3, "EOS R", true)), 40, 30, 3u, "EOS R"},
      {"jpeg short model inline", photo(40, 30, std::nullopt, "X1"), 40, 30, std::nullopt, "X1"},
      {"jpeg orientation 0 is none", photo(40, 30, 0, std::nullopt), 40, 30, std::nullopt, std::nullopt},
      {"jpeg orientation 9 is none", photo(40, 30, 9, std::nullopt), 40, 30, std::nullopt, std::nullopt},
      {"jpeg without exif", small, 40, 30, std::nullopt, std::nullopt},
      {"png eXIf", pngWithExif(picture(5, 7), tiff(5, "Phone")), 5, 7, 5u, "Phone"},
      {"webp EXIF", webpWithExif(9, 4, tiff(7, "Web Cam")), 9, 4, 7u, "Web Cam"},
      {"webp EXIF with prefix", webpWithExif(9, 4, exifWithPrefix), 9, 4, 8u, "Big Endian Cam"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto metadata = metadataOf(c.bytes);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->width, c.width);
    EXPECT_EQ(metadata->height, c.height);
    EXPECT_EQ(metadata->exif.orientation, c.orientation);
    EXPECT_EQ(metadata->exif.model, c.model);
  }
}

TEST(ImageMetadataTest, MetadataTextBecomesValidUTF8CutOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t maxBytes;
    std::string want;
  };
  const std::string a255(255, 'a');
  const Case cases[] = {
      {"ASCII", "Canon EOS R5", 256, "Canon EOS R5"},
      {"UTF-8 stays", "Caf\xC3\xA9 \xE2\x82\xAC", 256, "Caf\xC3\xA9 \xE2\x82\xAC"},
      {"Latin-1", "Cam\xE9ra \xD1", 256, "Cam\xC3\xA9ra \xC3\x91"},
      {"Latin-1 ending in a UTF-8 lead byte", "Caf\xE9", 256, "Caf\xC3\xA9"},
      {"a C1 byte is no Latin-1", "ab\x85" "c", 256, "ab\xEF\xBF\xBD" "c"},
      {"UTF-8 with a stray byte", "\xC3\xA9t\xE9", 256, "\xC3\xA9t\xEF\xBF\xBD"},
      {"a lone continuation byte among UTF-8", "\xE2\x82\xAC\x80", 256, "\xE2\x82\xAC\xEF\xBF\xBD"},
      {"an encoded surrogate", "\xED\xA0\x80", 256, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"UTF-8 cut before a character that does not fit", a255 + "\xC3\xA9z", 256, a255},
      {"UTF-8 that fits exactly", a255.substr(1) + "\xC3\xA9", 256, a255.substr(1) + "\xC3\xA9"},
      {"Latin-1 grows past the limit", std::string(200, '\xE9'), 256, [] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "\xC3\xA9";
         return s;
       }()},
      {"a replacement that does not fit whole", a255 + "\x85", 256, a255},
      {"empty", "", 256, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = platform::metadataTextAsUTF8(c.bytes, c.maxBytes);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(platform::isValidUTF8(got));
    EXPECT_LE(got.size(), c.maxBytes);
  }

  // Through the reader: a Latin-1 model, and a UTF-8 model over the limit.
  auto latin = metadataOf(photo(40, 30, 1, "Cam\xE9ra"));
  ASSERT_TRUE(latin);
  EXPECT_EQ(latin->exif.model, "Cam\xC3\xA9ra");
  std::string longModel(254, 'm');
  longModel += "\xE2\x82\xAC\xE2\x82\xAC";  // the first euro sign crosses byte 256
  auto cut = metadataOf(photo(40, 30, 1, longModel));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->exif.model, std::string(254, 'm'));
}

TEST(ImageMetadataTest, HostileTIFFBlocksStayInBounds) {
  // Model at an offset past the block, an entry count far beyond the block, a model as long as
  // the block claims, an IFD offset past the end: each read is refused, the rest stands.
  auto block = tiff(6, "A long model name");
  auto pastEnd = block;
  pastEnd[8 + 2 + 8] = 0xF0;  // the model's offset
  auto fields = platform::readExifTIFF(pastEnd.data(), pastEnd.size());
  ASSERT_TRUE(fields);
  EXPECT_FALSE(fields->model);
  EXPECT_EQ(fields->orientation, 6u);

  auto manyEntries = block;
  manyEntries[8] = 0xFF;
  manyEntries[9] = 0xFF;
  fields = platform::readExifTIFF(manyEntries.data(), manyEntries.size());
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->model, "A long model name");

  auto ifdPastEnd = block;
  ifdPastEnd[4] = 0xFF;
  fields = platform::readExifTIFF(ifdPastEnd.data(), ifdPastEnd.size());
  ASSERT_TRUE(fields);
  EXPECT_FALSE(fields->orientation);

  const std::vector<uint8_t> notTiff = {'I', 'I', 0, 42, 8, 0, 0, 0};
  EXPECT_FALSE(platform::readExifTIFF(notTiff.data(), notTiff.size()));

  // A JPEG cut inside its APP1 block, and a segment length past the end: no size, no crash.
  auto cut = photo(40, 30, 6, "Cut");
  cut.resize(30);
  auto metadata = metadataOf(cut);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->width, 0u);

  const std::string text = "hello, not an image\n";
  EXPECT_FALSE(platform::readImageMetadata(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST(ImageSourceTest, PropertiesCarrySizeOrientationAndTIFFModel) {
  auto bytes = photo(40, 30, 6, "Lumix DC-S5");
  auto source = ImageSource::createWithData(std::make_shared<platform::Data>(bytes));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->count(), 1u);
  Ref<platform::Dictionary> properties = source->copyPropertiesAtIndex(0);
  ASSERT_TRUE(properties);
  EXPECT_EQ(platform::cast<platform::Number>(properties->objectForKey(platform::kCGImagePropertyPixelWidth))->intValue(), 40);
  EXPECT_EQ(platform::cast<platform::Number>(properties->objectForKey(platform::kCGImagePropertyPixelHeight))->intValue(), 30);
  EXPECT_EQ(platform::cast<platform::Number>(properties->objectForKey(platform::kCGImagePropertyOrientation))->intValue(), 6);
  auto tiffDictionary =
      platform::cast<platform::Dictionary>(properties->objectForKey(platform::kCGImagePropertyTIFFDictionary));
  ASSERT_TRUE(tiffDictionary);
  EXPECT_EQ(platform::cast<platform::String>(tiffDictionary->objectForKey(platform::kCGImagePropertyTIFFModel))->utf8(),
            "Lumix DC-S5");
  EXPECT_FALSE(source->copyPropertiesAtIndex(1));

  auto plain = ImageSource::createWithData(std::make_shared<platform::Data>(photo(40, 30, std::nullopt, std::nullopt)));
  EXPECT_FALSE(plain->copyPropertiesAtIndex(0)->objectForKey(platform::kCGImagePropertyTIFFDictionary));
  EXPECT_FALSE(ImageSource::createWithData(platform::dataOf("plain text")));
}

Ref<platform::Dictionary> thumbnailOptions(std::optional<double> maxPixelSize, bool transform = true) {
  auto options = platform::mdict({{platform::kCGImageSourceShouldCache, false},
                                  {platform::kCGImageSourceCreateThumbnailFromImageAlways, true},
                                  {platform::kCGImageSourceCreateThumbnailWithTransform, transform}});
  if (maxPixelSize) options->setObject(platform::num(*maxPixelSize), platform::kCGImageSourceThumbnailMaxPixelSize);
  return options;
}

TEST(ImageSourceTest, ThumbnailsAreBoundedUprightAndNeverEnlarged) {
  struct Case {
    uint32_t width, height;
    std::optional<uint32_t> orientation;
    std::optional<double> maxPixelSize;
    bool transform;
    uint32_t wantWidth, wantHeight;
  };
  const Case cases[] = {
      {2000, 1500, 6, 1440, true, 1080, 1440},  // turned upright, longer side bounded
      {2000, 1500, 6, 1440, false, 1440, 1080},  // without the transform: as stored
      {2000, 250, 1, 1440, true, 1440, 180},     // a panorama keeps its aspect
      {300, 200, 8, 1440, true, 200, 300},       // small: never enlarged
      {300, 200, std::nullopt, std::nullopt, true, 300, 200},
      {300, 200, 9, 100, true, 100, 67},  // an orientation outside 1 to 8 is none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto source = ImageSource::createWithData(std::make_shared<platform::Data>(photo(c.width, c.height, c.orientation, "M")));
    Ref<platform::DecodedImage> thumbnail = source->createThumbnailAtIndex(0, thumbnailOptions(c.maxPixelSize, c.transform));
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->width(), c.wantWidth);
    EXPECT_EQ(thumbnail->height(), c.wantHeight);
  }
  auto source = ImageSource::createWithData(std::make_shared<platform::Data>(photo(30, 20, 1, std::nullopt)));
  EXPECT_FALSE(source->createThumbnailAtIndex(0, platform::dict({})));  // making one was not asked for
  EXPECT_FALSE(source->createThumbnailAtIndex(1, thumbnailOptions(10)));
}

TEST(ImageSourceTest, EveryOrientationShowsTheStoredCornerWhereItBelongs) {
  // A lossless 3 × 2 picture: for each orientation, the displayed top-left pixel is the stored
  // pixel the EXIF definition names.
  struct Case {
    uint32_t orientation;
    uint32_t width, height;      // displayed
    uint32_t storedX, storedY;   // shown at the top-left
  };
  const Case cases[] = {{1, 3, 2, 0, 0}, {2, 3, 2, 2, 0}, {3, 3, 2, 2, 1}, {4, 3, 2, 0, 1},
                        {5, 2, 3, 0, 0}, {6, 2, 3, 0, 1}, {7, 2, 3, 2, 1}, {8, 2, 3, 2, 0}};
  const platform::DecodedImage stored = picture(3, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    auto source = ImageSource::createWithData(std::make_shared<platform::Data>(pngWithExif(stored, tiff(c.orientation, std::nullopt))));
    Ref<platform::DecodedImage> upright = source->createThumbnailAtIndex(0, thumbnailOptions(std::nullopt));
    ASSERT_TRUE(upright);
    EXPECT_EQ(upright->width(), c.width);
    EXPECT_EQ(upright->height(), c.height);
    const uint8_t* want = &stored.rgba()[(size_t{c.storedY} * 3 + c.storedX) * 4];
    EXPECT_EQ(upright->rgba()[0], want[0]);
    EXPECT_EQ(upright->rgba()[1], want[1]);
  }
}

TEST(ImageSourceTest, ScaledDecodingRefusesBitmapsOverTheCapAndDamage) {
  // A JPEG whose frame header claims 60000 × 60000: even at 1/8 the bitmap is over the cap, so
  // nothing is decoded.
  auto bytes = photo(16, 16, std::nullopt, std::nullopt);
  for (size_t i = 2; i + 9 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
      bytes[i + 5] = 0xEA;
      bytes[i + 6] = 0x60;
      bytes[i + 7] = 0xEA;
      bytes[i + 8] = 0x60;
      break;
    }
  }
  const auto scaledTo = [](const std::vector<uint8_t>& jpeg, uint32_t side) {
    return platform::decodeImageScaledTo(platform::EncodedSource{jpeg.data(), jpeg.size()}, side, side,
                                         platform::DecodeBounds::ofBitmap(platform::DecodedImage::kMaxPixels));
  };
  EXPECT_FALSE(scaledTo(bytes, 1440));
  auto source = ImageSource::createWithData(std::make_shared<platform::Data>(bytes));
  ASSERT_TRUE(source);
  EXPECT_FALSE(source->createThumbnailAtIndex(0, thumbnailOptions(1440)));

  const std::vector<uint8_t> damaged = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10};
  EXPECT_FALSE(scaledTo(damaged, 10));

  // Decoded at the least DCT scale that covers the wanted side (2/8, 3/8, 8/8), then scaled the
  // rest of the way: the picture comes out at the size asked, never over its own.
  auto large = platform::imageJPEGRepresentation(picture(1600, 800), 0.8)->bytes();
  for (const auto& [side, width, height] : {std::tuple<uint32_t, uint32_t, uint32_t>{300, 300, 150},
                                            {401, 401, 201},
                                            {5000, 1600, 800}}) {
    const Ref<platform::DecodedImage> image = scaledTo(large, side);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), width);
    EXPECT_EQ(image->height(), height);
  }
}

TEST(ImageSourceTest, JPEGEncodingKeepsSizeAndClampsQuality) {
  const platform::DecodedImage image = picture(33, 17);
  for (double quality : {-1.0, 0.0, 0.8, 1.0, 7.0}) {
    auto jpeg = platform::imageJPEGRepresentation(image, quality);
    ASSERT_TRUE(jpeg);
    auto decoded = platform::DecodedImage::imageWithData(*jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width(), 33u);
    EXPECT_EQ(decoded->height(), 17u);
  }
  EXPECT_FALSE(platform::imageJPEGRepresentation(platform::DecodedImage(0, 0, {}), 0.8));
}

}  // namespace

namespace {

TEST(PNGCodingTest, OpaqueImagesAreWrittenAsRGBAndTranslucentOnesKeepTheirAlpha) {
  platform::DecodedImage opaque = picture(6, 4);
  std::vector<uint8_t> translucentPixels = opaque.rgba();
  translucentPixels[3] = 17;
  platform::DecodedImage translucent(6, 4, translucentPixels);
  for (const platform::DecodedImage* image : {&opaque, &translucent}) {
    auto png = image->pngData();
    ASSERT_TRUE(png);
    EXPECT_EQ(png->bytes()[25], image == &opaque ? 2 : 6);  // IHDR colour type: RGB or RGBA
    auto decoded = platform::DecodedImage::imageWithData(*png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->rgba(), image->rgba());
  }
  EXPECT_FALSE(platform::DecodedImage(2, 2, std::vector<uint8_t>(3)).pngData());
}

}  // namespace

namespace {

/// The threads of this process now.
size_t threadCount() {
  size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

/// The most threads this process had while `work` ran, beyond those it had before (a watcher's
/// own aside), looked at every 100 us.
template <class Work>
size_t mostThreadsWhile(Work work) {
  std::atomic<bool> done{false};
  std::atomic<size_t> most{0};
  std::thread watcher([&] {
    while (!done.load()) {
      most = std::max(most.load(), threadCount());
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const size_t before = threadCount();
  work();
  done = true;
  watcher.join();
  return most.load() > before ? most.load() - before : 0;
}

// A caller asking a decode for more worker threads than any machine is given (64) gets at most
// the one cap, 4, on every road: a one-picture HEIC whose decoder starts libde265's threads,
// decoded whole and as a thumbnail, and reckoned as it is decoded.
TEST(ImageSourceTest, ADecodeAskedForMoreThreadsThanTheCapStartsNoMore) {
  const uint32_t width = 1280, height = 960;
  const std::vector<uint8_t> heic = formats_fixture::heifOf(formats_fixture::rgbaPicture(width, height), width, height,
                                                            false, {}, 0, 50);
  ASSERT_FALSE(heic.empty());
  constexpr unsigned kAsked = 64, kCap = 4;
  for (unsigned threads : {kAsked, kCap}) {
    SCOPED_TRACE(std::to_string(threads) + " threads asked");
    const platform::DecodeBounds bounds{1u << 21, 256u << 20, false, 0, threads};
    platform::Ref<platform::DecodedImage> whole;
    EXPECT_LE(mostThreadsWhile([&] { whole = platform::DecodedImage::imageWithBytes(heic.data(), heic.size(), bounds); }),
              kCap);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->width(), width);
    Ref<ImageSource> source = ImageSource::createWithData(std::make_shared<platform::Data>(heic));
    ASSERT_TRUE(source);
    const Ref<platform::Dictionary> options =
        platform::dict({{platform::kCGImageSourceCreateThumbnailFromImageAlways, true},
                        {platform::kCGImageSourceThumbnailMaxPixelSize, 1000},
                        {platform::kImageSourceThumbnailDecodeThreads, threads}});
    Ref<platform::DecodedImage> thumbnail;
    EXPECT_LE(mostThreadsWhile([&] { thumbnail = source->createThumbnailAtIndex(0, options); }), kCap);
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->width(), 1000u);
  }
  // The figure of a decode asked for 64 threads is that of one on the cap's 4.
  const auto figure = [&](unsigned threads) {
    return platform::reckonDecodeBytes(platform::EncodedSource{heic.data(), heic.size(), nullptr},
                                       platform::DecodeBounds{1u << 21, 256u << 20, false, 0, threads}, {},
                                       platform::DecodeRoad::bitmap);
  };
  ASSERT_TRUE(figure(kAsked));
  EXPECT_EQ(figure(kAsked), figure(kCap));
}

// The libraries a HEIF's decoder maps at first use (libde265 and its C++ runtime) are in the
// figure of a process that has not mapped them yet, and in no figure once they are: reckoned in a
// process of its own (the test run again alone), before and after its first HEIF's decode.
TEST(ImageSourceTest, AHEIFsFirstUseLibrariesAreInTheFigureUntilTheyAreMapped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const uint32_t width = 320, height = 240;
  const std::vector<uint8_t> heic = formats_fixture::heifOf(formats_fixture::rgbaPicture(width, height), width, height,
                                                            false);
  ASSERT_FALSE(heic.empty());
  const auto figure = [&] {
    return platform::reckonDecodeBytes(platform::EncodedSource{heic.data(), heic.size(), nullptr},
                                       platform::DecodeBounds::ofBitmap(1u << 20), {}, platform::DecodeRoad::bitmap)
        .value_or(0);
  };
  EXPECT_EXIT(
      {
        if (platform::codecs::de265Mapped()) std::_Exit(2);
        const uint64_t first = figure();
        if (!platform::codecs::de265Mapped()) std::_Exit(3);
        const uint64_t then = figure();
        std::_Exit(first == then + platform::codecs::kHEVCLibraries.residentBytes && then > 0 ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
  // A mirrored HEIC written as PNG, turned whole in a bitmap first: the libraries are in the need
  // its bound refuses (the picture's own need within the bound), and once mapped in none.
  const auto mirroredNeeds = [] {
    const std::string in = std::string(KV_HEIF_FIXTURES) + "/single-8bit-mirrored.heic";
    const std::string out = testing::TempDir() + "/mirrored.png";
    const platform::DecodeBounds bounds{1u << 20, 1u << 20, false, 0, 0};
    platform::PictureRefusal first;
    if (platform::DecodedImage::writePNGFromFile(in, out, bounds, &first)) std::_Exit(2);
    const bool counted = first.memory && first.needed > bounds.maxBytes &&
                         first.needed - platform::codecs::kHEVCLibraries.residentBytes <= bounds.maxBytes;
    // Once they are mapped, the same picture is written within the same bound.
    std::_Exit(!counted ? 3 : platform::DecodedImage::writePNGFromFile(in, out, bounds, static_cast<platform::PictureRefusal*>(nullptr)) ? 0 : 4);
  };
  EXPECT_EXIT(mirroredNeeds(),
      testing::ExitedWithCode(0), "");
}

}  // namespace
