/*
 * Checks how URL text is accepted or refused, split into parts, composed back, resolved against a
 * base and turned into file paths, along with percent-encoding and the loopback host rule. Many
 * tests run a table of inputs and print the input that failed, so a new case is usually one more
 * row. Parsing and composing are checked against each other: the parts taken from a text must
 * compose to that same text. The semicolon test changes a process-wide setting and has to put it
 * back before it ends.
 */
#include "platform/url/url.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(URL, StrictParsingTable) {
  struct Case {
    const char* text;
    bool valid;
  };
  // An empty text and a relative path are valid, since a URL here needs no scheme. Ports stop at
  // 65535, an escape needs two hex digits, and bytes outside ASCII must arrive already escaped.
  const Case cases[] = {
      {"https://example.com/a/b?x=1&y=2#top", true},
      {"https://user:pw@example.com:8080/p", true},
      {"http://[::1]:80/", true},
      {"file:///tmp/x", true},
      {"mailto:someone", true},
      {"relative/path", true},
      {"", true},
      {"https://example.com/a b", false},    // space
      {"https://example.com/%zz", false},    // bad escape
      {"https://example.com/%4", false},     // truncated escape
      {"https://example.com/a#b#c", false},  // second "#"
      {"https://example.com:99999/", false}, // port out of range
      {"https://example.com:8a/", false},
      {"https://exa<mple.com/", false},
      {"http://[::1/", false},               // unclosed IP literal
      {"1http://x", false},                  // ":" in a first segment that is no scheme
      {"https://example.com/\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(URL::withString(c.text) != nullptr, c.valid) << c.text;
  }
}

TEST(URL, PartsAndRoundTrip) {
  // The user and the path both hold an escape, so the decoded accessors and the percent-encoded
  // ones give different answers and cannot be mistaken for each other.
  auto url = URL::withString("https://us%20er@example.com:8080/a%20b;c?q=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->user(), "us er");
  EXPECT_EQ(url->host(), "example.com");
  EXPECT_EQ(url->port(), 8080);
  EXPECT_EQ(url->path(), "/a b;c");
  EXPECT_EQ(url->percentEncodedPath(), "/a%20b;c");
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "frag");
  // This holds only if the parts keep their escaped form: composed from the decoded "us er", the
  // text would contain a raw space.
  EXPECT_EQ(detail::composeURL(url->parts()), url->absoluteString());
  EXPECT_TRUE(url->isEqual(*URL::withString(url->absoluteString())));
}

// Texts of plain characters are split in one scan; texts around the edges of that road (a port,
// user info, an escape, a ":" that ends no scheme) must come out as the full reading gives them.
TEST(URL, PartsOfPlainAndNearlyPlainTexts) {
  struct Case {
    const char* text;
    std::optional<std::string> scheme, host;
    std::string path;
    std::optional<std::string> port = std::nullopt, user = std::nullopt;
  };
  const Case cases[] = {
      {"file:///var/mobile/thumb.jpg", "file", "", "/var/mobile/thumb.jpg"},
      {"https://example.com", "https", "example.com", ""},
      {"https://example.com/a:b/c;d=e", "https", "example.com", "/a:b/c;d=e"},
      {"lumora://media", "lumora", "media", ""},
      {"mailto:someone", "mailto", std::nullopt, "someone"},
      {"x:", "x", std::nullopt, ""},
      {"a/b:c", std::nullopt, std::nullopt, "a/b:c"},           // ":" after "/": no scheme
      {"//host/p", std::nullopt, "host", "/p"},                 // authority without scheme
      {"", std::nullopt, std::nullopt, ""},
      {"http://host:8080/p", "http", "host", "/p", "8080"},     // a port
      {"http://host:/p", "http", "host", "/p", ""},
      {"ftp://me@host/p", "ftp", "host", "/p", std::nullopt, "me"},
      {"file:///a%20b", "file", "", "/a%20b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Ref<URL> url = URL::withString(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->parts().host, c.host);
    EXPECT_EQ(url->percentEncodedPath(), c.path);
    EXPECT_EQ(url->parts().port, c.port);
    EXPECT_EQ(url->parts().user, c.user);
    EXPECT_FALSE(url->query());
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(detail::composeURL(url->parts()), c.text);
  }
  for (const char* text : {"1a:b", ":a", "a b:c", "http://host:8a/", "http://host:99999/"}) {
    EXPECT_EQ(URL::withString(text), nullptr) << text;
  }
}

// A URL's parts are split from its text when first asked, from whichever thread asks first.
TEST(URL, PartsAskedFromManyThreadsAtOnce) {
  // No part is read before the threads start. An access here would do the split early, and the
  // threads would no longer compete for it.
  Ref<URL> url = URL::withString("https://example.com/a/b");
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (url->host() == "example.com" && url->path() == "/a/b") ++right;
    });
  }
  // The threads hold url and right by reference, so they must end before the count is read and
  // before either variable goes out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(right, 4);
}

