// The announcer: fans a message out to every registered listener that answers it. Listeners are
// held weakly (a listener that is gone is skipped and forgotten) and hear a message in the order
// they were added, outside the announcer's lock, so a listener may add or remove listeners while
// it is being told.
//
//   announcer->announce<QMNetworkerListener>([](QMNetworkerListener& l) { l.networkOperationsDidChange(); });
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/object.h"

class QMRuntimeAnnouncer final : public platform::Object {
 public:
  [[nodiscard]] static platform::Ref<QMRuntimeAnnouncer> make() { return std::make_shared<QMRuntimeAnnouncer>(); }

  /// Adding a listener twice keeps one entry; a null listener is ignored.
  void addListener(const platform::Id& listener);
  void removeListener(const platform::Id& listener);

  /// Calls `message` with each current listener that is a `Protocol` (the others do not answer
  /// the message).
  template <class Protocol, class Message>
  void announce(Message&& message) {
    for (const platform::Id& listener : currentListeners()) {
      if (auto* answering = dynamic_cast<Protocol*>(listener.get())) message(*answering);
    }
  }

  [[nodiscard]] std::string className() const override { return "QMRuntimeAnnouncer"; }

 private:
  [[nodiscard]] std::vector<platform::Id> currentListeners();
  std::mutex mutex_;
  std::vector<std::weak_ptr<platform::Object>> listeners_;  // guarded by mutex_
};
