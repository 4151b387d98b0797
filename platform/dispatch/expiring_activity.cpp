// Expiring activities on threads of their own.
#include "platform/dispatch/expiring_activity.h"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/crashclient/signal_stack.h"
#include "platform/dispatch/thread_name.h"

namespace platform {

namespace {

struct Activity {
  std::string reason;
  std::function<void(bool)> block;
  bool ended = false;    // guarded by Registry::mutex
  bool expired = false;  // guarded by Registry::mutex
};

struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<Activity>> lasting;  // guarded by mutex
};

Registry& registry() {
  static Registry* r = new Registry();  // leaked: activity threads may outlive main
  return *r;
}

}  // namespace

void performExpiringActivity(std::string reason, std::function<void(bool expired)> block) {
  auto activity = std::make_shared<Activity>();
  activity->reason = std::move(reason);
  activity->block = std::move(block);
  auto& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.lasting.push_back(activity);
  }
  std::thread([activity] {
    setCurrentThreadName(activity->reason);
    crashclient::ensureAlternateSignalStack();
    if (activity->block) activity->block(false);
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    activity->ended = true;
    std::erase(r.lasting, activity);
  }).detach();
}

size_t expireActivities() {
  std::vector<std::shared_ptr<Activity>> due;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& a : r.lasting) {
      if (a->ended || a->expired) continue;
      a->expired = true;
      due.push_back(a);
    }
  }
  for (const auto& a : due) {
    std::thread([a] {
      setCurrentThreadName(a->reason);
      crashclient::ensureAlternateSignalStack();
      if (a->block) a->block(true);
    }).detach();
  }
  return due.size();
}

size_t activeExpiringActivityCount() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.lasting.size();
}

}  // namespace platform
