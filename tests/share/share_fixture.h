// A host app laid out as on the phone (Lumora.app/PlugIns/Sharewell.appex) under one temporary
// container root per test process: the "app" group is fixed for the process on first use. Each
// test starts with an empty composition directory and no opened URLs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/app/bundle.h"
#include "platform/app/container.h"
#include "platform/app/temp_root.h"
#include "platform/dispatch/application.h"
#include "platform/dispatch/queue.h"
#include "platform/files/file_ops.h"
#include "platform/files/file_system.h"
#include "share/sharewell_cache.h"
#include "sharewell_layout.h"

namespace share_test {

inline const std::string& processRoot() {
  static const std::string root = [] {
    char pattern[] = "/tmp/kv-share-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    const std::string dir = pattern;
    useSharewellLayout(dir);
    return dir;
  }();
  return root;
}

/// Removes the process's root after the last test.
class RootCleanup : public ::testing::Environment {
 public:
  void TearDown() override { (void)platform::fs::removeItem(processRoot()); }
};
inline ::testing::Environment* const kRootCleanup = ::testing::AddGlobalTestEnvironment(new RootCleanup);

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)processRoot();
    directory_ = *LMRSharewellCache::compositionDirectoryURL();
    file_ = platform::fs::appendPathComponent(directory_, LMRSharewellCache::kFileName);
    videos_ = platform::fs::appendPathComponent(directory_, LMRSharewellCache::kVideosDirectoryName);
    (void)platform::fs::removeItem(directory_);
    ASSERT_TRUE(platform::fs::createDirectory(directory_));
    platform::Application::shared().resetOpenedURLsForTesting();
  }
  void TearDown() override {
    platform::setFileOpsForTesting(nullptr);
    platform::dispatch::drainMainQueue();
  }

  [[nodiscard]] std::string fileText() const { return platform::fs::readFile(file_, {.maxBytes = 1 << 30}).value_or("<none>"); }

  std::string directory_;
  std::string file_;
  std::string videos_;
};

}  // namespace share_test
