// The session facade's model operations over a real consistency stack: subscriptions, lookups and
// the publish forms, each seen from a subscriber or a later lookup of the session store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "apimodels/user/qm_user.h"
#include "graphqlmodel/model/model_info_loader.h"
#include "graphqlmodel/model/scalar_fields.h"
#include "graphqlmodel/session_consistency.h"
#include "session/scoped_objects.h"
#include "tessel/graphql/tree_scope.h"
#include "tests/tessel/graphql/reader_fragment_doubles.h"

namespace {

using namespace tessel;
using platform::str;
using tessel::graphqltest::nodeWithId;

constexpr auto kWait = std::chrono::seconds(10);

const XQGraphQLModelInfo* storyInfo() {
  static const auto infos = XQGraphQLModelInfoSet::fromJSON(R"({"name":"Story","fields":[{"key":"title","kind":1}]})");
  return infos->root();
}

// A tree of one story node over a GraphQL scope of its own.
TreePtr storyTree(uint64_t id, const std::string& title) {
  NodeStore store;
  store.put(nodeWithId(id, {makeStringField("title", title)}));
  auto update = std::make_shared<const consistency::Update>(
      consistency::Update{makeSharedNodeStoreMoved(std::move(store)), nullptr, {}});
  return Tree::create({0, id}, std::make_shared<graphql::TreeScopeWithGraphQL>(update, graphql::emptyQueryVariables()));
}

// What a generated model class answers the facade.
class StoryModel final : public XQTesselGraphQLModelProviding {
 public:
  explicit StoryModel(TreePtr tree, graphql::ProviderPtr provider = nullptr)
      : tree_(std::move(tree)), provider_(std::move(provider)) {}
  std::string graphqlModelName() const override { return "Story"; }
  const XQGraphQLModelInfo* tesselModelInfo() const override { return storyInfo(); }
  TreePtr tesselTree() const override { return tree_; }
  bool isFullConsistencyEnabled() const override { return true; }
  std::function<std::string(const Tree&)> trellisTreeJsonEncoder() const override { return {}; }
  graphql::ProviderPtr generatingActiveFieldsProviderForSubscription() const override { return provider_; }
  graphql::ProviderPtr generatingActiveFieldsProviderForFullModel() const override { return nullptr; }
  // A lambda here is the new title of the root.
  internal::MutationFunction convertToApplyOperation(const platform::Id& lambda) const override {
    const auto title = platform::cast<platform::String>(lambda);
    const NodeKey root = tree_->root()->key();
    return [root, title = title ? title->utf8() : std::string()](const NodeStore&) {
      NodeStore changed;
      changed.put(nodeWithId(root.id, {makeStringField("title", title)}));
      return std::make_pair(makeSharedNodeStoreMoved(std::move(changed)), internal::Request{});
    };
  }

