/*
 * Drives a cache key generator through its two calls: parseConfig loads a JSON configuration and
 * generateCacheKey uses it to turn a URL into a key. The generator carries the loaded map from
 * call to call, so the order of calls within a test matters, while each test starts with a new
 * generator and logger. A key is made of the configured prefix, the URL's path and the query
 * parameters the configuration lets through; when none can be made, the URL itself comes back. Log
 * entries are kept as strings, so tests read the message, level and masked fields of the latest
 * one.
 */
#include "networking/cdncachekey/cdn_cache_key.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace halvern::cdn_cache_key {
namespace {

struct RecordingLogger : CacheKeyGeneratorLogger {
  struct Entry {
    std::map<std::string, std::string> fields;
    int level;
  };
  void log(const LogField* fields, std::size_t count, int level) override {
    Entry e{{}, level};
    // Copied into strings the entry owns, so it stays readable after the call. A repeated field
    // name would keep its last value.
    for (std::size_t i = 0; i < count; ++i) e.fields[fields[i].name] = fields[i].value;
    entries.push_back(std::move(e));
  }
  std::vector<Entry> entries;
};

// The prefix is put between quotes, but params is spliced in as raw JSON, so callers pass a whole
// array such as ["a"]. Backends 1 to 4 share the same versions text, so the prefix is the same
// whichever of them a URL belongs to.
std::string config(const std::string& prefix, const std::string& params) {
  std::string versions = R"({"versions":{"1":{"prefix":")" + prefix + R"(","allowlists":["l"]}}})";
  return R"({"backendConfigs":{"configs":{"1":)" + versions + R"(,"2":)" + versions + R"(,"3":)" + versions +
         R"(,"4":)" + versions + R"(}},"queryParamLists":{"queryParamAllowlist":{"l":)" + params +
         R"(}},"clientOnlyParams":["cl"]})";
}

class CacheKeyTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  CacheKeyGenerator generator{logger};
};

TEST_F(CacheKeyTest, RejectedDocumentKeepsThePreviousMap) {
  ASSERT_EQ(parseConfig(generator, config("P", R"(["a"])"), true, true), kAccepted);
  EXPECT_EQ(logger->entries.back().fields.at("message"), "initialized");
  EXPECT_EQ(logger->entries.back().level, 2);
  // Each text must fail without touching the map loaded above. A null message means that only the
  // code, level and logged text are checked.
  const struct {
    std::string text;
    int code;
    const char* message;
  } rejected[] = {
      {"{}", kBackendConfigsInvalid, "Backend configs file badly formatted"},
      {config("Q", "[]"), kAllowlistsInvalid, "Allowlists file badly formatted"},
      {"[1,", kUnreadable, nullptr},
      {R"({"backendConfigs":{"configs":{"one":{}}}})", kUnreadable, nullptr},
  };
  for (const auto& c : rejected) {
    EXPECT_EQ(parseConfig(generator, c.text, true, true), c.code) << c.text;
    EXPECT_EQ(logger->entries.back().level, 3);
    EXPECT_EQ(logger->entries.back().fields.at("config"), c.text);
    if (c.message != nullptr) {
      EXPECT_EQ(logger->entries.back().fields.at("message"), c.message);
    }
    // The prefix is still P, not the Q of the second rejected text. Of the parameters, a is on the
    // allowlist, cl is a client-only name, and z is neither, so it is dropped.
    EXPECT_EQ(generateCacheKey(generator, "https://h/m/x?a=1&cl=2&z=3", ""), "P/m/x?a=1&cl=2");
  }
  // Without client-only names the owner's configuration is rejected; others may go without.
  std::string noClientOnly = config("R", R"(["a"])");
  // Erases from the comma to the end of the text, which also takes the outer closing brace; the
  // next statement puts that back.
  noClientOnly.erase(noClientOnly.find(R"(,"clientOnlyParams")"));
  noClientOnly += "}";
  EXPECT_EQ(parseConfig(generator, noClientOnly, true, true), kBackendConfigsInvalid);
  EXPECT_EQ(logger->entries.back().fields.at("message"), "No client-only parameters specified");
  // The same text passes once the third argument is false, and it replaces the map: the prefix
  // becomes R, and cl is dropped because no client-only names are known now.
  EXPECT_EQ(parseConfig(generator, noClientOnly, false, true), kAccepted);
  EXPECT_EQ(generateCacheKey(generator, "https://h/m/x?a=1&cl=2", ""), "R/m/x?a=1");
}

