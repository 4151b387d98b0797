// The plug-in of the marker tests' registry (perfmarkers_test.manifest): an annotation value
// transform that the tests switch on.
#pragma once

#include <functional>

#include "platform/core/object.h"

namespace mrktest {

/// Returns the value through the installed transform, or unchanged while none is installed.
platform::Id transformAnnotationValue(const platform::Id& value);
/// Installs a transform (an empty function removes it).
void setAnnotationTransform(std::function<platform::Id(const platform::Id&)> transform);

}  // namespace mrktest
