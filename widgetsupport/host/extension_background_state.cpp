// The extension's background state and the background-task facade; contracts in
// extension_background_state.h.
#include "widgetsupport/host/extension_background_state.h"

#include "foundation/background_task_group.h"
#include "platform/dispatch/queue.h"
#include "platform/objects/object.h"

namespace widgetsupport {

namespace {

// Ends the held task once: whoever swaps the identifier out ends it.
void endLifetimeTask(const std::shared_ptr<std::atomic<uint64_t>>& holder) {
  // The exchange is atomic, so if expiry and the timer both get here, one receives the identifier
  // and the other receives 0 and does nothing.
  const uint64_t identifier = holder->exchange(0);
  if (identifier != 0) KVBackgroundTaskGroupRunEndHook(identifier);
}

}  // namespace

std::shared_ptr<KVExtensionBackgroundStateManager> KVExtensionBackgroundStateManager::make() {
  // The constructor is private, so std::make_shared cannot reach it and the object is made with
  // `new`.
  std::shared_ptr<KVExtensionBackgroundStateManager> manager(new KVExtensionBackgroundStateManager());
  std::weak_ptr<KVExtensionBackgroundStateManager> weak = manager;
  auto& center = platform::NotificationCenter::defaultCenter();
  const std::pair<const char*, void (KVExtensionBackgroundStateManager::*)()> handlers[4] = {
      {platform::NSExtensionHostWillEnterForegroundNotification,
       &KVExtensionBackgroundStateManager::_extensionWillEnterForeground},
      {platform::NSExtensionHostDidEnterBackgroundNotification,
       &KVExtensionBackgroundStateManager::_extensionDidEnterBackground},
      {platform::NSExtensionHostWillResignActiveNotification,
       &KVExtensionBackgroundStateManager::_extensionWillResignActive},
      {platform::NSExtensionHostDidBecomeActiveNotification,
       &KVExtensionBackgroundStateManager::_extensionDidBecomeActive},
  };
  for (size_t i = 0; i < 4; ++i) {
    manager->tokens_[i] = center.addObserver(handlers[i].first, nullptr, nullptr,
                                             [weak, handler = handlers[i].second](const platform::Notification&) {
                                               // The observers hold the manager weakly, so they do
                                               // not keep it alive. Locking keeps it alive while
                                               // its handler runs, and a notification that comes
                                               // after it is gone does nothing.
                                               if (auto self = weak.lock()) (self.get()->*handler)();
                                             });
  }
  return manager;
}

KVExtensionBackgroundStateManager::~KVExtensionBackgroundStateManager() {
  // Each token from `make` is handed back, so the centre does not keep observers for a dead
  // manager.
  for (const auto& token : tokens_) platform::NotificationCenter::defaultCenter().removeObserver(token);
}

void KVExtensionBackgroundStateManager::_extensionWillResignActive() {
  state_ = kBackgrounded;
  // The holder is shared by both closures because the identifier is known only after the begin
  // call returns, and the closures outlive this method and possibly the manager. Starting at 0
  // makes an expiry that runs before the store harmless. The delayed block then still ends the
  // task.
  auto holder = std::make_shared<std::atomic<uint64_t>>(0);
  holder->store(KVBackgroundTaskGroupRunBeginHook(kKVExtensionLifetimeTaskName, [holder] { endLifetimeTask(holder); }));
  // If no task was begun, the holder stays 0 and this block ends nothing. A second resignation
  // within 5 s gets its own holder, so neither timer can end the other's task.
  platform::dispatch::mainQueue()->after(kKVExtensionLifetimeTaskNanos, [holder] { endLifetimeTask(holder); });
}

QMBackgroundTaskScheduler& QMBackgroundTaskScheduler::sharedInstance() {
  // Created on first use and never deleted, so the reference stays valid even while other statics
  // are being destroyed at exit.
  static auto* scheduler = new QMBackgroundTaskScheduler();
  return *scheduler;
}

uint64_t QMBackgroundTaskScheduler::beginQMBackgroundTaskWithName(const std::string& name,
                                                                 const std::function<void()>& expirationHandler) {
  // The identifier goes back to the caller, who must pass it to `endQMBackgroundTask`, as nothing
  // is recorded here.
  return KVBackgroundTaskGroupRunBeginHook(name, expirationHandler);
}

void QMBackgroundTaskScheduler::endQMBackgroundTask(uint64_t identifier) { KVBackgroundTaskGroupRunEndHook(identifier); }

}  // namespace widgetsupport
