// The design switch picks the brand pink's green component (1 with the switch on, 0 off): the
// shared `corvane` gradient keeps what the switch was at its first use, `tamsin` reads it anew.
#include <gtest/gtest.h>

#include <atomic>

#include "liveactivity/design_switch/design_plugin.h"
#include "liveactivity/progress_ring.h"
#include "widgetsupport/ui/color_extensions.h"

namespace design_test {
namespace {

std::atomic<bool> gPrism{false};

class Design final : public widgetsupport::QMDesign {
 public:
  bool isPrismColorsEnabled() const override { return gPrism.load(); }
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

}  // namespace
}  // namespace design_test
