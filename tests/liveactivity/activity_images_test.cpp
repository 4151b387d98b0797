// The activity's images without plug-ins: the asset table and catalogue, the placeholder's sizes
// and colours, and which thumbnail files are read.
#include "liveactivity/activity_images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <tuple>


#include "platform/app/temp_root.h"
#include "platform/files/file_system.h"
#include "platform/formats/image_signature.h"
#include "platform/images/color_fixture.h"
#include "platform/images/jpeg_coding.h"
#include "platform/images/formats_fixture.h"
#include "platform/images/jpeg_fixture.h"
#include "platform/images/png_fixture.h"
#include "platform/url/url.h"
#include "tests/platform/process/child_process.h"
#include "tests/platform/images/reference_pictures.h"
#include "tests/platform/process/diagnostic_lines.h"
#include "widgetsupport/ui/image_extensions.h"

namespace {

using platform::Color;
using platform::Ref;
using Share = UploadStatusLiveActivityShareType;

TEST(WidgetAssets, TableIsSortedAndSearched) {
  for (size_t i = 1; i < kQMWidgetAssets.size(); ++i) {
    EXPECT_LT(kQMWidgetAssets[i - 1].assetId, kQMWidgetAssets[i].assetId);
  }
  for (const QMWidgetAsset& entry : kQMWidgetAssets) {
    EXPECT_STREQ(QMWidgetAssetImageName(entry.assetId), entry.imageName);
  }
  for (uint32_t absent : {0u, kQMWidgetAssetCircleCheck - 1, kQMWidgetAssetMedia + 1, UINT32_MAX}) {
    EXPECT_EQ(QMWidgetAssetImageName(absent), nullptr) << absent;
  }
}

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Bundle::setMainBundlePath(std::string(KV_TEST_FIXTURES) + "/Test.appex"); }
  void TearDown() override { platform::Bundle::setMainBundlePath(""); }
};

TEST_F(CatalogueTest, LoadsNamedTemplateImagesAtTheScreenScale) {
  for (const QMWidgetAsset& entry : kQMWidgetAssets) {
    Ref<platform::Image> image = QMWidgetAssetImage(entry.assetId);
    ASSERT_TRUE(image) << entry.imageName;
    EXPECT_EQ(image->scale(), 3);
    EXPECT_EQ(image->size().width, 24);
    ASSERT_TRUE(widgetsupport::qm_imageName(*image));
    EXPECT_EQ(widgetsupport::qm_imageName(*image)->utf8(), entry.imageName);
  }
  EXPECT_FALSE(QMWidgetAssetImage(12345)) << "an id outside the table";
}

TEST_F(CatalogueTest, MissingCatalogueImageGivesNone) {
  platform::Bundle::setMainBundlePath(std::string(KV_TEST_FIXTURES) + "/webp");  // a folder without Assets
  EXPECT_FALSE(QMWidgetAssetImage(kQMWidgetAssetMedia));
}

TEST(ThumbnailPlaceholder, SidesByShareTypeAndStyle) {
  struct Case {
    Share share;
    ContainerStyle style;
    double side;
  } cases[] = {{Share::lmrFeedPost, ContainerStyle::compact, 24}, {Share::lmrFeedPost, ContainerStyle::expanded, 40},
               {Share::shortVideos, ContainerStyle::compact, 14}, {Share::direct, ContainerStyle::expanded, 24}};
  for (const auto& c : cases) EXPECT_EQ(QMThumbnailPlaceholderSide(c.share, c.style), c.side);
}

TEST(ThumbnailPlaceholder, DefaultColoursFollowBothSwitches) {
  struct Case {
    Share share;
    bool design, second;
    int light[3], dark[3];
  } cases[] = {
      {Share::lmrFeedPost, false, false, {0, 0, 0}, {250, 250, 250}},
      {Share::lmrFeedPost, true, true, {12, 16, 20}, {248, 249, 249}},
      {Share::stories, false, true, {115, 115, 115}, {168, 168, 168}},
      {Share::stories, true, false, {111, 118, 128}, {162, 170, 180}},
      {Share::qmFeedPost, true, true, {106, 113, 122}, {162, 170, 180}},
  };
  for (const auto& c : cases) {
    Ref<Color> color = QMThumbnailPlaceholderDefaultColor(c.share, c.design, c.second);
    for (auto [appearance, want] : {std::pair{platform::Appearance::Light, c.light}, {platform::Appearance::Dark, c.dark}}) {
      double r = 0, g = 0, b = 0, a = 0;
      color->resolved(appearance).getRed(&r, &g, &b, &a);
      EXPECT_NEAR(r * 255, want[0], 1e-9);
      EXPECT_NEAR(g * 255, want[1], 1e-9);
      EXPECT_NEAR(b * 255, want[2], 1e-9);
      EXPECT_EQ(a, 1);
    }
  }
  // Without plug-ins, the default is made once per process.
  EXPECT_EQ(QMThumbnailPlaceholderColor(Share::direct), QMThumbnailPlaceholderColor(Share::stories));
  EXPECT_NE(QMThumbnailPlaceholderColor(Share::direct), QMThumbnailPlaceholderColor(Share::lmrFeedPost));
}

