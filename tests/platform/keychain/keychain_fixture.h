// The keychain tests' fixture: a fresh container root, the process settings put back afterwards,
// and the diagnostics lines collected instead of printed.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/app/temp_root.h"
#include "platform/keychain/keychain.h"

namespace platform::keychain::testing {

// The diagnostics handler captures this, so TearDown has to remove it while the mutex and the
// vector still exist.
class KeychainTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    setDiagnosticsHandler([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(linesMutex_);
      lines_.emplace_back(line);
    });
  }
  // Clears each process-wide override before the base class takes down the root, so no lock state,
  // group list or fault reaches the next test.
  void TearDown() override {
    setLockState(std::nullopt);
    setAccessGroups(std::nullopt);
    setFaultInjector(nullptr);
    setDiagnosticsHandler(nullptr);
    TempRootTest::TearDown();
  }
  // Returns a copy made under the lock, so a test can walk it while the handler appends more.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(linesMutex_);
    return lines_;
  }
  [[nodiscard]] std::string keychainDir() const { return root_ + "/container/keychain"; }
  [[nodiscard]] std::string groupPath(const std::string& group) const { return keychainDir() + "/" + group; }
  [[nodiscard]] std::string keyPath() const { return root_ + "/container/keychain.key"; }

 private:
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
};

// The mask drops the file type bits, so a regular file with mode 0600 compares equal to 0600.
inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

}  // namespace platform::keychain::testing
