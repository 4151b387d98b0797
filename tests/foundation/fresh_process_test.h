// A fixture for values that a process computes once: each check runs in a fresh child process
// (EXPECT_EXIT in "threadsafe" style re-runs the test binary), with its own container root and a
// main bundle of the test's choosing.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/app/temp_root.h"
#include "platform/formats/property_list.h"

class FreshProcessTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    savedStyle_ = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempRootTest::SetUp();
  }
  void TearDown() override {
    TempRootTest::TearDown();
    GTEST_FLAG_SET(death_test_style, savedStyle_);
  }
  /// Makes `<root>/<name>` the main bundle with the given Info.plist.
  void useMainBundle(const std::string& name, const platform::Ref<platform::Dictionary>& info) {
    std::string path = root_ + "/" + name;
    ASSERT_TRUE(platform::fs::createDirectory(path));
    auto plist = platform::PropertyListSerialization::dataWithPropertyList(info, platform::PropertyListSerialization::Format::XML);
    ASSERT_TRUE(plist);
    ASSERT_TRUE(platform::fs::writeFile(path + "/Info.plist", std::string(plist->bytes().begin(), plist->bytes().end())));
    platform::Bundle::setMainBundlePath(path);
  }
  /// Ends the child process (its temporary root removed): 0 when `ok`, else 1 after saying what
  /// failed.
  [[noreturn]] void finish(bool ok, const char* what) {
    (void)platform::fs::removeItem(root_);
    if (!ok) std::fprintf(stderr, "failed: %s\n", what);
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 1);
  }

 private:
  std::string savedStyle_;
};
