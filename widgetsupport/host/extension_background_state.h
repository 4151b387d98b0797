// The extension's view of its host application's state and the background-task scheduler facade.
// (The process's time source, `KVTimeMachine`, is foundation/time_machine.h.)
//
// `KVExtensionBackgroundStateManager` follows the four host notifications the system posts on the
// default notification centre: will-enter-foreground and did-become-active make it active (0);
// did-enter-background and will-resign-active make it backgrounded (1). Resigning active also
// begins a short background task, "com.halvern.extension.lifetime.extension", so the extension
// may finish what it is doing: the task is ended 5 s later on the main queue, or on expiry,
// whichever comes first, and only once (each resignation has a task of its own).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/notification_center.h"

namespace widgetsupport {

/// The name of the background task begun when the host resigns active.
inline constexpr const char* kKVExtensionLifetimeTaskName = "com.halvern.extension.lifetime.extension";
/// How long that task is held, in nanoseconds.
inline constexpr uint64_t kKVExtensionLifetimeTaskNanos = 5'000'000'000ULL;

class KVExtensionBackgroundStateManager : public std::enable_shared_from_this<KVExtensionBackgroundStateManager> {
 public:
  enum : uint64_t { kActive = 0, kBackgrounded = 1 };

  /// `init`: starts active and observes the host notifications (any sender) on the default centre
  /// until the manager goes.
  [[nodiscard]] static std::shared_ptr<KVExtensionBackgroundStateManager> make();
  ~KVExtensionBackgroundStateManager();

  /// 0 while active, 1 otherwise.
  [[nodiscard]] uint64_t applicationState() const { return state_.load(); }
  [[nodiscard]] bool isApplicationActive() const { return applicationState() == kActive; }
  [[nodiscard]] bool isApplicationBackgrounded() const { return applicationState() == kBackgrounded; }
  [[nodiscard]] bool isApplicationInactive() const { return false; }
  [[nodiscard]] bool supportsBackgroundRefreshStatus() const { return false; }
  /// Always 1 (denied): an extension does no background refresh.
  [[nodiscard]] int64_t backgroundRefreshStatus() const { return 1; }

  void extensionDidBecomeActive() { state_ = kActive; }
  void extensionDidReturnToHostApp() { state_ = kBackgrounded; }

  // The notification handlers.
  void _extensionWillEnterForeground() { state_ = kActive; }
  void _extensionDidEnterBackground() { state_ = kBackgrounded; }
  void _extensionWillResignActive();
  void _extensionDidBecomeActive() { state_ = kActive; }

  KVExtensionBackgroundStateManager(const KVExtensionBackgroundStateManager&) = delete;
  KVExtensionBackgroundStateManager& operator=(const KVExtensionBackgroundStateManager&) = delete;

 private:
  KVExtensionBackgroundStateManager() = default;

  std::atomic<uint64_t> state_{kActive};
  platform::NotificationToken tokens_[4];
};

/// The background-task facade the support library's callers use; it has no state of its own.
class QMBackgroundTaskScheduler {
 public:
  [[nodiscard]] static QMBackgroundTaskScheduler& sharedInstance();

  /// Begins a task through the background-task plug-in; its identifier, 0 when there is no plug-in
  /// or the platform refused.
  [[nodiscard]] uint64_t beginQMBackgroundTaskWithName(const std::string& name,
                                                       const std::function<void()>& expirationHandler);
  void endQMBackgroundTask(uint64_t identifier);
  void applicationWillEnterForeground() {}
  void applicationDidEnterBackground() {}
};

}  // namespace widgetsupport
