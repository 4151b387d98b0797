// A recording stand-in of the platform's background tasks, reached by the group under test through
// registry socket 0x49C3E1C6. Tests read what was begun and ended, choose the remaining time and
// whether a begin is refused, and play the platform's expiry by calling a kept expiration block.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fake_platform_tasks {

uint64_t begin(const std::string& name, const std::function<void()>& expirationHandler);
void end(uint64_t identifier);
double remainingTime();

struct State {
  std::mutex mutex;
  std::vector<std::string> begun;                            // names, in order
  std::vector<uint64_t> ended;                               // identifiers, in order
  std::map<uint64_t, std::function<void()>> expirations;     // by identifier
  uint64_t nextIdentifier = 100;
  bool refuse = false;
  double remaining = 1e9;
  std::vector<std::string>* journal = nullptr;               // also gets "end <id>" when set
  std::condition_variable changed;                           // notified at every end
  std::function<void()> onRemainingTime;                     // run (unlocked) when asked the time
};

State& state();
/// Clears everything and restores the defaults.
void reset();
/// Waits (at most 10 s of real time) until `count` ends have been recorded; false on time-out.
bool waitForEnds(size_t count);

}  // namespace fake_platform_tasks
