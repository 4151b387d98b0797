/*
 * Checks the query configuration's defaults, what its copy keeps, and how its Tessel switches
 * combine a stored value with a forced one. The forcing flag belongs to the test plugins and is
 * shared by all configurations in the process, so a test that changes it has to set it back.
 */
#include "widgetsupport/storables/query_configuration.h"

#include <gtest/gtest.h>

#include "tests/widgetsupport/storables/query/query_test_plugins.h"

namespace {

using platform::str;

TEST(QueryConfiguration, DefaultsAndACopyThatKeepsOnlyRequestProperties) {
  KVGraphQLQueryConfiguration config;
  EXPECT_EQ(config.cacheTtlSeconds, 9223372036);
  EXPECT_TRUE(config.retryable);
  EXPECT_EQ(config.analyticTags(), nullptr);
  EXPECT_EQ(config.HTTPHeaders->count(), 0u);
  EXPECT_EQ(config.adaptiveConfiguration->count(), 0u);
  EXPECT_EQ(config.trackedHTTPResponseHeaders->count(), 0u);
  EXPECT_EQ(config.friendlyName, "");

  // Values that differ from the defaults, so the checks on the copy can tell a carried-over
  // property from a fresh one.
  config.retryable = false;
  config.cacheTtlSeconds = 5;
  config.friendlyName = "feed";
  config.HTTPHeaders->setObject(str("1"), "X-A");
  config.setAnalyticTags(platform::marr({"tag"}));
  config.sequencingKey = str("seq");
  config.optimisticInfo = str("optimistic");
  config.tesselOptimisticInfo = str("tessel optimistic");
  config.setUseTessel(true);
  config.graphQLRequestPurpose = 3;
  config.trackedHTTPResponseHeaders->addObject(str("X-B"));

  auto copy = platform::cast<KVGraphQLQueryConfiguration>(config.copy());
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), &config);
  EXPECT_FALSE(copy->retryable);
  EXPECT_EQ(copy->cacheTtlSeconds, 5);
  EXPECT_EQ(copy->friendlyName, "feed");
  EXPECT_EQ(copy->HTTPHeaders, config.HTTPHeaders) << "collections are shared, not copied";
  ASSERT_NE(copy->analyticTags(), nullptr);
  EXPECT_EQ(copy->analyticTags()->count(), 1u);
  // From here on the properties are back at their defaults: they belong to one request and do not
  // travel with the copy.
  EXPECT_EQ(copy->sequencingKey, nullptr);
  EXPECT_EQ(copy->optimisticInfo, nullptr);
  EXPECT_EQ(copy->tesselOptimisticInfo, nullptr);
  EXPECT_FALSE(copy->useTessel());
  EXPECT_EQ(copy->graphQLRequestPurpose, 0);
  EXPECT_EQ(copy->trackedHTTPResponseHeaders->count(), 0u);

  // The tags getter hands out a copy: changing it changes nothing stored.
  config.analyticTags()->addObject(str("more"));
  EXPECT_EQ(config.analyticTags()->count(), 1u);
}

TEST(QueryConfiguration, TheRegistryCanForceTheTesselSwitchesOn) {
  KVGraphQLQueryConfiguration config;
  query_test::tesselForced() = false;
  EXPECT_FALSE(config.useTessel());
  EXPECT_FALSE(config.useTesselMemModel());
  config.setUseTesselMemModel(true);
  EXPECT_TRUE(config.useTesselMemModel());
  query_test::tesselForced() = true;
  EXPECT_TRUE(config.useTessel());
  // The setter stores false, but the getter still reports true while forcing is on.
  config.setUseTesselMemModel(false);
  EXPECT_TRUE(config.useTesselMemModel());
  // Reset for later tests. The checks above are non-fatal, so this line is reached even when one
  // fails.
  query_test::tesselForced() = false;
}

}  // namespace
