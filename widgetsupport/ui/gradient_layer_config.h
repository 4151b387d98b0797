// `QMGradientLayerConfig`: a linear gradient's colours (first to last), one stop location per
// colour (0…1), and the start and end of its axis in unit coordinates of the drawn area.
#pragma once

#include "foundation/devirtualized_value_object.h"
#include "platform/objects/object.h"
#include "platform/runtime/geometry.h"

namespace widgetsupport {

class QMGradientLayerConfig final : public foundation::QMDevirtualizedValueObject {
 public:
  platform::Ref<platform::Array> gradientColors;     // of platform::Color
  platform::Ref<platform::Array> gradientLocations;  // of numbers
  platform::Point startPoint;
  platform::Point endPoint;

  /// initWithGradientColors:gradientLocations:startPoint:endPoint: (the arrays are copied).
  [[nodiscard]] static platform::Ref<QMGradientLayerConfig> make(platform::Ref<platform::Array> colors,
                                                                 platform::Ref<platform::Array> locations,
                                                                 double startX, double startY, double endX,
                                                                 double endY);
  /// Registers "QMGradientLayerConfig" (and "UIColor") for decoding; idempotent.
  static void registerForCoding();

  static const foundation::FieldTable& internal_classInfo();
  [[nodiscard]] const foundation::FieldTable& fieldTable() const override {
    return classInfo<QMGradientLayerConfig>();
  }
  [[nodiscard]] std::string className() const override { return "QMGradientLayerConfig"; }
};

}  // namespace widgetsupport
