// The media step's parts on their own: the thumbnail bound for each kind of properties, and
// every way an image item fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <tuple>

#include "platform/codable/codable.h"
#include "platform/files/file_system.h"
#include "platform/images/color_fixture.h"
#include "platform/images/exif_fixture.h"
#include "platform/images/image_source.h"
#include "platform/images/jpeg_fixture.h"
#include "platform/images/png_fixture.h"
#include "share/sharewell_attachments.h"
#include "share_fixture.h"
#include "tests/platform/images/reference_pictures.h"
#include "tests/platform/process/diagnostic_lines.h"

namespace {

using platform::Id;
using platform::Ref;

TEST(SharewellMediaTest, MaximumPixelSizeFitsTheDisplayedImageIntoTheTarget) {
  struct Case {
    const char* name;
    Ref<platform::Dictionary> properties;
    double targetWidth, targetHeight;
    double want;
  };
  using platform::kCGImagePropertyOrientation;
  using platform::kCGImagePropertyPixelHeight;
  using platform::kCGImagePropertyPixelWidth;
  const Case cases[] = {
      {"4000x3000 orientation 6: 3000x4000, fitted to 1080x1440",
       platform::dict({{kCGImagePropertyPixelWidth, 4000}, {kCGImagePropertyPixelHeight, 3000}, {kCGImagePropertyOrientation, 6}}),
       1440, 1440, 1440},
      {"8000x1000 panorama: fitted to 1440x180",
       platform::dict({{kCGImagePropertyPixelWidth, 8000}, {kCGImagePropertyPixelHeight, 1000}, {kCGImagePropertyOrientation, 1}}),
       1440, 1440, 1440},
      {"no pixel-size properties", platform::dict({}), 1440, 1440, 1440},
      {"no properties at all", nullptr, 1440, 1440, 1440},
      // Another target shows the fit: the displayed aspect decides which side is bound.
      {"portrait into a wide target", platform::dict({{kCGImagePropertyPixelWidth, 4000}, {kCGImagePropertyPixelHeight, 3000}, {kCGImagePropertyOrientation, 8}}),
       1600, 900, 900},
      {"landscape into a wide target", platform::dict({{kCGImagePropertyPixelWidth, 4000}, {kCGImagePropertyPixelHeight, 1000}}), 1600, 900, 1600},
      {"orientation outside 1 to 8 is not rotated", platform::dict({{kCGImagePropertyPixelWidth, 4000}, {kCGImagePropertyPixelHeight, 3000}, {kCGImagePropertyOrientation, 70}}),
       1600, 900, 1200},
      {"a non-number size takes the target's", platform::dict({{kCGImagePropertyPixelWidth, "wide"}, {kCGImagePropertyPixelHeight, 450}}),
       1600, 900, 1600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(LMRSharewellMaximumPixelSize(c.properties, c.targetWidth, c.targetHeight), c.want);
  }
}

/// Runs processImageItem and tells which action it called (exactly one, once).
struct MediaOutcome {
  int failures = 0;
  int completions = 0;
  std::string reason;
  Ref<platform::DecodedImage> image;
  Ref<platform::Dictionary> properties;
};

MediaOutcome process(const Id& item, const Ref<platform::Error>& error = nullptr) {
  MediaOutcome outcome;
  processImageItem(
      item, error,
      [&](const std::string& reason) {
        ++outcome.failures;
        outcome.reason = reason;
      },
      [&](const Ref<platform::DecodedImage>& image, const Ref<platform::Dictionary>& properties) {
        ++outcome.completions;
        outcome.image = image;
        outcome.properties = properties;
      },
      kLMRSharewellImageTargetSide, kLMRSharewellImageTargetSide);
  EXPECT_EQ(outcome.failures + outcome.completions, 1);
  return outcome;
}

TEST(SharewellMediaTest, EveryUnusableImageItemCallsTheFailureAction) {
  const std::string dir = share_test::processRoot() + "/items";
  ASSERT_TRUE(platform::fs::createDirectory(dir));
  ASSERT_TRUE(platform::fs::writeFile(dir + "/note.txt", "hello"));
  // A sparse file just over the limit: refused by its size before anything is read.
  const std::string huge = dir + "/huge.jpg";
  ASSERT_TRUE(platform::fs::writeFile(huge, std::string("\xFF\xD8\xFF", 3)));
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kLMRSharewellMaxImageFileBytes + 1)), 0);
  const auto photo = exif_fixture::photo(40, 30, 6, "M");
  auto fileURL = [&](const std::string& path) { return platform::URL::withString("file://" + path); };
  // Headers that ask for more than an image may take: a PNG of 4000 x 2500 (its header alone) as
  // bytes, and a JPEG file whose frame says 30000 x 30000.
  std::vector<uint8_t> largePNG = exif_fixture::picture(4, 4).pngData()->bytes();
  for (size_t at : {16u, 20u}) {
    const uint32_t side = at == 16 ? 4000 : 2500;
    for (int i = 0; i < 4; ++i) largePNG[at + i] = static_cast<uint8_t>(side >> (24 - 8 * i));
  }
  largePNG.resize(33);  // signature and header: no pixels follow
  std::vector<uint8_t> lyingJPEG = exif_fixture::photo(16, 16, 1, "M");
  for (size_t i = 2; i + 9 < lyingJPEG.size(); i += 2 + (lyingJPEG[i + 2] << 8 | lyingJPEG[i + 3])) {
    if (lyingJPEG[i + 1] == 0xC0 || lyingJPEG[i + 1] == 0xC2) {
      for (size_t at : {i + 5, i + 7}) {
        lyingJPEG[at] = 30000 >> 8;
        lyingJPEG[at + 1] = 30000 & 0xFF;
      }
      break;
    }
  }
  ASSERT_TRUE(platform::fs::writeFile(dir + "/lying.jpg", std::string_view(reinterpret_cast<const char*>(lyingJPEG.data()), lyingJPEG.size())));

  struct Case {
    const char* name;
    Id item;
    Ref<platform::Error> error;
    std::string named;  // what the reason must name: the file, for a file URL
  };
  const Case cases[] = {
      {"no item", nullptr, nullptr, "no item"},
      {"an error with the item", std::make_shared<platform::Data>(photo), platform::Error::withDescription("test", 1, "gone"), "gone"},
      {"bytes that are no image, and not a URL", platform::dataOf("not an image"), nullptr, "bytes"},
      {"a string", platform::str("file:///etc/hosts"), nullptr, ""},
      {"a web URL", platform::URL::withString("https://a.example/a.jpg"), nullptr, "https://a.example/a.jpg"},
      {"a missing file", fileURL(dir + "/missing.jpg"), nullptr, dir + "/missing.jpg"},
      {"a directory", fileURL(dir), nullptr, dir},
      {"a text file", fileURL(dir + "/note.txt"), nullptr, dir + "/note.txt"},
      {"a file over the cap", fileURL(huge), nullptr, huge},
      {"image bytes cut short after their header", std::make_shared<platform::Data>(largePNG), nullptr,
       "the image bytes: a PNG cut short after 33 bytes"},
      {"a file whose header asks for more than an image may take", fileURL(dir + "/lying.jpg"), nullptr,
       dir + "/lying.jpg: a JPEG of 30,000 x 30,000 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaOutcome outcome = process(c.item, c.error);
    EXPECT_EQ(outcome.failures, 1);
    EXPECT_NE(outcome.reason.find(c.named), std::string::npos) << outcome.reason;
  }
}

