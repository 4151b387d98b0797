// Test helper for programs whose own main sets the process up before anything reads it: a fresh
// folder under /tmp holding a main bundle with the given Info.plist and a container root, and the
// environment pointing there, with the test switch on and the sandbox override naming a loopback
// address. Values the code caches once per process (the test switch, the environment, the main
// bundle) then hold for the whole program.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/files/file_system.h"
#include "platform/formats/property_list.h"

namespace testsupport {

/// The folder made (to remove at the end), or "" when it cannot be made. Uses mkdtemp, since
/// asking for the container's temporary directory would fix the main bundle too early.
inline std::string prepareTestProcess(const platform::Ref<platform::Dictionary>& info, const std::string& sandbox) {
  char pattern[] = "/tmp/kv-test-process-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return {};
  const std::string root = pattern;
  const std::string bundle = root + "/bundle";
  auto plist = platform::PropertyListSerialization::dataWithPropertyList(info, platform::PropertyListSerialization::Format::XML);
  if (!plist || !platform::fs::createDirectory(bundle, true) ||
      !platform::fs::writeFile(bundle + "/Info.plist", std::string(plist->bytes().begin(), plist->bytes().end()))) {
    return {};
  }
  ::setenv("KV_MAIN_BUNDLE", bundle.c_str(), 1);
  ::setenv("KV_CONTAINER_ROOT", (root + "/container").c_str(), 1);
  ::setenv("IS_TESTING", "1", 1);
  ::setenv("USER_DEFAULT_KVSandboxSubdomain", sandbox.c_str(), 1);
  // URL sessions speak plain http only to loopback, and only when the test run asks for it.
  ::setenv("KV_TEST_ALLOW_LOOPBACK_HTTP", "1", 1);
  return root;
}

}  // namespace testsupport
