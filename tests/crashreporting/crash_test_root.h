// One container root per test run, shared with the death tests' children (which inherit it
// through the environment), so a child's crash files can be checked by the parent.
#pragma once

#include <stdlib.h>

#include <cstdlib>

#include <string>

#include "platform/files/file_system.h"

namespace crash_test {

inline const std::string& containerRoot() {
  static const std::string root = [] {
    if (const char* inherited = std::getenv("KV_CONTAINER_ROOT")) return std::string(inherited);
    char directory[] = "/tmp/crashreporting-test-XXXXXX";
    std::string made = ::mkdtemp(directory) ? directory : "/tmp";
    ::setenv("KV_CONTAINER_ROOT", made.c_str(), 1);
    // Only the process that made the folder removes it; death-test children inherit it.
    static const std::string owned = made;
    std::atexit([] { (void)platform::fs::removeItem(owned); });
    return made;
  }();
  return root;
}

}  // namespace crash_test
