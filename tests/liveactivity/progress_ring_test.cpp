// The progress ring: its gradients (colours converted from Display P3, stops, axis), the
// percentage, and what a drawn ring shows at the edges of progress.
#include "liveactivity/progress_ring.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/ui/layout.h"
#include "platform/ui/render.h"

namespace {

using platform::Color;
using platform::ui::ColorScheme;

QMCodableColor codable(QMCodableColor::Components c, std::string space = "kCGColorSpaceSRGB") {
  return QMCodableColor(c, std::move(space));
}

TEST(ProgressRing, PercentageBelowOneOnly) {
  struct Case {
    double progress;
    std::optional<std::string> text;
  } cases[] = {{0, "0"}, {0.25, "25"}, {0.504, "50"}, {0.999, "100"}, {1.0, std::nullopt}, {1.5, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(progressPercentageText(c.progress), c.text) << c.progress;
}

TEST(ProgressRing, StyleColoursInSRGB) {
  // Oracle: each colour converted through the P3 and sRGB primaries (D65) and their transfer
  // curve, outside this code.
  struct Case {
    GradientStyle style;
    std::vector<std::array<double, 3>> srgb;
    std::vector<double> locations;
  } cases[] = {
      {GradientStyle::corvane(),
       {{1.0317, 0.8315, -0.2985}, {1.0758, 0.4376, -0.2058}, {1.0931, -0.2267, 0.4037}, {0.9053, -0.1807, 0.7980}},
       {0.1435f, 0.3779f, 0.6071f, 0.831f}},
      {GradientStyle::tamsin(), {{1.0931, -0.2267, 0.4037}, {0.4989, 0.2016, 1.0188}, {59 / 255.0, 82 / 255.0, 231 / 255.0}},
       {0, 0.5, 1}},
  };
  for (const auto& c : cases) {
    const auto gradient = ringGradient(*gradientLayerConfig(c.style));
    ASSERT_EQ(gradient.stops.size(), c.srgb.size());
    for (size_t i = 0; i < c.srgb.size(); ++i) {
      double r, g, b, a;
      gradient.stops[i].color->getRed(&r, &g, &b, &a);
      EXPECT_NEAR(r, c.srgb[i][0], 1e-4) << i;
      EXPECT_NEAR(g, c.srgb[i][1], 1e-4) << i;
      EXPECT_NEAR(b, c.srgb[i][2], 1e-4) << i;
      EXPECT_EQ(a, 1);
      EXPECT_EQ(gradient.stops[i].location, c.locations[i]) << "read as single precision";
    }
  }
}

TEST(ProgressRing, AxisIsTheStartPointMirrored) {
  // corvane starts at (0, 1): the axis runs from (0, 0) to (1, 1); tamsin from (1, 0): (1, 1) to (0, 0).
  auto corvane = ringGradient(*gradientLayerConfig(GradientStyle::corvane()));
  EXPECT_EQ(std::pair(corvane.startPoint.x, corvane.startPoint.y), std::pair(0.0, 0.0));
  EXPECT_EQ(std::pair(corvane.endPoint.x, corvane.endPoint.y), std::pair(1.0, 1.0));
  auto tamsin = ringGradient(*gradientLayerConfig(GradientStyle::tamsin()));
  EXPECT_EQ(std::pair(tamsin.startPoint.x, tamsin.startPoint.y), std::pair(1.0, 1.0));
  EXPECT_EQ(std::pair(tamsin.endPoint.x, tamsin.endPoint.y), std::pair(0.0, 0.0));

  // The end point plays no part, and stops come from the shorter list.
  auto config = widgetsupport::QMGradientLayerConfig::make(
      std::make_shared<platform::Array>(std::vector<platform::Id>{Color::black(), Color::clear(), Color::black()}),
      std::make_shared<platform::Array>(std::vector<platform::Id>{platform::num(0.2), platform::num(0.9)}), 0.25, 0.5,
      0.9, 0.9);
  auto g = ringGradient(*config);
  EXPECT_EQ(g.stops.size(), 2u);
  EXPECT_EQ(std::pair(g.startPoint.x, g.startPoint.y), std::pair(0.25, 0.5));
  EXPECT_EQ(std::pair(g.endPoint.x, g.endPoint.y), std::pair(0.75, 0.5));
}

TEST(ProgressRing, MainColorStaticOrDynamic) {
  const QMCodableColor::Components same{1, 0, 0, 1, 1, 0, 0, 1};
  const QMCodableColor::Components differs{1, 0, 0, 1, 0, 0, 1, 1};
  // Equal light and dark: one static colour, red in both appearances.
  auto staticColor = colorFromCodableColor(codable(same));
  EXPECT_EQ(&staticColor->resolved(platform::Appearance::Dark), staticColor.get());
  // Different: light in light appearance, dark otherwise.
  auto dynamic = colorFromCodableColor(codable(differs));
  EXPECT_EQ(platform::ui::resolve(*dynamic, ColorScheme::Light), (platform::RGBA{1, 0, 0, 1}));
  EXPECT_EQ(platform::ui::resolve(*dynamic, ColorScheme::Dark), (platform::RGBA{0, 0, 1, 1}));
  // The colour space comes from the name: P3 red is outside sRGB; an unknown name is device RGB.
  double r;
  colorFromCodableColor(codable(same, "kCGColorSpaceDisplayP3"))->getRed(&r, nullptr, nullptr, nullptr);
  EXPECT_GT(r, 1.09);
  EXPECT_EQ(colorFromCodableColor(codable(same, "no such space"))->space(), platform::ColorSpaceKind::DeviceRGB);

  // The ring of a static colour is that one colour throughout.
  auto g = ringGradient(*gradientLayerConfig(GradientStyle::mainColor(codable(same))));
  ASSERT_EQ(g.stops.size(), 2u);
  EXPECT_TRUE(g.stops[0].color->isEqual(*g.stops[1].color));
}

// Pixels of the drawn trailing square that are clearly coloured (not grey, not transparent), and
// those that are dark and opaque (the percentage's black text).
struct Census {
  size_t coloured = 0, dark = 0;
};

Census census(const GradientStyle& style, double progress, ColorScheme scheme = ColorScheme::Light) {
  auto canvas = platform::ui::render(uploadingTrailingContainer(style, progress, ContainerStyle::expanded), {40, 40}, 3, scheme);
  auto image = canvas->image();
  Census c;
  for (size_t y = 0; y < 120; ++y) {
    for (size_t x = 0; x < 120; ++x) {
      double p[4];
      if (!image->readPixel(x, y, p) || p[3] < 0.5) continue;
      const double spread = std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
      if (spread > 0.3) ++c.coloured;
      if (std::max({p[0], p[1], p[2]}) < 0.2) ++c.dark;
    }
  }
  return c;
}

TEST(ProgressRing, DrawnAtTheEdgesOfProgress) {
  // Nothing coloured at 0 (the track is clear and an empty ring leaves no cap), the number is.
  const Census zero = census(GradientStyle::tamsin(), 0);
  EXPECT_EQ(zero.coloured, 0u);
  EXPECT_GT(zero.dark, 0u);
  // Almost closed at 0.999 with its number; closed at 1.0 without.
  const Census almost = census(GradientStyle::tamsin(), 0.999);
  const Census closed = census(GradientStyle::tamsin(), 1.0);
  EXPECT_GT(almost.dark, 0u);
  EXPECT_EQ(closed.dark, 0u);
  EXPECT_NEAR(static_cast<double>(almost.coloured), static_cast<double>(closed.coloured), closed.coloured * 0.03);
  // The ring grows with the progress.
  const double quarter = static_cast<double>(census(GradientStyle::tamsin(), 0.25).coloured);
  EXPECT_NEAR(static_cast<double>(census(GradientStyle::tamsin(), 0.75).coloured) / quarter, 3, 0.4);
}

TEST(ProgressRing, TreeOfTheTrailingSquare) {
  for (auto [style, side, size] : {std::tuple{ContainerStyle::compact, 24.0, 9.0}, std::tuple{ContainerStyle::expanded, 40.0, 15.0}}) {
    const auto view = uploadingTrailingContainer(GradientStyle::corvane(), 0.42, style);
    const std::string dump = platform::ui::dumpJSON(platform::ui::layout(view, {side, side}));
    EXPECT_NE(dump.find("\"text\":\"42\",\"lines\":[\"42\"],\"fontSize\":" + std::to_string(static_cast<int>(size)) +
                        ",\"fontWeight\":\"semibold\""),
              std::string::npos)
        << dump;
    // Ring and track inside 2 points of padding, the ring trimmed to the progress and turned.
    const std::string inner = std::to_string(static_cast<int>(side - 4));
    EXPECT_NE(dump.find("\"frame\":[2,2," + inner + "," + inner + "],\"shape\":\"circle\",\"trim\":[0,0.42],\"lineWidth\":3"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("\"kind\":\"rotationEffect\",\"frame\":[2,2," + inner + "," + inner + "],\"radians\":-1.5708"),
              std::string::npos);
  }
}

}  // namespace
