// The localisation-bundle plug-in of the tests' registry: answers whatever bundle the test set.
#pragma once

#include "platform/app/bundle.h"

namespace localization_bundle_test {

/// What pluginBundle() returns; null by default.
inline platform::Ref<platform::Bundle> gPluginBundle;

inline platform::Ref<platform::Bundle> pluginBundle() { return gPluginBundle; }

}  // namespace localization_bundle_test
