// Expiring activities on the dispatch pool's threads.
#include "platform/dispatch/expiring_activity.h"

#include <functional>
#include <memory>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/dispatch/exit_quiesce.h"
#include "platform/dispatch/thread_name.h"

namespace platform {

namespace {

struct Activity;

struct Registry {
  platform::Mutex mutex;
  std::vector<std::shared_ptr<Activity>> lasting KV_GUARDED_BY(mutex);
};

Registry& registry() {
  static Registry* r = new Registry();  // leaked: activity calls may outlive main
  return *r;
}

// Its flags are under the registry's mutex.
struct Activity {
  std::string reason;
  std::function<void(bool)> block;
  bool started KV_GUARDED_BY(registry().mutex) = false;  // its first call has begun
  bool ended KV_GUARDED_BY(registry().mutex) = false;
  bool expired KV_GUARDED_BY(registry().mutex) = false;
};

// Runs `call` on a pool thread named after the activity while it runs. The pool never lets a job
// wait behind busy threads, so the call starts at once, as on a thread of its own, without a
// thread being started for each activity. It is on no queue: work waiting for the queues to be
// idle does not wait for an activity. `ownThread` (the first call, which may wait as long as the
// activity lasts): only a pool thread runs it, so while none can be had it waits for one; any
// other call runs on the main thread between its blocks when no pool thread can be had.
void runNamed(const std::string& reason, std::function<void()> call, bool ownThread) {
  dispatch::detail::runOnPoolThread(
      [reason, call = std::move(call)] {
        const std::string poolName = currentThreadName();
        setCurrentThreadName(reason);
        call();
        setCurrentThreadName(poolName);
      },
      ownThread);
}

// Ends the activity: it no longer lasts.
void end(const std::shared_ptr<Activity>& activity) {
  platform::MutexLock lock(registry().mutex);
  activity->ended = true;
  std::erase(registry().lasting, activity);
}

}  // namespace

void performExpiringActivity(std::string reason, std::function<void(bool expired)> block) {
  auto activity = std::make_shared<Activity>();
  activity->reason = std::move(reason);
  activity->block = std::move(block);
  {
    platform::MutexLock lock(registry().mutex);
    registry().lasting.push_back(activity);
  }
  runNamed(
      activity->reason,
      [activity] {
        {
          // Expired and ended before a thread was had for it: its time is over.
          platform::MutexLock lock(registry().mutex);
          if (activity->ended) return;
          activity->started = true;
        }
        if (activity->block) activity->block(false);
        end(activity);
      },
      true);
}

namespace {

// Expires every lasting activity not yet expired: each `block(true)` run by `run`.
size_t expire(const std::function<void(const std::shared_ptr<Activity>&, std::function<void()>)>& run) {
  std::vector<std::shared_ptr<Activity>> due;
  {
    platform::MutexLock lock(registry().mutex);
    for (const auto& a : registry().lasting) {
      if (a->ended || a->expired) continue;
      a->expired = true;
      due.push_back(a);
    }
  }
  for (const auto& a : due) {
    run(a, [a] {
      if (a->block) a->block(true);
      // An activity whose first call never had a thread ends with its expiry: nothing else
      // would end it.
      bool started = false;
      {
        platform::MutexLock lock(registry().mutex);
        started = a->started;
      }
      if (!started) end(a);
    });
  }
  return due.size();
}

}  // namespace

size_t expireActivities() {
  return expire([](const std::shared_ptr<Activity>& a, std::function<void()> call) {
    runNamed(a->reason, std::move(call), false);
  });
}

size_t expireActivitiesOnThisThread() {
  return expire([](const std::shared_ptr<Activity>&, const std::function<void()>& call) { call(); });
}

size_t activeExpiringActivityCount() {
  platform::MutexLock lock(registry().mutex);
  return registry().lasting.size();
}

}  // namespace platform
