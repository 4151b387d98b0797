/*
 * Checks that a service token cancels its subscription when it is released, unless it was bound or
 * had automatic cancelling turned off, and that a service status derives its source, network
 * completion and connection summary from a summary. The token tests let the wrapper die while a
 * shared counting token survives, so the count can still be read afterwards.
 */
#include "graphqlmodel/service_token.h"

#include <gtest/gtest.h>

#include "platform/runtime/associated_objects.h"

namespace {

struct CountingToken final : halvern::mobile::graphstore::ServiceToken {
  void cancel() override { ++cancels; }
  int cancels = 0;
};

struct Holder final : platform::Object {
  std::string className() const override { return "Holder"; }
};

TEST(ServiceTokenTest, ReleaseCancelsUnlessBoundOrDisabled) {
  auto released = std::make_shared<CountingToken>();
  // The temporary wrapper holds the last reference to itself, so reset() destroys it at once and
  // the cancel is counted before the next line.
  std::make_shared<KVGraphQLServiceToken>(released).reset();
  EXPECT_EQ(released->cancels, 1);

  auto disabled = std::make_shared<CountingToken>();
  {
    auto token = std::make_shared<KVGraphQLServiceToken>(disabled);
    token->disableAutomaticCancel();
  }
  EXPECT_EQ(disabled->cancels, 0);

  // A bound token leaves the subscription to the object it is bound to.
  auto bound = std::make_shared<CountingToken>();
  auto holder = std::make_shared<Holder>();
  {
    auto token = std::make_shared<KVGraphQLServiceToken>(bound);
    token->bindToObject(holder);
  }
  EXPECT_EQ(bound->cancels, 0);
  // The association is looked up by the address of the inner token, not of the wrapper, which is
  // already gone here.
  EXPECT_TRUE(platform::runtime::getAssociatedObject(*holder, bound.get()));

  // Binding to no object only stops the automatic cancel.
  auto unattached = std::make_shared<CountingToken>();
  std::make_shared<KVGraphQLServiceToken>(unattached)->bindToObject(nullptr);
  EXPECT_EQ(unattached->cancels, 0);
}

TEST(ServiceTokenTest, EmptyTokenCancelsNothing) {
  auto token = KVGraphQLServiceToken::emptyToken();
  ASSERT_TRUE(token->token());
  token->cancel();  // must not crash or reach any subscription
}

TEST(ServiceStatusTest, SourceAndNetworkCompletion) {
  struct Case {
    int32_t source;
    bool isFinal;
    int32_t reported;
    bool networkComplete;
  };
  // Sources 1 and 2 are both reported as 1, sources 3 to 5 as 2, and 9 as 3. Source 2 is network
  // complete only once final, while 3, 5 and 9 are complete without being final.
  const Case cases[] = {
      {0, false, 0, false}, {1, true, 1, true},  {2, false, 1, false}, {2, true, 1, true},
      {3, false, 2, true},  {4, false, 2, false}, {5, false, 2, true},  {9, false, 3, true},
  };
  for (const auto& c : cases) {
    tessel::graphql::Summary summary;
    summary.source = c.source;
    summary.isFinal = c.isFinal;
    const XQTesselGraphQLServiceStatusImpl status(summary);
    EXPECT_EQ(status.source(), c.reported) << c.source;
    EXPECT_EQ(status.isNetworkComplete(), c.networkComplete) << c.source << " final " << c.isFinal;
  }
}

TEST(ServiceStatusTest, NamesAndConnectionSummary) {
  tessel::graphql::Summary summary;
  summary.source = 5;
  summary.debugSourceName = "ClientPublish";
  summary.connectionInfo.connectionFieldName = "edges";
  summary.connectionInfo.updateStartIndex = 2;
  summary.connectionInfo.updateEndIndex = 4;
  const XQTesselGraphQLServiceStatusImpl status(summary);
  EXPECT_FALSE(status.optionalSourceName());
  EXPECT_EQ(status.optionalDebugSourceName(), "ClientPublish");
  const auto connection = status.tesselConnectionSummary();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->connectionFieldName, "edges");
  EXPECT_EQ(connection->updateStartIndex, 2u);
  EXPECT_EQ(connection->updateEndIndex, 4u);
  // The connection fields are still filled in, so the missing summary follows from source 4 alone.
  summary.source = 4;
  EXPECT_FALSE(XQTesselGraphQLServiceStatusImpl(summary).tesselConnectionSummary());
}

}  // namespace
