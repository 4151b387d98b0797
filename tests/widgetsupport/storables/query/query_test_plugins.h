// The plug-in function of the query-configuration tests' registry (query_test.manifest).
#pragma once

#include <atomic>

namespace query_test {

/// What the Tessel switch answers.
inline std::atomic<bool>& tesselForced() {
  static std::atomic<bool> forced{false};
  return forced;
}

inline bool forceTessel() { return tesselForced().load(); }

}  // namespace query_test
