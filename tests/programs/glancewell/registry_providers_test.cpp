// What Glancewell's registry gives the shared core's providers: the deferred analytics logger of
// socket 949426413, and nothing from the empty provider sockets, so the configuration factory
// falls back to the empty implementation.
#include <gtest/gtest.h>

#include "analytics/app/registry_analytics_logger.h"
#include "apimodels/session_rezadivuzizu.h"
#include "registry/xplugins.h"
#include "rezadivuzizu/empty_impl.h"

namespace {

TEST(GlancewellProviders, TheDeferredLoggerIsOneObjectAndTheIndexIsRestored) {
  XPluginsCurrentPluginIndexScope outer(77);
  auto first = QMRegistryAnalyticsLogger();
  EXPECT_EQ(XPluginsCurrentPluginIndex, 77);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(QMRegistryAnalyticsLogger(), first);
  EXPECT_EQ(first, QMAnalyticsDeferredLogger::shared());
}

TEST(GlancewellProviders, EmptySocketsGiveNoProviderAndANewEmptyImplementationEachTime) {
  XPluginsCurrentPluginIndexScope outer(5);
  EXPECT_EQ(QMCallSocketFirstPlugin(), nullptr);
  EXPECT_EQ(XPluginsCurrentPluginIndex, 5);
  auto first = QMMakeSessionRezadiVuzizu("1", "device", std::nullopt, 2, nullptr, nullptr);
  auto second = QMMakeSessionRezadiVuzizu("", "", std::string("family"), 1, platform::str("logger"), platform::str("p"));
  EXPECT_NE(std::dynamic_pointer_cast<KVRezadiVuzizuEmptyImpl>(first), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<KVRezadiVuzizuEmptyImpl>(second), nullptr);
  EXPECT_NE(first, second);
}

}  // namespace
