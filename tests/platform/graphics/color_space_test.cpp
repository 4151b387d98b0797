/*
 * Looks up colour spaces by name from one table and checks the model each reports and whether it
 * counts as named.
 */
#include "platform/graphics/color_space.h"

#include <gtest/gtest.h>

namespace {

using platform::ColorSpace;
using platform::ColorSpaceModel;

TEST(ColorSpace, NamedSpacesHaveTheirModelAndUnknownNamesAreDeviceRGB) {
  const struct {
    const char* name;
    ColorSpaceModel model;
    // Tells a known RGB space from the fallback: kCGColorSpaceSRGB and kCGColorSpaceNoSuchSpace
    // both report RGB, so the model alone cannot separate them.
    bool named;
  } cases[] = {
      {"kCGColorSpaceSRGB", ColorSpaceModel::RGB, true},
      {"kCGColorSpaceExtendedLinearSRGB", ColorSpaceModel::RGB, true},
      {"kCGColorSpaceDisplayP3", ColorSpaceModel::RGB, true},
      {"kCGColorSpaceGenericGrayGamma2_2", ColorSpaceModel::Monochrome, true},
      {"kCGColorSpaceExtendedGray", ColorSpaceModel::Monochrome, true},
      {"kCGColorSpaceNoSuchSpace", ColorSpaceModel::RGB, false},
      {"", ColorSpaceModel::RGB, false},
      {"kcgcolorspacesrgb", ColorSpaceModel::RGB, false},  // names are case-sensitive
  };
  for (const auto& c : cases) {
    const ColorSpace space = ColorSpace::withName(c.name);
    // A failed EXPECT lets the remaining rows run, so the streamed name is what identifies the
    // row.
    EXPECT_EQ(space.model(), c.model) << c.name;
    EXPECT_EQ(space.isNamed(), c.named) << c.name;
  }
}

}  // namespace
