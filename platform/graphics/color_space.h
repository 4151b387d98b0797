// Colour spaces by name (`CGColorSpaceCreateWithName`), as far as colour values compare them: a
// colour space knows its model. The names are the system's constant names ("kCGColorSpaceSRGB",
// "kCGColorSpaceDisplayP3", ...); a name this table does not hold makes device RGB, the space the
// system falls back to.
#pragma once

#include <string_view>

namespace platform {

/// `CGColorSpaceModel`: how many components a colour of the space has and what they mean.
enum class ColorSpaceModel { Monochrome, RGB };

class ColorSpace {
 public:
  /// The named space; device RGB for a name that is not a known colour space.
  [[nodiscard]] static ColorSpace withName(std::string_view name);
  [[nodiscard]] static ColorSpace deviceRGB() { return ColorSpace(ColorSpaceModel::RGB, false); }

  [[nodiscard]] ColorSpaceModel model() const { return model_; }
  /// Whether the name was one of the known constants (device RGB otherwise).
  [[nodiscard]] bool isNamed() const { return named_; }

 private:
  ColorSpace(ColorSpaceModel model, bool named) : model_(model), named_(named) {}
  ColorSpaceModel model_;
  bool named_;
};

}  // namespace platform
