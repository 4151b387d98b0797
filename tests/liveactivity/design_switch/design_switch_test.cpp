// The design switch picks the brand pink's green component (1 with the switch on, 0 off): the
// shared `corvane` gradient keeps what the switch was at its first use, `tamsin` reads it anew.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>

#include "liveactivity/activity_images.h"
#include "liveactivity/activity_views.h"
#include "liveactivity/design_switch/design_plugin.h"
#include "liveactivity/progress_ring.h"
#include "widgetsupport/ui/color_extensions.h"

namespace design_test {
namespace {

std::atomic<bool> gPrism{false};
std::atomic<bool> gPrismAXBase{false};

class Design final : public widgetsupport::QMDesign {
 public:
  bool isPrismColorsEnabled() const override { return gPrism.load(); }
  bool isPrismAXBaseColorsEnabled() const override { return gPrismAXBase.load(); }
};

}  // namespace

void setPrismColorsEnabled(bool on) { gPrism = on; }
platform::Id designObject() { return std::make_shared<Design>(); }

namespace {

// The P3 colour of the gradient's stop that carries the brand pink.
bool pinkHasGreen(const GradientStyle& style, size_t stop) {
  auto config = gradientLayerConfig(style);
  auto color = platform::cast<platform::Color>(config->gradientColors->objectAtIndex(stop));
  using platform::Color;
  const auto on = Color::rgb(1, 1 / 255.0, 105 / 255.0, 1, platform::ColorSpaceKind::DisplayP3);
  const auto off = Color::rgb(1, 0, 105 / 255.0, 1, platform::ColorSpaceKind::DisplayP3);
  EXPECT_TRUE(color->isEqual(*on) || color->isEqual(*off)) << color->description();
  return color->isEqual(*on);
}

TEST(DesignSwitch, CorvaneKeepsItsFirstChoiceTamsinFollows) {
  setPrismColorsEnabled(false);
  EXPECT_FALSE(widgetsupport::QMDesignIsPrismColorsEnabled());
  EXPECT_FALSE(pinkHasGreen(GradientStyle::corvane(), 2));
  EXPECT_FALSE(pinkHasGreen(GradientStyle::tamsin(), 0));

  setPrismColorsEnabled(true);
  EXPECT_TRUE(widgetsupport::QMDesignIsPrismColorsEnabled());
  EXPECT_FALSE(pinkHasGreen(GradientStyle::corvane(), 2)) << "made once per process";
  EXPECT_TRUE(pinkHasGreen(GradientStyle::tamsin(), 0));
  EXPECT_EQ(gradientLayerConfig(GradientStyle::corvane()), gradientLayerConfig(GradientStyle::corvane()));
}

// The thumbnail background follows the switch on every use, with one colour object per state.
TEST(DesignSwitch, ThumbnailBackgroundFollowsTheSwitch) {
  const auto rgb = [](platform::Appearance appearance) {
    double r = 0, g = 0, b = 0, a = 0;
    thumbnailBackgroundColor()->resolved(appearance).getRed(&r, &g, &b, &a);
    return std::array<long, 3>{std::lround(r * 255), std::lround(g * 255), std::lround(b * 255)};
  };
  setPrismColorsEnabled(false);
  const platform::Ref<platform::Color> off = thumbnailBackgroundColor();
  EXPECT_EQ(rgb(platform::Appearance::Light), (std::array<long, 3>{239, 239, 239}));
  EXPECT_EQ(rgb(platform::Appearance::Dark), (std::array<long, 3>{54, 54, 54}));
  setPrismColorsEnabled(true);
  EXPECT_EQ(rgb(platform::Appearance::Light), (std::array<long, 3>{243, 245, 247}));
  EXPECT_EQ(rgb(platform::Appearance::Dark), (std::array<long, 3>{43, 48, 54}));
  EXPECT_EQ(thumbnailBackgroundColor(), thumbnailBackgroundColor());
  setPrismColorsEnabled(false);
  EXPECT_EQ(thumbnailBackgroundColor(), off);
}

// The placeholder colours read both switches of the design object when first made, and keep them.
TEST(DesignSwitch, PlaceholderColoursTakeBothSwitchesAtFirstUse) {
  auto lightRGB = [](UploadStatusLiveActivityShareType type) {
    double r = 0, g = 0, b = 0, a = 0;
    QMThumbnailPlaceholderColor(type)->resolved(platform::Appearance::Light).getRed(&r, &g, &b, &a);
    return std::array<long, 3>{std::lround(r * 255), std::lround(g * 255), std::lround(b * 255)};
  };
  gPrism = true;
  gPrismAXBase = true;
  EXPECT_TRUE(widgetsupport::QMDesignIsPrismAXBaseColorsEnabled());
  EXPECT_EQ(lightRGB(UploadStatusLiveActivityShareType::shortVideos), (std::array<long, 3>{106, 113, 122}));
  EXPECT_EQ(lightRGB(UploadStatusLiveActivityShareType::lmrFeedPost), (std::array<long, 3>{12, 16, 20}));
  gPrism = false;
  gPrismAXBase = false;
  EXPECT_EQ(lightRGB(UploadStatusLiveActivityShareType::shortVideos), (std::array<long, 3>{106, 113, 122}))
      << "made once per process";
}

}  // namespace
}  // namespace design_test
