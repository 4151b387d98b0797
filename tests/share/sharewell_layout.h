// The host app with Sharewell's extension bundle, laid out as on the phone under a root folder
// (Lumora.app/PlugIns/Sharewell.appex with its Info.plist), and the process pointed at it: the
// container root and the main bundle. Shared by the share tests and the benchmark.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/app/bundle.h"
#include "platform/app/container.h"
#include "platform/files/file_system.h"

namespace share_test {

/// Lays the bundle out below `root` and points the process at it; ends the process when the
/// folder cannot be written (nothing after this could work).
inline void useSharewellLayout(const std::string& root) {
  const std::string extension = root + "/Lumora.app/PlugIns/Sharewell.appex";
  if (!platform::fs::createDirectory(extension) ||
      !platform::fs::writeFile(extension + "/Info.plist",
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                               "<key>CFBundleIdentifier</key><string>com.dravik.lumora.Sharewell</string>"
                               "</dict></plist>\n")) {
    std::abort();
  }
  platform::Container::setRootPath(root + "/container");
  platform::Bundle::setMainBundlePath(extension);
}

}  // namespace share_test
