// Key-value observation over the associated-object side table: each observed object carries one
// registration list of its own.
#include "platform/runtime/key_value_observing.h"

#include <algorithm>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/runtime/associated_objects.h"

namespace platform::runtime {
namespace {

// One call of addObserver. The weak pointer decides whether the observer can still be called,
// while `identity` is only compared as an address and never dereferenced.
struct Registration {
  std::weak_ptr<KeyValueObserver> observer;
  const KeyValueObserver* identity;
  std::string keyPath;
  unsigned options;
  void* context;
};

// Handed out as a shared_ptr, so a caller working on the list keeps it and its mutex alive even if
// the object's entry goes away meanwhile.
struct Registrations {
  platform::Mutex mutex;
  std::vector<Registration> list KV_GUARDED_BY(mutex);
};

// Only the address of this variable serves as the key; its value is not read.
const char kRegistrationsKey = 0;

std::shared_ptr<Registrations> registrationsOf(const Object& object, bool create) {
  // Creation is serialised so that two first registrations cannot each install a list.
  static platform::Mutex creation;
  // Covers the lookup and the store together, since the side table locks each of them separately.
  // It is released on return, before any caller takes the list's own mutex.
  platform::MutexLock lock(creation);
  auto existing = std::static_pointer_cast<Registrations>(getAssociatedObject(object, &kRegistrationsKey));
  if (existing || !create) return existing;
  auto made = std::make_shared<Registrations>();
  setAssociatedObject(object, &kRegistrationsKey, made);
  return made;
}

}  // namespace

void addObserver(const Object& object, const std::shared_ptr<KeyValueObserver>& observer, const std::string& keyPath,
                 unsigned options, void* context) {
  if (!observer) return;
  auto registrations = registrationsOf(object, true);
  platform::MutexLock lock(registrations->mutex);
  registrations->list.push_back(Registration{observer, observer.get(), keyPath, options, context});
}

bool removeObserver(const Object& object, const KeyValueObserver& observer, const std::string& keyPath) {
  auto registrations = registrationsOf(object, false);
  if (!registrations) return false;
  platform::MutexLock lock(registrations->mutex);
  auto& list = registrations->list;
  // Searches from the back, so that of several equal registrations the latest one goes.
  auto found = std::find_if(list.rbegin(), list.rend(), [&](const Registration& r) {
    return r.identity == &observer && r.keyPath == keyPath;
  });
  if (found == list.rend()) return false;
  // A reverse iterator's base() is one place past its element, hence the step first: for the last
  // of three, found.base() is the end, and std::next(found).base() is index 2.
  list.erase(std::next(found).base());
  return true;
}

void didChangeValueForKeyPath(const Id& object, const std::string& keyPath, const Id& oldValue, const Id& newValue) {
  if (!object) return;
  auto registrations = registrationsOf(*object, false);
  if (!registrations) return;
  // The matching registrations are copied under the lock and called after it, so an observer may
  // add or remove registrations from its callback without deadlock; that shows from the next
  // announcement on. The shared_ptr keeps each observer alive until its call.
  std::vector<std::pair<std::shared_ptr<KeyValueObserver>, Registration>> toCall;
  {
    platform::MutexLock lock(registrations->mutex);
    for (const Registration& r : registrations->list)
      if (r.keyPath == keyPath)
        if (auto live = r.observer.lock()) toCall.emplace_back(std::move(live), r);
  }
  for (auto& [observer, r] : toCall) {
    // Each call gets a dictionary of its own, so what one observer does to it does not reach the
    // next. A null value is left out even when its option was asked for.
    auto change = MutableDictionary::make();
    change->setObject(num(kKeyValueChangeSetting), kKeyValueChangeKindKey);
    if ((r.options & kKeyValueObservingNew) && newValue) change->setObject(newValue, kKeyValueChangeNewKey);
    if ((r.options & kKeyValueObservingOld) && oldValue) change->setObject(oldValue, kKeyValueChangeOldKey);
    observer->observeValueForKeyPath(keyPath, object, change, r.context);
  }
}

size_t observationCount(const Object& object) {
  auto registrations = registrationsOf(object, false);
  if (!registrations) return 0;
  platform::MutexLock lock(registrations->mutex);
  return static_cast<size_t>(std::count_if(registrations->list.begin(), registrations->list.end(),
                                           [](const Registration& r) { return !r.observer.expired(); }));
}

}  // namespace platform::runtime
