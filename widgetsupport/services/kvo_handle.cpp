// QMKVOHandle over the key-value observation stand-in of platform/runtime.
#include "platform/base/mutex.h"
#include "widgetsupport/services/kvo_handle.h"

namespace widgetsupport {

std::shared_ptr<QMKVOHandle> QMKVOHandle::make(Block block, const platform::Id& object, std::string keyPath) {
  return std::make_shared<QMKVOHandle>(std::move(block), object, std::move(keyPath));
}

void QMKVOHandle::observeValueForKeyPath(const std::string&, const platform::Id&,
                                         const platform::Ref<platform::Dictionary>& change, void*) {
  // The copy is taken through block(), which holds the mutex only while copying, so a setBlock
  // during the call affects the next change and not this one.
  Block block = this->block();  // called outside the lock: the block may use the handle
  if (block) block(change);
}

void QMKVOHandle::stopObserving() {
  std::string keyPath;
  platform::Id object;
  {
    // The test and the setting of the flag share one locked section, so of two concurrent callers
    // one goes on to unregister. Object and key path are copied out because the removal runs after
    // the lock is released; the strong reference keeps the object alive until then.
    platform::MutexLock lock(mutex_);
    object = object_.lock();
    if (!object || stoppedObserving_) return;
    stoppedObserving_ = true;
    keyPath = keyPath_;
  }
  (void)platform::runtime::removeObserver(*object, *this, keyPath);
}

platform::Id QMKVOHandle::object() const {
  platform::MutexLock lock(mutex_);
  return object_.lock();
}
void QMKVOHandle::setObject(const platform::Id& object) {
  platform::MutexLock lock(mutex_);
  // Changes what a later stopObserving unregisters from; no registration is moved here. The same
  // holds for setKeyPath.
  object_ = object;
}
QMKVOHandle::Block QMKVOHandle::block() const {
  platform::MutexLock lock(mutex_);
  return block_;
}
void QMKVOHandle::setBlock(Block block) {
  platform::MutexLock lock(mutex_);
  block_ = std::move(block);
}
std::string QMKVOHandle::keyPath() const {
  platform::MutexLock lock(mutex_);
  return keyPath_;
}
void QMKVOHandle::setKeyPath(std::string keyPath) {
  platform::MutexLock lock(mutex_);
  keyPath_ = std::move(keyPath);
}
bool QMKVOHandle::stoppedObserving() const {
  platform::MutexLock lock(mutex_);
  return stoppedObserving_;
}

}  // namespace widgetsupport
