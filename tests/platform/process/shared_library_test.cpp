/*
 * Loads shared libraries by soname and checks the handle, the bound symbols and the error text.
 * The string SharedLibrary::open fills on failure is what unloadableLibraryText turns into a
 * sentence, so both forms are pinned here. The address-space case runs in a death-test child,
 * since the lowered limit would otherwise stay on the whole test process.
 */
#include "platform/process/shared_library.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using platform::SharedLibrary;

TEST(SharedLibrary, MissingLibraryOrSymbolSaysWhich) {
  std::string error;
  EXPECT_EQ(SharedLibrary::open("libkv-no-such-library.so.9", error), nullptr);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(error.rfind("libkv-no-such-library.so.9: ", 0), 0u) << error;

  error.clear();
  auto libc = SharedLibrary::open("libc.so.6", error);
  ASSERT_NE(libc, nullptr) << error;
  EXPECT_TRUE(error.empty());
  int (*missing)(void) = nullptr;
  EXPECT_FALSE(libc->bind(missing, "kv_no_such_function", error));
  EXPECT_EQ(missing, nullptr);
  EXPECT_NE(error.find("kv_no_such_function"), std::string::npos) << error;
}

TEST(SharedLibrary, BoundFunctionsAreCallable) {
  std::string error;
  auto libc = SharedLibrary::open("libc.so.6", error);
  ASSERT_NE(libc, nullptr) << error;
  decltype(&std::strlen) length = nullptr;
  ASSERT_TRUE(libc->bind(length, "strlen", error)) << error;
  EXPECT_EQ(length("pushmend"), 8u);
  EXPECT_EQ(platform::lookupGlobalSymbol("kv_no_such_export"), nullptr);
}

// A library that is there but cannot be mapped under an address-space limit is told as lacking
// memory, never as missing; one that is not there is missing, limit or none.
[[noreturn]] void openUnderAddressSpaceLimit(const char* soname) {
  std::ifstream status("/proc/self/status");
  size_t kilobytes = 0;
  for (std::string line; std::getline(status, line);) {
    // The label is 7 characters long; strtoull skips the blanks after it and stops at the unit.
    if (line.rfind("VmSize:", 0) == 0) kilobytes = std::strtoull(line.c_str() + 7, nullptr, 10);
  }
  // VmSize counts kilobytes, so this leaves 1 MB to grow: 50000 kB held gives 51024 * 1024 =
  // 52248576 bytes.
  const struct rlimit limit {(kilobytes + 1024) * 1024, RLIM_INFINITY};
  (void)::setrlimit(RLIMIT_AS, &limit);
  std::string error;
  const bool opened = SharedLibrary::open(soname, error) != nullptr;
  // EXPECT_EXIT matches its pattern against stderr; the status is 0 either way, so this text alone
  // decides the case.
  std::fprintf(stderr, "%s\n", opened ? "opened" : platform::unloadableLibraryText("the big library", error).c_str());
  std::_Exit(0);
}

TEST(SharedLibrary, ALibraryTheMemoryLimitKeepsOutIsNotToldMissing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // ICU's data: a 30 MB segment, never loaded by this test.
  EXPECT_EXIT(openUnderAddressSpaceLimit("libicudata.so.72"), ::testing::ExitedWithCode(0),
              "^the big library cannot be loaded for lack of memory \\(libicudata\\.so\\.72: [^\n]*\\)\n$");
  EXPECT_EXIT(openUnderAddressSpaceLimit("libkv-no-such-library.so.9"), ::testing::ExitedWithCode(0),
              "^the big library is missing \\(libkv-no-such-library\\.so\\.9: [^\n]*\\)\n$");
  // Asked again in the parent, whose limit the children left unchanged.
  std::string error;
  EXPECT_EQ(SharedLibrary::open("libkv-no-such-library.so.9", error), nullptr);
  EXPECT_EQ(platform::unloadableLibraryText("the network library", error).rfind("the network library is missing (", 0), 0u);
}

}  // namespace
