#include "foundation/url_from_string.h"

#include <gtest/gtest.h>

#include "platform/core/process_info.h"

namespace foundation {
namespace {

using platform::OperatingSystemVersion;
using platform::ProcessInfo;

/// Sets the OS version (and optionally the path set's ";" trait) for one test.
class URLFromStringTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ProcessInfo::setOperatingSystemVersion(saved_);
    platform::setURLPathAllowedContainsSemicolon(true);
  }
  static void os(long long major) { ProcessInfo::setOperatingSystemVersion({major, 2, 0}); }
  static std::string text(const platform::Ref<platform::URL>& url) {
    return url ? url->absoluteString() : "(null)";
  }

 private:
  OperatingSystemVersion saved_ = ProcessInfo::operatingSystemVersion();
};

TEST_F(URLFromStringTest, AbsentStringGivesNothing) {
  for (long long major : {15, 16, 17}) {
    os(major);
    EXPECT_EQ(QMURLFromString(platform::Ref<platform::String>(), false), nullptr);
    EXPECT_EQ(QMURLFromString(platform::Ref<platform::String>(), true), nullptr);
  }
}

TEST_F(URLFromStringTest, BranchTable) {
  struct Case {
    long long os;
    const char* input;
    bool encode;
    const char* expected;
  };
  const Case cases[] = {
      // 17 and later: the platform parser with the flag.
      {17, "https://h/a b", true, "https://h/a%20b"},
      {17, "https://h/a b", false, "(null)"},
      // Earlier without the flag: strict.
      {16, "https://h/a b", false, "(null)"},
      {15, "https://h/a b", false, "(null)"},
      {15, "https://h/ok", false, "https://h/ok"},
      // Earlier with the flag, components accept the text.
      {16, "https://h:8080/ok?q=1", true, "https://h:8080/ok?q=1"},
      // 16.x: components refuse, nothing.
      {16, "https://h/a b", true, "(null)"},
      // Below 16: built by hand.
      {15, "https://h/a b?q=x y#f g", true, "https://h/a%20b?q=x%20y#f%20g"},
      {15, "https://h/%41 b", true, "https://h/%2541%20b"},  // the path is encoded as text
      {15, "", true, ""},
      {15, "mailto:", true, "mailto:"},
      {15, "h/a b", true, "(null)"},                    // no scheme
      {15, ":/a b", true, "(null)"},                    // empty scheme
      {15, "https:h/a b", true, "(null)"},              // no "//"
      {15, "https://h:8080/a b", true, "(null)"},       // port
      {15, "https://u@h/a b", true, "(null)"},          // user information
      {15, "https://[::1]/a b", true, "(null)"},        // IPv6 literal
      {15, "https://xn--bcher-kva.de/a b", true, "(null)"},  // encoded international name
      {15, "https://b\xC3\xBC" "cher.de/a b", true, "(null)"},  // host needs escaping
      {15, "https:///a b", true, "https:///a%20b"},      // empty host
      {15, "1x://h/a b", true, "(null)"},               // the scheme setter refuses
      {15, "https://h", true, "https://h"},
      {15, "https://h?a b#c#d", true, "https://h?a%20b#c%23d"},
  };
  for (const auto& c : cases) {
    os(c.os);
    EXPECT_EQ(text(QMURLFromString(std::string_view(c.input), c.encode)), c.expected)
        << "os " << c.os << " input \"" << c.input << "\" encode " << c.encode;
  }
}

TEST_F(URLFromStringTest, EncodedInternationalHostFrom16) {
  // On 16 the components already accept such a URL, so the hand-built path is reached only for
  // text the components refuse, which is below 16 where the host is refused.
  os(16);
  EXPECT_EQ(text(QMURLFromString(std::string_view("https://xn--bcher-kva.de/x"), true)),
            "https://xn--bcher-kva.de/x");
}

TEST_F(URLFromStringTest, SemicolonsStayLiteralInPaths) {
  platform::setURLPathAllowedContainsSemicolon(false);
  os(15);
  auto url = QMURLFromString(std::string_view("https://h/a;b c"), true);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(), "https://h/a;b%20c");
  EXPECT_EQ(url->path(), "/a;b c");

  // Components whose path setter escaped ";".
  platform::URLComponents components;
  components.setScheme("https");
  components.setHost("h");
  components.setPath("/x;y");
  EXPECT_EQ(components.percentEncodedPath(), "/x%3By");
  EXPECT_EQ(text(QMURLFromComponents(&components)), "https://h/x;y");
  EXPECT_EQ(QMURLFromComponents(nullptr), nullptr);

  // The repaired path goes in the path's place, never into a host that spells the same text.
  components.setPercentEncodedHost("x%3By");
  components.setPath("/x;y");
  EXPECT_EQ(text(QMURLFromComponents(&components)), "https://x%3By/x;y");

  // Where the platform keeps ";" nothing needs repair.
  platform::setURLPathAllowedContainsSemicolon(true);
  components.setPath("/x;y");
  EXPECT_EQ(components.percentEncodedPath(), "/x;y");
  EXPECT_EQ(text(QMURLFromComponents(&components)), "https://x%3By/x;y");
  EXPECT_TRUE(QMURLPathAllowedCharacterSet().contains(';'));
}

}  // namespace
}  // namespace foundation