 private:
  TreePtr tree_;
  graphql::ProviderPtr provider_;
};

// What a generated model's provider does for this model info: the root's title is what counts.
graphql::ProviderPtr titleProvider(uint64_t id) {
  return std::make_shared<ActiveFieldsProvider>(
      nullptr,
      [id](const std::shared_ptr<ActiveFields>& fields, const ReadonlyNodeStore&) { fields->addField(NodeKey{0, id}, std::string_view("title")); },
      [id](const ReadonlyNodeStore& store) {
        NodeStore reached;
        if (NodePtr root = store.get({0, id})) reached.put(std::move(root));
        return reached;
      });
}

std::shared_ptr<const XQTesselGraphQLModelProviding> story(uint64_t id, const std::string& title) {
  return std::make_shared<StoryModel>(storyTree(id, title));
}

std::string titleOf(const platform::Ref<XQGraphQLModel>& model) {
  const auto tree = platform::cast<XQTesselTreeBase>(model->tree());
  const auto title = tree ? tree->stringField("title") : nullptr;
  return title ? title->utf8() : std::string();
}

class ConsistencyFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = QMUserSession::make(std::make_shared<QMUser>("7"), 0, nullptr);
    facade = QMUserSessionTesselConsistency(session);
    ASSERT_TRUE(facade);
  }

  // The title of `model`'s root once every earlier publish has been applied: the stack runs its
  // work in order, so a lookup answers after them. Empty when the store has no such root.
  std::string titleInStore(const std::shared_ptr<const XQTesselGraphQLModelProviding>& model) {
    // A node the lookup is sure to find, so its answer arrives.
    facade->publishTree(XQTesselTree::withTreePtr(storyTree(999, "barrier")));
    auto done = std::make_shared<std::promise<void>>();
    facade->lookupWithModel(
        story(999, "barrier"), [done](const platform::Ref<XQGraphQLModel>&, const auto&) { done->set_value(); }, queue);
    EXPECT_EQ(std::future_status::ready, done->get_future().wait_for(kWait));
    const auto found = facade->synchronousLookupWithModel(model);
    return found ? titleOf(found) : std::string();
  }

  std::shared_ptr<QMUserSession> session;
  std::shared_ptr<XQTesselGraphQLConsistency> facade;
  platform::dispatch::QueuePtr queue = platform::dispatch::Queue::createSerial("test.callbacks");
};

TEST_F(ConsistencyFacadeTest, WithoutQueueOrBlockNothingIsSubscribedOrLookedUp) {
  const auto called = std::make_shared<std::atomic<bool>>(false);
  auto block = [called](const platform::Ref<XQGraphQLModel>&, const auto&) { *called = true; };
  // Models whose provider cares about the title, as a subscriber's would.
  const auto model = std::make_shared<StoryModel>(storyTree(1, "a"), titleProvider(1));
  const auto token = facade->subscribeWithModel(model, block, nullptr);
  ASSERT_TRUE(token);
  EXPECT_TRUE(std::dynamic_pointer_cast<halvern::mobile::graphstore::EmptyToken>(token->token()));
  token->cancel();  // does nothing
  const auto noBlock = facade->subscribeWithModel(model, nullptr, queue);
  EXPECT_TRUE(std::dynamic_pointer_cast<halvern::mobile::graphstore::EmptyToken>(noBlock->token()));
  facade->lookupWithModel(story(1, "a"), block, nullptr);

  // A model publish lands only where a subscriber cares, so with no subscription the title stays.
  facade->publishTree(XQTesselTree::withTreePtr(storyTree(1, "a")));
  facade->publishModel(story(1, "b"));
  EXPECT_EQ("a", titleInStore(story(1, "")));
  EXPECT_FALSE(*called);
}

TEST_F(ConsistencyFacadeTest, SynchronousLookupGivesNilForAnAbsentRootAndTheStoredModelOtherwise) {
  // The subscription provider decides what the lookup reaches; this one reaches nothing.
  auto reachesNothing = std::make_shared<ActiveFieldsProvider>(
      nullptr, [](const std::shared_ptr<ActiveFields>&, const ReadonlyNodeStore&) {},
      [](const ReadonlyNodeStore&) { return NodeStore(); });
  EXPECT_FALSE(facade->synchronousLookupWithModel(std::make_shared<StoryModel>(storyTree(5, "x"), reachesNothing)));
  EXPECT_FALSE(facade->synchronousLookupWithModel(std::make_shared<StoryModel>(nullptr)));
  EXPECT_FALSE(facade->synchronousLookupWithModel(nullptr));
  facade->publishTree(XQTesselTree::withTreePtr(storyTree(5, "stored")));
  EXPECT_EQ("stored", titleInStore(story(5, "stale")));
  const auto model = facade->synchronousLookupWithModel(story(5, "stale"));
  ASSERT_TRUE(model);
  EXPECT_EQ(storyInfo(), model->modelInfo());
}