TEST(SharewellMediaTest, EveryCameraModelGivesAnEntryTheCompositionCanHold) {
  // Camera models of random bytes (Latin-1, cut UTF-8, control bytes, over 256 bytes): each
  // photo's entry must encode, or one odd EXIF block would cost the whole share.
  const std::string dir = share_test::processRoot() + "/models";
  ASSERT_TRUE(platform::fs::createDirectory(dir));
  std::mt19937 random(250);
  for (int i = 0; i < 250; ++i) {
    std::string model(1 + random() % 300, ' ');
    for (char& c : model) c = static_cast<char>(1 + random() % 255);  // no NUL: it would end the text
    SCOPED_TRACE(i);
    const auto photo = exif_fixture::photo(16, 12, 1, model);
    const std::string path = dir + "/photo.jpg";
    ASSERT_TRUE(platform::fs::writeFile(path, std::string_view(reinterpret_cast<const char*>(photo.data()), photo.size())));
    MediaOutcome outcome = process(platform::URL::withString("file://" + path));
    ASSERT_EQ(outcome.completions, 1);
    LMRSharewellMediaLists::LoadedImage parts = LMRSharewellImageEntryParts(outcome.image, outcome.properties, 0);
    ASSERT_TRUE(parts.png && parts.tiffModel);
    EXPECT_LE(parts.tiffModel->size(), platform::kMaxModelBytes);
    Ref<platform::Error> error;
    EXPECT_TRUE(platform::JSONEncoder::encodeArray(LMRSharewellEntries{LMRSharewellCacheModel::image(parts.png, parts.tiffModel)}, &error))
        << (error ? error->localizedDescription() : "");
  }
}

