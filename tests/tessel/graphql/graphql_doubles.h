// Doubles for the GraphQL consistency layer: callbacks that keep what they receive and a layered
// service that keeps what it is asked to subscribe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/graphql/consistency.h"
#include "tests/tessel/layered_service_double.h"

namespace tessel::graphqltest {

// Keeps updates in the order they arrive. A null tree is recorded like any other, so a test can
// tell an update without a tree from no update at all.
class RecordingCallbacks final : public graphql::TreeCallbacks {
 public:
  // The tree is held by shared pointer and the status by value, so both can still be examined
  // after the callback has returned.
  struct Call {
    TreePtr tree;
    graphql::Summary status;
  };
  void onUpdate(std::shared_ptr<Tree> tree, const graphql::Summary& status) override {
    calls.push_back({std::move(tree), status});
  }
  // Errors are only counted; their contents are not kept.
  void onError(const graphql::Error&, const graphql::Summary&) override { ++errors; }

  std::vector<Call> calls;
  int errors = 0;
};

// Never calls a callback by itself. A test picks an entry from `subscriptions` and invokes its
// callback to play the part of a delivery.
class RecordingLayeredService final : public testing::NullLayeredService {
 public:
  struct Subscription {
    // True for entries made by initiate(), false for those made by subscribe().
    bool initiated = false;
    NodeStorePtr store;
    UpdateCallback callback;
    ExecutorPtr executor;
    Request request;
  };
  std::unique_ptr<consistency::Update> subscribe(NodeStorePtr store, const ProviderPtr&, UpdateCallback callback,
                                                 ExecutorPtr executor, const Request& request) override {
    // The store is copied into the record here because the next line moves it into the returned
    // update; swapping the two would record a null store.
    subscriptions.push_back({false, store, std::move(callback), std::move(executor), request});
    return std::make_unique<consistency::Update>(consistency::Update{std::move(store), nullptr, {}});
  }
  std::unique_ptr<consistency::Update> initiate(StoreFactory factory, const ProviderPtr&, UpdateCallback callback,
                                                ExecutorPtr executor, const Request& request) override {
    // The factory runs at once, inside the call, and a missing factory is recorded as a null
    // store. Unlike subscribe(), the update returned is empty and does not carry the store.
    subscriptions.push_back({true, factory ? factory() : nullptr, std::move(callback), std::move(executor), request});
    return std::make_unique<consistency::Update>();
  }

  std::vector<Subscription> subscriptions;
};

// Drops what it is given (the recording layered service never posts).
class NoopExecutor final : public AsyncExecutor {
 public:
  void post(const Task&, const std::string&) override {}
  void post(const Task&, const std::string&, int32_t) override {}
};

// An update as the layered service delivers it: `store` and one summary entry per request.
inline std::unique_ptr<consistency::Update> delivered(NodeStorePtr store) {
  // The active fields are null and the last member is empty, so a delivery made this way brings
  // only data.
  return std::make_unique<consistency::Update>(consistency::Update{std::move(store), nullptr, {}});
}

// All values but the three arguments are fixed. The connection indexes are set even when the
// connection field is empty, which lets a test show that they are ignored in that case.
inline internal::UpdateSummaryEntry entry(const std::string& source, const std::string& firstField,
                                          const std::string& connectionField = "") {
  internal::UpdateSummaryEntry result;
  result.firstUpdatedFieldName = firstField;
  result.request.sourceName = source;
  // The prefix makes this differ from the source name, so mixing up the two would be noticed.
  result.request.debugSourceName = "debug " + source;
  result.request.sourceModule = "feed";
  result.request.isUpdateFromMutation = true;
  result.request.connectionInfo.connectionFieldName = connectionField;
  result.request.connectionInfo.updateStartIndex = 4;
  result.request.connectionInfo.updateEndIndex = 9;
  return result;
}

}  // namespace tessel::graphqltest
