/*
 * Turns a colour space name into its model by searching a small fixed table from the front; the
 * match is exact, and what it finds is marked as named.
 */
#include "platform/graphics/color_space.h"

#include <array>
#include <utility>

namespace platform {

namespace {
// Keep the count in step with the entries: a larger one would leave entries with empty names,
// which an empty `name` would match.
constexpr std::array<std::pair<std::string_view, ColorSpaceModel>, 12> kNamedSpaces{{
    {"kCGColorSpaceSRGB", ColorSpaceModel::RGB},
    {"kCGColorSpaceExtendedSRGB", ColorSpaceModel::RGB},
    {"kCGColorSpaceLinearSRGB", ColorSpaceModel::RGB},
    {"kCGColorSpaceExtendedLinearSRGB", ColorSpaceModel::RGB},
    {"kCGColorSpaceDisplayP3", ColorSpaceModel::RGB},
    {"kCGColorSpaceExtendedDisplayP3", ColorSpaceModel::RGB},
    {"kCGColorSpaceLinearDisplayP3", ColorSpaceModel::RGB},
    {"kCGColorSpaceExtendedLinearDisplayP3", ColorSpaceModel::RGB},
    {"kCGColorSpaceGenericGrayGamma2_2", ColorSpaceModel::Monochrome},
    {"kCGColorSpaceLinearGray", ColorSpaceModel::Monochrome},
    {"kCGColorSpaceExtendedGray", ColorSpaceModel::Monochrome},
    {"kCGColorSpaceExtendedLinearGray", ColorSpaceModel::Monochrome},
}};
}  // namespace

ColorSpace ColorSpace::withName(std::string_view name) {
  for (const auto& [known, model] : kNamedSpaces) {
    if (known == name) return ColorSpace(model, true);
  }
  // "kCGColorSpaceDeviceRGB" also ends here, having no entry.
  return deviceRGB();
}

}  // namespace platform