TEST(URL, EncodingInvalidCharacters) {
  EXPECT_EQ(URL::withString("https://example.com/a b", false), nullptr);
  // The first "#" starts the fragment and stays; the second lies inside the fragment, where it is
  // not allowed, and becomes "%23".
  auto url = URL::withString("https://example.com/a b?q=x y#f g#h", true);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(), "https://example.com/a%20b?q=x%20y#f%20g%23h");
  // Well-formed escapes stay, a lone "%" is escaped.
  EXPECT_EQ(URL::withString("http://h/%41%", true)->absoluteString(), "http://h/%41%25");
  // Encoding repairs characters, not structure: a port that is not a number is still refused.
  EXPECT_EQ(URL::withString("http://h:bad/", true), nullptr);
}

TEST(FilePaths, FileURLsAndPathsToPaths) {
  struct Case {
    const char* text;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file:///tmp/a%20b", "/tmp/a b"},           // percent-decoded
      {"file://localhost/tmp/x", "/tmp/x"},        // the local host by name
      {"FILE://LocalHost/tmp/x", "/tmp/x"},        // scheme and host in any case
      {"file:/tmp/x", "/tmp/x"},                   // no authority
      {"file://example.com/tmp/x", std::nullopt},  // a file on another machine
      {"file://", std::nullopt},                   // no path
      {"file:///tmp/%FF", std::nullopt},           // not UTF-8 once decoded
      {"https://example.com/tmp/x", std::nullopt},
      {"/tmp/a%20b", "/tmp/a%20b"},                // a path stands as it is
      {"/tmp/a b", "/tmp/a b"},
      {"relative/x", "relative/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(filePathOfPathOrURL(c.text), c.path);
  }
  // An escaped slash turns into a real separator, so the single URL segment "a%2Fb" becomes two
  // path components.
  EXPECT_EQ(filePathOfURL(*URL::withString("file:///a%2Fb")), "/a/b");
  // filePathOfPathOrURL accepts this same text as a plain path; here the missing scheme means
  // there is no file path.
  EXPECT_EQ(filePathOfURL(*URL::withString("relative/x")), std::nullopt);  // a URL without scheme
}

TEST(PercentEncoding, EncodeAndDecode) {
  // The slash belongs to the allowed set and stays, while the two UTF-8 bytes of the accented
  // letter are escaped one by one.
  EXPECT_EQ(percentEncode("a b/\xC3\xA9", CharacterSet::URLPathAllowed()), "a%20b/%C3%A9");
  EXPECT_EQ(percentDecode("a%20b%2F%C3%A9"), "a b/\xC3\xA9");
  EXPECT_EQ(percentDecode("%"), std::nullopt);
  EXPECT_EQ(percentDecode("%G0"), std::nullopt);
  EXPECT_EQ(percentDecode("%FF"), std::nullopt);  // not UTF-8
}

TEST(CharacterSet, PathSemicolonIsAPlatformTrait) {
  EXPECT_TRUE(CharacterSet::URLPathAllowed().contains(';'));
  // Changes the set for the whole process, not just for this test.
  setURLPathAllowedContainsSemicolon(false);
  EXPECT_FALSE(CharacterSet::URLPathAllowed().contains(';'));
  URLComponents c;
  c.setPath("/a;b");
  EXPECT_EQ(c.percentEncodedPath(), "/a%3Bb");
  EXPECT_THROW(c.setPercentEncodedPath("/a;b"), Exception);
  // Restores the value the test started from, for whatever runs later in this process. The checks
  // above are EXPECTs, which carry on after a failure, so a failed one does not skip this line.
  setURLPathAllowedContainsSemicolon(true);
  EXPECT_NO_THROW(c.setPercentEncodedPath("/a;b"));
}

TEST(URLComponents, BuildsAndValidates) {
  URLComponents c;
  c.setScheme("https");
  c.setHost("exa mple.com");
  EXPECT_EQ(c.percentEncodedHost(), "exa%20mple.com");
  EXPECT_EQ(c.host(), "exa mple.com");
  // Replaces the host that needed escaping. This setter takes text that is already encoded and
  // throws on the escaped "ex%20ample" below, whereas setHost escapes what it is given.
  c.setEncodedHost("example.com");
  c.setPath("/a b");
  // The "&" and "=" inside the value must be escaped; otherwise "q=a&b=c" would read back as two
  // items, q and b. An item without a value is written as its bare name, with no "=".
  c.setQueryItems(std::vector<URLQueryItem>{{"q", "a&b=c"}, {"flag", std::nullopt}});
  c.setFragment("top");
  EXPECT_EQ(c.string(), "https://example.com/a%20b?q=a%26b%3Dc&flag#top");
  auto items = c.queryItems();
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<URLQueryItem>{{"q", "a&b=c"}, {"flag", std::nullopt}}));
  EXPECT_EQ(*c.percentEncodedQueryItems(),
            (std::vector<URLQueryItem>{{"q", "a%26b%3Dc"}, {"flag", std::nullopt}}));
  ASSERT_TRUE(c.URL());
  EXPECT_EQ(c.URL()->path(), "/a b");

  EXPECT_THROW(c.setScheme("1x"), Exception);
  EXPECT_THROW(c.setEncodedHost("ex%20ample"), Exception);
  EXPECT_THROW(c.setPercentEncodedQuery("a b"), Exception);
  EXPECT_THROW(c.setPort(70000), Exception);

  // Parts that cannot form a URL.
  c.setPath("relative");
  EXPECT_EQ(c.URL(), nullptr);
  URLComponents noHost;
  noHost.setPath("//x");
  // Without a host, the text "//x" would be read back as the host x with an empty path.
  EXPECT_EQ(noHost.string(), std::nullopt);
  URLComponents empty;
  // No parts at all give an empty text, which is a valid result and differs from the nullopt of a
  // failure.
  EXPECT_EQ(empty.string(), "");
  URLComponents fileURL;
  fileURL.setScheme("file");
  // The empty host is set on purpose: a host that is present, even if empty, is what brings in the
  // "//".
  fileURL.setHost("");
  fileURL.setPath("/tmp");
  EXPECT_EQ(fileURL.string(), "file:///tmp");

  EXPECT_FALSE(URLComponents::withString("http://a b"));
  auto parsed = URLComponents::withString("http://h/p?a=1&b");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->queryItems()->size(), 2u);
}

