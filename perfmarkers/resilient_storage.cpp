// The storage proxy the crash-resilient listener writes through.
#include "perfmarkers/resilient_storage.h"

#include "platform/base/mutex.h"

namespace halvern::perflogger {

// Puts one mutex in front of an optional storage, so that marker events from several threads reach
// it one at a time. Each override tests target_ and hands its arguments on; target_ is set only
// here, at construction, which is why the methods that take no lock can test it too.
MRKResilientMarkerStorageProxy::MRKResilientMarkerStorageProxy(std::shared_ptr<MRKResilientMarkerStorage> target)
    : target_(std::move(target)) {}

void MRKResilientMarkerStorageProxy::onMarkerStart(int32_t markerId, uint32_t instanceKey) {
  // The guard lives until the target returns, so a slow target also holds up ends, drops and
  // annotations arriving on other threads.
  platform::MutexLock guard(lock_);
  if (target_) target_->onMarkerStart(markerId, instanceKey);
}

void MRKResilientMarkerStorageProxy::onMarkerEnd(int32_t markerId, uint32_t instanceKey) {
  platform::MutexLock guard(lock_);
  if (target_) target_->onMarkerEnd(markerId, instanceKey);
}

void MRKResilientMarkerStorageProxy::onMarkerDrop(int32_t markerId, uint32_t instanceKey) {
  platform::MutexLock guard(lock_);
  if (target_) target_->onMarkerDrop(markerId, instanceKey);
}

void MRKResilientMarkerStorageProxy::onMarkerAnnotate(int32_t markerId, uint32_t instanceKey,
                                                      std::vector<MRKAnnotation> annotations) {
  platform::MutexLock guard(lock_);
  // The vector came in by value, so moving it passes its buffer on without copying the
  // annotations.
  if (target_) target_->onMarkerAnnotate(markerId, instanceKey, std::move(annotations));
}

int64_t MRKResilientMarkerStorageProxy::onMarkerReserved(int32_t markerId, uint32_t instanceKey, int64_t first,
                                                         int64_t second) {
  return target_ ? target_->onMarkerReserved(markerId, instanceKey, first, second) : 0;
}

MRKResilientStorageReport MRKResilientMarkerStorageProxy::readReport() {
  return target_ ? target_->readReport() : MRKResilientStorageReport{};
}

std::unordered_set<int32_t> MRKResilientMarkerStorageProxy::markerIds() {
  return target_ ? target_->markerIds() : std::unordered_set<int32_t>{};
}

}  // namespace halvern::perflogger
