// Background tasks inside an app extension: activities, the manager, and the registry functions
// with the task listeners of socket 0x0972D6A8.
#include "notificationservice/extension_background_activities.h"

#include <atomic>
#include <utility>

#include "platform/base/mutex.h"
#include "platform/dispatch/expiring_activity.h"
#include "registry/socket_records.h"

namespace {

using BackgroundTaskListener = void(uint64_t taskIdentifier, const std::string& name);

// Keeps extension background tasks open by blocking the platform's activity thread on a per-task
// semaphore until the task ends or expires. The manager maps identifiers to activities; ending a
// task removes its entry first and then signals the activity, whose flags decide under its own
// lock which thread runs the expiration handler. The registry functions wrap the shared manager
// and tell the registered listeners of begins, ends and expiries, skipping a record whose slot is
// -1. Neither lock is held while a thread waits or a handler runs.
void tellListeners(int32_t BackgroundTaskListenerRecord::*slot, uint64_t taskIdentifier, const std::string& name) {
  for (const BackgroundTaskListenerRecord& record : socketRecords<BackgroundTaskListenerRecord>(0x0972D6A8)) {
    const int32_t index = record.*slot;
    if (index == -1) continue;
    XPluginsInvokeFunctionIndex<BackgroundTaskListener>(index, taskIdentifier, name);
  }
}

}  // namespace

KVExtensionBackgroundActivity::KVExtensionBackgroundActivity(uint64_t taskIdentifier, std::string name,
                                                             std::function<void()> expirationHandler)
    : name_(std::move(name)), identifier_(taskIdentifier), expirationHandler_(std::move(expirationHandler)) {}

uint64_t KVExtensionBackgroundActivity::identifier() const {
  platform::MutexLock lock(lock_);
  return identifier_;
}

// Hands the handler back only after an expiry; after a normal end it is dropped without running.
// Returning it lets the caller run it once lock_ is released.
std::function<void()> KVExtensionBackgroundActivity::completeLocked() {
  completed_ = true;
  std::function<void()> handler;
  if (expired_) handler = std::move(expirationHandler_);
  expirationHandler_ = nullptr;
  identifier_ = 0;
  return handler;
}

void KVExtensionBackgroundActivity::beginWait() {
  {
    platform::MutexLock lock(lock_);
    // A second waiter is turned away because endWaitWithExpiration signals once, which would
    // release only one thread.
    if (ended_ || completed_ || waiting_) return;
    // Set under the same lock as the test above, so an expiry either sees a waiter and leaves the
    // handler to it, or has already ended the task. If the end lands just before the wait below,
    // the semaphore keeps the signal and the wait returns at once.
    waiting_ = true;
  }
  (void)semaphore_.wait(platform::dispatch::kWaitForever);
  std::function<void()> handler;
  {
    platform::MutexLock lock(lock_);
    waiting_ = false;
    handler = completeLocked();
  }
  if (handler) handler();
}

