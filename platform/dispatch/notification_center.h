// The notification centre: named broadcasts inside the process, with block observers. The
// application-state notifications that the program triggers are in application.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/objects/object.h"

namespace platform {

// What the host application's state changes look like from inside an app extension: the system
// posts these on the extension's default centre (the program plays the system here).
inline constexpr const char* NSExtensionHostWillEnterForegroundNotification =
    "NSExtensionHostWillEnterForegroundNotification";
inline constexpr const char* NSExtensionHostDidEnterBackgroundNotification =
    "NSExtensionHostDidEnterBackgroundNotification";
inline constexpr const char* NSExtensionHostWillResignActiveNotification = "NSExtensionHostWillResignActiveNotification";
inline constexpr const char* NSExtensionHostDidBecomeActiveNotification = "NSExtensionHostDidBecomeActiveNotification";

/// One broadcast: its name, the object that sent it (any object, or null) and extra values.
struct Notification {
  std::string name;
  Id object;
  Ref<Dictionary> userInfo;
};

using NotificationBlock = std::function<void(const Notification&)>;

/// Identifies one observer for `removeObserver`. 0 is never an observer.
struct NotificationToken {
  uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
  friend bool operator==(NotificationToken, NotificationToken) = default;
};

/// Observers are matched by name (none: every name) and by sender (null: any sender; otherwise
/// the very same object, compared by identity). A post calls every matching observer in the order
/// they were added:
///  - an observer added without a queue runs on the posting thread, before `post` returns;
///  - an observer added with a queue has its block submitted to that queue (`async`) with a copy
///    of the notification; `post` does not wait for it.
/// Once `removeObserver` has returned, no later post reaches that observer, and queued deliveries
/// not yet started are dropped (a post already running on another thread may still be calling
/// it). Observers may add and remove observers,
/// and post, from inside their blocks. Thread-safe; blocks are never called with a lock held.
class NotificationCenter {
 public:
  /// The process's default centre; created on first use, never destroyed.
  static NotificationCenter& defaultCenter();

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  [[nodiscard]] NotificationToken addObserver(std::optional<std::string> name, Id object,
                                              dispatch::QueuePtr queue, NotificationBlock block);
  /// Unknown and already removed tokens are ignored.
  void removeObserver(NotificationToken token);

  void post(const Notification& notification);
  void post(std::string name, Id object = nullptr, Ref<Dictionary> userInfo = nullptr);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