/// A container root with an app-group folder and a folder outside it, and a PNG in each.
/// The pixels of `image`, of `shown`'s sides, as 8-bit straight RGBA (as Pillow's are kept).
void readRGBA(const platform::Image& image, const reference_pictures::Shown& shown, std::vector<uint8_t>& rgba) {
  for (uint32_t y = 0; y < shown.height; ++y) {
    for (uint32_t x = 0; x < shown.width; ++x) {
      double pixel[4];
      ASSERT_TRUE(image.readPixel(x, y, pixel));
      for (double channel : pixel) rgba.push_back(static_cast<uint8_t>(channel * 255 + 0.5));
    }
  }
}

class ThumbnailFiles : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    group_ = root_ + "/Shared/AppGroup/group.test";
    own_ = root_ + "/Data/Application/test";
    std::filesystem::create_directories(group_);
    std::filesystem::create_directories(own_);
    std::filesystem::create_directories(root_ + "/elsewhere");
    png_ = std::string(KV_TEST_FIXTURES) + "/Test.appex/Assets/nolvo_logo@2x.png";  // 48 × 48
    for (const std::string& dir : {group_, own_, root_ + "/elsewhere"}) std::filesystem::copy_file(png_, dir + "/t.png");
  }

  Ref<platform::Image> read(const std::string& url) {
    return QMThumbnailImage(platform::URL::withString(url), {group_, own_}, 120);
  }
  void write(const std::string& path, std::string_view bytes) { ASSERT_TRUE(platform::fs::writeFile(path, bytes)); }

  std::string group_, own_, png_;
};

TEST_F(ThumbnailFiles, ReadsImagesInsideEitherContainer) {
  for (const std::string& dir : {group_, own_}) {
    Ref<platform::Image> image = read("file://" + dir + "/t.png");
    ASSERT_TRUE(image) << dir;
    EXPECT_EQ(image->layout().width, 48u);
    EXPECT_EQ(image->scale(), 1);
  }
  std::filesystem::copy_file(std::string(KV_TEST_FIXTURES) + "/webp/animated.webp", group_ + "/a.webp");
  Ref<platform::Image> webp = read("file://" + group_ + "/a.webp");
  ASSERT_TRUE(webp);
  // An animation shows its first frame composed on its canvas (64 x 48): its centred square, not
  // enlarged.
  EXPECT_EQ(webp->layout().width, 48u);
  EXPECT_EQ(webp->layout().height, 48u);
  EXPECT_TRUE(webp->images().empty());

  // A JPEG (a pure red 6 × 4 picture) comes out in the drawing layout with its colours, its centred
  // square.
  std::vector<uint8_t> rgba(6 * 4 * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) rgba[i] = 255, rgba[i + 3] = 255;
  Ref<platform::Data> jpeg = platform::imageJPEGRepresentation(platform::DecodedImage(6, 4, rgba), 0.95);
  ASSERT_TRUE(jpeg);
  write(own_ + "/t.jpg", std::string_view(reinterpret_cast<const char*>(jpeg->bytes().data()), jpeg->bytes().size()));
  Ref<platform::Image> photo = read("file://" + own_ + "/t.jpg");
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->layout().width, 4u);
  EXPECT_EQ(photo->layout().height, 4u);
  double pixel[4];
  ASSERT_TRUE(photo->readPixel(2, 2, pixel));
  EXPECT_GT(pixel[0], 0.9);
  EXPECT_LT(pixel[1], 0.1);
  EXPECT_NEAR(pixel[3], 1.0, 1e-9);
}

