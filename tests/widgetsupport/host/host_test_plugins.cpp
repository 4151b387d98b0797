/*
 * Keeps one optional agent text behind a mutex, so a test can set or clear it while other threads
 * read it as an object or null.
 */
#include "tests/widgetsupport/host/host_test_plugins.h"

#include <mutex>

namespace host_test_plugins {

namespace {
std::mutex mutex;
std::optional<std::string> agent;  // guarded by mutex
}  // namespace

platform::Id webUserAgent() {
  std::lock_guard<std::mutex> lock(mutex);
  return agent ? platform::Id(platform::str(*agent)) : nullptr;
}

void setWebUserAgent(std::optional<std::string> value) {
  std::lock_guard<std::mutex> lock(mutex);
  agent = std::move(value);
}

}  // namespace host_test_plugins
