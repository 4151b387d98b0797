// Recording background-task listeners (socket 0x0972D6A8 of the test registry): each call is kept
// as "<event> <identifier> <name>", and tests wait for a number of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace task_listeners {

void expired(uint64_t taskIdentifier, const std::string& name);
void ended(uint64_t taskIdentifier, const std::string& name);
void started(uint64_t taskIdentifier, const std::string& name);

/// The calls so far, in order.
std::vector<std::string> events();
/// Waits (at most 10 s of real time) until `count` calls have been recorded; false on time-out.
bool waitForEvents(size_t count);
/// Waits (at most 10 s of real time) until `event` has been recorded; false on time-out.
bool waitForEvent(const std::string& event);
void reset();

}  // namespace task_listeners