// What a share stores keeps the photo's colours: a Display P3 photo's PNG carries the source's
// profile byte for byte with its values (the JPEG round trip carries it too); 16-bit PNGs give the
// values they store whatever colour chunks they have; a progressive photo whose middle scan lost a
// few bytes is drawn as libjpeg finishes it; an animated PNG gives its first frame. A PNG of more
// chunks than any writer makes is still refused.
TEST(SharewellMediaTest, StoredImagesKeepTheirColours) {
  const std::string dir = share_test::processRoot() + "/colours";
  ASSERT_TRUE(platform::fs::createDirectory(dir));
  const std::vector<uint8_t> p3 = color_fixture::displayP3Profile();
  const std::vector<uint8_t> sRGB = color_fixture::sRGBProfile();
  const std::array<uint8_t, 3> red = {230, 20, 40};
  std::vector<uint8_t> primaries;  // sRGB's, as cHRM writes them
  for (uint32_t value : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) {
    png_fixture::appendBigEndian(primaries, value);
  }
  const std::vector<uint8_t> red16 = png_fixture::samples16({230 * 257, 20 * 257, 40 * 257}, 64 * 48);
  const std::vector<uint8_t> red8 = png_fixture::samples8({230, 20, 40}, 64 * 48);
  const auto apng = png_fixture::animation(600, 64, 48);
  const png_fixture::Chunks text(2000, {"tEXt", {'k', 0, 'v'}});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const std::vector<uint8_t>* profile;  // null: none stored
    bool stored = true;
  };
  const Case cases[] = {
      {"p3.jpg", color_fixture::jpegWithProfile(64, 48, red, p3), &p3},
      {"p3.png", color_fixture::pngWithProfile(64, 48, red, p3), &p3},
      {"p3.webp", color_fixture::webpWithProfile(64, 48, red, p3), &p3},
      {"16-bit-iccp.png", png_fixture::pngFile(64, 48, 16, 2, red16, {{"iCCP", color_fixture::iCCP(sRGB)}}), &sRGB},
      {"16-bit-chrm.png", png_fixture::pngFile(64, 48, 16, 2, red16, {{"cHRM", primaries}}), nullptr},
      {"16-bit.png", png_fixture::pngFile(64, 48, 16, 2, red16), nullptr},
      {"animated.png", png_fixture::pngFile(64, 48, 8, 2, red8, apng.first, apng.second), nullptr},
      {"text.png", png_fixture::pngFile(64, 48, 8, 2, red8, text), nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    ASSERT_TRUE(platform::fs::writeFile(path, std::string_view(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size())));
    for (const Id& item : {Id(platform::URL::withString("file://" + path)), Id(std::make_shared<platform::Data>(c.bytes))}) {
      MediaOutcome outcome = process(item);
      ASSERT_EQ(outcome.completions, c.stored ? 1 : 0) << outcome.reason;
      if (!c.stored) {
        EXPECT_NE(outcome.reason.find("more than 1,000 chunks"), std::string::npos) << outcome.reason;
        continue;
      }
      LMRSharewellMediaLists::LoadedImage parts = LMRSharewellImageEntryParts(outcome.image, outcome.properties, 0);
      ASSERT_TRUE(parts.png);
      const Ref<platform::DecodedImage> stored = platform::DecodedImage::imageWithData(*parts.png);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->width(), 64u);
      ASSERT_EQ(stored->colorProfile() != nullptr, c.profile != nullptr);
      if (c.profile) {
        EXPECT_EQ(*stored->colorProfile(), *c.profile);
      }
      for (size_t i = 0; i < stored->rgba().size(); i += 4 * 97) {
        for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(stored->rgba()[i + channel], red[channel], 4) << i;
      }
    }
  }
  // The photo that lost 3 bytes in its middle scan.
  const std::vector<uint8_t> damaged =
      jpeg_fixture::withBytesLostInMiddleScan(jpeg_fixture::detailedProgressiveJPEG(64, 48), 3);
  ASSERT_TRUE(platform::fs::writeFile(dir + "/damaged.jpg", std::string_view(reinterpret_cast<const char*>(damaged.data()), damaged.size())));
  MediaOutcome outcome = process(platform::URL::withString("file://" + dir + "/damaged.jpg"));
  ASSERT_EQ(outcome.completions, 1) << outcome.reason;
  EXPECT_EQ(outcome.image->width(), 64u);
}

