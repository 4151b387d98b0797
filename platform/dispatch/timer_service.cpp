// The deadline list behind `after` and timer sources, watched descriptors and the pool's delayed
// checks, and the one event thread that serves them.
//
// Wake-up rule: the service wakes at the earliest (deadline + leeway) of all entries and then hands
// out every entry whose deadline has passed. An entry with leeway therefore fires within
// [deadline, deadline + leeway] and is batched with any wake-up that falls inside that window.
#include "platform/dispatch/timer_service.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/base/mutex.h"
#include "platform/crashclient/signal_stack.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/exit_quiesce.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/thread_name.h"
#include "platform/process/diagnostics.h"
#include "platform/process/resource_exhaustion.h"

namespace platform::dispatch::detail {

namespace {

struct Entry {
  uint64_t deadline = 0;
  uint64_t leeway = 0;
  uint64_t interval = kOneShot;
  TimerCallback callback;
};

// How often the event thread looks at its list when it has no wake-up descriptor.
constexpr uint64_t kPollWithoutWakeFD = 1'000'000;
// How often the main thread looks at the watched descriptors when there is no event thread.
constexpr uint64_t kWatchPollWithoutThread = 10'000'000;

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

struct Watch {
  int fd = -1;
  std::function<void()> readable;
};

struct TimerService::State {
  platform::Mutex mutex;
  std::map<uint64_t, Entry> entries KV_GUARDED_BY(mutex);
  uint64_t nextId KV_GUARDED_BY(mutex) = 1;
  std::map<uint64_t, Watch> watches KV_GUARDED_BY(mutex);
  uint64_t nextWatchId KV_GUARDED_BY(mutex) = 1;
  uint64_t calling KV_GUARDED_BY(mutex) = 0;  // the watch whose callback runs now
  platform::CondVar callDone;   // `calling` went back to 0
  uint64_t checkAt KV_GUARDED_BY(mutex) = 0;  // 0: no check armed
  std::function<void()> check KV_GUARDED_BY(mutex);
  // When the service thread waits in ppoll: the moment it wakes by itself (UINT64_MAX: never); 0
  // while it does not wait. Only a change that needs it earlier, or a change of the watched set,
  // writes the wake-up eventfd; the thread looks at the state again before each wait anyway.
  uint64_t waitingUntil KV_GUARDED_BY(mutex) = 0;
  bool watchesChanged KV_GUARDED_BY(mutex) = false;  // the thread's descriptor list is stale
  std::thread::id thread;       // set once by the thread (without one: the thread serving it)
  int wakeFD = -1;              // eventfd
  bool threadless = false;      // set once, while the service is made

  // True when the thread waits past `until` (or, with `always`, when it waits at all): the caller
  // then calls wake() once it has let go of the lock, so that the woken thread does not block on
  // it straight away.
  bool needsWakeLocked(uint64_t until, bool always) KV_REQUIRES(mutex) {
    if (threadless) return true;  // the main queue is woken to look again
    if (waitingUntil == 0) return false;
    if (!always && until >= waitingUntil) return false;
    waitingUntil = 0;  // one wake-up per wait is enough
    return true;
  }
  void wake() const {
    if (threadless) {
      wakeMainQueue();
      return;
    }
    const uint64_t one = 1;
    (void)!::write(wakeFD, &one, sizeof one);
  }

  // The earliest moment something must be handed out (UINT64_MAX: none).
  uint64_t nextWakeLocked(bool virtualTime) KV_REQUIRES(mutex) {
    uint64_t wake = std::numeric_limits<uint64_t>::max();
    if (!virtualTime) {
      for (const auto& [id, e] : entries) wake = std::min(wake, saturatingAdd(e.deadline, e.leeway));
    }
    if (checkAt != 0) wake = std::min(wake, checkAt);
    return wake;
  }
};

namespace {
// The service, once it is made without a thread of its own.
std::atomic<TimerService*> gWithoutThread{nullptr};
}  // namespace

TimerService& TimerService::shared() {
  // Leaked on purpose: the service thread may still be waiting when static destructors run.
  static TimerService* service = new TimerService();
  return *service;
}

TimerService::TimerService() : state_(new State()) {
  state_->wakeFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->wakeFD < 0) {
    // Out of descriptors, most likely: nothing can wake the thread early, so it looks at its list
    // every millisecond instead (see kPollWithoutWakeFD).
    platform::reportDiagnostic("dispatch: no wake-up descriptor for the event thread; it polls every millisecond");
  }
  try {
    if (threadStartRefusedForTesting()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "refused for testing");
    }
    // What a deadline hands out (a block queued, a check) needs memory; without it the process
    // ends with one line rather than by terminate.
    std::thread([this] { platform::endingOnLackOfMemory([this] { threadMain(); }); }).detach();
  } catch (const std::system_error&) {
    // The main thread keeps the service's time instead (see timer_service.h).
    state_->threadless = true;
    gWithoutThread.store(this, std::memory_order_release);
  }
}