void KVExtensionBackgroundActivity::endWaitWithExpiration(bool expired) {
  std::function<void()> handler;
  {
    platform::MutexLock lock(lock_);
    if (ended_ || completed_) return;
    ended_ = true;
    // Recorded before the signal, so the woken thread finds it set when completeLocked decides
    // about the handler.
    expired_ = expired;
    // An expiry before any thread waits: no waiting thread will run the handler, so it runs here.
    // (A later beginWait sees the task ended and returns at once.)
    if (expired && !waiting_) handler = completeLocked();
  }
  semaphore_.signal();
  if (handler) handler();
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<KVExtensionBackgroundActivityManager> KVExtensionBackgroundActivityManager::create() {
  // make_shared cannot reach the private constructor. The manager must be owned by a shared_ptr,
  // since beginBackgroundTaskWithName relies on weak_from_this.
  return std::shared_ptr<KVExtensionBackgroundActivityManager>(new KVExtensionBackgroundActivityManager());
}

uint64_t KVExtensionBackgroundActivityManager::beginBackgroundTaskWithName(const std::string& name,
                                                                           std::function<void()> expirationHandler) {
  uint64_t taskIdentifier = 0;
  {
    platform::MutexLock lock(taskLock_);
    // The increment comes first, so identifiers start at 1 and 0 stays free to mean no task.
    taskIdentifier = ++taskIdentifiersCounter_;
    // The entry must exist before the activity is requested: the block may run on another thread
    // at once, and it looks the identifier up.
    taskIdToActivity_[taskIdentifier] =
        std::make_shared<KVExtensionBackgroundActivity>(taskIdentifier, name, std::move(expirationHandler));
  }
  std::weak_ptr<KVExtensionBackgroundActivityManager> weakSelf = weak_from_this();
  // One block serves both calls: false leads to the wait, true ends the task and so releases the
  // waiting thread. If true comes first, the handler runs on the calling thread and a later false
  // finds no entry.
  platform::performExpiringActivity(name, [weakSelf, taskIdentifier](bool expired) {
    auto self = weakSelf.lock();
    if (!self) return;
    if (expired) {
      self->_endBackgroundTask(taskIdentifier, true);
    } else {
      // The activity thread must not keep the manager alive while it waits.
      std::weak_ptr<KVExtensionBackgroundActivityManager> weak = self;
      self.reset();
      if (auto manager = weak.lock()) manager->_beginBackgroundTask(taskIdentifier);
    }
  });
  return taskIdentifier;
}

void KVExtensionBackgroundActivityManager::_beginBackgroundTask(uint64_t taskIdentifier) {
  std::shared_ptr<KVExtensionBackgroundActivity> activity;
  {
    platform::MutexLock lock(taskLock_);
    auto found = taskIdToActivity_.find(taskIdentifier);
    if (found == taskIdToActivity_.end()) return;  // ended before its activity started
    // This copy keeps the activity alive through the wait, even after _endBackgroundTask has
    // erased the table's entry.
    activity = found->second;
  }
  activity->beginWait();
}

void KVExtensionBackgroundActivityManager::_endBackgroundTask(uint64_t taskIdentifier, bool expired) {
  if (taskIdentifier == 0) return;
  std::shared_ptr<KVExtensionBackgroundActivity> activity;
  {
    platform::MutexLock lock(taskLock_);
    auto found = taskIdToActivity_.find(taskIdentifier);
    if (found == taskIdToActivity_.end()) return;  // unknown, or ended already
    // Taking the entry out under the lock lets exactly one end win; a later end or expiry of the
    // same identifier finds nothing.
    activity = std::move(found->second);
    taskIdToActivity_.erase(found);
  }
  // Called without taskLock_ because an expiry may run the handler right here, and the handler
  // made by KVExtensionBackgroundTaskBegin calls back into this table.
  activity->endWaitWithExpiration(expired);
}

std::vector<uint64_t> KVExtensionBackgroundActivityManager::backgroundTaskIdentifiers() const {
  platform::MutexLock lock(taskLock_);
  std::vector<uint64_t> identifiers;
  identifiers.reserve(taskIdToActivity_.size());
  for (const auto& entry : taskIdToActivity_) identifiers.push_back(entry.first);
  return identifiers;
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<KVExtensionBackgroundActivityManager> KVExtensionSharedBackgroundActivityManager() {
  // The pointer is never deleted, so no static destructor removes the manager at exit while
  // activity threads may still be using it.
  static const auto* shared =
      new std::shared_ptr<KVExtensionBackgroundActivityManager>(KVExtensionBackgroundActivityManager::create());
  return *shared;
}

uint64_t KVExtensionBackgroundTaskBegin(const std::string& name, const std::function<void()>& expirationHandler) {
  auto manager = KVExtensionSharedBackgroundActivityManager();
  // The handler learns its own identifier once begin has returned. An expiry racing with this
  // begin may still read 0; its task is then already out of the table, so ending 0 loses nothing.
  auto heldIdentifier = std::make_shared<std::atomic<uint64_t>>(0);
  const uint64_t taskIdentifier = manager->beginBackgroundTaskWithName(
      name, [heldIdentifier, name, expirationHandler] {
        const uint64_t identifier = heldIdentifier->load();
        tellListeners(&BackgroundTaskListenerRecord::expired, identifier, name);
        // An expiry has erased the task's entry before this handler runs, so the call finds
        // nothing left to end.
        KVExtensionSharedBackgroundActivityManager()->endBackgroundTask(identifier);
        if (expirationHandler) expirationHandler();
      });
  heldIdentifier->store(taskIdentifier);
  if (taskIdentifier != 0) tellListeners(&BackgroundTaskListenerRecord::started, taskIdentifier, name);
  return taskIdentifier;
}

void KVExtensionBackgroundTaskEnd(uint64_t taskIdentifier) {
  // The listeners are told before the table is consulted, so they also hear of an end for 0 or for
  // a task no longer open.
  tellListeners(&BackgroundTaskListenerRecord::ended, taskIdentifier, std::string());
  KVExtensionSharedBackgroundActivityManager()->endBackgroundTask(taskIdentifier);
}
