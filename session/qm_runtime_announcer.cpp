// Listener fan-out; contract in qm_runtime_announcer.h.
#include "session/qm_runtime_announcer.h"

#include <algorithm>

// Keeps weak listener references in registration order under one mutex, pruning dead ones on
// removal and on each snapshot, which the header's announce walks after the lock is released.
void QMRuntimeAnnouncer::addListener(const platform::Id& listener) {
  if (!listener) return;
  std::lock_guard lock(mutex_);
  for (const auto& held : listeners_) {
    // An expired entry locks to null, which cannot match because null was rejected above.
    if (held.lock() == listener) return;
  }
  listeners_.push_back(listener);
}

void QMRuntimeAnnouncer::removeListener(const platform::Id& listener) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const std::weak_ptr<platform::Object>& held) {
    auto alive = held.lock();
    // Passing null therefore removes just the expired entries.
    return !alive || alive == listener;
  });
}

std::vector<platform::Id> QMRuntimeAnnouncer::currentListeners() {
  std::lock_guard lock(mutex_);
  std::vector<platform::Id> alive;
  std::erase_if(listeners_, [&](const std::weak_ptr<platform::Object>& held) {
    auto object = held.lock();
    if (!object) return true;
    // The strong reference keeps this listener alive until the caller drops the snapshot.
    alive.push_back(std::move(object));
    return false;
  });
  return alive;
}