TEST_F(CacheKeyTest, EmptyTextClearsTheMap) {
  // The original key "k" is not used as a fallback; the URL is what comes back. The message
  // differs from the one given after an empty text has cleared the map.
  EXPECT_EQ(generateCacheKey(generator, "https://h/m/x", "k"), "https://h/m/x");
  EXPECT_EQ(logger->entries.back().fields.at("message"), "Configs are not initialized properly");
  ASSERT_EQ(parseConfig(generator, config("P", R"(["a"])"), true, true), kAccepted);
  EXPECT_EQ(parseConfig(generator, "", true, true), kEmptyText);
  EXPECT_EQ(logger->entries.back().fields.at("message"), "Empty config string supplied");
  EXPECT_EQ(logger->entries.back().fields.at("config"), "");
  EXPECT_EQ(generateCacheKey(generator, "https://h/m/x", ""), "https://h/m/x");
  EXPECT_EQ(logger->entries.back().fields.at("message"), "Configs were never initialized");
}

TEST_F(CacheKeyTest, WithoutUseLockTheCallerHoldsTheWriteLock) {
  {
    // With false as the last argument parseConfig leaves locking to the caller. The block ends the
    // lock before a key is generated.
    std::lock_guard lock(generator.mutex);
    ASSERT_EQ(parseConfig(generator, config("P", R"(["a"])"), true, false), kAccepted);
  }
  EXPECT_EQ(generateCacheKey(generator, "https://h/o1/x?a=1", ""), "P/o1/x?a=1");
}

TEST_F(CacheKeyTest, FailuresAreLoggedSanitisedAndGiveTheUrl) {
  ASSERT_EQ(parseConfig(generator, config("P", R"(["a","oh"])"), true, true), kAccepted);
  // The returned URL keeps its token; only the logged copies are masked. A mask is as long as the
  // value it hides, so s3cret becomes six x's and t becomes one.
  EXPECT_EQ(generateCacheKey(generator, "https://h/x/y?access_token=s3cret", "k?oh=t"),
            "https://h/x/y?access_token=s3cret");
  const auto& failure = logger->entries.back();
  EXPECT_EQ(failure.fields.at("message"), "Unknown backend type");
  EXPECT_EQ(failure.fields.at("url"), "https://h/x/y?access_token=xxxxxx");
  EXPECT_EQ(failure.fields.at("original key"), "k?oh=x");
  EXPECT_EQ(generateCacheKey(generator, "bad url", ""), "bad url");
  EXPECT_EQ(logger->entries.back().fields.at("message"), "invalid URI: bad url");
  // A successful key is logged with secrets masked in every field, the key included.
  EXPECT_EQ(generateCacheKey(generator, "https://h/m/x?oh=tok&a=pw", ""), "P/m/x?a=pw&oh=tok");
  EXPECT_EQ(logger->entries.back().fields.at("key"), "P/m/x?a=xx&oh=xxx");
  EXPECT_EQ(logger->entries.back().level, 2);
  logger->enabled = false;
  const auto count = logger->entries.size();
  generateCacheKey(generator, "https://h/m/x", "");
  EXPECT_EQ(logger->entries.size(), count);  // a disabled logger hears nothing
}

}  // namespace
}  // namespace halvern::cdn_cache_key
