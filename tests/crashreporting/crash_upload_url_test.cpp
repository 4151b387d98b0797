// The crash upload URL: one rule for putting "www." before a web host, and what it gives with the
// shipped Info.plist of each program.
#include <gtest/gtest.h>

#include "crashreporting/crash_files.h"
#include "platform/app/bundle.h"
#include "platform/url/url.h"

namespace {

TEST(CrashUploadURL, WWWIsAddedOnlyWhenTheHostLacksIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"halvern.com", "https://www.halvern.com/mobile/ios_breakpad_crash_logs"},
      {"www.halvern.com", "https://www.halvern.com/mobile/ios_breakpad_crash_logs"},
      {"WWW.Example.org", "https://WWW.Example.org/mobile/ios_breakpad_crash_logs"},
      {"wwwexample.org", "https://www.wwwexample.org/mobile/ios_breakpad_crash_logs"},
      {"example.org:8443", "https://www.example.org:8443/mobile/ios_breakpad_crash_logs"},
  };
  for (const auto& [host, url] : cases) EXPECT_EQ(KVCrashUploadURLForHost(host), url) << host;
}

TEST(CrashUploadURL, TheShippedInfoPlistsGiveTheMakersWebHost) {
  const std::string previous = platform::Bundle::mainBundle()->bundlePath();
  for (const char* program : {"pushmend", "glancewell", "sharewell"}) {
    // The default URL depends on which bundle is the main one, so the path is switched before each
    // call. That setting is shared by the whole process, which is why the earlier path is saved
    // first and put back after the loop.
    platform::Bundle::setMainBundlePath(std::string(KV_PROGRAMS_DIR) + "/" + program);
    auto url = platform::URL::withString(KVCrashDefaultUploadURL());
    ASSERT_TRUE(url) << program;
    EXPECT_EQ(url->host(), "www.halvern.com") << program;
    EXPECT_EQ(url->path(), "/mobile/ios_breakpad_crash_logs/") << program;
  }
  platform::Bundle::setMainBundlePath(previous);
}

}  // namespace
