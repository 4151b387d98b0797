// The process-wide settings: each is made only when asked for, and an explicit environment
// setting of the library is kept. Each case runs in a child process, since the settings hold for
// the whole process.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/process_settings.h"

namespace platform {
namespace {

struct Case {
  const char* name;
  ProcessSettings settings;
  const char* gnutlsBefore;  // null: unset
  const char* gnutlsAfter;   // null: unset
  bool pipeIgnored;
};

// Exits 0 when the settings left the environment and SIGPIPE's disposition as the case expects.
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
  std::_Exit(gnutlsAsExpected && pipeAsExpected ? 0 : 1);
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(applyAndCheck(c), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace platform
