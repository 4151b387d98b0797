// Engine pruning in its three modes, field trimming, retention and persistence.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <unistd.h>

#include "platform/files/file_system.h"
#include "tessel/serialize/node_serializer.h"
#include "tests/tessel/consistency/engine_fixture.h"

namespace tessel::enginetest {
namespace {

using internal::EngineSettings;

// Keeps posted tasks and their names; runs them on request.
class RecordingExecutor final : public AsyncExecutor {
 public:
  // Only stores the task, which lets a test change the engine between the posting and the run.
  void post(const Task& task, const std::string& name) override { tasks.emplace_back(name, task); }
  // The number is dropped, so tasks run in the order in which they were posted.
  void post(const Task& task, const std::string& name, int32_t) override { post(task, name); }
  // Leaves the tasks in the list, so a second call would run them all again.
  void runAll() {
    for (auto& [name, task] : tasks) task();
  }
  std::vector<std::pair<std::string, Task>> tasks;
};

// Sorted, so that expectations do not depend on the order of nodes within one batch.
std::vector<uint64_t> ids(const std::vector<NodePtr>& nodes) {
  std::vector<uint64_t> result;
  for (const auto& n : nodes) result.push_back(n->id());
  std::sort(result.begin(), result.end());
  return result;
}

// One row per pruning mode. With both flags false the engine uses the whole-store prune, and no
// row sets both.
struct Mode {
  const char* name;
  bool twoLevel;
  bool incremental;
};
const Mode kModes[] = {{"whole store", false, false}, {"two-level", true, false}, {"incremental", false, true}};

TEST(EnginePrune, ASelectedNodeSurvivesUntilItsSubscriberIsCancelledThenGoesToThePostProcessor) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    EngineSettings settings;
    settings.twoLevelPrune = mode.twoLevel;
    settings.incrementalPrune = mode.incremental;
    Engine engine(settings);
    std::vector<uint64_t> removed;
    // Ids are appended batch by batch, so `removed` shows the order across prunes as well as which
    // nodes went.
    engine.setPruningPostProcessor([&](std::vector<NodePtr>&& nodes) {
      for (uint64_t id : ids(nodes)) removed.push_back(id);
    });
    engine.publish(store({node(1, {{"a", "1"}}), node(2, {{"b", "1"}})}), request("server"));
    Recorder a = subscribe(engine, fields({{1, {"a"}}}));

    // Node 2 has no subscriber and goes. Pruning twice checks that it is handed over once:
    // `removed` must hold a single 2 and not {2, 2}.
    engine.prune({});
    engine.prune({});
    EXPECT_EQ((std::vector<uint64_t>{2}), removed);
    EXPECT_TRUE(engine.workingStore().contains(key(1)));
    EXPECT_FALSE(engine.currentStore()->contains(key(2)));

    // With its one subscriber cancelled, node 1 is no longer selected and the next prune takes it,
    // so the list becomes {2, 1} in order of removal.
    a.subscriber->cancel();
    engine.prune({});
    EXPECT_EQ((std::vector<uint64_t>{2, 1}), removed);
    EXPECT_TRUE(engine.workingStore().empty());
    EXPECT_TRUE(engine.currentStore()->empty());
    EXPECT_EQ(0, engine.subscriberCount());
  }
}

TEST(EnginePrune, TwoLevelPartialPrunesLookAtReleasedKeysOnly) {
  EngineSettings settings;
  settings.twoLevelPrune = true;
  Engine engine(settings);
  engine.publish(store({node(1, {{"a", "1"}}), node(2, {{"b", "1"}}), node(3, {{"c", "1"}})}), request("server"));
  // Observes nodes 1 and 2, which leaves node 3 as the stored node that nobody has ever selected.
  Recorder a = subscribe(engine, fields({{1, {}}, {2, {}}}));

  engine.prune({.partial = true});  // no released key: nothing, though node 3 is unobserved
  EXPECT_EQ(3u, engine.workingStore().size());

  // Updates the existing subscriber with a smaller set. No other subscriber selects node 2, so
  // dropping it here releases the key, and that is what a partial prune looks at.
  engine.subscribeOrUpdate(a.subscriber, fields({{1, {}}}), false);  // releases node 2
  engine.prune({.partial = true});
  EXPECT_FALSE(engine.workingStore().contains(key(2)));
  EXPECT_TRUE(engine.workingStore().contains(key(3)));  // added, not released: full prunes only

  // A full prune does not depend on released keys, so it finds node 3 as well, while node 1 stays
  // because it is still selected.
  engine.prune({.partial = false});
  EXPECT_FALSE(engine.workingStore().contains(key(3)));
  EXPECT_TRUE(engine.workingStore().contains(key(1)));
}

