#include "foundation/url_from_string.h"

#include <gtest/gtest.h>

#include "platform/process/process_info.h"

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
  EXPECT_EQ(text(QMURLFixingPathEncoding(&components)), "https://h/x;y");
  EXPECT_EQ(QMURLFixingPathEncoding(nullptr), nullptr);

  // The repaired path goes in the path's place, never into a host that spells the same text.
  components.setPercentEncodedHost("x%3By");
  components.setPath("/x;y");
  EXPECT_EQ(text(QMURLFixingPathEncoding(&components)), "https://x%3By/x;y");

  // Where the platform keeps ";" nothing needs repair.
  platform::setURLPathAllowedContainsSemicolon(true);
  components.setPath("/x;y");
  EXPECT_EQ(components.percentEncodedPath(), "/x;y");
  EXPECT_EQ(text(QMURLFixingPathEncoding(&components)), "https://x%3By/x;y");
  EXPECT_TRUE(qm_URLPathAllowedCharacterSetIncludingSemicolon().contains(';'));
}

// Components "https://h/a%3Bb?q=1" as the platform's path setter leaves them for "/a;b" where
// the path set lacks ";".
platform::URLComponents escapedSemicolonComponents() {
  platform::URLComponents components;
  components.setScheme("https");
  components.setHost("h");
  components.setPercentEncodedPath("/a%3Bb");
  components.setQuery("q=1;x");
  return components;
}

TEST_F(URLFromStringTest, PathHelpersWherePathSetLacksSemicolon) {
  platform::setURLPathAllowedContainsSemicolon(false);
  auto components = escapedSemicolonComponents();
  EXPECT_EQ(components.path(), "/a;b");
  EXPECT_EQ(QMURLComponentsPercentEncodedPath(components), "/a;b");
  auto url = QMURLFixingPathEncoding(&components);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(), "https://h/a;b?q=1;x");
  EXPECT_EQ(url->scheme(), components.URL()->scheme());
  EXPECT_EQ(url->host(), components.URL()->host());
  EXPECT_EQ(url->query(), components.URL()->query());

  // Other characters of the path keep the escaping the path set demands.
  components.setPercentEncodedPath("/a%3Bb%20c");
  EXPECT_EQ(QMURLComponentsPercentEncodedPath(components), "/a;b%20c");

  // Setting an encoded path: ";" is stored escaped, a path without one as it is.
  QMURLComponentsSetPercentEncodedPathIfNeeded(components, "/a;b/c");
  EXPECT_EQ(components.percentEncodedPath(), "/a%3Bb/c");
  QMURLComponentsSetPercentEncodedPathIfNeeded(components, "/a/b");
  EXPECT_EQ(components.percentEncodedPath(), "/a/b");

  // Nothing to repair: ";" only in the query and fragment.
  components.setPercentEncodedFragment("f;g");
  EXPECT_EQ(text(QMURLFixingPathEncoding(&components)), "https://h/a/b?q=1;x#f;g");
  EXPECT_EQ(QMURLFixingPathEncoding(nullptr), nullptr);
}

TEST_F(URLFromStringTest, PathHelpersPassThroughWherePathSetHoldsSemicolon) {
  auto components = escapedSemicolonComponents();
  EXPECT_EQ(QMURLComponentsPercentEncodedPath(components), "/a%3Bb");
  EXPECT_EQ(text(QMURLFixingPathEncoding(&components)), text(components.URL()));
  QMURLComponentsSetPercentEncodedPathIfNeeded(components, "/a;b/c");
  EXPECT_EQ(components.percentEncodedPath(), "/a;b/c");
  // A literal ";" in the encoded path comes back as it is where the set lacks it too.
  platform::setURLPathAllowedContainsSemicolon(false);
  EXPECT_EQ(QMURLComponentsPercentEncodedPath(components), "/a;b/c");
}

TEST(QueryPairTest, AppendsEncodedPairs) {
  platform::CharacterSet allowed = platform::CharacterSet::URLQueryAllowed();
  allowed.removeCharacters(" &=");
  std::string body;
  QMAppendQueryPair(body, "a b", "x&y", &allowed);
  EXPECT_EQ(body, "a%20b=x%26y");
  QMAppendQueryPair(body, "flag", std::nullopt, &allowed);
  EXPECT_EQ(body, "a%20b=x%26y&flag");
  QMAppendQueryPair(body, "", "", &allowed);
  EXPECT_EQ(body, "a%20b=x%26y&flag&=");
}

TEST(QueryPairTest, WithoutSetNoValueCanForgeAParameter) {
  std::string body;
  QMAppendQueryPair(body, "n&admin=1", "v=1&role=admin+x y", nullptr);
  EXPECT_EQ(body, "n%26admin%3D1=v%3D1%26role%3Dadmin%2Bx%20y");
}

TEST(QueryPairTest, TextThatDoesNotEncodeTakesTheComponentsRoad) {
  // A lone high surrogate (U+D800 in generalised UTF-8) between letters: each byte outside
  // well-formed UTF-8 becomes U+FFFD, and the pair is still appended.
  const std::string lone = "a\xED\xA0\x80z";
  EXPECT_EQ(QMQueryItemEncodedName(lone), "a%EF%BF%BD%EF%BF%BD%EF%BF%BDz");
  std::string body = "x=1";
  QMAppendQueryPair(body, lone, std::string_view("\xFF"), nullptr);
  EXPECT_EQ(body, "x=1&a%EF%BF%BD%EF%BF%BD%EF%BF%BDz=%EF%BF%BD");
  EXPECT_EQ(QMQueryItemEncodedName("a b&c"), "a%20b%26c");
}

}  // namespace
}  // namespace foundation
