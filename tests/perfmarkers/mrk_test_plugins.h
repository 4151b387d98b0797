// The plug-in of the marker tests' registry (perfmarkers_test.manifest): an annotation value
// transform that the tests switch on.
#pragma once

#include <functional>

#include "perfmarkers/scoped_annotation.h"
#include "platform/core/object.h"

namespace mrktest {

/// Returns the value through the installed transform, or unchanged while none is installed.
platform::Id transformAnnotationValue(const platform::Id& value);
/// Installs a transform (an empty function removes it).
void setAnnotationTransform(std::function<platform::Id(const platform::Id&)> transform);

/// Socket 0x52E28861: scoped marker blocks are on in the marker tests.
bool scopedMarkersOn();
/// Socket 0x2E344667: the definition the tests installed (none by default).
MRKScopedDefinition scopedDefinition(const MRKScopeDescriptor* descriptor);
void setScopedDefinition(MRKScopedDefinition definition);

}  // namespace mrktest
