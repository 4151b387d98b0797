#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"
#include "platform/graphics/color.h"
#include "platform/graphics/drawing.h"
#include "platform/images/color_fixture.h"
#include "platform/images/png_fixture.h"

namespace platform {
namespace {

TEST(Color, ComponentsBySpace) {
  double r, g, b, a, w;
  ASSERT_TRUE(Color::white(0.25, 0.5)->getRed(&r, &g, &b, &a));
  EXPECT_EQ(r, 0.25);
  EXPECT_EQ(b, 0.25);
  EXPECT_EQ(a, 0.5);
  EXPECT_TRUE(Color::white(0.25, 0.5)->getWhite(&w, &a));
  EXPECT_FALSE(Color::rgb(1, 0, 0, 1)->getWhite(&w, &a));

  // Display P3 red lies outside sRGB: red above 1, green and blue below 0.
  Color::rgb(1, 0, 0, 1, ColorSpaceKind::DisplayP3)->getRed(&r, &g, &b, &a);
  EXPECT_GT(r, 1.0);
  EXPECT_LT(g, 0.0);
  EXPECT_LT(b, 0.0);
  // P3 white is sRGB white.
  Color::rgb(1, 1, 1, 1, ColorSpaceKind::DisplayP3)->getRed(&r, &g, &b, &a);
  EXPECT_NEAR(r, 1, 1e-5);
  EXPECT_NEAR(g, 1, 1e-5);
  EXPECT_NEAR(b, 1, 1e-5);
  EXPECT_EQ(colorSpaceName(ColorSpaceKind::DisplayP3), "kCGColorSpaceDisplayP3");
  EXPECT_EQ(colorSpaceName(ColorSpaceKind::SRGB), "kCGColorSpaceSRGB");
}

TEST(Color, HueSaturationBrightnessRoundTrip) {
  for (auto [r, g, b] : {std::tuple{1.0, 0.0, 0.5}, {0.2, 0.7, 0.3}, {0.1, 0.2, 0.9}, {0.5, 0.5, 0.5}}) {
    double h, s, v, a, r2, g2, b2;
    Color::rgb(r, g, b, 1)->getHue(&h, &s, &v, &a);
    Color::hsb(h, s, v, a)->getRed(&r2, &g2, &b2, nullptr);
    EXPECT_NEAR(r2, r, 1e-12);
    EXPECT_NEAR(g2, g, 1e-12);
    EXPECT_NEAR(b2, b, 1e-12);
  }
}

TEST(Color, DynamicFollowsAppearance) {
  auto c = Color::dynamic(Color::white(1, 1), Color::white(0, 1));
  double w;
  c->getWhite(&w, nullptr);
  EXPECT_EQ(w, 1);
  setCurrentAppearance(Appearance::Dark);
  c->getWhite(&w, nullptr);
  setCurrentAppearance(Appearance::Light);
  EXPECT_EQ(w, 0);
}

TEST(Drawing, RenderedImageRoundTripsThroughPNG) {
  EXPECT_EQ(renderImage({0, 4}, 1, false, nullptr), nullptr);
  auto image = renderImage({2, 1}, 2, false, [](GraphicsContext& c) {
    c.drawLinearGradient({{Color::rgb(1, 0, 0, 1), Color::rgb(1, 0, 0, 1)}, {0, 1}}, {0, 0}, {2, 0});
  });
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->layout().width, 4u);
  EXPECT_EQ(image->layout().height, 2u);
  EXPECT_EQ(image->size(), (Size{2, 1}));
  ASSERT_TRUE(image->isSurfaceLayout());
  // ARGB32 little-endian: bytes B, G, R, A.
  EXPECT_EQ(image->bytes()[2], 255);
  EXPECT_EQ(image->bytes()[3], 255);

  const auto path = std::filesystem::temp_directory_path() / ("graphics_test_" + std::to_string(reinterpret_cast<uintptr_t>(image.get())) + ".png");
  ASSERT_TRUE(image->writePNG(path.string()));
  auto back = Image::fromPNG(path.string(), 2);
  std::filesystem::remove(path);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->bytes(), image->bytes());
  EXPECT_EQ(Image::fromPNG("/nonexistent.png"), nullptr);
}

