// The force-default flag of the language-pack tests' registry: what the test last set.
#pragma once

#include <atomic>

namespace languagepacks_test {

inline std::atomic<bool>& forceDefaultFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}
inline bool forceDefault() { return forceDefaultFlag().load(); }

}  // namespace languagepacks_test
