// Plug-in functions of the client layer's test registry (xplugins_test.manifest). Each reports
// the current plug-in index it runs under, so a test sees what the plug-in call did around it.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/objects/object.h"
#include "registry/xplugins.h"

namespace xplugins_test {

inline int32_t currentIndex() { return XPluginsCurrentPluginIndex; }

inline int32_t throwCurrentIndex() {
  throw std::runtime_error(std::to_string(XPluginsCurrentPluginIndex));
}

/// Calls function 0 as a plug-in call; returns {the index function 0 saw, this function's
/// index after the inner call returned}.
inline std::pair<int32_t, int32_t> nestedCall() {
  int32_t inner = XPluginsInvokeFunctionIndex<int32_t()>(0);
  return {inner, XPluginsCurrentPluginIndex};
}

inline void recordCurrentIndex(std::vector<int32_t>& seen) {
  seen.push_back(XPluginsCurrentPluginIndex);
}

/// Arguments of several kinds pass through unchanged, a move-only one included.
inline std::string describeArguments(const std::string& text, int64_t number,
                                     std::unique_ptr<int> owned) {
  return text + "/" + std::to_string(number) + "/" + std::to_string(owned ? *owned : -1);
}

/// An object carrying the index the function ran under.
inline platform::Id applicationObject() {
  return platform::Number::withInt(XPluginsCurrentPluginIndex);
}

}  // namespace xplugins_test
