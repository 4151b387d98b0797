/*
 * Checks colour conversion and brightening, reading colours out of bitmaps, and gradient configs
 * with the tinting that uses them. The bitmap tests build small images from raw bytes through
 * shared helpers, so an expected colour can be worked out by hand from the bytes. Colours are
 * compared channel by channel within a tolerance, while object identity is compared where a
 * function must return the very same colour. Empty, short, oversized and contradictory inputs have
 * fixed answers here too: a clear colour, 0 or a null image.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/archiving/keyed_archiver.h"
#include "widgetsupport/ui/color_extensions.h"
#include "widgetsupport/ui/gradient_layer_config.h"
#include "widgetsupport/ui/image_extensions.h"

namespace widgetsupport {
namespace {

using platform::AlphaInfo;
using platform::BitmapLayout;
using platform::ByteOrder;

// The default tolerance suits colours computed in doubles; callers pass a wider or narrower one
// where the arithmetic calls for it.
void expectColor(const Color& c, double r, double g, double b, double a, double tolerance = 1e-9) {
  double cr, cg, cb, ca;
  c.getRed(&cr, &cg, &cb, &ca);
  EXPECT_NEAR(cr, r, tolerance);
  EXPECT_NEAR(cg, g, tolerance);
  EXPECT_NEAR(cb, b, tolerance);
  EXPECT_NEAR(ca, a, tolerance);
}

// Hue is in degrees, the other outputs run from 0 to 1. For (0.2, 0.4, 0.8) the spread is 0.6 and
// the luminosity (0.8 + 0.2) / 2 = 0.5, so the saturation is 0.6; blue is the largest channel,
// which gives hue 60 × (4 + (0.2 − 0.4) / 0.6) = 220. Black is the odd one out, with hue 360 where
// other greys have 0.
TEST(ColorHSL, Cases) {
  struct Case {
    double r, g, b, a;
    double hue, saturation, luminosity, alpha;
  } cases[] = {
      {1, 0, 0, 1, 0, 1, 0.5, 1},
      {1, 0, 0.5, 1, 330, 1, 0.5, 1},
      {0, 0, 0, 0, 360, 0, 0, 1},  // black: alpha 1 even when transparent
      {1, 1, 1, 0.5, 0, 0, 1, 1},
      {0.5, 0.5, 0.5, 0.3, 0, 0, 0.5, 0.3},  // other greys: hue 0, not 0/0
      {0.2, 0.4, 0.8, 1, 220, 0.6, 0.5, 1},
  };
  for (const auto& c : cases) {
    // Starting at −1, which no case expects, makes an output left unwritten fail.
    double h = -1, s = -1, l = -1, a = -1;
    qm_HSLGetHue(*Color::rgb(c.r, c.g, c.b, c.a), &h, &s, &l, &a);
    EXPECT_NEAR(h, c.hue, 1e-9) << c.r << " " << c.g << " " << c.b;
    EXPECT_NEAR(s, c.saturation, 1e-9);
    EXPECT_NEAR(l, c.luminosity, 1e-9);
    EXPECT_EQ(a, c.alpha);
  }
  qm_HSLGetHue(*Color::rgb(1, 0, 0, 1), nullptr, nullptr, nullptr, nullptr);  // null out-pointers
}

TEST(ColorHSL, FromHSL) {
  expectColor(*qm_UIColorFromHSL(0, 1, 0.5, 1), 1, 0, 0, 1);
  // With no saturation the hue of 123 has no effect, and the luminosity becomes all three
  // channels.
  expectColor(*qm_UIColorFromHSL(123, 0, 0.4, 0.5), 0.4, 0.4, 0.4, 0.5);
  // The falling edge uses 0.666, not 2/3: at hue 60 red's t is 1/2, giving (0.666 − 0.5) × 6.
  expectColor(*qm_UIColorFromHSL(60, 1, 0.5, 1), (0.666 - 0.5) * 6, 1, 0, 1, 1e-12);
}

TEST(ColorEDR, Variants) {
  auto base = Color::rgb(0.2, 0.4, 0.6, 1);
  // A multiplier of 0 marks a plain colour that is not a brightened variant.
  EXPECT_EQ(qm_EDRMultiplier(*base), 0);
  auto variant = qm_EDRWithMultiplier(base, 2.0);
  EXPECT_NE(variant, base);
  EXPECT_EQ(qm_EDRMultiplier(*variant), 2.0);
  EXPECT_EQ(variant->edrBaseColor(), base);
  // The brightness is scaled past the usual range: the base's largest channel, 0.6, becomes 1.2.
  double v0, v1;
  base->getHue(nullptr, nullptr, &v0, nullptr);
  variant->getHue(nullptr, nullptr, &v1, nullptr);
  EXPECT_NEAR(v1, v0 * 2, 1e-12);
  // Brightening does not stack: a variant comes back as the same object with its multiplier still
  // 2, not 3 or 6.
  EXPECT_EQ(_qm_EDR(variant, true, 3.0), variant);  // already a variant
  // A multiplier of 1 means no brightening, so a variant is unwrapped to its base and a plain
  // colour returns itself.
  EXPECT_EQ(qm_EDRWithMultiplier(variant, 1.0), base);
  EXPECT_EQ(qm_EDRWithMultiplier(base, 1.0), base);
  // Without a plug-in the default multiplier is 1.5.
  EXPECT_EQ(qm_defaultEDRMultiplier(), 1.5);
  EXPECT_EQ(qm_EDRMultiplier(*qm_EDR(base, true)), 1.5);
  EXPECT_EQ(qm_EDR(qm_EDR(base, true), false), base);
  // A grey keeps a tiny saturation so that brightening does not lose its hue.
  auto grey = _qm_asEDR(Color::white(0.5, 1), 1.5);
  double s;
  grey->getHue(nullptr, &s, nullptr, nullptr);
  EXPECT_NEAR(s, 0, 1e-12);
  // Assumed: the receiver is the brightened colour.
  auto bright = Color::rgb(0.4, 0.8, 0.2, 1);
  // Here the passed object itself becomes the variant, and its base is worked out backwards: the
  // largest channel, 0.8, divided by 2 gives 0.4.
  EXPECT_EQ(qm_EDRWithMultiplier(bright, 2.0, true), bright);
  EXPECT_EQ(qm_EDRMultiplier(*bright), 2.0);
  double vb;
  bright->edrBaseColor()->getHue(nullptr, nullptr, &vb, nullptr);
  EXPECT_NEAR(vb, 0.4, 1e-12);
}

TEST(ColorMath, AlphaDistanceMean) {
  EXPECT_EQ(qm_alphaComponent(*Color::white(1, 0.25)), 0.25);
  EXPECT_TRUE(qm_isOpaque(*Color::rgb(0, 0, 0, 1)));
  EXPECT_FALSE(qm_isOpaque(*Color::rgb(0, 0, 0, 0.99)));
  // The distance is scaled so that black to white is 100.
  EXPECT_DOUBLE_EQ(qm_distanceToColor(*Color::rgb(0, 0, 0, 1), *Color::rgb(1, 1, 1, 1)), 100);
  EXPECT_EQ(qm_distanceToColor(*Color::rgb(0.3, 0.2, 0.1, 1), *Color::rgb(0.3, 0.2, 0.1, 1)), 0);
  auto one = Color::rgb(0.3, 0.2, 0.1, 0.9);
  expectColor(*avgColorFromArray({one}), 0.3, 0.2, 0.1, 0.9);
  // A plain mean of each channel, alpha included: the fully transparent colour counts as much as
  // the opaque one, so red is (0 + 1) / 2 = 0.5.
  expectColor(*avgColorFromArray({Color::rgb(0, 0, 0, 1), Color::rgb(1, 0.5, 0, 0)}), 0.5, 0.25, 0, 0.5);
  expectColor(*avgColorFromArray({}), 0, 0, 0, 0);  // no colours: clear, not 0/0
  expectColor(*QMShadowColor(), 0, 0, 0, 1);        // no design plug-in: black
}

// The bytes are passed on without being compared with the layout, which lets tests build images
// whose buffer is empty or too short.
platform::Ref<Image> bitmap(BitmapLayout layout, std::vector<uint8_t> bytes, double scale = 1) {
  return std::make_shared<Image>(layout, std::move(bytes), scale);
}

// Describes a single pixel. The row length is bpp / 8, so bpp must be a multiple of 8, and a
// caller that widens the image must set bytesPerRow again, as ramp does.
BitmapLayout layoutOf(size_t bpc, size_t bpp, AlphaInfo alpha, ByteOrder order, bool isFloat = false) {
  BitmapLayout l;
  l.width = 1;
  l.height = 1;
  l.bitsPerComponent = bpc;
  l.bitsPerPixel = bpp;
  l.bytesPerRow = bpp / 8;
  l.alphaInfo = alpha;
  l.byteOrder = order;
  l.floatComponents = isFloat;
  return l;
}

// Expected colours have alpha divided out: premultiplied red 51 with alpha 102 is 0.2 / 0.4 = 0.5.
// Little-endian 32-bit pixels store their components reversed, so alpha-first reads as B, G, R, A
// in memory. Skipped alpha bytes (the 7s) are ignored and give alpha 1. A lone grey component
// lands in red. Unsupported or contradictory layouts and missing bytes give a clear colour.
TEST(ImageColor, EveryLayout) {
  struct Case {
    const char* what;
    BitmapLayout layout;
    std::vector<uint8_t> bytes;
    double r, g, b, a;
  } cases[] = {
      {"RGBA last", layoutOf(8, 32, AlphaInfo::Last, ByteOrder::Default), {255, 0, 51, 102}, 1, 0, 0.2, 0.4},
      {"premultiplied last", layoutOf(8, 32, AlphaInfo::PremultipliedLast, ByteOrder::Big32), {51, 0, 0, 102},
       0.5, 0, 0, 0.4},
      {"ARGB first", layoutOf(8, 32, AlphaInfo::First, ByteOrder::Default), {102, 255, 0, 51}, 1, 0, 0.2, 0.4},
      {"BGRA little 32 premultiplied first", layoutOf(8, 32, AlphaInfo::PremultipliedFirst, ByteOrder::Little32),
       {0, 0, 51, 102}, 0.5, 0, 0, 0.4},
      {"skip last", layoutOf(8, 32, AlphaInfo::NoneSkipLast, ByteOrder::Default), {255, 0, 51, 7}, 1, 0, 0.2, 1},
      {"skip first little", layoutOf(8, 32, AlphaInfo::NoneSkipFirst, ByteOrder::Little32), {51, 0, 255, 7}, 1,
       0, 0.2, 1},
      {"RGB none", layoutOf(8, 24, AlphaInfo::None, ByteOrder::Default), {255, 0, 51}, 1, 0, 0.2, 1},
      {"alpha only", layoutOf(8, 8, AlphaInfo::Only, ByteOrder::Default), {51}, 0, 0, 0, 0.2},
      {"grey none", layoutOf(8, 8, AlphaInfo::None, ByteOrder::Default), {51}, 0.2, 0, 0, 1},
      // Half floats 1.0 (0x3C00), 0.5 (0x3800), 0, 0.5: premultiplied last divides by alpha.
      {"half premultiplied last", layoutOf(16, 64, AlphaInfo::PremultipliedLast, ByteOrder::Little16, true),
       {0x00, 0x38, 0x00, 0x34, 0x00, 0x00, 0x00, 0x38}, 1, 0.5, 0, 0.5},
      {"half none", layoutOf(16, 64, AlphaInfo::NoneSkipLast, ByteOrder::Little16, true),
       {0x00, 0x3C, 0x00, 0x38, 0x00, 0x00, 0x00, 0x38}, 1, 0.5, 0, 1},
      {"16-bit integers", layoutOf(16, 64, AlphaInfo::Last, ByteOrder::Default), std::vector<uint8_t>(8, 1), 0, 0,
       0, 0},
      {"components wider than pixels", layoutOf(16, 8, AlphaInfo::None, ByteOrder::Default), {1}, 0, 0, 0, 0},
      {"no bytes", layoutOf(8, 32, AlphaInfo::Last, ByteOrder::Default), {}, 0, 0, 0, 0},
      {"short buffer", layoutOf(8, 32, AlphaInfo::Last, ByteOrder::Default), {1, 2}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Names the case in failures, which otherwise all point at the same lines of expectColor.
    SCOPED_TRACE(c.what);
    expectColor(*colorAtPoint(*bitmap(c.layout, c.bytes), {0, 0}), c.r, c.g, c.b, c.a, 1e-6);
  }
}

// A 4 × 2 RGBA image whose pixel (x, y) has red x/3 × 255, green y × 255 and alpha 255 except
// pixel (3, 1), which is clear.
platform::Ref<Image> ramp(double scale = 1) {
  BitmapLayout l = layoutOf(8, 32, AlphaInfo::Last, ByteOrder::Default);
  l.width = 4;
  l.height = 2;
  // Four pixels of 4 bytes; layoutOf set the row length for one pixel.
  l.bytesPerRow = 16;
  std::vector<uint8_t> bytes;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      const bool clear = x == 3 && y == 1;
      bytes.insert(bytes.end(), {static_cast<uint8_t>(x * 85), static_cast<uint8_t>(y * 255), 0,
                                 static_cast<uint8_t>(clear ? 0 : 255)});
    }
  }
  return bitmap(l, bytes, scale);
}

TEST(ImageColor, PointsScaleAndClamp) {
  auto image = ramp(2);
  expectColor(*colorAtPoint(*image, {1, 0}), 2 / 3.0, 0, 0, 1);      // (2, 0) in pixels
  expectColor(*colorAtPoint(*image, {-7, 99}), 0, 1, 0, 1);          // clamped to (0, 1)
  expectColor(*colorAtPoint(*image, {1.4, 0.2}), 2 / 3.0, 0, 0, 1);  // truncated
  // A not-a-number coordinate reads as 0, here the opaque black pixel (0, 0).
  expectColor(*colorAtPoint(*image, {NAN, 0}), 0, 0, 0, 1);
  expectColor(*avgColorInColumn(*ramp(), 0), 0, 0.5, 0, 1);
  // Reds 0, 1/3, 2/3 and 1 average to 0.5, so all four columns are read. In the wider rectangle
  // below only column 2 is; with column 3 as well the mean would be 5/6.
  expectColor(*avgColorInRow(*ramp(), 0, {{0, 0}, {4, 1}}), 0.5, 0, 0, 1);
  expectColor(*avgColorInRow(*ramp(), 0, {{2, 0}, {10, 1}}), 2 / 3.0, 0, 0, 1);  // steps of 2, stops at the width
}

TEST(ImageColor, OpaquePercentage) {
  // 7 × 100 / 8 is 87.5, cut to 87. A pixel counts when its alpha is above the threshold, not
  // equal to it: 255 therefore counts none, and −1 counts even the clear pixel.
  EXPECT_EQ(opaquePixelPercentageWithAlphaThreshold(*ramp(), 128), 87);  // 7 of 8
  EXPECT_EQ(opaquePixelPercentageWithAlphaThreshold(*ramp(), 255), 0);
  EXPECT_EQ(opaquePixelPercentageWithAlphaThreshold(*ramp(), -1), 100);
  EXPECT_EQ(opaquePixelPercentageWithAlphaThreshold(*bitmap({}, {}), 0), 0);
  // A layout claiming a buffer beyond the address space gives 0 instead of an allocation.
  BitmapLayout huge = layoutOf(8, 32, AlphaInfo::Last, ByteOrder::Default);
  // 2^40 × 2^40 is 2^80 pixels, more than a 64-bit size can hold, so a plain multiplication would
  // wrap round to 0.
  huge.width = huge.height = size_t{1} << 40;
  EXPECT_EQ(opaquePixelPercentageWithAlphaThreshold(*bitmap(huge, {}), 0), 0);
}

// Red to blue along the top edge, from (0, 0) to (endX, 0). A different endX gives a config that
// differs in its end point alone.
platform::Ref<QMGradientLayerConfig> config(double endX = 1) {
  std::vector<platform::Id> colors{Color::rgb(1, 0, 0, 1), Color::rgb(0, 0, 1, 1)};
  std::vector<platform::Id> locations{platform::num(0.0), platform::num(1.0)};
  return QMGradientLayerConfig::make(std::make_shared<platform::Array>(colors),
                                     std::make_shared<platform::Array>(locations), 0, 0, endX, 0);
}

TEST(GradientLayerConfig, RecordEqualityAndCoding) {
  const auto& fields = QMGradientLayerConfig::internal_classInfo().fields();
  // make takes four numbers for the points, but the record holds each point as one field, next to
  // the colours and the locations.
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[2].typeCode(), 17);
  EXPECT_EQ(foundation::QMDevirtualizedValueObject::initializerSelector(QMGradientLayerConfig::internal_classInfo()),
            "initWithGradientColors:gradientLocations:startPoint:endPoint:");
  // The two configs are built separately, so equality and hash must come from the contents and not
  // from the object's address.
  EXPECT_TRUE(config()->isEqual(*config()));
  EXPECT_EQ(config()->hash(), config()->hash());
  EXPECT_FALSE(config(1)->isEqual(*config(0.5)));

  // Registration comes before the round trip, in which the unarchiver is given the class by name.
  QMGradientLayerConfig::registerForCoding();
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(config());
  ASSERT_NE(data, nullptr);
  auto back = platform::cast<QMGradientLayerConfig>(
      platform::KeyedUnarchiver::unarchivedObjectOfClasses({"QMGradientLayerConfig"}, *data));
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->isEqual(*config()));
}

TEST(GradientTint, FillsTheShape) {
  auto tinted = tintImage(*ramp(), config().get());
  ASSERT_NE(tinted, nullptr);
  EXPECT_EQ(tinted->size(), ramp()->size());
  auto left = colorAtPoint(*tinted, {0, 0});
  auto right = colorAtPoint(*tinted, {2, 0});
  double lr, lb, rr, rb, la;
  left->getRed(&lr, nullptr, &lb, &la);
  right->getRed(&rr, nullptr, &rb, nullptr);
  // Only the direction is checked: red fades and blue grows from left to right.
  EXPECT_GT(lr, rr);
  EXPECT_LT(lb, rb);
  EXPECT_NEAR(la, 1, 1e-9);
  // A mask drawn upside down would put the clear pixel at (3, 0) instead.
  double clearAlpha;
  colorAtPoint(*tinted, {3, 1})->getRed(nullptr, nullptr, nullptr, &clearAlpha);
  EXPECT_EQ(clearAlpha, 0);  // the mask's clear pixel stays clear, upright
  // Without a config there is still an image, but a size with a zero side or a source without
  // pixels gives null.
  EXPECT_NE(tintImage(*ramp(), nullptr), nullptr);
  EXPECT_EQ(QMImageWithSize(false, {0, 3}, 1, nullptr), nullptr);
  EXPECT_EQ(tintImage(*bitmap({}, {}), config().get()), nullptr);
}

}  // namespace
}  // namespace widgetsupport
