// Trace-scope listeners of the localisation tests' registry: they record "begin <name>" and
// "end <name>" in order.
#pragma once

#include <mutex>
#include <optional>
#include <span>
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

/// The override answers for the keys listed here.
inline std::vector<std::pair<std::string, std::string>>& overrides() {
  static std::vector<std::pair<std::string, std::string>> list;
  return list;
}
inline std::optional<std::string> overrideText(const std::string& hashKey) {
  for (const auto& [key, text] : overrides())
    if (key == hashKey) return text;
  return std::nullopt;
}
/// The source hook records "<hash key> <tag>".
inline std::vector<std::string>& sourceTags() {
  static std::vector<std::string> tags;
  return tags;
}
inline void sourceHook(const std::optional<std::string>& hashKey, const std::optional<std::string>&, const char* tag,
                       std::span<const int64_t>) {
  std::lock_guard lock(traceMutex());
  sourceTags().push_back(hashKey.value_or("(nil)") + " " + tag);
}

}  // namespace localisation_test