bool TimerService::hasThread() const { return !state_->threadless; }

void TimerService::handOutDue(bool virtualTime) {
  State& st = *state_;
  const uint64_t now = platform::detail::realMonotonicNanos();
  if (!virtualTime) fireDue(now);
  std::function<void()> check;
  {
    platform::MutexLock lock(st.mutex);
    if (st.checkAt != 0 && st.checkAt <= now) {
      st.checkAt = 0;
      check = std::move(st.check);
      st.check = nullptr;
    }
  }
  if (check) check();
}

void TimerService::callReadable(const std::vector<pollfd>& fds, const std::vector<uint64_t>& ids) {
  State& st = *state_;
  for (size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    std::function<void()> readable;
    {
      platform::MutexLock lock(st.mutex);
      auto found = st.watches.find(ids[i - 1]);
      if (found == st.watches.end()) continue;  // unwatched meanwhile
      st.calling = found->first;
      readable = found->second.readable;
    }
    readable();
    readable = nullptr;
    platform::MutexLock lock(st.mutex);
    st.calling = 0;
    st.callDone.notify_all();
  }
}

uint64_t TimerService::serveWithoutThread() {
  State& st = *state_;
  if (!st.threadless) return std::numeric_limits<uint64_t>::max();
  const bool virtualTime = platform::detail::virtualClockInstalled();
  handOutDue(virtualTime);
  std::vector<pollfd> fds(1, pollfd{-1, 0, 0});  // no wake-up descriptor: the first is ignored
  std::vector<uint64_t> ids;
  {
    platform::MutexLock lock(st.mutex);
    st.thread = std::this_thread::get_id();  // callbacks run here: unwatch from one returns at once
    for (const auto& [id, w] : st.watches) {
      fds.push_back(pollfd{w.fd, POLLIN, 0});
      ids.push_back(id);
    }
  }
  if (!ids.empty() && ::poll(fds.data(), fds.size(), 0) > 0) callReadable(fds, ids);
  platform::MutexLock lock(st.mutex);
  uint64_t wake = st.nextWakeLocked(virtualTime);
  if (!st.watches.empty()) {
    wake = std::min(wake, saturatingAdd(platform::detail::realMonotonicNanos(), kWatchPollWithoutThread));
  }
  return wake;
}

uint64_t serveEventsWithoutThread() {
  TimerService* service = gWithoutThread.load(std::memory_order_acquire);
  return service ? service->serveWithoutThread() : std::numeric_limits<uint64_t>::max();
}

uint64_t TimerService::schedule(uint64_t deadline, uint64_t leeway, uint64_t interval,
                                TimerCallback callback) {
  uint64_t id = 0;
  bool wake = false;
  {
    platform::MutexLock lock(state_->mutex);
    id = state_->nextId++;
    state_->entries.emplace(id, Entry{deadline, leeway, interval, std::move(callback)});
    wake = state_->needsWakeLocked(saturatingAdd(deadline, leeway), false);
  }
  if (wake) state_->wake();
  return id;
}

void TimerService::cancel(uint64_t id) {
  platform::MutexLock lock(state_->mutex);
  state_->entries.erase(id);
}

std::optional<uint64_t> TimerService::nextWake() {
  platform::MutexLock lock(state_->mutex);
  std::optional<uint64_t> wake;
  for (const auto& [id, e] : state_->entries) {
    const uint64_t w = saturatingAdd(e.deadline, e.leeway);
    if (!wake || w < *wake) wake = w;
  }
  return wake;
}

