// Nodes built by hand and an API store whose creators make one storable object per type and key,
// for the storable-object tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apimodels/api_store.h"
#include "apimodels/runtime/value_object_fixture.h"
#include "graphqlmodel/model/tree_wrappers.h"
#include "graphqlmodel/storable/storable_object.h"
#include "rezadivuzizu/launcher_set.h"
#include "tessel/node_store.h"
#include "tessel/tree.h"

namespace storable_test {

inline std::string text(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out.push_back('\x1F');
    out.append(part);
  }
  return out;
}

inline tessel::NodeKey keyOf(const std::string& keyText) { return {0, tessel::keyTextId(keyText)}; }

// Nodes added one by one, and storable nodes.
struct Nodes : apimodels_test::Nodes {
  // A storable node: type name and strong id, plus `fields`.
  tessel::NodePtr addStorable(const std::string& type, const std::string& pk, std::vector<tessel::FieldPtr> fields = {}) {
    fields.push_back(tessel::makeStringField("__typename", type));
    fields.push_back(tessel::makeStringField("strong_id__", pk));
    return add(text({type, pk}), std::move(fields));
  }
};

// Makes (and keeps) one QMAPIStorableObject per class name and key.
class Store final : public QMAPIStore, public QMAPIStoreProviding, public std::enable_shared_from_this<Store> {
 public:
  class Creator final : public QMAPIStorableObjectCreating {
   public:
    Creator(Store& owner, std::string className) : owner_(owner), className_(std::move(className)) {}
    // A fragment's object: the one of its root's "strong_id__" (or "pk").
    platform::Id objectFromConvertingFragmentTree(const std::shared_ptr<XQTesselTree>& tree,
                                                  platform::Ref<platform::Error>*) override {
      const tessel::TreePtr root = tree ? tree->tree() : nullptr;
      if (!root || !root->root()) return nullptr;
      for (std::string_view name : {"strong_id__", "pk"}) {
        const tessel::FieldPtr& field = root->root()->findField(name);
        if (const std::string* pk = field ? tessel::fieldStringValue(*field) : nullptr) return objectWithPk(*pk, nullptr);
      }
      return nullptr;
    }
    platform::Id objectWithPk(const std::string& pk, const platform::Id&) override {
      auto& slot = owner_.objects[{className_, pk}];
      if (!slot) slot = std::make_shared<QMAPIStorableObject>("XDT" + className_.substr(5), pk);
      return slot;
    }

   private:
    Store& owner_;
    std::string className_;
  };

  // As the session's user map does when its session ends: the objects let go of each other, so
  // that objects holding each other go with their last outside holder.
  ~Store() override {
    for (const auto& [key, object] : objects) object->dropStorableReferences();
  }

  std::shared_ptr<QMAPIStorableObjectCreating> storableObjectCreatorWithTypeName(const char* typeName) override {
    return std::make_shared<Creator>(*this, typeName);
  }
  bool shouldContinueOnNullableFieldErrors() const override { return false; }
  bool shouldCacheFieldsInValueObjects() const override { return false; }
  std::shared_ptr<QMAPIStore> APIStore() const override {
    return std::const_pointer_cast<Store>(shared_from_this());
  }
  std::shared_ptr<QMLauncherSet> userLauncherSet() const override { return launcherSet; }

  std::map<std::pair<std::string, std::string>, std::shared_ptr<QMAPIStorableObject>> objects;
  std::shared_ptr<QMLauncherSet> launcherSet;
};

}  // namespace storable_test

#include <mutex>

#include "graphqlmodel/batch_updater.h"
#include "graphqlmodel/session_consistency.h"
#include "tessel/graphql/consistency.h"
#include "tessel/layered_service_double.h"
#include "widgetsupport/storables/subscription_config.h"

namespace storable_test {

// Records publishes; holds the last subscription's callback so a test can deliver updates.
class RecordingService final : public tessel::testing::NullLayeredService {
 public:
  struct Publish {
    tessel::NodeStorePtr store;
    Request request;
  };

  std::unique_ptr<tessel::consistency::Update> subscribe(tessel::NodeStorePtr store, const ProviderPtr& provider,
                                                         UpdateCallback callback, ExecutorPtr,
                                                         const Request& request) override {
    std::lock_guard lock(mutex);
    subscription = std::move(callback);
    subscribed = request;
    subscribedStore = store;
    activeFields = provider ? provider->activeFields : nullptr;
    return std::make_unique<tessel::consistency::Update>(tessel::consistency::Update{std::move(store), nullptr, {}});
  }
  void publish(tessel::NodeStorePtr store, const Request& request) override {
    std::lock_guard lock(mutex);
    publishes.push_back({std::move(store), request});
  }
  // Hands `store` to the subscription as an update from `source`.
  void deliver(tessel::NodeStorePtr store, const std::string& source) {
    UpdateCallback callback;
    {
      std::lock_guard lock(mutex);
      callback = subscription;
    }
    UpdateSummary summary;
    tessel::internal::UpdateSummaryEntry entry;
    entry.request.sourceName = source;
    summary.entries.push_back(entry);
    callback(std::make_unique<tessel::consistency::Update>(tessel::consistency::Update{std::move(store), nullptr, {}}),
             std::move(summary));
  }
  std::vector<Publish> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(publishes, {});
  }

  std::mutex mutex;
  std::vector<Publish> publishes;
  UpdateCallback subscription;
  Request subscribed;
  tessel::NodeStorePtr subscribedStore;
  std::shared_ptr<tessel::ActiveFields> activeFields;
};

// A recording service behind a facade, its batch updater and a configuration over both.
struct Session {
  Session() = default;
  explicit Session(const QMAPIStorableSubscriptionConfig::Switches& switches)
      : config(std::make_shared<QMAPIStorableSubscriptionConfig>(facade, updater, switches)) {}

  std::shared_ptr<RecordingService> service = std::make_shared<RecordingService>();
  std::shared_ptr<XQTesselGraphQLConsistency> facade = std::make_shared<XQTesselGraphQLConsistency>(
      std::make_shared<tessel::graphql::ConsistencyService>(service), false, nullptr, false);
  std::shared_ptr<QMBatchTesselUpdater> updater = std::make_shared<QMBatchTesselUpdater>(facade);
  std::shared_ptr<QMAPIStorableSubscriptionConfig> config =
      std::make_shared<QMAPIStorableSubscriptionConfig>(facade, updater);
};

// Puts `node` into `store`, its fields laid over a stored node of the same key.
inline void mergeNode(tessel::NodeStore& store, const tessel::NodePtr& node) {
  const tessel::NodePtr& old = store.find(node->key());
  store.put(old ? tessel::mergeNodeFields(node, old) : node);
}

// The node of `key` in a published store.
inline tessel::NodePtr nodeIn(const tessel::NodeStorePtr& store, const tessel::NodeKey& key) {
  return store ? store->get(key) : nullptr;
}

}  // namespace storable_test