TEST_F(ThumbnailFiles, AnythingElseGivesThePlaceholder) {
  write(group_ + "/text.png", "not an image at all\n");
  std::filesystem::create_symlink(root_ + "/elsewhere/t.png", group_ + "/link.png");
  std::filesystem::create_directory(group_ + "/dir.png");
  ASSERT_EQ(::mkfifo((group_ + "/fifo.png").c_str(), 0600), 0);
  // A PNG header declaring 4097 × 1 pixels: refused before decoding.
  std::string wide = *platform::fs::readFile(png_, {.maxBytes = 1 << 30});
  wide[16] = 0, wide[17] = 0, wide[18] = 0x10, wide[19] = 0x01;
  write(group_ + "/wide.png", wide);
  // A file read whole beyond the size limit (sparse; a PNG is decoded as it is read instead).
  ASSERT_EQ(::truncate((std::filesystem::path(group_) / "t.png").c_str(), 0), 0);
  write(group_ + "/big.webp", "");
  std::filesystem::resize_file(group_ + "/big.webp", kQMThumbnailMaxDecodeBytes + 1);

  const std::string cases[] = {
      "file://" + root_ + "/elsewhere/t.png",              // outside both containers
      "file://" + group_ + "/../../../elsewhere/t.png",    // dot-dot out of the container
      "file://" + group_ + "/link.png",                    // a link that leads outside
      "file://" + group_ + "/missing.png",
      "file://" + group_ + "/text.png",
      "file://" + group_ + "/dir.png",
      "file://" + group_ + "/fifo.png",
      "file://" + group_ + "/wide.png",
      "file://" + group_ + "/big.webp",
      "file://" + group_ + "/t.png",                       // emptied
      "http://127.0.0.1/" + group_ + "/t.png",
      "file://otherhost" + own_ + "/t.png",
  };
  for (const std::string& url : cases) EXPECT_FALSE(read(url)) << url;
  EXPECT_FALSE(QMThumbnailImage(nullptr, {group_}, 120));
  EXPECT_FALSE(QMThumbnailImage(platform::URL::withString("file://" + own_ + "/t.png"), {}, 120)) << "no container: nothing";
}
// A phone's photo embeds its colour profile (Display P3): its thumbnail is drawn in sRGB, as
// littlecms converts it, whether the file is a JPEG read whole or as it is decoded (a profile
// large enough to put its frame header past the first bytes), a PNG or a WebP; so is a photo of a
// table profile whose header asks for the relative colorimetric table, with that table, and grey
// and CMYK photos with profiles of their own.
TEST_F(ThumbnailFiles, PhotosAreDrawnInSRGB) {
  const std::array<uint8_t, 3> red = {230, 20, 40};
  const std::vector<uint8_t> p3 = color_fixture::displayP3Profile();
  const std::vector<uint8_t> large = color_fixture::displayP3Profile(200000);
  // 5 MB: kept (littlecms reads none of its text), and its file decoded as it is read, never held
  // whole beside the profile.
  const std::vector<uint8_t> huge = color_fixture::displayP3Profile(2500000);
  ASSERT_GT(huge.size(), 4500000u);
  ASSERT_LT(huge.size(), 6000000u);
  // The same with bytes after its end, the file over the bound of a file read whole: a JPEG decoded
  // as it is read holds none of its bytes, so it is drawn with its profile all the same.
  std::vector<uint8_t> padded = color_fixture::jpegWithProfile(160, 120, red, huge);
  padded.resize(kQMThumbnailMaxDecodeBytes + 1);
  const std::vector<uint8_t> relative = color_fixture::twoIntentTableProfile(cmsSigRgbData, INTENT_RELATIVE_COLORIMETRIC);
  const std::vector<uint8_t> grey = color_fixture::grayProfile(2.2);
  const std::vector<uint8_t> linear = color_fixture::grayProfile(1.0);
  const std::vector<uint8_t> press = color_fixture::twoIntentTableProfile(cmsSigCmykData, INTENT_PERCEPTUAL);
  const auto fromP3 = [&](const std::vector<uint8_t>& profile) {
    const std::array<uint8_t, 3> out = color_fixture::toSRGB(profile, red);
    return std::vector<uint8_t>(out.begin(), out.end());
  };
  const uint8_t dark = 60;
  const uint8_t middle = 128;
  const uint8_t inks[4] = {30, 60, 90, 120};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {"p3.jpg", color_fixture::jpegWithProfile(160, 120, red, p3), fromP3(p3)},
      {"p3-streamed.jpg", color_fixture::jpegWithProfile(160, 120, red, large, true), fromP3(large)},
      {"p3-5mb.jpg", color_fixture::jpegWithProfile(160, 120, red, huge), fromP3(huge)},
      {"p3-over-8mb.jpg", padded, fromP3(huge)},
      {"p3.png", color_fixture::pngWithProfile(160, 120, red, p3), fromP3(p3)},
      {"p3.webp", color_fixture::webpWithProfile(160, 120, red, p3), fromP3(p3)},
      {"relative.png", color_fixture::pngWithProfile(160, 120, red, relative),
       color_fixture::toSRGB(relative, TYPE_RGB_8, red.data(), 1, INTENT_RELATIVE_COLORIMETRIC)},
      {"grey.jpg", color_fixture::grayJPEGWithProfile(160, 120, dark, grey),
       color_fixture::toSRGB(grey, TYPE_GRAY_8, &dark, 1, INTENT_PERCEPTUAL)},
      {"grey-linear.png", color_fixture::grayPNGWithProfile(160, 120, middle, linear),
       color_fixture::toSRGB(linear, TYPE_GRAY_8, &middle, 1, INTENT_PERCEPTUAL)},
      {"inks.jpg", jpeg_fixture::inksJPEG(160, 120, inks, JCS_CMYK, true, press),
       color_fixture::toSRGB(press, TYPE_CMYK_8, inks, 1, INTENT_PERCEPTUAL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(group_ + "/" + c.name, std::string_view(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size()));
    const Ref<platform::Image> image = read("file://" + group_ + "/" + c.name);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->layout().width, 120u);
    const std::vector<uint8_t>& expected = c.expected;
    double pixel[4];
    ASSERT_TRUE(image->readPixel(60, 60, pixel));
    for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(pixel[channel] * 255, expected[channel], 4) << channel;
  }
}

