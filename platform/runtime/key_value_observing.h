// Key-value observation (`addObserver:forKeyPath:options:context:`): observers registered on an
// object for a key path are told of each change that the object's owner announces with
// `didChangeValueForKeyPath`. The registrations live beside the object (an associated value,
// see associated_objects.h) and go with it; observers are held weakly, so a freed observer is
// never called. Any thread; observers are called on the announcing thread, outside every lock.
#pragma once

#include <memory>
#include <string>

#include "platform/objects/object.h"

namespace platform::runtime {

/// The change dictionary's keys (`NSKeyValueChangeKindKey` and friends) and the kind of a set.
inline constexpr const char* kKeyValueChangeKindKey = "kind";
inline constexpr const char* kKeyValueChangeNewKey = "new";
inline constexpr const char* kKeyValueChangeOldKey = "old";
inline constexpr long kKeyValueChangeSetting = 1;

/// `NSKeyValueObservingOptions`: which values the change dictionary carries.
enum KeyValueObservingOption : unsigned { kKeyValueObservingNew = 1, kKeyValueObservingOld = 2 };

class KeyValueObserver {
 public:
  virtual ~KeyValueObserver() = default;
  virtual void observeValueForKeyPath(const std::string& keyPath, const Id& object, const Ref<Dictionary>& change,
                                      void* context) = 0;
};

/// Registers `observer` for `keyPath` on `object` (which must be owned by a shared_ptr). The
/// same observer may be registered more than once; each registration is told separately.
void addObserver(const Object& object, const std::shared_ptr<KeyValueObserver>& observer, const std::string& keyPath,
                 unsigned options, void* context);
/// Removes the latest registration of `observer` for `keyPath`. False when there is none (the
/// platform raises there; nothing is changed here).
bool removeObserver(const Object& object, const KeyValueObserver& observer, const std::string& keyPath);
/// Tells every live observer registered for `keyPath` on `object` that its value went from
/// `oldValue` to `newValue` (null for none).
void didChangeValueForKeyPath(const Id& object, const std::string& keyPath, const Id& oldValue, const Id& newValue);
/// The number of registrations on `object` (live observers only).
[[nodiscard]] size_t observationCount(const Object& object);

}  // namespace platform::runtime
