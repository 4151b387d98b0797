// The marker tests' plug-in.
#include "perfmarkers/mrk_test_plugins.h"

#include <mutex>

namespace mrktest {

namespace {

std::mutex gMutex;
// Allocated once and never deleted, so a call made during static destruction still finds a live
// function.
std::function<platform::Id(const platform::Id&)>& installed() {  // guarded by gMutex
  static auto* transform = new std::function<platform::Id(const platform::Id&)>();
  return *transform;
}

}  // namespace

platform::Id transformAnnotationValue(const platform::Id& value) {
  std::function<platform::Id(const platform::Id&)> transform;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    // Copied under the lock and called after it is released: a transform that calls back into
    // these functions would otherwise deadlock on the non-recursive mutex.
    transform = installed();
  }
  return transform ? transform(value) : value;
}

void setAnnotationTransform(std::function<platform::Id(const platform::Id&)> transform) {
  std::lock_guard<std::mutex> lock(gMutex);
  installed() = std::move(transform);
}

}  // namespace mrktest

namespace mrktest {
namespace {
std::mutex gDefinitionMutex;
MRKScopedDefinition gDefinition;
}  // namespace

bool scopedMarkersOn() { return true; }

// The descriptor is ignored: every scope gets a copy of the one installed definition,
// default-constructed until a test sets it.
MRKScopedDefinition scopedDefinition(const MRKScopeDescriptor*) {
  std::lock_guard lock(gDefinitionMutex);
  return gDefinition;
}

void setScopedDefinition(MRKScopedDefinition definition) {
  std::lock_guard lock(gDefinitionMutex);
  gDefinition = std::move(definition);
}

}  // namespace mrktest

namespace mrktest {
// Each getter loads its own atomic, so settings changed together are not seen as one step.
bool resilientStorageOn() { return resilientStorageSwitch; }
bool resilientCriticalOn() { return resilientCriticalSwitch; }
int32_t resilientRecordFileBytes() { return resilientRecordBytes; }
int32_t resilientRingBufferBytes() { return resilientRingBytes; }
}  // namespace mrktest