// A camera's 12-megapixel photo carrying a display's 45^3 table profile (1.1 MB) is stored with it,
// byte for byte, within the memory it is reckoned to need: the transform's building takes
// what the decode does not hold yet, and what it keeps is counted beside the decode.
TEST(SharewellMediaTest, APhotosLargeProfileThatFitsItsNeedIsStoredWithIt) {
  const std::string dir = share_test::processRoot() + "/large-profile";
  ASSERT_TRUE(platform::fs::createDirectory(dir));
  const std::vector<uint8_t> display = color_fixture::commonTableProfile(false, 45);
  ASSERT_GE(display.size(), 1'000'000u);
  const std::array<uint8_t, 3> orange = {220, 120, 30};
  const std::vector<uint8_t> photo = color_fixture::jpegWithProfile(4000, 3000, orange, display);
  const std::string path = dir + "/photo.jpg";
  ASSERT_TRUE(platform::fs::writeFile(path, std::string_view(reinterpret_cast<const char*>(photo.data()), photo.size())));
  const uint64_t need = LMRSharewellImageNeedBytes(platform::URL::withString("file://" + path));
  platform::testing::DiagnosticLines diagnostics;
  MediaOutcome outcome;
  processImageItem(
      platform::URL::withString("file://" + path), nullptr,
      [&](const std::string& reason) { outcome.reason = reason; },
      [&](const Ref<platform::DecodedImage>& image, const Ref<platform::Dictionary>& properties) {
        ++outcome.completions;
        outcome.image = image;
        outcome.properties = properties;
      },
      kLMRSharewellImageTargetSide, kLMRSharewellImageTargetSide, need);
  ASSERT_EQ(outcome.completions, 1) << outcome.reason;
  EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{});
  LMRSharewellMediaLists::LoadedImage parts = LMRSharewellImageEntryParts(outcome.image, outcome.properties, 0);
  ASSERT_TRUE(parts.png);
  const Ref<platform::DecodedImage> stored = platform::DecodedImage::imageWithData(*parts.png);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->colorProfile());
  EXPECT_TRUE(*stored->colorProfile() == display);
}

