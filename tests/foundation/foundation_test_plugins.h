// Plug-in functions of the foundation tests' registry (foundation_test.manifest): an application
// object whose state is the platform application's, or none, as a test chooses; the app id.
#pragma once

#include <atomic>
#include <memory>

#include "foundation/kv_timer.h"
#include "platform/dispatch/application.h"
#include "platform/objects/object.h"

namespace foundation_test {

/// Answers the state of the process's application object.
class ApplicationObject final : public platform::Object, public KVTimerApplication {
 public:
  int64_t applicationState() const override {
    return static_cast<int64_t>(platform::Application::shared().applicationState());
  }
  std::string className() const override { return "ApplicationObject"; }
};

/// Whether socket 0x1941D302 yields an application object (true) or none.
inline std::atomic<bool>& applicationObjectAvailable() {
  static std::atomic<bool> available{true};
  return available;
}

inline platform::Id applicationObject() {
  if (!applicationObjectAvailable().load()) return nullptr;
  static const auto object = std::make_shared<ApplicationObject>();
  return object;
}

/// The app id the registry gives (socket 0x30B1EC22), ahead of the Info.plist's.
inline platform::Id appID() { return platform::str("registry-app-id"); }

}  // namespace foundation_test
