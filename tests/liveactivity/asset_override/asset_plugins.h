// The plug-ins of the asset socket and the colour tokens that the test registry hands out.
#pragma once

#include <cstdint>

#include "liveactivity/activity_images.h"

namespace asset_test {

QMWidgetAssetOverrideResult overrideImage(uint32_t assetId, const platform::Id& traitCollection);
QMWidgetAssetObjectAndSize sizedObject(uintptr_t first, uintptr_t second, uintptr_t third);
platform::Id feedPostColor();
platform::Id otherColor();

}  // namespace asset_test
