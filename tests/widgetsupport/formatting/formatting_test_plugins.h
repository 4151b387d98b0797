// Plug-in functions of the formatting tests' registry: translations by hash key, and a
// downloadable language pack that records the plural arguments it is asked with.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/objects/object.h"

class KORUI18NContext;

namespace formatting_test {

struct State {
  std::mutex mutex;
  std::map<std::string, std::string> translations;  // hash key → text
  bool packInUse = false;
  std::vector<std::vector<int64_t>> packArguments;  // arguments of each pack lookup
};
inline State& state() {
  static State s;
  return s;
}

inline std::optional<std::string> overrideText(const std::string& hashKey) {
  std::lock_guard lock(state().mutex);
  auto found = state().translations.find(hashKey);
  if (found == state().translations.end()) return std::nullopt;
  return found->second;
}
inline bool packInUse(const platform::Ref<KORUI18NContext>&) {
  std::lock_guard lock(state().mutex);
  return state().packInUse;
}
inline std::optional<std::string> packLookup(const std::string&, std::span<const int64_t> arguments,
                                             const platform::Ref<KORUI18NContext>&) {
  std::lock_guard lock(state().mutex);
  state().packArguments.emplace_back(arguments.begin(), arguments.end());
  return std::nullopt;
}

}  // namespace formatting_test