TEST(EnginePrune, RetainedNodesSurviveAndAreNeverTrimmed) {
  EngineSettings settings;
  settings.retention = true;
  settings.fieldPruning = true;
  // A publish retains its nodes here when it is marked as coming from a mutation and its source
  // name is on this list. Node 1 meets both conditions, node 2 fails the list and node 3 lacks the
  // mark.
  settings.retentionAllowList = {"like", "follow"};
  Engine engine(settings);
  Request like = request("like");
  like.isUpdateFromMutation = true;
  Request other = request("comment");
  other.isUpdateFromMutation = true;
  engine.publish(store({node(1, {{"a", "1"}, {"b", "2"}})}), like);
  engine.publish(store({node(2, {{"a", "1"}})}), other);     // not on the allow-list
  engine.publish(store({node(3, {{"a", "1"}})}), request("server"));  // not from a mutation
  // Selects "a" alone, so with field pruning on, "b" would be trimmed from node 1 if the node were
  // not retained.
  Recorder a = subscribe(engine, fields({{1, {"a"}}}));

  engine.prune({});
  EXPECT_EQ(1u, engine.workingStore().size());
  EXPECT_EQ("2", value(engine.workingStore(), 1, "b"));  // retained: not trimmed
  EXPECT_EQ(NodeKeySet{key(1)}, engine.retainedKeys());

  // From here on no subscriber selects node 1, so retention alone must keep it through the prune.
  a.subscriber->cancel();
  engine.prune({});
  EXPECT_TRUE(engine.workingStore().contains(key(1)));
}

