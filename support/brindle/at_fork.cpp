// The at-fork handler list (at_fork.h). The list and its lock live in static storage that is
// never destroyed, because a fork may happen while static objects are being torn down.
#include "support/brindle/at_fork.h"

#include <pthread.h>

#include <list>
#include <map>
#include <mutex>
#include <new>

#include "platform/base/mutex.h"
#include "support/brindle/exception.h"

namespace brindle::detail {
namespace {

struct Record {
  const void* identity;
  std::function<bool()> prepare;
  std::function<void()> parent;
  std::function<void()> child;
};

struct HandlerList {
  platform::Mutex mutex;  // held from prepare() until parent() or child()
  std::list<Record> records KV_GUARDED_BY(mutex);  // oldest first
  std::map<const void*, std::list<Record>::iterator> byIdentity KV_GUARDED_BY(mutex);
};

HandlerList& handlerList() {
  alignas(HandlerList) static unsigned char storage[sizeof(HandlerList)];
  static HandlerList* const list = ::new (storage) HandlerList();
  return *list;
}

std::once_flag hooksInstalled;

}  // namespace

void ForkHandlerList::append(const void* identity, std::function<bool()> prepare,
                             std::function<void()> parent, std::function<void()> child) {
  std::call_once(hooksInstalled, [] {
    int err = ::pthread_atfork(&ForkHandlerList::prepare, &ForkHandlerList::parent,
                               &ForkHandlerList::child);
    if (err != 0) {
      throwSystemError(err, "pthread_atfork failed");
    }
  });
  HandlerList& list = handlerList();
  platform::MutexLock lock(list.mutex);
  if (identity != nullptr && list.byIdentity.count(identity) != 0) {
    throwInvalidArgument("at-fork: append: duplicate");
  }
  list.records.push_back(
      Record{identity, std::move(prepare), std::move(parent), std::move(child)});
  if (identity != nullptr) {
    list.byIdentity.emplace(identity, std::prev(list.records.end()));
  }
}

// The list's mutex is taken by prepare() and let go by parent() or child(), around the fork: the
// analysis cannot follow a lock held from one call to the next.
void ForkHandlerList::prepare() KV_NO_THREAD_SAFETY_ANALYSIS {
  HandlerList& list = handlerList();
  list.mutex.lock();  // released by parent() or child()
  for (;;) {
    auto declined = list.records.rend();
    for (auto it = list.records.rbegin(); it != list.records.rend(); ++it) {
      if (it->prepare && !it->prepare()) {
        declined = it;
        break;
      }
    }
    if (declined == list.records.rend()) {
      return;
    }
    // Undo the records prepared so far, newest first, then try the whole pass again.
    for (auto it = list.records.rbegin(); it != declined; ++it) {
      if (it->parent) {
        it->parent();
      }
    }
  }
}

void ForkHandlerList::parent() KV_NO_THREAD_SAFETY_ANALYSIS {
  HandlerList& list = handlerList();
  for (Record& r : list.records) {
    if (r.parent) {
      r.parent();
    }
  }
  list.mutex.unlock();
}

void ForkHandlerList::child() KV_NO_THREAD_SAFETY_ANALYSIS {
  HandlerList& list = handlerList();
  for (Record& r : list.records) {
    if (r.child) {
      r.child();
    }
  }
  list.mutex.unlock();
}

}  // namespace brindle::detail