// The widgets' PNG loader reads colours as every other reader of images does (one decoder): a gAMA
// chunk turns linear values to the sRGB curve, and an embedded profile is converted to sRGB, the
// drawing's space, as littlecms converts it. Bytes that are no PNG give null.
TEST(Image, PNGsAreDrawnInSRGB) {
  const std::vector<uint8_t> p3 = color_fixture::displayP3Profile();
  const double linear = 255 * std::pow(220 / 255.0, 1 / 2.2);
  const std::array<uint8_t, 3> converted = color_fixture::toSRGB(p3, {230, 20, 40});
  struct Case {
    const char* what;
    std::vector<uint8_t> png;
    double red;
  };
  const Case cases[] = {
      {"gAMA 1.0", png_fixture::pngFile(4, 2, 8, 2, png_fixture::samples8({220, 220, 220}, 8), {{"gAMA", png_fixture::gAMA(1)}}),
       linear},
      {"16-bit, gAMA 1.0", png_fixture::pngFile(4, 2, 16, 2, png_fixture::samples16({220 * 257, 220 * 257, 220 * 257}, 8),
                                                {{"gAMA", png_fixture::gAMA(1)}}),
       linear},
      {"Display P3", color_fixture::pngWithProfile(4, 2, {230, 20, 40}, p3), static_cast<double>(converted[0])},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Ref<Image> image = Image::fromPNGData(c.png.data(), c.png.size(), 2);
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(image->isSurfaceLayout());
    EXPECT_EQ(image->size(), (Size{2, 1}));
    double rgba[4];
    ASSERT_TRUE(image->readPixel(3, 1, rgba));
    EXPECT_NEAR(rgba[0] * 255, c.red, 3);
    EXPECT_EQ(rgba[3], 1.0);
  }
  double rgba[4];
  const std::vector<uint8_t> p3Red = color_fixture::pngWithProfile(1, 1, {230, 20, 40}, p3);
  ASSERT_TRUE(Image::fromPNGData(p3Red.data(), p3Red.size())->readPixel(0, 0, rgba));
  for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(rgba[channel] * 255, converted[channel], 1) << channel;
  const std::vector<uint8_t> jpeg = color_fixture::jpegWithProfile(4, 4, {1, 2, 3}, {});
  EXPECT_EQ(Image::fromPNGData(jpeg.data(), jpeg.size()), nullptr);
}

// A canvas's PNG holds exactly its pixels: opaque, translucent (straight colour rounded back to
// the same premultiplied bytes) and fully transparent ones; a file that cannot be written is
// reported and leaves nothing behind.
TEST(Canvas, WritesItsPixelsAsPNG) {
  auto canvas = Canvas::make({5, 3}, 1);
  ASSERT_NE(canvas, nullptr);
  canvas->moveTo(0, 0);
  canvas->lineTo(2, 0);
  canvas->lineTo(2, 3);
  canvas->lineTo(0, 3);
  canvas->closePath();
  canvas->fill(RGBA{0.9, 0.2, 0.6, 1});
  canvas->moveTo(2, 0);
  canvas->lineTo(4, 0);
  canvas->lineTo(4, 3);
  canvas->lineTo(2, 3);
  canvas->closePath();
  canvas->fill(RGBA{0.3, 0.8, 0.1, 0.37});  // the last column stays transparent
  const Ref<Image> drawn = canvas->image();
  ASSERT_NE(drawn, nullptr);

  const auto path = std::filesystem::temp_directory_path() / ("graphics_test_canvas_" + std::to_string(::getpid()) + ".png");
  ASSERT_TRUE(canvas->writePNG(path.string()));
  const Ref<Image> back = Image::fromPNG(path.string(), 1);
  std::filesystem::remove(path);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->bytes(), drawn->bytes());

  const auto unwritable = std::filesystem::temp_directory_path() / "graphics_test_no_such_folder" / "canvas.png";
  EXPECT_FALSE(canvas->writePNG(unwritable.string()));
  EXPECT_FALSE(std::filesystem::exists(unwritable));
}

// Canvases made one after another share pixel memory: each starts transparent whatever the one
// before it drew, smaller or of nearly the same size, and an image taken from a canvas keeps its
// pixels once the canvas is gone.
TEST(Canvas, EachStartsTransparentWhenMemoryIsReused) {
  const auto paintAll = [](Canvas& canvas, Size size) {
    canvas.moveTo(0, 0);
    canvas.lineTo(size.width, 0);
    canvas.lineTo(size.width, size.height);
    canvas.lineTo(0, size.height);
    canvas.closePath();
    canvas.fill(RGBA{1, 0, 0, 1});
  };
  Ref<Image> first;
  for (const Size size : {Size{360, 84}, Size{371, 84}, Size{52.33, 36.67}, Size{1200, 1200}, Size{371, 84}}) {
    auto canvas = Canvas::make(size, 3);
    ASSERT_NE(canvas, nullptr);
    const Ref<Image> blank = canvas->image();
    ASSERT_NE(blank, nullptr);
    const std::vector<uint8_t>& bytes = blank->bytes();
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) << size.width;
    paintAll(*canvas, size);
    if (!first) first = canvas->image();
  }
  double pixel[4];
  ASSERT_TRUE(first->readPixel(500, 100, pixel));
  EXPECT_EQ(pixel[0], 1);
  EXPECT_EQ(pixel[3], 1);
}

TEST(Image, NameIsStoredAsCopy) {
  Image image({}, {}, 1);
  auto name = std::make_shared<MutableString>("icon");
  image.setImageName(name);
  name->append("-changed");
  EXPECT_EQ(image.imageName()->utf8(), "icon");
}

// Pixels the memory limit leaves no room for are a lack of memory (the program's end for it), not
// a canvas no size can have: that stays null.
[[noreturn]] void makeCanvasesUnderAddressSpaceLimit() {
  const struct rlimit limit {512ull * 1024 * 1024, RLIM_INFINITY};
  (void)::setrlimit(RLIMIT_AS, &limit);
  const bool tooLargeIsNull = Canvas::make({40000, 10}, 1) == nullptr;
  try {
    (void)Canvas::make({16000, 16000}, 1);  // 1 GB of pixels
  } catch (const std::bad_alloc&) {
    std::_Exit(tooLargeIsNull ? 0 : 2);
  }
  std::_Exit(1);
}

TEST(Canvas, PixelsThatCannotBeHadAreALackOfMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(makeCanvasesUnderAddressSpaceLimit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