// Thumbnails come out at the pixels they are drawn at (the picture's centred square, never enlarged): a PNG
// of any size is scaled row by row as it is decoded, one over the pixel cap too (and one over the
// bound of a file read whole, as it is read), while an interlaced one, gathered whole, is refused
// above the cap on one line; a JPEG of more pixels is scaled down in its decoder. One decoded image
// serves every request for the same file and side.
TEST_F(ThumbnailFiles, DecodedOnceToTheDrawnSizeWithinTheBudget) {
  const auto writeImage = [&](const std::string& name, uint32_t width, uint32_t height, bool jpeg) {
    std::vector<uint8_t> rgba(size_t{width} * height * 4, 0);
    for (size_t i = 0; i < rgba.size(); i += 4) rgba[i + 1] = 200, rgba[i + 3] = 255;
    const platform::DecodedImage image(width, height, std::move(rgba));
    Ref<platform::Data> bytes = jpeg ? platform::imageJPEGRepresentation(image, 0.8) : image.pngData();
    ASSERT_TRUE(bytes);
    write(group_ + "/" + name, std::string_view(reinterpret_cast<const char*>(bytes->bytes().data()), bytes->bytes().size()));
  };
  // The cap is 1,310,720 pixels: 1144 × 1144 is under it, 1146 × 1146 over.
  ASSERT_EQ(kQMThumbnailMaxDecodedPixels, 1310720u);
  writeImage("under.png", 1144, 1144, false);
  writeImage("over.png", 1146, 1146, false);
  writeImage("photo.jpg", 1600, 1200, true);
  std::filesystem::copy_file(group_ + "/over.png", group_ + "/padded.png");
  std::filesystem::resize_file(group_ + "/padded.png", kQMThumbnailMaxDecodeBytes + 1);
  const uint8_t green[3] = {0, 200, 0};
  for (const auto& [name, side] : {std::pair{"interlaced-under.png", 1144u}, std::pair{"interlaced-over.png", 1146u}}) {
    const std::vector<uint8_t> bytes = png_fixture::interlacedPNG(side, side, green);
    write(group_ + "/" + name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  struct Case {
    const char* name;
    uint32_t side;
    uint32_t width, height;  // 0: the placeholder
  } cases[] = {
      {"under.png", 120, 120, 120}, {"over.png", 120, 120, 120},  {"padded.png", 120, 120, 120},
      {"interlaced-under.png", 120, 120, 120}, {"interlaced-over.png", 120, 0, 0},
      {"photo.jpg", 120, 120, 120}, {"photo.jpg", 72, 72, 72},    {"photo.jpg", 4096, 900, 900},  // of the 6/8 step under the cap
  };
  platform::testing::DiagnosticLines diagnostics;
  for (const Case& c : cases) {
    const auto url = platform::URL::withString("file://" + group_ + "/" + c.name);
    const Ref<platform::Image> image = QMThumbnailImage(url, {group_}, c.side);
    ASSERT_EQ(image != nullptr, c.width > 0) << c.name << " " << c.side;
    if (!image) continue;
    EXPECT_EQ(image->layout().width, c.width) << c.name << " " << c.side;
    EXPECT_EQ(image->layout().height, c.height) << c.name << " " << c.side;
    double pixel[4];
    ASSERT_TRUE(image->readPixel(c.width / 2, c.height / 2, pixel));
    EXPECT_NEAR(pixel[1], 200 / 255.0, 0.03) << c.name;
    EXPECT_EQ(QMThumbnailImage(url, {group_}, c.side), image) << "decoded once: " << c.name;
  }
  const std::vector<std::string> lines = diagnostics.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("interlaced-over.png left out: an interlaced PNG of 1,146 x 1,146 pixels, over the bound of 1,310,720 pixels"),
            std::string::npos)
      << lines[0];
  // A changed file is read again.
  const auto url = platform::URL::withString("file://" + group_ + "/under.png");
  const Ref<platform::Image> before = QMThumbnailImage(url, {group_}, 120);
  writeImage("under.png", 300, 200, false);
  const Ref<platform::Image> after = QMThumbnailImage(url, {group_}, 120);
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->layout().width, 120u);
  EXPECT_EQ(after->layout().height, 120u);
}