// A TIFF of separate sample planes and one of JPEG-compressed tiles, shared as files and as bytes,
// are stored as Pillow draws them, but for the JPEG recompression every shared photo goes through
// (about 5 levels on these pictures' sharp edges; planes or tiles put wrong are tens of levels off).
TEST(SharewellMediaTest, TIFFsOfPlanesOrJPEGTilesAreStoredAsPillowDrawsThem) {
  for (const char* name : {"planar.tif", "jpeg-tiles.tif"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = reference_pictures::bytes(name);
    const reference_pictures::Shown shown = reference_pictures::shown(name);
    for (const Id& item : {Id(platform::URL::withString("file://" + reference_pictures::path(name))),
                           Id(std::make_shared<platform::Data>(bytes))}) {
      MediaOutcome outcome = process(item);
      ASSERT_EQ(outcome.completions, 1) << outcome.reason;
      LMRSharewellMediaLists::LoadedImage parts = LMRSharewellImageEntryParts(outcome.image, outcome.properties, 0);
      ASSERT_TRUE(parts.png);
      const Ref<platform::DecodedImage> stored = platform::DecodedImage::imageWithData(*parts.png);
      ASSERT_TRUE(stored);
      EXPECT_LE(reference_pictures::difference(*stored, shown).mean, 8);
    }
  }
}

// A grey photo with a grey profile and a CMYK one with a printer's profile are stored converted to
// sRGB as littlecms converts them, with no profile of another colour model than the stored pixels;
// and a share of a hundred photos of one camera's profile builds one transform between them.
TEST(SharewellMediaTest, GreyAndInkPhotosAreStoredInSRGBAndOneProfileBuildsOneTransform) {
  const std::string dir = share_test::processRoot() + "/models";
  ASSERT_TRUE(platform::fs::createDirectory(dir));
  const std::vector<uint8_t> grey = color_fixture::grayProfile(2.2);
  const std::vector<uint8_t> press = color_fixture::twoIntentTableProfile(cmsSigCmykData, INTENT_PERCEPTUAL);
  const uint8_t value = 60;
  const uint8_t inks[4] = {30, 60, 90, 120};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {"grey.jpg", color_fixture::grayJPEGWithProfile(64, 48, value, grey),
       color_fixture::toSRGB(grey, TYPE_GRAY_8, &value, 1, INTENT_PERCEPTUAL)},
      {"grey.png", color_fixture::grayPNGWithProfile(64, 48, value, grey),
       color_fixture::toSRGB(grey, TYPE_GRAY_8, &value, 1, INTENT_PERCEPTUAL)},
      {"inks.jpg", jpeg_fixture::inksJPEG(64, 48, inks, JCS_YCCK, true, press),
       color_fixture::toSRGB(press, TYPE_CMYK_8, inks, 1, INTENT_PERCEPTUAL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    ASSERT_TRUE(platform::fs::writeFile(path, std::string_view(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size())));
    MediaOutcome outcome = process(platform::URL::withString("file://" + path));
    ASSERT_EQ(outcome.completions, 1) << outcome.reason;
    LMRSharewellMediaLists::LoadedImage parts = LMRSharewellImageEntryParts(outcome.image, outcome.properties, 0);
    ASSERT_TRUE(parts.png);
    const Ref<platform::DecodedImage> stored = platform::DecodedImage::imageWithData(*parts.png);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->colorProfile());
    for (size_t i = 0; i < stored->rgba().size(); i += 4 * 97) {
      for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(stored->rgba()[i + channel], c.expected[channel], 4) << i;
    }
  }
  const std::vector<uint8_t> camera = color_fixture::displayP3Profile(11);  // no other test's profile
  const std::vector<uint8_t> photo = color_fixture::jpegWithProfile(64, 48, {230, 20, 40}, camera);
  const size_t builtBefore = platform::colorTransformsBuilt();
  for (int i = 0; i < 100; ++i) {
    const std::string path = dir + "/p3-" + std::to_string(i) + ".jpg";
    ASSERT_TRUE(platform::fs::writeFile(path, std::string_view(reinterpret_cast<const char*>(photo.data()), photo.size())));
    ASSERT_EQ(process(platform::URL::withString("file://" + path)).completions, 1);
  }
  EXPECT_EQ(platform::colorTransformsBuilt() - builtBefore, 1u);
}

TEST(SharewellMediaTest, ImageObjectsAndFilesComplete) {
  const platform::DecodedImage picture = exif_fixture::picture(20, 10);
  auto object = std::make_shared<platform::DecodedImage>(picture.width(), picture.height(), picture.rgba());
  MediaOutcome fromObject = process(object);
  ASSERT_EQ(fromObject.completions, 1);
  EXPECT_FALSE(fromObject.properties);
  EXPECT_EQ(fromObject.image->width(), 20u);
  // Its entry is the PNG form of its JPEG round trip, the object itself left as it is.
  const std::vector<uint8_t> pixels = object->rgba();
  LMRSharewellMediaLists::LoadedImage parts = LMRSharewellImageEntryParts(fromObject.image, nullptr, 0);
  ASSERT_TRUE(parts.png);
  EXPECT_EQ(object->rgba(), pixels);
  const Ref<platform::DecodedImage> stored = platform::DecodedImage::imageWithData(*parts.png);
  const Ref<platform::DecodedImage> recompressed = recompressImage(object);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(recompressed);
  EXPECT_NE(recompressed, object);
  EXPECT_EQ(stored->rgba(), recompressed->rgba()) << "the round trip's rows, as its bitmap holds them";

  // An image that cannot be encoded as JPEG is kept as it is.
  auto empty = std::make_shared<platform::DecodedImage>(0, 0, std::vector<uint8_t>{});
  EXPECT_EQ(recompressImage(empty), empty);
}

// The JPEG step is given the picture as a premultiplied bitmap holds it: a clear field over green is
// stored black, a faint orange field (alpha 20) its colour times its alpha, an opaque blue field as
// it is; each 16-pixel field a JPEG block of its own, flat, within 3 levels.
TEST(SharewellMediaTest, RecompressingFlattensTransparencyOntoBlack) {
  constexpr uint32_t kField = 16, kWidth = 3 * kField;
  const uint8_t fields[3][4] = {{0, 255, 0, 0}, {255, 128, 0, 20}, {0, 0, 255, 255}};
  const int stored[3][3] = {{0, 0, 0}, {20, 10, 0}, {0, 0, 255}};  // 255 x 20 / 255, 128 x 20 / 255
  std::vector<uint8_t> rgba;
  for (uint32_t y = 0; y < kField; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) rgba.insert(rgba.end(), fields[x / kField], fields[x / kField] + 4);
  }
  auto image = std::make_shared<platform::DecodedImage>(kWidth, kField, std::move(rgba));
  const Ref<platform::DecodedImage> recompressed = recompressImage(image);
  ASSERT_TRUE(recompressed);
  ASSERT_NE(recompressed, image);
  ASSERT_EQ(recompressed->width(), kWidth);
  ASSERT_EQ(recompressed->height(), kField);
  for (uint32_t field = 0; field < 3; ++field) {
    for (uint32_t y = 4; y < kField - 4; ++y) {
      for (uint32_t x = field * kField + 4; x < (field + 1) * kField - 4; ++x) {
        const uint8_t* pixel = recompressed->rgba().data() + (size_t{y} * kWidth + x) * 4;
        for (int c = 0; c < 3; ++c) {
          ASSERT_LE(std::abs(pixel[c] - stored[field][c]), 3) << "field " << field << ", channel " << c << " at " << x
                                                              << ", " << y;
        }
      }
    }
  }
}

