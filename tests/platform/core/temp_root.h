// Test helpers: a fresh container root per test and a FileOps table that fails on demand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/core/bundle.h"
#include "platform/core/container.h"
#include "platform/core/file_ops.h"
#include "platform/core/file_system.h"
#include "platform/core/user_defaults.h"

namespace platform::testing {

/// Points the container root and the main bundle into a new temporary directory; removes it
/// afterwards and restores the system's file calls.
class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kv-core-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    Container::setRootPath(root_ + "/container");
    Bundle::setMainBundlePath(root_ + "/Test.app");
    ASSERT_TRUE(fs::createDirectory(root_ + "/Test.app"));
    UserDefaults::resetForTesting();
  }
  void TearDown() override {
    setFileOpsForTesting(nullptr);
    UserDefaults::resetForTesting();
    (void)fs::removeItem(root_);
  }
  std::string root_;
};

/// System calls, except that the chosen call fails (with EIO or ENOSPC) from the Nth use on, or
/// writes at most `shortWrite` bytes per call.
struct FailingOps {
  static inline std::atomic<int> readFailAt{-1};
  static inline std::atomic<int> fsyncFailAt{-1};
  static inline std::atomic<int> writeFailAt{-1};
  static inline std::atomic<int> renameFailAt{-1};
  static inline std::atomic<long> shortWrite{0};
  static inline std::atomic<int> reads{0}, fsyncs{0}, writes{0}, renames{0};

  static void reset() {
    readFailAt = fsyncFailAt = writeFailAt = renameFailAt = -1;
    shortWrite = 0;
    reads = fsyncs = writes = renames = 0;
  }
  static const FileOps* table() {
    static const FileOps ops = [] {
      FileOps o = systemFileOps();
      o.fsync = [](int fd) {
        if (fsyncFailAt >= 0 && fsyncs++ >= fsyncFailAt) {
          errno = EIO;
          return -1;
        }
        return systemFileOps().fsync(fd);
      };
      o.read = [](int fd, void* b, size_t n) -> long {
        if (readFailAt >= 0 && reads++ >= readFailAt) {
          errno = EIO;
          return -1;
        }
        return systemFileOps().read(fd, b, n);
      };
      o.write = [](int fd, const void* b, size_t n) -> long {
        if (writeFailAt >= 0 && writes++ >= writeFailAt) {
          errno = ENOSPC;
          return -1;
        }
        if (shortWrite > 0 && static_cast<long>(n) > shortWrite) n = static_cast<size_t>(shortWrite.load());
        return systemFileOps().write(fd, b, n);
      };
      o.rename = [](const char* a, const char* b) {
        if (renameFailAt >= 0 && renames++ >= renameFailAt) {
          errno = EIO;
          return -1;
        }
        return systemFileOps().rename(a, b);
      };
      return o;
    }();
    return &ops;
  }
};

}  // namespace platform::testing