// A phone's screenshot (1170 x 2532, over the pixel cap) is drawn from its rows as they are decoded:
// within a few MB of address space, where its bitmap alone would take 11.3 MB.
TEST_F(ThumbnailFiles, AScreenshotIsDrawnWithinAFewMegabytes) {
  // Made in a process of its own (see statusWithinAddressSpace).
  ASSERT_EQ(testsupport::statusInChild([&] {
    std::vector<uint8_t> rgba(size_t{1170} * 2532 * 4, 255);
    for (size_t i = 0; i < rgba.size(); i += 4) rgba[i] = static_cast<uint8_t>(i / 4 % 1170 / 5);
    Ref<platform::Data> png = platform::DecodedImage(1170, 2532, std::move(rgba)).pngData();
    return png && platform::fs::writeFile(group_ + "/screenshot.png", std::string(png->bytes().begin(), png->bytes().end()))
               ? 0
               : 1;
  }),
            0);
  const auto url = platform::URL::withString("file://" + group_ + "/screenshot.png");
  EXPECT_EQ(testsupport::statusWithinAddressSpace(6u << 20, [&] {
              const Ref<platform::Image> image = QMThumbnailImage(url, {group_}, 120);
              return image && image->layout().width == 120 && image->layout().height == 120 ? 0 : 1;
            }),
            0)
      << "1: not drawn, 102: out of memory, 103: no limit set";
}

// A BMP (as a HEIF, GIF or TIFF would be) is drawn as a JPEG of the same picture is, decoded at
// the square's size as its rows come; a file that is no image the widget reads, or that does not
// decode, shows the placeholder told on one line with the reason, never without a word.
TEST_F(ThumbnailFiles, OtherFormatsAreDrawnAndUnreadableOnesAreTold) {
  const std::vector<uint8_t> rgba = formats_fixture::rgbaPicture(300, 200);
  const std::vector<uint8_t> bmp = formats_fixture::bmpOf(rgba, 300, 200, false);
  write(group_ + "/photo.bmp", std::string_view(reinterpret_cast<const char*>(bmp.data()), bmp.size()));
  write(group_ + "/cut.bmp", std::string_view(reinterpret_cast<const char*>(bmp.data()), bmp.size() / 2));
  write(group_ + "/notes.txt", "no picture here");
  platform::testing::DiagnosticLines diagnostics;
  const Ref<platform::Image> image = QMThumbnailImage(platform::URL::withString("file://" + group_ + "/photo.bmp"), {group_}, 60);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->layout().width, 60u);
  EXPECT_EQ(image->layout().height, 60u);
  EXPECT_TRUE(diagnostics.lines().empty());
  for (const auto& [name, reason] :
       {std::pair<const char*, std::string>{"cut.bmp", "a BMP of 300 x 200 pixels whose rows end past the file (cut short)"},
        {"notes.txt", "a file that is no " + platform::imageFormatNames() + " image"}}) {
    const std::string path = group_ + "/" + name;
    EXPECT_FALSE(read("file://" + path)) << name;
    const std::vector<std::string> lines = diagnostics.lines();
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_NE(lines[0].find("thumbnail " + path + " left out: " + reason), std::string::npos) << lines[0];
    diagnostics.clear();
  }
}

