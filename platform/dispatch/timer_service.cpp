// The deadline list behind `after` and timer sources, and its service thread.
//
// Wake-up rule: the service wakes at the earliest (deadline + leeway) of all entries and then hands
// out every entry whose deadline has passed. An entry with leeway therefore fires within
// [deadline, deadline + leeway] and is batched with any wake-up that falls inside that window.
#include "platform/dispatch/timer_service.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/crashclient/signal_stack.h"
#include "platform/dispatch/thread_name.h"

namespace platform::dispatch::detail {

namespace {

struct Entry {
  uint64_t deadline = 0;
  uint64_t leeway = 0;
  uint64_t interval = kOneShot;
  TimerCallback callback;
};

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

struct TimerService::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<uint64_t, Entry> entries;  // guarded by mutex
  uint64_t nextId = 1;                // guarded by mutex
  uint64_t generation = 0;            // guarded by mutex; bumped by every change the thread must see
  // When the service thread waits: the moment it wakes by itself (UINT64_MAX: never); 0 while it
  // does not wait. An entry due no earlier than that needs no wake-up: the thread looks at the list
  // again when it wakes.
  uint64_t waitingUntil = 0;  // guarded by mutex
};

TimerService& TimerService::shared() {
  // Leaked on purpose: the service thread may still be waiting when static destructors run.
  static TimerService* service = new TimerService();
  return *service;
}

TimerService::TimerService() : state_(new State()) {
  std::thread([this] { threadMain(); }).detach();
}

uint64_t TimerService::schedule(uint64_t deadline, uint64_t leeway, uint64_t interval,
                                TimerCallback callback) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const uint64_t id = state_->nextId++;
  state_->entries.emplace(id, Entry{deadline, leeway, interval, std::move(callback)});
  if (state_->waitingUntil == 0 || saturatingAdd(deadline, leeway) < state_->waitingUntil) {
    ++state_->generation;
    state_->changed.notify_all();
  }
  return id;
}

void TimerService::cancel(uint64_t id) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->entries.erase(id);
}

std::optional<uint64_t> TimerService::nextWake() {
  std::lock_guard<std::mutex> lock(state_->mutex);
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
    std::lock_guard<std::mutex> lock(state_->mutex);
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
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->generation;
  state_->changed.notify_all();
}

void TimerService::threadMain() {
  platform::setCurrentThreadName("dispatch.timers");
  platform::crashclient::ensureAlternateSignalStack();
  for (;;) {
    std::optional<uint64_t> wake;
    uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      generation = state_->generation;
    }
    if (!platform::detail::virtualClockInstalled()) wake = nextWake();
    const uint64_t now = platform::detail::realMonotonicNanos();
    if (wake && *wake <= now) {
      fireDue(now);
      continue;
    }
    std::unique_lock<std::mutex> lock(state_->mutex);
    auto changedSince = [&] { return state_->generation != generation; };
    state_->waitingUntil = wake ? std::max<uint64_t>(*wake, 1) : std::numeric_limits<uint64_t>::max();
    if (!wake) {
      state_->changed.wait(lock, changedSince);
    } else {
      // The real monotonic clock is CLOCK_MONOTONIC, as is steady_clock on Linux. Far deadlines
      // (saturated sums) are clamped: the signed tick count must not wrap into the past.
      const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2);
      const auto until = std::chrono::steady_clock::time_point(
          std::chrono::nanoseconds(static_cast<int64_t>(std::min(*wake, limit))));
      state_->changed.wait_until(lock, until, changedSince);
    }
    state_->waitingUntil = 0;
  }
}

}  // namespace platform::dispatch::detail
