// The string pool and its process-wide settings (string_pool.h).
#include "platform/base/mutex.h"
#include "tessel/string_pool.h"

namespace tessel {

StringPool::Settings& StringPool::instance() {
  // Never freed: fields anywhere in the process may view pooled text until exit.
  static Settings* const settings = new Settings();
  return *settings;
}

std::pair<std::string_view, bool> StringPool::internIfEnabled(std::string_view name) {
  const std::shared_ptr<StringPool> pool = instance().pool.load();
  if (!pool) return {std::string_view(), false};
  return {pool->intern(name), true};
}

StringPoolImpl::StringPoolImpl() { texts_.max_load_factor(1.0f); }

std::string_view StringPoolImpl::intern(std::string_view text) {
  platform::MutexLock lock(mutex_);
  // Elements of an unordered_set never move, so the view stays valid across rehashes.
  return *texts_.emplace(text).first;
}

bool stringPoolEnabled() { return StringPool::instance().enabled; }
bool stringPoolPoolsShortNames() { return StringPool::instance().poolShortNames; }

}  // namespace tessel
