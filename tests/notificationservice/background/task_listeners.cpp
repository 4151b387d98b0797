/*
 * Keeps one process-wide journal of listener calls and lets tests block until it holds what they
 * expect. The three listeners append a line under the journal's mutex and wake the waiters, which
 * then look at the whole list again, so a call recorded before the wait began counts too. The
 * journal outlives a single test: lines from earlier calls still count until reset() empties it.
 */
#include "tests/notificationservice/background/task_listeners.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace task_listeners {
namespace {

struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;  // guarded by mutex
};

Journal& journal() {
  static Journal j;
  return j;
}

void record(const char* event, uint64_t taskIdentifier, const std::string& name) {
  Journal& j = journal();
  std::lock_guard<std::mutex> lock(j.mutex);
  // Identifier 7 with name "sync" passed to started() gives "started 7 sync", the exact text
  // waitForEvent compares.
  j.events.push_back(std::string(event) + " " + std::to_string(taskIdentifier) + " " + name);
  j.changed.notify_all();
}

}  // namespace

void expired(uint64_t taskIdentifier, const std::string& name) { record("expired", taskIdentifier, name); }
void ended(uint64_t taskIdentifier, const std::string& name) { record("ended", taskIdentifier, name); }
void started(uint64_t taskIdentifier, const std::string& name) { record("started", taskIdentifier, name); }

std::vector<std::string> events() {
  Journal& j = journal();
  std::lock_guard<std::mutex> lock(j.mutex);
  return j.events;
}

bool waitForEvents(size_t count) {
  Journal& j = journal();
  std::unique_lock<std::mutex> lock(j.mutex);
  return j.changed.wait_for(lock, std::chrono::seconds(10), [&] { return j.events.size() >= count; });
}

bool waitForEvent(const std::string& event) {
  Journal& j = journal();
  std::unique_lock<std::mutex> lock(j.mutex);
  return j.changed.wait_for(lock, std::chrono::seconds(10), [&] {
    return std::find(j.events.begin(), j.events.end(), event) != j.events.end();
  });
}

void reset() {
  Journal& j = journal();
  std::lock_guard<std::mutex> lock(j.mutex);
  j.events.clear();
}

}  // namespace task_listeners