// A photo of a few hundred KB or more is decoded as it is read, once its first bytes give its size
// or, when its frame header lies beyond them (large metadata blocks first), once its markers walked
// in the file do. Either way the same picture comes out, and a declared side over the cap is refused.
TEST_F(ThumbnailFiles, LargePhotosDecodeWhetherStreamedOrReadWhole) {
  // 1600 × 1200, green 200 with grain, so the file is far larger than the bytes read first.
  std::vector<uint8_t> rgba(size_t{1600} * 1200 * 4, 255);
  uint32_t noise = 7;
  for (size_t i = 0; i < rgba.size(); i += 4) {
    noise = noise * 1664525u + 1013904223u;
    const int grain = static_cast<int>(noise >> 28) - 8;
    rgba[i] = static_cast<uint8_t>(40 + grain), rgba[i + 1] = static_cast<uint8_t>(200 + grain), rgba[i + 2] = 40;
  }
  Ref<platform::Data> encoded = platform::imageJPEGRepresentation(platform::DecodedImage(1600, 1200, std::move(rgba)), 0.95);
  ASSERT_TRUE(encoded);
  const std::string jpeg(reinterpret_cast<const char*>(encoded->bytes().data()), encoded->bytes().size());
  ASSERT_GT(jpeg.size(), 512u * 1024);
  // 60 KB application blocks right after the start marker: two are skipped by the decoder across
  // the reads of the file; three push the frame header beyond the first bytes.
  const auto withBlocks = [&](int count) {
    std::string padded = jpeg.substr(0, 2);
    for (int i = 0; i < count; ++i) {
      padded += std::string("\xFF\xEF\xEA\x62", 4);
      for (int j = 0; j < 30000; ++j) padded += "\xFF\xD9";  // end markers, should a skip fall short
    }
    return padded + jpeg.substr(2);
  };
  // The frame header's width (after FF C0, length, precision, height) set to 4097.
  std::string wide = jpeg;
  const size_t frame = wide.find("\xFF\xC0");
  ASSERT_NE(frame, std::string::npos);
  wide[frame + 7] = 0x10, wide[frame + 8] = 0x01;
  write(group_ + "/streamed.jpg", jpeg);
  write(group_ + "/skipped.jpg", withBlocks(2));
  write(group_ + "/padded.jpg", withBlocks(3));
  write(group_ + "/wide.jpg", wide);

  for (const char* name : {"streamed.jpg", "skipped.jpg", "padded.jpg", "wide.jpg"}) {
    const Ref<platform::Image> image = read("file://" + group_ + "/" + name);
    if (std::string(name) == "wide.jpg") {
      EXPECT_FALSE(image) << "a side over the cap";
      continue;
    }
    ASSERT_TRUE(image) << name;
    EXPECT_EQ(image->layout().width, 120u) << name;
    EXPECT_EQ(image->layout().height, 120u) << name;
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{60, 60}, std::pair{119, 119}}) {
      double pixel[4];
      ASSERT_TRUE(image->readPixel(x, y, pixel));
      EXPECT_NEAR(pixel[0], 40 / 255.0, 0.03) << name << " " << x;
      EXPECT_NEAR(pixel[1], 200 / 255.0, 0.03) << name << " " << x;
    }
  }
}

/// A grey JPEG of `width` × `height`, progressive when asked.
std::string greyJPEG(uint32_t width, uint32_t height, bool progressive) {
  const std::vector<uint8_t> bytes = jpeg_fixture::jpegOf(width, height, progressive, 128);
  return std::string(bytes.begin(), bytes.end());
}

