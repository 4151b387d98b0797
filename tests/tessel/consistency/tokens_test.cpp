// Tokens, update kinds and the optimistic snapshot holder.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tessel/consistency/tokens.h"

namespace tessel {
namespace {

struct CountingSubscriber final : internal::Subscriber {
  void cancel() override { ++cancels; }
  // Atomic because four threads cancel at once.
  std::atomic<int> cancels{0};
};

// Each of the four concurrent calls must reach the subscriber; repeated cancels are not merged
// into one.
TEST(ConsistencyUpdateToken, CancelReachesALiveSubscriberAndIsSafeAfterwards) {
  auto subscriber = std::make_shared<CountingSubscriber>();
  auto handle = std::make_unique<consistency::Update>();
  handle->subscriber = subscriber;
  data::ConsistencyUpdateToken token(std::move(handle));
  std::vector<std::thread> cancellers;
  for (int i = 0; i < 4; ++i) cancellers.emplace_back([&token] { token.cancel(); });
  for (std::thread& t : cancellers) t.join();
  EXPECT_EQ(4, subscriber->cancels);
  // The handle refers to the subscriber without owning it, so this reset destroys it although the
  // token still exists.
  subscriber.reset();
  token.cancel();  // the subscriber is gone: nothing happens
  token.cancel();

  // A handle whose subscriber was never set must behave like one whose subscriber has gone.
  data::ConsistencyUpdateToken lookupToken(std::make_unique<consistency::Update>());  // no subscriber
  lookupToken.cancel();
  halvern::mobile::graphstore::EmptyToken empty;
  empty.cancel();
}

// Letting go of a token leaves the subscription running; only an explicit cancel stops it.
TEST(ConsistencyUpdateToken, DestroyingDoesNotCancel) {
  auto subscriber = std::make_shared<CountingSubscriber>();
  {
    auto handle = std::make_unique<consistency::Update>();
    handle->subscriber = subscriber;
    data::ConsistencyUpdateToken token(std::move(handle));
  }
  EXPECT_EQ(0, subscriber->cancels);
}

// Numbers with no operation, here 5 and -1, give an empty optional rather than falling back to
// Publish.
TEST(Request, UpdateKindsSelectTheirOperationAndOthersNothing) {
  using consistency::EngineOperation;
  EXPECT_EQ(EngineOperation::Publish, consistency::engineOperationForUpdateKind(0));
  EXPECT_EQ(EngineOperation::PassivePublish, consistency::engineOperationForUpdateKind(1));
  EXPECT_EQ(EngineOperation::Supplement, consistency::engineOperationForUpdateKind(2));
  EXPECT_EQ(EngineOperation::PassivePublishWithoutPostProcessor, consistency::engineOperationForUpdateKind(3));
  EXPECT_FALSE(consistency::engineOperationForUpdateKind(5).has_value());
  EXPECT_FALSE(consistency::engineOperationForUpdateKind(-1).has_value());
}

// The holder starts with a store and is only ever given non-null ones, so a null load would mean
// that a reader saw a half-made replacement.
TEST(OptimisticSnapshotHolder, ReadersSeeWholeStoresWhileItIsReplaced) {
  consistency::OptimisticSnapshotHolder holder(makeSharedNodeStoreMoved(NodeStore()));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) ASSERT_NE(nullptr, holder.load());
  });
  for (int i = 0; i < 500; ++i) holder.store(makeSharedNodeStoreMoved(NodeStore()));
  // Has to be set before the join, since the reader loops until it sees the flag.
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace tessel
