// The enclosing ".app" of the main bundle; contract in containing_app_bundle.h.
#include "platform/app/containing_app_bundle.h"

#include <mutex>
#include <string>

#include "platform/base/mutex.h"
#include "platform/files/file_system.h"

namespace platform {

// Walks up from the main bundle's path to the nearest directory whose extension is "app" and
// remembers the answer, null included, until the main bundle's path changes; one lock guards the
// remembered path and result.
Ref<Bundle> containingAppBundle() {
  static platform::Mutex mutex;
  static std::string cachedFor;
  static Ref<Bundle> cached;
  static bool computed = false;

  std::string mainPath = Bundle::mainBundle()->bundlePath();
  platform::MutexLock lock(mutex);
  if (computed && cachedFor == mainPath) return cached;
  computed = true;
  cachedFor = mainPath;
  cached = nullptr;
  for (std::string path = mainPath; !path.empty() && path != "/";) {
    if (fs::pathExtension(path) == "app") {
      cached = Bundle::bundleWithPath(path);
      break;
    }
    std::string parent = fs::deletingLastPathComponent(path);
    // A parent equal to its path would otherwise loop forever.
    if (parent == path) break;
    path = parent;
  }
  return cached;
}

}  // namespace platform