TEST(URL, ReferencesResolveAsRFC3986Examples) {
  // RFC 3986 sections 5.4.1 (normal) and 5.4.2 (abnormal, strict parser) against its base.
  auto base = URL::withString("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  // Worked example: the base's directory is "/b/c/", so "../g" drops "c" and gives "/b/g". Further
  // ".." at the root are discarded, so "../../../g" gives "/g". Dots in a query or fragment are
  // left alone, and "http:g" stays whole although its scheme is the base's.
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& [reference, expected] : cases) {
    Ref<URL> resolved = resolveURLReference(reference, *base);
    ASSERT_TRUE(resolved) << reference;
    EXPECT_EQ(resolved->absoluteString(), expected) << reference;
    // The parts are those of the text.
    EXPECT_EQ(resolved->parts(), detail::parseURL(expected)) << reference;
  }
  // An authority with an empty path merges under "/"; a reference that is no URL and a base
  // without a scheme resolve to nothing; invalid characters are encoded when asked.
  EXPECT_EQ(resolveURLReference("g", *URL::withString("http://a"))->absoluteString(), "http://a/g");
  // Refused here for its raw space; the last check passes true for the same reference and gets
  // "a%20b".
  EXPECT_EQ(resolveURLReference("a b", *base), nullptr);
  EXPECT_EQ(resolveURLReference("g", *URL::withString("/b/c")), nullptr);
  EXPECT_EQ(resolveURLReference("a b", *base, true)->absoluteString(), "http://a/b/c/a%20b");
}

TEST(LoopbackHosts, OneRuleForEveryLoopbackCheck) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},  {"localhost", true},   {"LocalHost", true},   {"::1", true},
      {"[::1]", true},      {"[::1", false},       {"127.0.0.2", false},  {"localhost.", false},
      {"example.test", false}, {"", false},        {"0.0.0.0", false},    {"127.0.0.1 ", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(isLoopbackHost(host), loopback) << host;
}

}  // namespace
}  // namespace platform
