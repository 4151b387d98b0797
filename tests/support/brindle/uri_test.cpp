/*
 * Checks that Uri splits a text into its parts on construction and throws std::invalid_argument
 * for a text it cannot accept.
 */
#include "support/brindle/uri.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace brindle {
namespace {

TEST(UriTest, SplitsEveryPart) {
  // The scheme is lowercased but the host keeps its case. Empty query pieces and pairs without a
  // key are dropped, while y stays with an empty value.
  const Uri uri("HtTpS://me:pw@Cdn.Example:8443/a/b.jpg?x=1&&=skip&y&z=2#top");
  EXPECT_EQ(uri.scheme(), "https");
  EXPECT_EQ(uri.username(), "me");
  EXPECT_EQ(uri.password(), "pw");
  EXPECT_EQ(uri.host(), "Cdn.Example");
  EXPECT_EQ(uri.port(), 8443);
  EXPECT_EQ(uri.path(), "/a/b.jpg");
  EXPECT_EQ(uri.fragment(), "top");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(uri.getQueryParams(), (Pairs{{"x", "1"}, {"y", ""}, {"z", "2"}}));
}

TEST(UriTest, PathWithoutAuthorityAndBracketedHost) {
  EXPECT_EQ(Uri("mailto:someone@example.org").path(), "someone@example.org");
  const Uri v6("http://[::1]:80");
  EXPECT_EQ(v6.host(), "[::1]");
  EXPECT_EQ(v6.path(), "");
}

// Each message quotes the failing part: the whole text, the authority, or a port above 65535.
TEST(UriTest, ErrorsNameTheText) {
  const std::pair<const char*, const char*> cases[] = {
      {"no scheme here", "invalid URI: no scheme here"},
      {"http://h:x/", "invalid URI authority: h:x"},
      {"http://h:70000/", "invalid URI port: 70000"},
  };
  for (const auto& [text, message] : cases) {
    try {
      Uri{text};
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
}

}  // namespace
}  // namespace brindle
