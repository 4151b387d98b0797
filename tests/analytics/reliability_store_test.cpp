// Reliability values, their crash-annotation mirror and the broadcaster's value rules.
#include "analytics/reliability_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analytics/analytics_test_plugins.h"

namespace {

using ::testing::ElementsAre;

class ReliabilityStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sharedReliabilityKeyValueStoreWriter()->reset();
    analytics_test::clearAnnotations();
  }
};

TEST_F(ReliabilityStoreTest, WriteReturnsThePreviousValueAndNullClears) {
  auto writer = sharedReliabilityKeyValueStoreWriter();
  EXPECT_FALSE(writer->writeKey("k", platform::str("a")));
  EXPECT_EQ(platform::describe(writer->writeKey("k", platform::num(2))), "a");
  EXPECT_EQ(platform::describe(writer->writeKey("k", nullptr)), "2");
  EXPECT_FALSE(writer->snapshot()->objectForKey("k"));
  // A value the store cannot hold is refused and leaves the key as it was.
  (void)writer->writeKey("k", platform::str("kept"));
  EXPECT_FALSE(writer->writeKey("k", std::make_shared<platform::Array>()));
  EXPECT_EQ(platform::describe(writer->snapshot()->objectForKey("k")), "kept");
}

TEST_F(ReliabilityStoreTest, SharedValueIsMirroredIntoTheCrashAnnotations) {
  KVReliabilityWriteSharedValue("extn_notif_plugin_identifier", platform::str("foa_delivery_logging"));
  KVReliabilityWriteSharedValue("extn_notif_plugin_identifier", nullptr);
  KVReliabilityWriteSharedValue("count", platform::num(3));

  EXPECT_THAT(analytics_test::annotations(),
              ElementsAre("extn_notif_plugin_identifier=foa_delivery_logging mode=1",
                          "extn_notif_plugin_identifier=(nil) mode=1", "count=3 mode=1"));
  auto snapshot = sharedReliabilityKeyValueStoreWriter()->snapshot();
  EXPECT_EQ(snapshot->count(), 1u);
  EXPECT_EQ(platform::describe(snapshot->objectForKey("count")), "3");
}

TEST_F(ReliabilityStoreTest, SharedValuesWriteAllThenAnnotateEach) {
  KVReliabilityWriteSharedValues(*platform::Dictionary::make({{platform::str("a"), platform::str("1")}}));
  EXPECT_EQ(platform::describe(sharedReliabilityKeyValueStoreWriter()->snapshot()->objectForKey("a")), "1");
  EXPECT_THAT(analytics_test::annotations(), ElementsAre("a=1 mode=1"));
}

}  // namespace