// The workers never run more jobs at once than they were made for, never admit needs that add up
// past what Sharewell can spare for images, and give each job its need: whatever the timing, these
// hold. A job whose need does not fit yet is passed by one behind it that fits, and has its turn
// once enough memory is free.
TEST(SharewellMediaTest, ImageWorkersAdmitJobsByTheirNeed) {
  auto workers = LMRSharewellImageWorkers::make(3);
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  int done = 0;
  uint64_t held = 0;
  std::vector<std::string> problems;
  // A 12-megapixel one-picture HEIF's need, a JPEG's, all of the memory, a screenshot's.
  const uint64_t needs[] = {50ull << 20, 19ull << 20, kLMRSharewellImageMemoryBytes, 12ull << 20};
  constexpr int kJobs = 24;
  for (int i = 0; i < kJobs; ++i) {
    const uint64_t need = needs[i % 4];
    workers->submit(
        [&, need](uint64_t memoryBytes) {
          {
            std::lock_guard<std::mutex> lock(mutex);
            ++running;
            held += memoryBytes;
            most = std::max(most, running);
            if (held > kLMRSharewellImageMemoryBytes) problems.push_back("held " + std::to_string(held));
            if (memoryBytes != need) problems.push_back("memory " + std::to_string(memoryBytes));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::lock_guard<std::mutex> lock(mutex);
          --running;
          held -= memoryBytes;
          ++done;
          changed.notify_all();
        },
        need);
  }
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return done == kJobs; }));
  EXPECT_LE(most, 3);
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_GE(LMRSharewellImageWorkers::defaultCount(), 1u);

  // Two HEIFs' needs, then a JPEG's: the second HEIF waits while the first runs, the JPEG does not.
  std::vector<char> order;
  bool release = false;
  const auto job = [&](char name, bool wait) {
    return [&, name, wait](uint64_t) {
      std::unique_lock<std::mutex> inner(mutex);
      order.push_back(name);
      changed.notify_all();
      if (wait) changed.wait(inner, [&] { return release; });
    };
  };
  workers->submit(job('a', true), 60ull << 20);
  workers->submit(job('b', false), 60ull << 20);
  workers->submit(job('c', false), 30ull << 20);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return order.size() == 2; }));
  // Started together, on threads of their own: either may come first.
  std::vector<char> started = order;
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<char>{'a', 'c'}));
  release = true;
  changed.notify_all();
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return order.size() == 3; }));
}

