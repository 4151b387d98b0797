// QMKVOHandle: a key-value observation as an object. It holds the block to call with each change
// dictionary, the observed object (weakly) and the key path; whoever makes it registers it with
// platform::runtime::addObserver. `stopObserving` unregisters it once; freeing the handle does not.
//
// States: observing (made; registered by the creator) → stopped (after `stopObserving` found the
// object alive). A second `stopObserving`, or one after the object was freed, does nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/base/mutex.h"
#include "platform/objects/object.h"
#include "platform/runtime/key_value_observing.h"

namespace widgetsupport {

class QMKVOHandle final : public platform::runtime::KeyValueObserver {
 public:
  using Block = std::function<void(const platform::Ref<platform::Dictionary>& change)>;

  /// `initWithBlock:object:keyPath:`.
  [[nodiscard]] static std::shared_ptr<QMKVOHandle> make(Block block, const platform::Id& object, std::string keyPath);

  /// Calls the block (when one is set) with the change dictionary.
  void observeValueForKeyPath(const std::string& keyPath, const platform::Id& object,
                              const platform::Ref<platform::Dictionary>& change, void* context) override;
  /// While the object is alive and the handle has not stopped: removes the handle as observer of
  /// the key path and marks it stopped. Otherwise nothing.
  void stopObserving();

  [[nodiscard]] platform::Id object() const;
  void setObject(const platform::Id& object);
  [[nodiscard]] Block block() const;
  void setBlock(Block block);
  [[nodiscard]] std::string keyPath() const;
  void setKeyPath(std::string keyPath);
  [[nodiscard]] bool stoppedObserving() const;

  QMKVOHandle(Block block, const platform::Id& object, std::string keyPath)
      : block_(std::move(block)), object_(object), keyPath_(std::move(keyPath)) {}

 private:
  mutable platform::Mutex mutex_;
  bool stoppedObserving_ KV_GUARDED_BY(mutex_) = false;
  Block block_ KV_GUARDED_BY(mutex_);
  std::weak_ptr<platform::Object> object_ KV_GUARDED_BY(mutex_);
  std::string keyPath_ KV_GUARDED_BY(mutex_);
};

}  // namespace widgetsupport
