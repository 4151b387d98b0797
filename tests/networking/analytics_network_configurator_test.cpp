// The configurator's pieces that need no server: the form body, the experiment-tag header, the
// handler table and the no-op configurator, and the connection-type text.
#include "networking/analytics_network_configurator.h"

#include <gtest/gtest.h>

#include "foundation/ordered_dictionary.h"
#include "networking/network_connection_manager.h"
#include "platform/app/radio_access_technology.h"

namespace {

using platform::Ref;

// Checks the parts of the analytics configurators that work without a server, by comparing their
// results with literal values. Form bodies and tag headers are built from small platform values.
// The no-op configurator is driven through registration, request and lookup, with its callbacks
// recorded in a list. The connection text is read from network infos made by hand and from the
// shared manager.
std::string text(const Ref<platform::Data>& data) { return std::string(data->bytes().begin(), data->bytes().end()); }

TEST(AnalyticsFormBody, EncodesEverythingButUnreservedCharactersInOrder) {
  auto parameters = KORUMutableOrderedDictionary::dictionaryWithCapacity(4);
  parameters->setObject(platform::str("a+b=c/d"), "message");
  parameters->setObject(platform::str("AZaz09-._~"), "kept");
  // An array gives one pair per element under the same name. A space becomes %20 rather than "+",
  // and "é" becomes its two UTF-8 bytes, %C3%A9.
  parameters->setObject(platform::arr({"x y", "é&?"}), "list");
  parameters->setObject(platform::str("!*'();:@$,"), "a b");
  EXPECT_EQ(text(QMAnalyticsFormEncodedBody(*parameters)),
            "message=a%2Bb%3Dc%2Fd&kept=AZaz09-._~&list=x%20y&list=%C3%A9%26%3F&a%20b=%21%2A%27%28%29%3B%3A%40%24%2C");
}

TEST(AnalyticsExperimentTags, KeepsWellFormedTagsOnly) {
  // "bar:on" lacks the prefix and "a b" has a space inside, so both are dropped. The spaces around
  // "baz:OFF" are trimmed and its capitals kept.
  EXPECT_EQ(QMAnalyticsExperimentTagHeader(platform::arr({"exp:foo:on", "bar:on", "exp: baz:OFF ", "exp:a b:on"})),
            std::optional<std::string>("foo:on,baz:OFF"));
  struct Case {
    const char* name;
    Ref<platform::Array> tags;
    std::optional<std::string> expected;
  };
  // When no tag survives, the result is no header at all rather than an empty one.
  const Case cases[] = {
      {"none", nullptr, std::nullopt},
      {"empty", platform::arr({}), std::nullopt},
      {"every exp: removed", platform::arr({"exp:exp:x_1:off"}), "x_1:off"},
      {"not text", platform::arr({1, platform::dict({{"exp:a", "on"}})}), std::nullopt},
      {"trailing line break", platform::arr({"exp:a:on\n"}), "a:on"},
      {"value other than on/off", platform::arr({"exp:a:maybe"}), std::nullopt},
      {"extra colon", platform::arr({"exp:a:on:off"}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QMAnalyticsExperimentTagHeader(c.tags), c.expected);
  }
}

TEST(AnalyticsNetworkConfigurators, HandlerTableAndNoOpConfigurator) {
  KVAnalyticsNoOpNetworkConfigurator noOp;
  std::vector<std::string> calls;
  KVAnalyticsRequestHandlers handlers;
  handlers.uploadFailed = [&](const KVAnalyticsRequestContext& context, const Ref<platform::Error>& error, bool cancelled) {
    calls.push_back("failed " + context.payload->utf8() + (error ? " error" : " nil") + (cancelled ? " cancelled" : ""));
  };
  noOp.registerHandlers("first", {});
  noOp.registerHandlers(kKVAnalyticsBatchUploadContext, handlers);
  KVAnalyticsRequestContext context;
  context.payload = platform::str("p");
  // Returns true and reports the upload as failed at once, with a null error and not as cancelled,
  // hence "failed p nil".
  EXPECT_TRUE(noOp.performRequestWithContext(kKVAnalyticsBatchUploadContext, context));
  EXPECT_TRUE(noOp.performRequestWithContext("unknown", context));  // no handlers: nothing to call
  EXPECT_EQ(calls, (std::vector<std::string>{"failed p nil"}));

  KVAnalyticsRequestHandlers found;
  EXPECT_FALSE(noOp.handlersForContext("unknown", found));
  EXPECT_FALSE(found.uploadFailed);
  noOp.registerHandlers(kKVAnalyticsBatchUploadContext, {});  // replaces
  // An entry with empty callbacks still counts as registered, so the lookup succeeds. The copied
  // callback is empty because the second registration replaced the first.
  EXPECT_TRUE(noOp.handlersForContext(kKVAnalyticsBatchUploadContext, found));
  EXPECT_FALSE(found.uploadFailed);

  KVAnalyticsNetworkConfigurator base;
  EXPECT_FALSE(base.performRequestWithContext(kKVAnalyticsBatchUploadContext, context));
}

TEST(NetworkTypeString, NamesEachConnectionType) {
  EXPECT_EQ(QMNetworkTypeString(nullptr), std::nullopt);
  EXPECT_EQ(QMNetworkTypeString(std::make_shared<QMNetworkInfo>(2, "")), "WiFi");
  // Of the types tried here, only type 1 has its radio technology added in brackets.
  EXPECT_EQ(QMNetworkTypeString(std::make_shared<QMNetworkInfo>(1, platform::telephony::kRadioAccessTechnologyLTE)), "Mobile(LTE)");
  EXPECT_EQ(QMNetworkTypeString(std::make_shared<QMNetworkInfo>(3, "")), "WiFi-Fallback");
  EXPECT_EQ(QMNetworkTypeString(std::make_shared<QMNetworkInfo>(0, "")), "Not-Reachable");
  EXPECT_EQ(QMNetworkTypeString(std::make_shared<QMNetworkInfo>(-1, "")), "Unknown");
  // A null info gives no text at all, so "Unknown" shows that the shared manager returned an info
  // object.
  EXPECT_EQ(QMNetworkTypeString(QMNetworkConnectionManager::sharedManager()->currentNetworkInfo()), "Unknown");
}

}  // namespace