TEST(EnginePrune, FieldTrimming) {
  struct Case {
    const char* name;
    int32_t minimumFields;
    // A function and not a ready list, so the ActiveFields objects, which can be changed after
    // they are built, are made afresh when the case runs.
    std::function<std::vector<std::shared_ptr<ActiveFields>>()> observers;
    std::vector<const char*> kept;
  };
  // Each `kept` list is compared element by element, so it must be in the order in which the node
  // returns its fields. That is by name, with "*" before the letters, although the fields are
  // published in another order.
  const Case cases[] = {
      {"drops what no subscriber selects, keeping the marker prefixes", 0,
       [] {
         // Two subscribers each select one field, and the union counts: "name" and "age" stay,
         // while "bio" and "zip" go.
         auto f = fields({{1, {"name"}}});
         return std::vector<std::shared_ptr<ActiveFields>>{f, fields({{1, {"age"}}})};
       },
       {"*fragment", "age", "is_defer_fulfilled_x", "is_fulfilled__Query", "name"}},
      {"secondary names count", 0,
       [] {
         auto f = fields({{1, {"name"}}});
         // "bio" is not in the ordinary field list but only among the secondary names, and that is
         // enough to keep it. "age" and "zip" are dropped.
         f->addSecondaryField(key(1), std::string("bio"));
         return std::vector<std::shared_ptr<ActiveFields>>{f};
       },
       {"*fragment", "bio", "is_defer_fulfilled_x", "is_fulfilled__Query", "name"}},
      {"a node under the minimum keeps all its fields", 9,
       [] { return std::vector<std::shared_ptr<ActiveFields>>{fields({{1, {"name"}}})}; },
       {"*fragment", "age", "bio", "is_defer_fulfilled_x", "is_fulfilled__Query", "name", "zip"}},
      {"a subscriber selecting the node without a field list keeps all", 0,
       [] {
         // The second subscriber has an empty list, meaning all fields, and this outweighs the
         // narrower list of the first.
         return std::vector<std::shared_ptr<ActiveFields>>{fields({{1, {"name"}}}), fields({{1, {}}})};
       },
       {"*fragment", "age", "bio", "is_defer_fulfilled_x", "is_fulfilled__Query", "name", "zip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSettings settings;
    settings.fieldPruning = true;
    // The node published below has 7 fields. A minimum of 9 leaves it untouched because 7 < 9,
    // while a minimum of 0 lets the sweep trim it.
    settings.fieldPruneMinimumFields = c.minimumFields;
    Engine engine(settings);
    engine.publish(store({node(1, {{"name", "n"},
                                   {"age", "1"},
                                   {"bio", "b"},
                                   {"zip", "z"},
                                   {"*fragment", "f"},
                                   {"is_fulfilled__Query", "t"},
                                   {"is_defer_fulfilled_x", "t"}})}),
                   request("server"));
    // Keeps the recorders, and with them the subscribers they share, until the prune and the
    // checks are done.
    std::vector<Recorder> recorders;
    for (auto& observed : c.observers()) recorders.push_back(subscribe(engine, observed));
    engine.prune({});
    std::vector<std::string> names;
    for (const auto& field : engine.currentStore()->find(key(1))->fields()) names.emplace_back(field->name());
    EXPECT_EQ(std::vector<std::string>(c.kept.begin(), c.kept.end()), names);
  }
}

TEST(EnginePrune, TheFieldSweepRunsOnEveryNthPruneUnlessForced) {
  EngineSettings settings;
  settings.fieldPruning = true;
  // With an interval of 2 the first two prunes leave "b" in place and the third one removes it.
  settings.fieldPruneInterval = 2;
  Engine engine(settings);
  Recorder a = subscribe(engine, fields({{1, {"a"}}}));
  const auto publishBoth = [&] { engine.publish(store({node(1, {{"a", "1"}, {"b", "2"}})}), request("server")); };
  publishBoth();
  engine.prune({});
  engine.prune({});
  EXPECT_EQ("2", value(engine.workingStore(), 1, "b"));
  engine.prune({});
  EXPECT_EQ("<none>", value(engine.workingStore(), 1, "b"));
  // Brings "b" back right after a sweep, when the interval alone would not yet call for another.
  // Its removal by the next prune is therefore due to `forceFieldPrune`.
  publishBoth();
  engine.prune({.partial = false, .forceFieldPrune = true});
  EXPECT_EQ("<none>", value(engine.workingStore(), 1, "b"));
}

// Gives each test an empty directory. The process id in its name keeps test processes that run at
// the same time apart, and TearDown removes it with all it holds.
class EnginePersist : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("engine_persist_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(EnginePersist, NothingIsPostedWithoutRetainedKeysPathOrExecutor) {
  auto executor = std::make_shared<RecordingExecutor>();
  Engine plain;  // retention off: nothing is retained
  Request fromMutation = request("like");
  fromMutation.isUpdateFromMutation = true;
  plain.publish(store({node(1, {{"a", "1"}})}), fromMutation);
  // Path and executor are both given here, so the lack of retained keys is the one reason why
  // nothing is posted.
  plain.persist((dir_ / "store.bin").string(), executor);
  EXPECT_TRUE(executor->tasks.empty());

  EngineSettings settings;
  settings.retention = true;
  Engine retaining(settings);
  retaining.publish(store({node(1, {{"a", "1"}})}), fromMutation);
  // Now a key is retained, and each of the two calls leaves out one other requirement: first the
  // path, then the executor.
  retaining.persist("", executor);
  retaining.persist((dir_ / "store.bin").string(), nullptr);
  EXPECT_TRUE(executor->tasks.empty());
}

TEST_F(EnginePersist, WritesTheRetainedNodesAsTheyWereWhenPosted) {
  EngineSettings settings;
  settings.retention = true;
  Engine engine(settings);
  Request fromMutation = request("like");
  fromMutation.isUpdateFromMutation = true;
  // No allow-list is set, yet both nodes are retained because the request is marked as coming from
  // a mutation. Node 3 below has no such mark and must be absent from the file.
  engine.publish(store({node(1, {{"a", "1"}}), node(2, {{"b", "1"}})}), fromMutation);
  engine.publish(store({node(3, {{"c", "1"}})}), request("server"));
  auto executor = std::make_shared<RecordingExecutor>();
  const std::string path = (dir_ / "store.bin").string();
  engine.persist(path, executor);
  ASSERT_EQ(1u, executor->tasks.size());
  EXPECT_EQ("TesselNodePersister::persistToDisk", executor->tasks[0].first);
  EXPECT_FALSE(std::filesystem::exists(path));  // written on the executor, not by persist

  engine.publish(store({node(1, {{"a", "2"}})}), fromMutation);  // after posting: not in the file
  executor->runAll();
  // The limit of 1 << 30 is 1,073,741,824 bytes, far above what two small nodes need. The result
  // is checked before it is dereferenced.
  const auto bytes = platform::fs::readFile(path, {.maxBytes = 1 << 30});
  ASSERT_TRUE(bytes);
  const serialize::NodeStoreFile file = serialize::readNodeStoreFile(*bytes);
  EXPECT_EQ(2u, file.store->size());
  // The store held "2" by the time the task ran, so reading "1" shows that the contents were fixed
  // when `persist` was called.
  EXPECT_EQ("1", value(*file.store, 1, "a"));
  EXPECT_TRUE(file.store->contains(key(2)));
  EXPECT_FALSE(file.store->contains(key(3)));
}

}  // namespace
}  // namespace tessel::enginetest