void TimerService::fireDue(uint64_t now) {
  struct Due {
    uint64_t deadline;
    uint64_t id;
    uint64_t fires;
    TimerCallback callback;
  };
  std::vector<Due> due;
  {
    platform::MutexLock lock(state_->mutex);
    for (auto it = state_->entries.begin(); it != state_->entries.end();) {
      Entry& e = it->second;
      if (e.deadline > now) {
        ++it;
        continue;
      }
      if (e.interval == kOneShot) {
        due.push_back({e.deadline, it->first, 1, std::move(e.callback)});
        it = state_->entries.erase(it);
        continue;
      }
      // Deadlines missed while the service was late are merged into this one hand-out.
      const uint64_t fires = 1 + (now - e.deadline) / e.interval;
      due.push_back({e.deadline, it->first, fires, e.callback});
      e.deadline = saturatingAdd(e.deadline, fires * e.interval);
      ++it;
    }
  }
  std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
    return a.deadline != b.deadline ? a.deadline < b.deadline : a.id < b.id;
  });
  for (auto& d : due) {
    if (d.callback) d.callback(d.fires);
  }
}

void TimerService::wake() {
  bool wake = false;
  {
    platform::MutexLock lock(state_->mutex);
    wake = state_->needsWakeLocked(0, true);
  }
  if (wake) state_->wake();
}

uint64_t TimerService::watch(int fd, std::function<void()> readable) {
  uint64_t id = 0;
  bool wake = false;
  {
    platform::MutexLock lock(state_->mutex);
    id = state_->nextWatchId++;
    state_->watches.emplace(id, Watch{fd, std::move(readable)});
    state_->watchesChanged = true;
    wake = state_->needsWakeLocked(0, true);
  }
  if (wake) state_->wake();
  return id;
}

void TimerService::unwatch(uint64_t id) {
  bool wake = false;
  {
    platform::MutexLock lock(state_->mutex);
    if (state_->watches.erase(id) == 0) return;
    state_->watchesChanged = true;
    wake = state_->needsWakeLocked(0, true);
  }
  if (wake) state_->wake();
  platform::UniqueLock lock(state_->mutex);
  if (std::this_thread::get_id() == state_->thread) return;  // from inside a callback
  state_->callDone.wait(lock, [&]() KV_REQUIRES(state_->mutex) { return state_->calling != id; });
}

bool TimerService::checkAtRealTime(uint64_t deadline, std::function<void()> check) {
  bool wake = false;
  {
    platform::MutexLock lock(state_->mutex);
    state_->checkAt = std::max<uint64_t>(deadline, 1);
    state_->check = std::move(check);
    wake = state_->needsWakeLocked(state_->checkAt, false);
  }
  if (wake) state_->wake();
  return !state_->threadless;
}

void TimerService::threadMain() {
  platform::setCurrentThreadName("dispatch.events");
  platform::crashclient::ensureAlternateSignalStack();
  State& st = *state_;
  {
    platform::MutexLock lock(st.mutex);
    st.thread = std::this_thread::get_id();
  }
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;  // ids[i] watches fds[i + 1]
  bool rebuild = true;
  for (;;) {
    const bool virtualTime = platform::detail::virtualClockInstalled();
    handOutDue(virtualTime);

    uint64_t wake = std::numeric_limits<uint64_t>::max();
    uint64_t now = 0;
    {
      platform::MutexLock lock(st.mutex);
      wake = st.nextWakeLocked(virtualTime);
      now = platform::detail::realMonotonicNanos();
      if (wake <= now) continue;
      if (rebuild || st.watchesChanged) {
        fds.assign(1, pollfd{st.wakeFD, POLLIN, 0});
        ids.clear();
        for (const auto& [id, w] : st.watches) {
          fds.push_back(pollfd{w.fd, POLLIN, 0});
          ids.push_back(id);
        }
        st.watchesChanged = false;
        rebuild = false;
      }
      st.waitingUntil = wake;
    }
    timespec timeout{};
    timespec* limit = nullptr;
    if (st.wakeFD < 0) wake = std::min(wake, saturatingAdd(now, kPollWithoutWakeFD));
    if (wake != std::numeric_limits<uint64_t>::max()) {
      const uint64_t left = wake - now;
      timeout.tv_sec = static_cast<time_t>(left / 1'000'000'000ull);
      timeout.tv_nsec = static_cast<long>(left % 1'000'000'000ull);
      limit = &timeout;
    }
    for (auto& p : fds) p.revents = 0;
    const int ready = ::ppoll(fds.data(), fds.size(), limit, nullptr);
    {
      platform::MutexLock lock(st.mutex);
      st.waitingUntil = 0;
    }
    if (ready <= 0) continue;  // timed out (or a signal): deadlines are looked at above
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      (void)!::read(st.wakeFD, &count, sizeof count);
    }
    callReadable(fds, ids);
  }
}

}  // namespace platform::dispatch::detail
