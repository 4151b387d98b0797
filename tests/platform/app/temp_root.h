// Test helpers: a fresh container root per test, and a full disk over the file-call layer.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app/bundle.h"
#include "platform/app/container.h"
#include "platform/app/user_defaults.h"
#include "platform/files/file_ops.h"
#include "platform/files/file_system.h"
#include "platform/process/diagnostics.h"
#include "tests/platform/files/file_faults.h"
#include "tests/platform/files/scratch_directory.h"

namespace platform::testing {

/// Points the container root and the main bundle into a new scratch folder; removes it afterwards
/// and restores the system's file calls.
class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("kv-core-test-");
    root_ = scratch_->path();
    ASSERT_FALSE(root_.empty());
    Container::setRootPath(root_ + "/container");
    Bundle::setMainBundlePath(root_ + "/Test.app");
    ASSERT_TRUE(fs::createDirectory(root_ + "/Test.app"));
    UserDefaults::resetForTesting();
  }
  void TearDown() override {
    setFileOpsForTesting(nullptr);
    UserDefaults::resetForTesting();
    scratch_.reset();
  }
  std::string root_;

 private:
  std::optional<ScratchDirectory> scratch_;
};

/// A full disk for a block of a test: the file-call layer (file_faults.h) with every block
/// reservation refused (ENOSPC) from its `failAt`-th call on (0: the first), and the diagnostic
/// lines reported meanwhile collected in `lines` (each without its "<program>: " prefix) instead
/// of printed. `end` (or the destructor) restores both.
class FullDisk {
 public:
  explicit FullDisk(int failAt = 0) : faults_(std::in_place) {
    faults_->failNthCall(failAt + 1, ENOSPC, FileCall::allocate, /*andLater=*/true);
    setDiagnosticSinkForTesting(
        [this](std::string_view line) { lines.emplace_back(line.substr(line.find(": ") + 2)); });
  }
  ~FullDisk() { end(); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  void end() {
    faults_.reset();
    setDiagnosticSinkForTesting({});
  }
  std::vector<std::string> lines;

 private:
  std::optional<FileFaults> faults_;
};

}  // namespace platform::testing
