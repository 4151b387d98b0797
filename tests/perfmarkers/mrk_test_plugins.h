// The plug-in of the marker tests' registry (perfmarkers_test.manifest): an annotation value
// transform that the tests switch on, scoped marker blocks and the crash-resilient storage's
// switches and capacities.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "perfmarkers/scoped_annotation.h"
#include "platform/objects/object.h"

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

/// Socket 0x09F981DF: the crash-resilient storage's switches and capacities, as the tests set them.
inline std::atomic<bool> resilientStorageSwitch{false};
inline std::atomic<bool> resilientCriticalSwitch{false};
inline std::atomic<int32_t> resilientRecordBytes{128 * 16};
inline std::atomic<int32_t> resilientRingBytes{2048};
bool resilientStorageOn();
bool resilientCriticalOn();
int32_t resilientRecordFileBytes();
int32_t resilientRingBufferBytes();

}  // namespace mrktest
