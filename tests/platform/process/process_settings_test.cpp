// The process-wide settings: each is made only when asked for, and an explicit environment
// setting of the library is kept; what runTool makes for every program (SIGXFSZ ignored, the end
// for lack of resources). Each case runs in a child process, since the settings hold for the whole
// process.
#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/cli/tool_main.h"
#include "platform/files/file_system.h"
#include "platform/process/process_settings.h"
#include "platform/process/resource_exhaustion.h"

namespace platform {
namespace {

struct Case {
  const char* name;
  ProcessSettings settings;
  const char* gnutlsBefore;  // null: unset
  const char* gnutlsAfter;   // null: unset
  bool pipeIgnored;
};

// Exits 0 when the settings left the environment and SIGPIPE's disposition as the case expects,
// a thread made without a stack size of its own (a library's) has kThreadStackBytes, and, where
// freed memory is to be kept, a bitmap's 24 MB freed stays in the heap (not mapped alone and
// unmapped at its free, nor trimmed) for the next picture.
[[noreturn]] void applyAndCheck(const Case& c) {
  if (c.gnutlsBefore) {
    ::setenv("GNUTLS_NO_EXPLICIT_INIT", c.gnutlsBefore, 1);
  } else {
    ::unsetenv("GNUTLS_NO_EXPLICIT_INIT");
  }
  ::signal(SIGPIPE, SIG_DFL);
  applyProcessSettings(c.settings);
  const char* gnutls = std::getenv("GNUTLS_NO_EXPLICIT_INIT");
  const bool gnutlsAsExpected =
      c.gnutlsAfter ? gnutls != nullptr && std::strcmp(gnutls, c.gnutlsAfter) == 0 : gnutls == nullptr;
  struct sigaction pipe{};
  (void)::sigaction(SIGPIPE, nullptr, &pipe);
  const bool pipeAsExpected = (pipe.sa_handler == SIG_IGN) == c.pipeIgnored;
  size_t stack = 0;
  pthread_t thread{};
  if (pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
    pthread_attr_t attributes;
    if (pthread_getattr_np(thread, &attributes) == 0) {
      (void)pthread_attr_getstacksize(&attributes, &stack);
      pthread_attr_destroy(&attributes);
    }
    pthread_join(thread, nullptr);
  }
  const bool stackAsExpected = stack == kThreadStackBytes;
  bool freedAsExpected = true;
  if (c.settings.retainFreedMemory || c.settings.renderHeap) {
    constexpr size_t kBitmap = size_t{24} << 20;
    auto* block = static_cast<volatile char*>(std::malloc(kBitmap));
    for (size_t at = 0; block != nullptr && at < kBitmap; at += 4096) block[at] = 1;
    const struct mallinfo2 held = mallinfo2();
    std::free(const_cast<char*>(block));
    const struct mallinfo2 freed = mallinfo2();
    freedAsExpected = block != nullptr && held.hblkhd == freed.hblkhd && freed.fordblks >= kBitmap;
  }
  std::_Exit(gnutlsAsExpected && pipeAsExpected && stackAsExpected && freedAsExpected ? 0 : 1);
}

TEST(ProcessSettings, MakesWhatIsAskedForAndKeepsAnExplicitLibrarySetting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Case cases[] = {
      {"nothing asked", {}, nullptr, nullptr, false},
      {"nothing asked, the library's setting stays", {}, "0", "0", false},
      {"GnuTLS told", {.gnutlsWithoutInitialisation = true}, nullptr, "1", false},
      {"an explicit GnuTLS setting is kept", {.gnutlsWithoutInitialisation = true}, "0", "0", false},
      {"broken pipes ignored", {.ignoreBrokenPipe = true}, nullptr, nullptr, true},
      {"allocator and render heap", {.oneAllocatorArena = true, .renderHeap = true}, nullptr, nullptr, false},
      {"freed memory kept", {.oneAllocatorArena = true, .retainFreedMemory = true}, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(applyAndCheck(c), ::testing::ExitedWithCode(0), "");
  }
}

// Every program and tool begins in runTool: a write past the file-size limit then fails like a
// write to a full disk (the program says so and goes on) instead of ending the process by SIGXFSZ.
// A write under the limit is untouched.
[[noreturn]] void writeUnderFileSizeLimit(const std::string& path, size_t bytes) {
  const struct rlimit limit {16 * 1024, 16 * 1024};
  (void)::setrlimit(RLIMIT_FSIZE, &limit);
  ::signal(SIGXFSZ, SIG_DFL);
  char name[] = "kvtool";
  char* args[] = {name, nullptr};
  char** argv = args;
  int argc = 1;
  std::_Exit(runTool("kvtool", "usage", argc, argv, [&] {
    Ref<Error> error;
    if (fs::writeFile(path, std::string(bytes, 'x'), false, &error)) return 0;
    std::fprintf(stderr, "kvtool: %s: %s\n", path.c_str(), error ? error->localizedDescription().c_str() : "?");
    return 1;
  }));
}

TEST(ProcessSettings, AFileSizeLimitFailsTheWriteInsteadOfEndingTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char folder[] = "/tmp/kv-fsize-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/file";
  EXPECT_EXIT(writeUnderFileSizeLimit(path, 4096), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(writeUnderFileSizeLimit(path, 64 * 1024), ::testing::ExitedWithCode(1), "kvtool: .*/file: .*");
  (void)fs::removeItem(folder);
}

// Memory or a thread that cannot be had in a program's body ends it with one line (named by its
// executable, as every diagnostic line is) and status 1, never by terminate (SIGABRT); the
// program's hand-over runs first and may deliver. A usage error stays a usage error.
TEST(ProcessSettings, LackOfResourcesEndsTheProgramWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char name[] = "kvtool";
  char* args[] = {name, nullptr};
  char** argv = args;
  int argc = 1;
  auto run = [&](auto body) { std::_Exit(runTool("kvtool", "usage", argc, argv, body)); };
  EXPECT_EXIT(run([]() -> int { throw std::bad_alloc(); }), ::testing::ExitedWithCode(1),
              "^platform_process_tests: out of memory: the program cannot go on\n$");
  EXPECT_EXIT(run([]() -> int {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
              }),
              ::testing::ExitedWithCode(1), "^platform_process_tests: a thread or memory the program needs cannot be had \\(thread: .*\\)\n$");
  EXPECT_EXIT(run([]() -> int {
                setLackOfResourcesHandOver([] {
                  std::fputs("handed over\n", stderr);
                  std::_Exit(0);
                });
                throw std::bad_alloc();
              }),
              ::testing::ExitedWithCode(0), "^handed over\n$");
  // A file-system error is no lack of resources: its path and reason, or without a path the
  // call's own words.
  EXPECT_EXIT(run([]() -> int {
                throw std::filesystem::filesystem_error("open", "/x/y", std::make_error_code(std::errc::not_a_directory));
              }),
              ::testing::ExitedWithCode(1), "^kvtool: /x/y: Not a directory\n$");
  EXPECT_EXIT(run([]() -> int {
                throw std::filesystem::filesystem_error("temp_directory_path", std::make_error_code(std::errc::not_a_directory));
              }),
              ::testing::ExitedWithCode(1), "^kvtool: filesystem error: temp_directory_path: Not a directory\n$");
  EXPECT_EXIT(run([]() -> int { throw UsageError{"bad"}; }), ::testing::ExitedWithCode(2), "kvtool: bad; see");
  EXPECT_EXIT(run([]() -> int { return 0; }), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