// A job that holds less of its need once its image is decoded gives the rest back: a second
// HEIF's need, which did not fit beside the first's, then runs beside it; more than it holds, or a
// call from no job's thread, changes nothing.
TEST(SharewellMediaTest, AJobGivesBackWhatItNoLongerHolds) {
  auto workers = LMRSharewellImageWorkers::make(4);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> order;
  bool release = false;
  LMRSharewellImageWorkers::holdOnly(0);  // no job's thread
  workers->submit(
      [&](uint64_t) {
        std::unique_lock<std::mutex> inner(mutex);
        order.push_back("a");
        changed.notify_all();
        // Not yet decoded: the second waits.
        order.push_back("a decoded");
        inner.unlock();
        LMRSharewellImageWorkers::holdOnly(70ull << 20);  // more than it holds
        LMRSharewellImageWorkers::holdOnly(20ull << 20);
        inner.lock();
        changed.wait(inner, [&] { return release; });
      },
      60ull << 20);
  workers->submit(
      [&](uint64_t memoryBytes) {
        std::lock_guard<std::mutex> inner(mutex);
        order.push_back("b " + std::to_string(memoryBytes >> 20));
        changed.notify_all();
      },
      60ull << 20);
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a decoded", "b 60"}));
  release = true;
  changed.notify_all();
  lock.unlock();
  // The workers' memory is whole again once both are done: a job of all of it runs.
  std::promise<void> all;
  workers->submit([&](uint64_t) { all.set_value(); }, kLMRSharewellImageMemoryBytes);
  EXPECT_EQ(all.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// What images are reckoned to need, from their headers: each is made within it, of every format,
// shared as a file (read as its decoder asks) or as bytes (decoded whole beside them); a phone's
// 12-megapixel JPEG needs its thumbnail's steps after the decode, so that four are made at once;
// an item whose decode is not reckoned (no image, a damaged header) needs the least.
TEST(SharewellMediaTest, ImagesAreMadeWithinTheNeedTheirHeadersGive) {
  const std::string dir = share_test::processRoot() + "/needs";
  ASSERT_TRUE(platform::fs::createDirectory(dir));
  const std::vector<uint8_t> photo = exif_fixture::photo(4032, 3024, 6, "M");
  const std::string photoPath = dir + "/photo.jpg";
  ASSERT_TRUE(platform::fs::writeFile(photoPath, std::string(photo.begin(), photo.end())));
  // A progressive photo's decode holds its coefficients whole (36 MB), more than its thumbnail's steps.
  const std::vector<uint8_t> progressive = jpeg_fixture::detailedProgressiveJPEG(3000, 2000);
  const std::string progressivePath = dir + "/progressive.jpg";
  ASSERT_TRUE(platform::fs::writeFile(progressivePath, std::string(progressive.begin(), progressive.end())));
  std::vector<std::pair<std::string, Id>> items = {
      {"photo.jpg", platform::URL::withString("file://" + photoPath)},
      {"progressive.jpg", platform::URL::withString("file://" + progressivePath)},
      {"photo.jpg as bytes", std::make_shared<platform::Data>(photo)},
      {"an image", std::make_shared<platform::DecodedImage>(
                       300, 200, std::vector<uint8_t>(size_t{300} * 200 * 4, 128))}};
  for (const char* name : {"covering.jpg", "exif6.jpg", "interlaced.png", "trns.png", "planar.tif", "jpeg-tiles.tif",
                           "orient6.tif", "rle8.bmp", "wide-frame-interlaced.gif"}) {
    items.emplace_back(name, platform::URL::withString("file://" + reference_pictures::path(name)));
    items.emplace_back(std::string(name) + " as bytes", std::make_shared<platform::Data>(reference_pictures::bytes(name)));
  }
  for (const auto& [name, item] : items) {
    SCOPED_TRACE(name);
    const uint64_t need = LMRSharewellImageNeedBytes(item);
    EXPECT_LE(need, kLMRSharewellImageMemoryBytes);
    bool refused = false;
    MediaOutcome outcome;
    processImageItem(
        item, nullptr, [&](const std::string& reason) { outcome.reason = reason; },
        [&](const Ref<platform::DecodedImage>& image, const Ref<platform::Dictionary>&) {
          ++outcome.completions;
          outcome.image = image;
        },
        kLMRSharewellImageTargetSide, kLMRSharewellImageTargetSide, need, &refused);
    EXPECT_EQ(outcome.completions, 1) << outcome.reason;
    EXPECT_FALSE(refused);
  }
  const uint64_t thumbnail = uint64_t{1440} * 1080 * 4;
  EXPECT_EQ(LMRSharewellImageNeedBytes(platform::URL::withString("file://" + photoPath)),
            kLMRSharewellThumbnailsAfterDecode * thumbnail);
  EXPECT_LE(4 * LMRSharewellImageNeedBytes(platform::URL::withString("file://" + photoPath)), kLMRSharewellImageMemoryBytes);
  // As bytes it is decoded whole at the half of its size within the bound of its pixels: its bytes,
  // and three bitmaps of that half.
  EXPECT_EQ(LMRSharewellImageNeedBytes(std::make_shared<platform::Data>(photo)),
            photo.size() + kLMRSharewellThumbnailsAfterDecode * 2016 * 1512 * 4);
  const std::string text = dir + "/text.jpg";
  ASSERT_TRUE(platform::fs::writeFile(text, std::string("no picture")));
  for (const Id& item : {Id(platform::URL::withString("file://" + text)), Id(platform::URL::withString("file://" + dir + "/none.jpg")),
                         Id(std::make_shared<platform::Data>(std::vector<uint8_t>{1, 2, 3}))}) {
    EXPECT_EQ(LMRSharewellImageNeedBytes(item), kLMRSharewellThumbnailsAfterDecode * kLMRSharewellThumbnailBytes);
  }
}

// Image bytes whose whole bitmap is more than their need at the thumbnail's scale (3200 x 2000:
// 24.4 MB) are refused there and made again alone, with what one image may take.
TEST(SharewellMediaTest, AnImageRefusedWithinItsNeedIsMadeAgainWithMore) {
  constexpr uint64_t kLeast = kLMRSharewellThumbnailBytes * kLMRSharewellThumbnailsAfterDecode;
  auto large = std::make_shared<platform::Data>(exif_fixture::picture(3200, 2000).pngData()->bytes());
  bool refused = false;
  MediaOutcome sliced;
  processImageItem(
      large, nullptr, [&](const std::string& reason) { sliced.reason = reason; },
      [&](const Ref<platform::DecodedImage>&, const Ref<platform::Dictionary>&) { ++sliced.completions; },
      kLMRSharewellImageTargetSide, kLMRSharewellImageTargetSide, kLeast, &refused);
  EXPECT_TRUE(refused) << "within its need: " << sliced.reason;
  EXPECT_EQ(sliced.completions, 0);
  // Bytes over the bound of pixels decoded whole (a PNG's header of 4,000 x 3,000 pixels), which
  // all the memory there is does not move: refused once, not made again.
  std::vector<uint8_t> over = png_fixture::pngStart(4000, 3000, 8, 2);
  png_fixture::appendImageData(over, std::vector<uint8_t>(64));
  png_fixture::appendChunk(over, "IEND", {});
  refused = false;
  MediaOutcome pixels;
  processImageItem(
      std::make_shared<platform::Data>(over), nullptr, [&](const std::string& reason) { pixels.reason = reason; },
      [&](const Ref<platform::DecodedImage>&, const Ref<platform::Dictionary>&) { ++pixels.completions; },
      kLMRSharewellImageTargetSide, kLMRSharewellImageTargetSide, kLeast, &refused);
  EXPECT_NE(pixels.reason.find("a PNG of 4,000 x 3,000 pixels, over the bound of 8,000,000 pixels"), std::string::npos)
      << pixels.reason;
  EXPECT_FALSE(refused) << "a bound of pixels is not one of memory";

  // A file's size meets the share's cap alone, before it is read: a file over it is refused for
  // that, not for a bound of its decode; a phone photo's file is made within the least need, read
  // as its decoder asks.
  const std::string dir = share_test::processRoot() + "/slice";
  ASSERT_TRUE(platform::fs::createDirectory(dir));
  const std::string sparse = dir + "/large.jpg";
  ASSERT_TRUE(platform::fs::writeFile(sparse, std::string("\xFF\xD8\xFF", 3)));
  ASSERT_EQ(::truncate(sparse.c_str(), static_cast<off_t>(kLMRSharewellMaxImageFileBytes + 1)), 0);
  const std::vector<uint8_t> photo = exif_fixture::photo(400, 300, 1, "M");
  ASSERT_TRUE(platform::fs::writeFile(dir + "/photo.jpg", std::string(photo.begin(), photo.end())));
  for (const auto& [file, made] : {std::pair<std::string, bool>{sparse, false}, {dir + "/photo.jpg", true}}) {
    SCOPED_TRACE(file);
    bool bound = false;
    MediaOutcome outcome;
    processImageItem(
        platform::URL::withString("file://" + file), nullptr, [&](const std::string& reason) { outcome.reason = reason; },
        [&](const Ref<platform::DecodedImage>&, const Ref<platform::Dictionary>&) { ++outcome.completions; },
        kLMRSharewellImageTargetSide, kLMRSharewellImageTargetSide, kLeast, &bound);
    EXPECT_EQ(outcome.completions, made ? 1 : 0) << outcome.reason;
    EXPECT_FALSE(bound) << outcome.reason;
    if (!made) {
      EXPECT_NE(outcome.reason.find("over the share cap"), std::string::npos) << outcome.reason;
    }
  }

  auto workers = LMRSharewellImageWorkers::make(2);
  std::promise<std::pair<uint32_t, std::string>> result;
  scheduleImageProcessing(
      workers, large, nullptr, [&](const std::string& reason) { result.set_value({0, reason}); },
      [&](const Ref<platform::DecodedImage>& image, const Ref<platform::Dictionary>&) {
        result.set_value({image->width(), ""});
      });
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(future.get(), std::make_pair(3200u, std::string()));
}

}  // namespace