// Data that hands over a one-story store.
struct MovedStory final : XQTesselMovableData {
  explicit MovedStory(NodeStorePtr store) : store(std::move(store)) {}
  std::pair<std::shared_ptr<const void>, NodeStorePtr> moveData() override { return {nullptr, std::move(store)}; }
  NodeStorePtr store;
};

// Model and data publishes are passive: they reach subscribers that care, as models.
TEST_F(ConsistencyFacadeTest, PublishedModelsAndDataReachTheSubscriberOnItsQueue) {
  facade->publishTree(XQTesselTree::withTreePtr(storyTree(2, "first")));
  // Shared with the block, which may outlive the test body.
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> titles;
    std::promise<void> third;
    bool sawThird = false;
    bool fromMutation = false;
    bool onCallerQueue = false;
  };
  const auto seen = std::make_shared<Seen>();
  static const int kQueueKey = 0;
  queue->setSpecific(&kQueueKey, const_cast<int*>(&kQueueKey));
  const auto token = facade->subscribeWithModel(
      std::make_shared<StoryModel>(storyTree(2, "first"), titleProvider(2)),
      [seen](const platform::Ref<XQGraphQLModel>& model, const platform::Ref<XQTesselGraphQLServiceStatusImpl>& status) {
        std::lock_guard lock(seen->mutex);
        seen->titles.push_back(titleOf(model));
        if (seen->titles.back() == "first") return;
        seen->fromMutation = status->isUpdateFromMutation();
        seen->onCallerQueue = platform::dispatch::getSpecific(&kQueueKey) == &kQueueKey;
        if (seen->titles.back() == "third" && !seen->sawThird) {
          seen->sawThird = true;
          seen->third.set_value();
        }
      },
      queue);
  ASSERT_FALSE(std::dynamic_pointer_cast<halvern::mobile::graphstore::EmptyToken>(token->token()));
  facade->publishModel(story(2, "second"));
  MovedStory data(storyTree(2, "third")->scope()->update()->store);
  facade->publish(&data);
  ASSERT_EQ(std::future_status::ready, seen->third.get_future().wait_for(kWait));
  std::lock_guard lock(seen->mutex);
  EXPECT_TRUE(seen->fromMutation);
  EXPECT_TRUE(seen->onCallerQueue);
}

TEST_F(ConsistencyFacadeTest, TreeUpdaterBuilderAndLambdaPublishesWriteTheSessionStore) {
  facade->publishTree(XQTesselTree::withTreePtr(storyTree(3, "tree")));
  EXPECT_EQ("tree", titleInStore(story(3, "")));

  const auto base = XQTesselTree::withTreePtr(storyTree(3, "tree"));
  facade->publishTreeUpdater(base->createUpdaterWithArgs(*platform::dict({{"title", XQStringFromString(str("updater"))}})));
  EXPECT_EQ("updater", titleInStore(story(3, "")));

  auto treeBuilder = XQGraphQLTreeUpdater::updaterFromTree(base);
  treeBuilder->setStringValue(str("builder"), "title");
  facade->publishBuilder(XQGraphQLModelBuilder::withTreeBuilder(treeBuilder, storyInfo()));
  EXPECT_EQ("builder", titleInStore(story(3, "")));

  facade->publishLambda(str("lambda"), story(3, "base"));
  EXPECT_EQ("lambda", titleInStore(story(3, "")));
}

TEST_F(ConsistencyFacadeTest, ABuilderWithoutAGraphQLTreeUpdaterPublishesNothing) {
  facade->publishTree(XQTesselTree::withTreePtr(storyTree(4, "kept")));
  // Neither a builder without a tree updater nor an object that is no model builder.
  facade->publishBuilder(XQGraphQLModelBuilder::withTreeBuilder(nullptr, storyInfo()));
  facade->publishBuilder(XQTesselTree::withTreePtr(storyTree(4, "not a builder")));
  facade->publishBuilder(nullptr);
  EXPECT_EQ("kept", titleInStore(story(4, "")));
}

}  // namespace
