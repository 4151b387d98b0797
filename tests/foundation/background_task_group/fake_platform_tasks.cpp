/*
 * Keeps one process-wide record of begun and ended tasks behind a single mutex, and answers begins
 * and time queries with values a test has chosen. The record outlives a test, so a test calls
 * reset before it begins anything. waitForEnds sleeps on the condition variable that end signals.
 */
#include "tests/foundation/background_task_group/fake_platform_tasks.h"

#include <chrono>

namespace fake_platform_tasks {

State& state() {
  static State s;
  return s;
}

void reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.begun.clear();
  s.ended.clear();
  s.expirations.clear();
  s.nextIdentifier = 100;
  s.refuse = false;
  s.remaining = 1e9;
  s.journal = nullptr;
  s.onRemainingTime = nullptr;
}

uint64_t begin(const std::string& name, const std::function<void()>& expirationHandler) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.begun.push_back(name);
  // The name is already recorded here, so a refused begin still shows in begun.
  if (s.refuse) return 0;
  const uint64_t identifier = s.nextIdentifier++;
  s.expirations[identifier] = expirationHandler;
  return identifier;
}

void end(uint64_t identifier) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.ended.push_back(identifier);
  if (s.journal) s.journal->push_back("end " + std::to_string(identifier));
  s.changed.notify_all();
}

bool waitForEnds(size_t count) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  return s.changed.wait_for(lock, std::chrono::seconds(10), [&] { return s.ended.size() >= count; });
}

double remainingTime() {
  State& s = state();
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    hook = s.onRemainingTime;
  }
  // Runs a copy with the mutex released: the hook may begin a task, which locks the same mutex, or
  // clear the stored hook.
  if (hook) hook();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.remaining;
}

}  // namespace fake_platform_tasks
