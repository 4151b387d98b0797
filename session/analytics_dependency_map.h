// `QMUserScopedAnalyticsDependencyMap`: the process-wide table from user id to that user's
// analytics logger, so that every session of one user shares one logger while any of them keeps
// it. Loggers are held weakly; the logger type belongs to analytics, which makes them.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "platform/base/mutex.h"
#include "platform/objects/object.h"

class QMUserScopedAnalyticsDependencyMap {
 public:
  /// The one instance, made on the first call and never destroyed.
  [[nodiscard]] static QMUserScopedAnalyticsDependencyMap& sharedInstance();

  /// The live logger kept under `userPK`; when there is none, the one `make` returns, kept under
  /// `userPK` (unless null). `make` runs without the map's lock, so it may use the map; when two
  /// callers race, both get the logger stored first. Any thread.
  [[nodiscard]] platform::Id loggerForUserPK(const std::string& userPK, const std::function<platform::Id()>& make);

 private:
  platform::Mutex mutex_;
  std::map<std::string, std::weak_ptr<platform::Object>> userPKToLoggerMap_ KV_GUARDED_BY(mutex_);
};