// What the decoder itself would hold counts against what the widget can spare for a thumbnail,
// not against the bitmap's size: a progressive JPEG keeps the coefficients of the whole image
// whatever the scale, so one of 1400 × 1400 (5.6 MB of them, more than its bitmap may take) is
// shown as the baseline one is, while one of 2800 × 2800 (23.5 MB) shows the placeholder; so does
// a small file whose header claims 4096 × 4096 (48 MB), and a 1 MB file of 100,000 empty scans,
// stopped before it takes its time. An animated WebP's canvas of 4800 × 4800 is over the side
// cap. Each refusal is told once, on one line naming the file and the bound.
TEST_F(ThumbnailFiles, RefusedForTheMemoryOrTimeTheirDecodersWouldTake) {
  write(group_ + "/baseline.jpg", greyJPEG(1400, 1400, false));
  write(group_ + "/progressive.jpg", greyJPEG(1400, 1400, true));
  write(group_ + "/progressive-2800.jpg", greyJPEG(2800, 2800, true));
  const std::vector<uint8_t> scans = jpeg_fixture::repeatedFirstScan(1000, 100000, false);
  write(group_ + "/scans.jpg", std::string(scans.begin(), scans.end()));
  std::string lying = greyJPEG(16, 16, true);
  const size_t frame = lying.find("\xFF\xC2");  // SOF2: length, precision, height, width
  ASSERT_NE(frame, std::string::npos);
  lying[frame + 5] = 0x10, lying[frame + 6] = 0x00, lying[frame + 7] = 0x10, lying[frame + 8] = 0x00;
  write(group_ + "/lying.jpg", lying);
  std::filesystem::copy_file(std::string(KV_TEST_FIXTURES) + "/webp/canvas-4800.webp", group_ + "/canvas.webp");
  platform::testing::DiagnosticLines diagnostics;
  struct Case {
    const char* name;
    const char* refusal;  // null: shown
  } cases[] = {
      {"baseline.jpg", nullptr},
      {"progressive.jpg", nullptr},
      {"progressive-2800.jpg", "a progressive JPEG of 2,800 x 2,800 pixels needs"},
      {"scans.jpg", "a progressive JPEG of 1,000 x 1,000 pixels has more than 500 scans"},
      {"lying.jpg", "a progressive JPEG of 4,096 x 4,096 pixels needs"},
      {"canvas.webp", "a WebP of 4,800 x 4,800 pixels, over the side cap of 4,096 pixels"},
  };
  for (const Case& c : cases) {
    const std::string path = group_ + "/" + c.name;
    EXPECT_EQ(read("file://" + path) != nullptr, c.refusal == nullptr) << c.name;
    EXPECT_FALSE(read("file://" + path) != nullptr && c.refusal != nullptr) << "asked again: " << c.name;
    const std::vector<std::string> lines = diagnostics.lines();
    if (c.refusal == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("thumbnail " + path + " left out: " + c.refusal), std::string::npos) << lines[0];
    diagnostics.clear();
  }
}

// A photo whose file names an orientation (a JPEG's EXIF 6 or 8, a TIFF's tag) is drawn turned, as
// Pillow's ImageOps.exif_transpose turns it: of its 40 x 24 stored pixels, 24 x 40 upright, the
// centred square becomes a 12 x 12 thumbnail.
TEST_F(ThumbnailFiles, PhotosAreDrawnTurnedAsTheirFilesSay) {
  for (const char* name : {"exif6.jpg", "exif8.jpg", "orient6.tif"}) {
    SCOPED_TRACE(name);
    std::filesystem::copy_file(reference_pictures::path(name), group_ + "/" + name);
    const Ref<platform::Image> image =
        QMThumbnailImage(platform::URL::withString("file://" + group_ + "/" + name), {group_}, 12);
    ASSERT_TRUE(image);
    const reference_pictures::Shown shown =
        reference_pictures::reduced(reference_pictures::cropped(reference_pictures::shown(name), 0, 8, 24, 24), 2);
    ASSERT_EQ(image->layout().width, shown.width);
    ASSERT_EQ(image->layout().height, shown.height);
    std::vector<uint8_t> rgba;
    ASSERT_NO_FATAL_FAILURE(readRGBA(*image, shown, rgba));
    const reference_pictures::Difference d =
        reference_pictures::difference(platform::DecodedImage(shown.width, shown.height, std::move(rgba)), shown);
    EXPECT_LE(d.mean, 3);
  }
}

// A photo whose colour profile fits what the widget can spare is drawn through it: a 1080 x 1080
// PNG carrying a display's 55^3 table profile (2.1 MB, its transform some 4 MB as littlecms
// counts it) keeps it, drawn within a level of littlecms's own conversion on average, no line told.
TEST_F(ThumbnailFiles, AProfileThatFitsTheWidgetIsKept) {
  const std::vector<uint8_t> profile = color_fixture::commonTableProfile(false, 55);
  ASSERT_GE(profile.size(), 1'990'000u);
  const std::array<uint8_t, 3> colour = {200, 120, 40};
  const std::vector<uint8_t> png = color_fixture::pngWithProfile(1080, 1080, colour, profile);
  write(group_ + "/display.png", std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  const std::vector<uint8_t> expected = color_fixture::toSRGB(profile, TYPE_RGB_8, colour.data(), 1, INTENT_PERCEPTUAL);
  platform::testing::DiagnosticLines diagnostics;
  const Ref<platform::Image> image = QMThumbnailImage(platform::URL::withString("file://" + group_ + "/display.png"), {group_}, 120);
  ASSERT_TRUE(image);
  EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{});
  double pixel[4];
  ASSERT_TRUE(image->readPixel(60, 60, pixel));
  double drift = 0;
  for (int c = 0; c < 3; ++c) drift += std::abs(pixel[c] * 255 - expected[c]);
  EXPECT_LE(drift / 3, 1.0) << pixel[0] * 255 << " " << pixel[1] * 255 << " " << pixel[2] * 255;
}

