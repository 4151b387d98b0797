/*
 * Looks up libraries and symbols by name, checking that a failed lookup yields null with an error
 * text naming what was missing, and that a bound function can really be called.
 */
#include "platform/core/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using platform::SharedLibrary;

TEST(SharedLibrary, MissingLibraryOrSymbolSaysWhich) {
  std::string error;
  EXPECT_EQ(SharedLibrary::open("libkv-no-such-library.so.9", error), nullptr);
  // Searching backwards from position 0 can match only at the start, so the message has to begin
  // with the library's name.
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

}  // namespace
