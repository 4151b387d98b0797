/*
 * Supplies the field table, the factory and the coding registration of a gradient configuration
 * object. The table ties four field names to the members and gives the collection and element
 * classes of the two arrays. The factory fills those same members and then finishes the object,
 * while registration makes the class known by name for decoding.
 */
#include "widgetsupport/ui/gradient_layer_config.h"

#include <mutex>

#include "platform/graphics/color.h"

namespace widgetsupport {

using foundation::field;

const foundation::FieldTable& QMGradientLayerConfig::internal_classInfo() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto table = foundation::FieldTable::of<QMGradientLayerConfig>({
      field("gradientColors", &QMGradientLayerConfig::gradientColors, {"NSArray", "UIColor"}),
      field("gradientLocations", &QMGradientLayerConfig::gradientLocations, {"NSArray", "NSNumber"}),
      field("startPoint", &QMGradientLayerConfig::startPoint),
      field("endPoint", &QMGradientLayerConfig::endPoint),
  });
  return table;
}

platform::Ref<QMGradientLayerConfig> QMGradientLayerConfig::make(platform::Ref<platform::Array> colors,
                                                                 platform::Ref<platform::Array> locations,
                                                                 double startX, double startY, double endX,
                                                                 double endY) {
  auto config = std::make_shared<QMGradientLayerConfig>();
  config->gradientColors = std::move(colors);
  config->gradientLocations = std::move(locations);
  config->startPoint = {startX, startY};
  config->endPoint = {endX, endY};
  // Must follow the four assignments, so that it works on a completely filled object.
  config->finishInit();
  return config;
}

void QMGradientLayerConfig::registerForCoding() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Colours are registered as well because gradientColors holds them.
    platform::Color::registerForCoding();
    QMDevirtualizedValueObject::registerForCoding<QMGradientLayerConfig>("QMGradientLayerConfig");
  });
}

}  // namespace widgetsupport