// A TIFF of separate sample planes (31 x 17, its centred square drawn whole in a square of 17) and
// one of JPEG-compressed tiles (40 x 36, its centred square drawn at half its size in a square of
// 18) are drawn as Pillow draws them.
TEST_F(ThumbnailFiles, TIFFsOfPlanesOrJPEGTilesAreDrawnAsPillowDrawsThem) {
  for (const auto& [name, side, factor] : {std::tuple<const char*, uint32_t, uint32_t>{"planar.tif", 17, 1}, {"jpeg-tiles.tif", 18, 2}}) {
    SCOPED_TRACE(name);
    std::filesystem::copy_file(reference_pictures::path(name), group_ + "/" + name);
    const Ref<platform::Image> image = QMThumbnailImage(platform::URL::withString("file://" + group_ + "/" + name), {group_}, side);
    ASSERT_TRUE(image);
    const reference_pictures::Shown whole = reference_pictures::shown(name);
    const uint32_t square = side * factor;
    const reference_pictures::Shown shown = reference_pictures::reduced(
        reference_pictures::cropped(whole, (whole.width - square) / 2, (whole.height - square) / 2, square, square), factor);
    ASSERT_EQ(image->layout().width, shown.width);
    ASSERT_EQ(image->layout().height, shown.height);
    std::vector<uint8_t> rgba;
    ASSERT_NO_FATAL_FAILURE(readRGBA(*image, shown, rgba));
    EXPECT_LE(reference_pictures::difference(platform::DecodedImage(shown.width, shown.height, std::move(rgba)), shown).mean, 2);
  }
}

// An odd-sized picture of every format shows its centred square, placed by the picture's own size
// and centre, as Pillow (heif-convert for a HEIF grid of 256-pixel tiles, whose last column and row
// the picture cuts short) shows it reduced to the square: within a level or two of it on average,
// where a square cut from the top, or a percent too small, is several levels off
// (scripts/make-thumbnail-crops.py). A JPEG's scaled inverse DCT is a filter of its own, a level
// or so from Pillow's box; a HEIF grid's colours are converted once scaled, a fraction of a level
// off.
TEST_F(ThumbnailFiles, OddSizedPicturesShowTheirCentredSquare) {
  const std::string folder = std::string(KV_TEST_FIXTURES) + "/crops/";
  const std::pair<const char*, double> cases[] = {
      {"odd-333x221.png", 0.5},  {"odd-333x221.tif", 0.5},  {"odd-333x221.bmp", 0.5},   {"odd-333x221.gif", 0.5},
      {"odd-333x221.jpg", 1.0},  {"odd-333x221.webp", 0.5}, {"odd-221x333.png", 0.5},   {"odd-1001x751.png", 0.5},
      {"odd-1001x751.tif", 0.5}, {"odd-1001x751.jpg", 2.0}, {"grid-1001x751.heic", 1.0},
  };
  for (const auto& [name, most] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::copy_file(folder + name, group_ + "/" + name);
    const Ref<platform::Image> image = QMThumbnailImage(platform::URL::withString("file://" + group_ + "/" + name), {group_}, 120);
    ASSERT_TRUE(image);
    const reference_pictures::Shown shown = reference_pictures::readShown(folder + name + ".rgba");
    ASSERT_EQ(shown.width, 120u);
    ASSERT_EQ(image->layout().width, 120u);
    ASSERT_EQ(image->layout().height, 120u);
    std::vector<uint8_t> rgba;
    ASSERT_NO_FATAL_FAILURE(readRGBA(*image, shown, rgba));
    EXPECT_LE(reference_pictures::difference(platform::DecodedImage(120, 120, std::move(rgba)), shown).mean, most);
  }
}

TEST_F(ThumbnailFiles, ViewShowsThumbnailOrPlaceholder) {
  QMUploadStatusLiveActivityAttributes::ContentState state;
  state.thumbnailURL = platform::URL::withString("file://" + group_ + "/t.png");
  const auto shown = QMThumbnailView(state, Share::shortVideos, ContainerStyle::expanded, {group_});
  EXPECT_EQ(shown.node().kind, platform::ui::Node::Kind::AnyView);
  state.thumbnailURL = platform::URL::withString("file://" + group_ + "/missing.png");
  const auto placeholder = QMThumbnailView(state, Share::shortVideos, ContainerStyle::expanded, {group_});
  ASSERT_EQ(placeholder.node().kind, platform::ui::Node::Kind::Frame);
  EXPECT_EQ(placeholder.node().width, 24);
  EXPECT_EQ(placeholder.node().height, 24);
}

}  // namespace
