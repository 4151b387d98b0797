// `QMRuntimeAnnouncer<Listener>`: a component keeps one announcer, registers listeners on it and
// sends it messages of the listeners' interface; each message reaches every live listener that
// implements it. Listeners are held weakly: one that is freed drops out by itself, and is neither
// called nor counted. Optional methods live in interfaces of their own, which a listener answers
// when it derives from them (`dynamic_cast`).
//
// Delivery: the live listeners are copied under the announcer's mutex, and the mutex is released
// before any listener is called, so a listener may add or remove listeners or send another
// message to the same announcer (such changes apply from the next message on), and a registration
// on another thread waits only for the copy. The copy keeps the listeners alive while they are
// called. Any thread may send.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/objects/object.h"

template <class Listener>
class QMRuntimeAnnouncer {
 public:
  QMRuntimeAnnouncer() = default;
  QMRuntimeAnnouncer(const QMRuntimeAnnouncer&) = delete;
  QMRuntimeAnnouncer& operator=(const QMRuntimeAnnouncer&) = delete;

  /// Adds `listener` (null, or one already added, changes nothing).
  void addListener(const std::shared_ptr<Listener>& listener) {
    if (!listener) return;
    platform::MutexLock lock(mutex_);
    dropFreedListeners();
    for (const auto& known : listeners_) {
      if (known.lock() == listener) return;
    }
    listeners_.push_back(listener);
  }

  void removeListener(const std::shared_ptr<Listener>& listener) {
    platform::MutexLock lock(mutex_);
    std::erase_if(listeners_, [&](const std::weak_ptr<Listener>& known) {
      auto alive = known.lock();
      return !alive || alive == listener;
    });
  }

  /// Whether any listener is alive.
  [[nodiscard]] bool hasListeners() const { return !liveListeners().empty(); }

  /// The class names of the live listeners, in registration order (a listener that is a
  /// `platform::Object` gives its `className`, any other its type's name).
  [[nodiscard]] std::vector<std::string> listenerClassNames() const {
    std::vector<std::string> names;
    for (const auto& listener : liveListeners()) {
      if (const auto* object = dynamic_cast<const platform::Object*>(listener.get())) {
        names.push_back(object->className());
      } else {
        names.emplace_back(typeid(*listener).name());
      }
    }
    return names;
  }

  /// `respondsToSelector:`: whether any live listener implements `Interface` (the listeners'
  /// interface itself, or one of its optional-method interfaces).
  template <class Interface = Listener>
  [[nodiscard]] bool respondsTo() const {
    for (const auto& listener : liveListeners()) {
      if (implementer<Interface>(listener.get()) != nullptr) return true;
    }
    return false;
  }

  /// Sends `method` of `Interface` with `args` to every live listener implementing it, in
  /// registration order. With exactly one live listener that implements it, its result is the
  /// result; with several, the last one's; with none, a value-initialised result (nothing
  /// happens).
  template <class Interface, class Result, class... Params, class... Args>
  Result announce(Result (Interface::*method)(Params...), Args&&... args) {
    const auto snapshot = liveListeners();
    if constexpr (std::is_void_v<Result>) {
      for (const auto& listener : snapshot) {
        if (auto* target = implementer<Interface>(listener.get())) (target->*method)(args...);
      }
    } else {
      Result result{};
      for (const auto& listener : snapshot) {
        if (auto* target = implementer<Interface>(listener.get())) result = (target->*method)(args...);
      }
      return result;
    }
  }

 private:
  template <class Interface>
  static Interface* implementer(Listener* listener) {
    if constexpr (std::is_base_of_v<Interface, Listener>) {
      return listener;
    } else {
      return dynamic_cast<Interface*>(listener);
    }
  }

  [[nodiscard]] std::vector<std::shared_ptr<Listener>> liveListeners() const {
    std::vector<std::shared_ptr<Listener>> live;
    platform::MutexLock lock(mutex_);
    live.reserve(listeners_.size());
    for (const auto& known : listeners_) {
      if (auto alive = known.lock()) live.push_back(std::move(alive));
    }
    return live;
  }

  void dropFreedListeners() KV_REQUIRES(mutex_) {
    std::erase_if(listeners_, [](const std::weak_ptr<Listener>& known) { return known.expired(); });
  }

  mutable platform::Mutex mutex_;
  std::vector<std::weak_ptr<Listener>> listeners_ KV_GUARDED_BY(mutex_);  // registration order
};
