// The per-user analytics logger table; contract in analytics_dependency_map.h.
#include "platform/base/mutex.h"
#include "session/analytics_dependency_map.h"

QMUserScopedAnalyticsDependencyMap& QMUserScopedAnalyticsDependencyMap::sharedInstance() {
  static auto* instance = new QMUserScopedAnalyticsDependencyMap();
  return *instance;
}

platform::Id QMUserScopedAnalyticsDependencyMap::loggerForUserPK(const std::string& userPK,
                                                                 const std::function<platform::Id()>& make) {
  {
    platform::MutexLock lock(mutex_);
    if (auto found = userPKToLoggerMap_.find(userPK); found != userPKToLoggerMap_.end()) {
      // An entry whose logger has died gives null here and falls through to `make`, just as a
      // missing entry does.
      if (auto logger = found->second.lock()) return logger;
    }
  }
  platform::Id made = make ? make() : nullptr;
  if (!made) return nullptr;
  platform::MutexLock lock(mutex_);
  // For a new id `operator[]` adds an empty weak pointer, so missing and expired entries take the
  // same path. If another caller stored a live logger while `make` ran unlocked, that one is
  // returned and `made` is dropped.
  auto& slot = userPKToLoggerMap_[userPK];
  if (auto stored = slot.lock()) return stored;
  slot = made;
  return made;
}
