#include "analytics/analytics_test_plugins.h"

#include <mutex>

namespace analytics_test {
namespace {
std::mutex gMutex;
std::vector<std::string> gAnnotations;  // guarded by gMutex
}  // namespace

void recordAnnotation(const std::string& key, const std::optional<std::string>& value, int mode) {
  std::lock_guard lock(gMutex);
  gAnnotations.push_back(key + "=" + value.value_or("(nil)") + " mode=" + std::to_string(mode));
}

std::vector<std::string> annotations() {
  std::lock_guard lock(gMutex);
  return gAnnotations;
}

void clearAnnotations() {
  std::lock_guard lock(gMutex);
  gAnnotations.clear();
}

}  // namespace analytics_test
