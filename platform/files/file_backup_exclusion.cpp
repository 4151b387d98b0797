// The backup-exclusion flag of files and folders.
#include "platform/files/file_system.h"

#include <sys/xattr.h>

#include <set>

#include "platform/base/mutex.h"

namespace platform::fs {

namespace {

platform::Mutex gExcludedMutex;
std::set<std::string>& excludedPaths() {
  static auto* paths = new std::set<std::string>();  // leaked: used until exit
  return *paths;
}

}  // namespace

void setExcludedFromBackup(const std::string& path, bool excluded) {
  static constexpr const char* kAttribute = "user.kv.exclude_from_backup";
  {
    platform::MutexLock lock(gExcludedMutex);
    if (excluded) {
      excludedPaths().insert(path);
    } else {
      excludedPaths().erase(path);
    }
  }
  // Best effort: some file systems (tmpfs without user xattrs) refuse; the record above holds.
  if (excluded) {
    (void)::setxattr(path.c_str(), kAttribute, "1", 1, 0);
  } else {
    (void)::removexattr(path.c_str(), kAttribute);
  }
}

bool isExcludedFromBackup(const std::string& path) {
  platform::MutexLock lock(gExcludedMutex);
  return excludedPaths().count(path) != 0;
}

}  // namespace platform::fs
