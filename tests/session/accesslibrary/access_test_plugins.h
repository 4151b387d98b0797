// Plug-in functions of the access-library tests' registry (accesslibrary_test.manifest): the two
// providers a build may register, one object each for the whole test process.
#pragma once

#include "tests/session/accesslibrary/access_test_support.h"

namespace accesslibrary_test {

inline const std::shared_ptr<TestConfig>& registryConfig() {
  static const auto config = std::make_shared<TestConfig>();
  return config;
}

inline const std::shared_ptr<TestAccessControlConfig>& registryAccessControlConfig() {
  static const auto config = std::make_shared<TestAccessControlConfig>();
  return config;
}

inline platform::Id libraryConfigProvider() { return registryConfig(); }
inline platform::Id accessControlConfigProvider() { return registryAccessControlConfig(); }

}  // namespace accesslibrary_test
