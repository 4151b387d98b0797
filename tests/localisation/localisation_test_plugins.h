// Trace-scope listeners of the localisation tests' registry: they record "begin <name>" and
// "end <name>" in order.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace localisation_test {

inline std::mutex& traceMutex() {
  static std::mutex m;
  return m;
}
inline std::vector<std::string>& traceEvents() {
  static std::vector<std::string> events;
  return events;
}
inline void traceScopeBegan(const char* name, const void*, const char* (*)(const void*)) {
  std::lock_guard lock(traceMutex());
  traceEvents().push_back(std::string("begin ") + name);
}
inline void traceScopeEnded(const char* name, const void*, const char* (*)(const void*)) {
  std::lock_guard lock(traceMutex());
  traceEvents().push_back(std::string("end ") + name);
}

}  // namespace localisation_test
