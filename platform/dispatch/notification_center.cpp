// Observer registry and synchronous/queued delivery of the notification centre.
#include "platform/base/mutex.h"
#include "platform/dispatch/notification_center.h"

#include <atomic>
#include <vector>

namespace platform {

namespace {

// Keeps a list of observers and delivers each post to those that match its name and sender. A post
// copies the matching entries under the mutex and calls or queues their blocks after releasing it,
// so a block can use the centre again without deadlock. Entries are shared, so one that is removed
// meanwhile stays alive for the posts and queued deliveries still holding it. Its atomic flag,
// cleared on removal, tells those holders to skip the block.
struct Observer {
  uint64_t id = 0;
  std::optional<std::string> name;
  Object* object = nullptr;  // identity only; never dereferenced
  dispatch::QueuePtr queue;
  NotificationBlock block;
  std::atomic<bool> active{true};
};

}  // namespace

struct NotificationCenter::State {
  platform::Mutex mutex;
  // Starts at 1 so that a default token, whose id is 0, matches no observer.
  uint64_t nextId KV_GUARDED_BY(mutex) = 1;
  std::vector<std::shared_ptr<Observer>> observers KV_GUARDED_BY(mutex);  // in order of addition
};

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* center = new NotificationCenter();  // leaked: posts may come at exit
  return *center;
}

NotificationCenter::NotificationCenter() : state_(std::make_unique<State>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationToken NotificationCenter::addObserver(std::optional<std::string> name, Id object,
                                                  dispatch::QueuePtr queue, NotificationBlock block) {
  auto observer = std::make_shared<Observer>();
  observer->name = std::move(name);
  // Stores the bare address, so observing a sender does not keep it alive.
  observer->object = object.get();
  observer->queue = std::move(queue);
  observer->block = std::move(block);
  platform::MutexLock lock(state_->mutex);
  observer->id = state_->nextId++;
  state_->observers.push_back(observer);
  return NotificationToken{observer->id};
}

void NotificationCenter::removeObserver(NotificationToken token) {
  std::shared_ptr<Observer> removed;
  {
    platform::MutexLock lock(state_->mutex);
    auto& list = state_->observers;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)->id == token.id) {
        removed = *it;
        list.erase(it);
        break;
      }
    }
  }
  // Erasing the entry hides it from later posts only; clearing the flag also reaches posts and
  // queued blocks that already hold a reference.
  if (removed) removed->active.store(false);
  // `removed` (and the block it holds) is released here, outside the lock.
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::shared_ptr<Observer>> matching;
  {
    platform::MutexLock lock(state_->mutex);
    for (const auto& o : state_->observers) {
      if (o->name && *o->name != notification.name) continue;
      if (o->object && o->object != notification.object.get()) continue;
      matching.push_back(o);
    }
  }
  for (const auto& o : matching) {
    // Checked for each observer just before its turn, since an earlier block in this same loop may
    // have removed it.
    if (!o->active.load() || !o->block) continue;
    if (o->queue) {
      o->queue->async([o, notification] {
        // Checked again when the queue gets here, because the observer may have been removed since
        // the post.
        if (o->active.load()) o->block(notification);
      });
    } else {
      o->block(notification);
    }
  }
}

void NotificationCenter::post(std::string name, Id object, Ref<Dictionary> userInfo) {
  post(Notification{std::move(name), std::move(object), std::move(userInfo)});
}

}  // namespace platform
