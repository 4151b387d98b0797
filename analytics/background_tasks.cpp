// The analytics stores' background tasks over the shared "Analytics" group.
#include "analytics/background_tasks.h"


#include "platform/base/mutex.h"
#include "registry/socket_records.h"

std::shared_ptr<KVBackgroundTaskGroup> sharedAnalyticsBackgroundTaskGroup() {
  // Never destroyed: destroying a group expires its tasks, which must not happen at exit.
  static const auto* group = new std::shared_ptr<KVBackgroundTaskGroup>(KVBackgroundTaskGroup::initWithLabel("Analytics"));
  return *group;
}

platform::Id KVAnalyticsBackgroundTaskBegin(const std::string& name, const std::function<void()>& expirationHandler) {
  return platform::num(static_cast<unsigned long long>(
      sharedAnalyticsBackgroundTaskGroup()->beginTaskWithName(name, expirationHandler)));
}

void KVAnalyticsBackgroundTaskEnd(const platform::Id& token) {
  auto number = platform::cast<platform::Number>(token);
  if (!number) return;
  sharedAnalyticsBackgroundTaskGroup()->endTask(number->unsignedLongLongValue());
}

void KVAnalyticsRunInBackgroundTask(const std::string& name, const std::function<void()>& block) {
  // The identifier is shared by the expiration handler and the normal end; whichever takes it
  // first ends the task, so it is ended once.
  struct Holder {
    platform::Mutex mutex;
    uint64_t identifier KV_GUARDED_BY(mutex) = 0;
    uint64_t take() {
      platform::MutexLock lock(mutex);
      const uint64_t taken = identifier;
      identifier = 0;
      return taken;
    }
  };
  auto holder = std::make_shared<Holder>();
  auto group = sharedAnalyticsBackgroundTaskGroup();
  const uint64_t identifier = group->beginTaskWithName(name, [holder, weakGroup = std::weak_ptr(group)] {
    const uint64_t taken = holder->take();
    if (auto g = weakGroup.lock(); g && taken != 0) g->endTask(taken);
  });
  {
    platform::MutexLock lock(holder->mutex);
    holder->identifier = identifier;
  }
  if (block) block();
  group->endTask(holder->take());
}

void KVAnalyticsRunStoreOperationInBackgroundActivity(const std::string& name, const std::function<void()>& block) {
  using Perform = void(const std::string&, const std::function<void()>&);
  auto records = socketRecordsIfDeclared<FunctionTripleRecord>(0x1E49EA7F);
  if (records.empty() || records.front().third == -1) {
    if (block) block();
    return;
  }
  XPluginsInvokeFunctionIndex<Perform>(records.front().third, name, block);
}
