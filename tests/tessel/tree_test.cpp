// Trees and scopes: creation, hinted lookups with edge checks, recorded reads and their report,
// child trees, visiting and deep equality.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/tessel/layered_service_double.h"
#include "tessel/tree.h"

namespace tessel {
namespace {

// The node's key pairs this id with a leading 0, so id 1 is found under kRoot, {0, 1}. The fields
// arrive in a vector taken by value, which lets the loop move each one into the builder.
NodePtr treeNodeWithId(uint64_t id, std::vector<FieldPtr> fields) {
  Node::Builder builder(emptyNodeKind());
  builder.setId(id);
  for (FieldPtr& field : fields) builder.setField(std::move(field));
  return builder.build();
}

// sampleStore() puts nodes under the first three keys only. Nothing may be stored under kAbsent,
// because the tests need edges that lead nowhere.
const NodeKey kRoot{0, 1}, kFriend{0, 2}, kOther{0, 3}, kAbsent{0, 99};

// The root holds one field for each case a lookup can meet: a plain string, an edge to a stored
// node, an edge to an absent one, a list that resolves throughout, a list with an absent node in
// the middle, and an empty vector. The other two nodes hold just a name.
NodeStorePtr sampleStore() {
  NodeStore store;
  store.put(treeNodeWithId(1, {makeStringField("name", "ada"), makeNodeKeyField("best", kFriend),
                           makeNodeKeyField("gone", kAbsent), makeNodeKeyVectorField("pals", {kFriend, kOther}),
                           makeNodeKeyVectorField("some", {kFriend, kAbsent, kOther}), makeEmptyVectorField("none")}));
  store.put(treeNodeWithId(2, {makeStringField("name", "bo")}));
  store.put(treeNodeWithId(3, {makeStringField("name", "cy")}));
  return makeSharedNodeStoreMoved(std::move(store));
}

// Records every report the scopes make.
class RecordingService final : public testing::NullLayeredService {
 public:
  // Joins the two strings with a bar so that a test can check both in one comparison. The fields
  // are kept by the provider's own shared pointer, not copied, so a change made to that set after
  // the report would show here too.
  void updateSubscription(NodeStorePtr store, const ActiveFieldsProvider& provider,
                          const std::shared_ptr<const consistency::Update>& /*update*/, const std::string& reason,
                          const std::string& secondName) override {
    reports.push_back({std::move(store), provider.activeFields, reason + "|" + secondName});
  }
  struct Report {
    NodeStorePtr store;
    std::shared_ptr<ActiveFields> fields;
    std::string reason;
  };
  std::vector<Report> reports;
};

// Gives an update whose active fields already hold `names` under kRoot. Reading one of those names
// through a scope on this update records nothing new, while an empty list leaves every root field
// still to be recorded.
std::shared_ptr<const consistency::Update> updateObserving(NodeStorePtr store, std::vector<std::string> names) {
  auto fields = makeStringActiveFields();
  for (std::string& name : names) fields->addField(kRoot, std::move(name));
  return std::make_shared<const consistency::Update>(consistency::Update{std::move(store), std::move(fields), {}});
}

// Creation answers a null scope or a root that is not in the store with a null tree, so a caller
// must test the result before using it.
TEST(Tree, CreateNeedsAScopeAndTheRootNode) {
  EXPECT_EQ(nullptr, Tree::create(kRoot, nullptr));
  auto scope = std::make_shared<TreeScope>(sampleStore());
  EXPECT_EQ(nullptr, Tree::create(kAbsent, scope));
  TreePtr tree = Tree::create(kRoot, scope);
  ASSERT_NE(nullptr, tree);
  EXPECT_EQ(kRoot, tree->root()->key());
}

TEST(Tree, EdgesToAbsentNodesReadAsMissing) {
  TreePtr tree = Tree::create(kRoot, std::make_shared<TreeScope>(sampleStore()));
  // Starts below any valid position, so a value of 0 or more afterwards proves that the lookup
  // wrote the hint although it returned null.
  int32_t hint = -5;
  EXPECT_EQ(nullptr, lookupFieldWithPositionHint(*tree, "gone", false, &hint));
  EXPECT_GE(hint, 0);  // the lookup's position stays
  EXPECT_EQ(nullptr, childTreeForEdgeField(*tree, "gone"));
  // One absent node makes the whole list read as missing. It is not cut down to the two nodes that
  // do exist.
  EXPECT_EQ(nullptr, lookupFieldWithPositionHint(*tree, "some", false, nullptr));
  EXPECT_TRUE(childTreesForEdgeListField(*tree, "some").empty());
  EXPECT_NE(nullptr, lookupFieldWithPositionHint(*tree, "none", false, nullptr));  // 'E' as found

  TreePtr best = childTreeForEdgeField(*tree, "best");
  ASSERT_NE(nullptr, best);
  EXPECT_EQ(kFriend, best->root()->key());
  // A child tree holds the very scope object of its parent, not a copy of it.
  EXPECT_EQ(tree->scope(), best->scope());
  EXPECT_EQ(nullptr, childTreeForEdgeField(*tree, "name"));  // not an edge
  // Children come in the order of the keys in the list: kFriend, then kOther at index 1.
  std::vector<TreePtr> pals = childTreesForEdgeListField(*tree, "pals");
  ASSERT_EQ(2u, pals.size());
  EXPECT_EQ(kOther, pals[1]->root()->key());
}

// Turns the callbacks that the cases expect into text. The others leave `seen` empty, so a field
// delivered through one of them fails the comparison as well.
struct Recorder final : Tree::FieldVisitor {
  void visitNull(std::string_view name) override { seen += "null:" + std::string(name); }
  void visitBool(std::string_view, bool) override {}
  void visitInt(std::string_view, int32_t) override {}
  void visitInt64(std::string_view, int64_t) override {}
  void visitDouble(std::string_view, double) override {}
  void visitString(std::string_view name, std::string_view value) override {
    seen += std::string(name) + "=" + std::string(value);
  }
  void visitTree(std::string_view name, const std::shared_ptr<Tree>& child) override {
    seen += std::string(name) + "->" + (child ? "tree" : "null");
  }
  void visitBoolVector(std::string_view, const std::vector<bool>&) override {}
  void visitIntVector(std::string_view, const std::vector<int32_t>&) override {}
  void visitInt64Vector(std::string_view, const std::vector<int64_t>&) override {}
  void visitDoubleVector(std::string_view, const std::vector<double>&) override {}
  void visitStringVector(std::string_view, const std::vector<std::string>&) override {}
  void visitTreeVector(std::string_view name, const std::vector<std::shared_ptr<Tree>>& children) override {
    seen += std::string(name) + "*" + std::to_string(children.size());
  }
  void visitEmptyVector(std::string_view) override {}
  std::string seen;
};

TEST(Tree, VisitingDeliversEdgesAsChildTreesAndMissingFieldsAsNull) {
  TreePtr tree = Tree::create(kRoot, std::make_shared<TreeScope>(sampleStore()));
  // The last three take different ways to the same callback: an edge to an absent node, a list
  // with an absent node in it, and a name the root does not have.
  const std::pair<const char*, const char*> cases[] = {
      {"name", "name=ada"}, {"best", "best->tree"}, {"pals", "pals*2"},
      {"gone", "null:gone"}, {"some", "null:some"}, {"nothing", "null:nothing"},
  };
  for (const auto& [name, expected] : cases) {
    // `seen` only grows, so each field needs a new recorder.
    Recorder recorder;
    visitFieldByName(*tree, name, recorder);
    EXPECT_EQ(expected, recorder.seen) << name;
  }
}

TEST(TreeScope, ReadsAreRecordedOnceAndReportedToTheOwner) {
  auto service = std::make_shared<RecordingService>();
  auto scope = std::make_shared<TreeScope>(updateObserving(sampleStore(), {"name"}), service);
  TreePtr tree = Tree::create(kRoot, scope);

  // Already observed: nothing recorded, nothing pending.
  lookupFieldWithPositionHint(*tree, "name", false, nullptr);
  EXPECT_FALSE(scope->pending());
  tree->updateActiveFields();
  EXPECT_TRUE(service->reports.empty());

  // A field the root lacks is still recorded.
  lookupFieldWithPositionHint(*tree, "age", false, nullptr);
  EXPECT_TRUE(scope->pending());
  EXPECT_TRUE(scope->activeFieldsCopy()->hasField(kRoot, "age"));
  tree->updateActiveFields();
  ASSERT_EQ(1u, service->reports.size());
  EXPECT_EQ("Tree::updateActiveFields|", service->reports[0].reason);
  EXPECT_TRUE(service->reports[0].fields->hasField(kRoot, "age"));
  // The report carries the whole set, "name" from the original update together with the newly read
  // "age", and not just the addition.
  EXPECT_TRUE(service->reports[0].fields->hasField(kRoot, "name"));
  // The sample store has three nodes, but the store handed to the service has one.
  EXPECT_EQ(1u, service->reports[0].store->size());
  // A report that reached the owner clears the pending mark, so the next call finds nothing to
  // send and the count stays at 1.
  EXPECT_FALSE(scope->pending());
  tree->updateActiveFields();
  EXPECT_EQ(1u, service->reports.size());
}

TEST(TreeScope, AnExpiredOwnerRecordsNothingAndReportingLeavesPendingSet) {
  auto service = std::make_shared<RecordingService>();
  auto scope = std::make_shared<TreeScope>(updateObserving(sampleStore(), {}), service);
  TreePtr tree = Tree::create(kRoot, scope);
  lookupFieldWithPositionHint(*tree, "age", false, nullptr);
  ASSERT_TRUE(scope->pending());
  // Drops the test's reference to the service. The scope must not keep the service alive itself,
  // or the owner would not expire here.
  service.reset();
  tree->updateActiveFields();
  // The report had nobody to go to, so "age" stays marked as unreported.
  EXPECT_TRUE(scope->pending());
  lookupFieldWithPositionHint(*tree, "other", false, nullptr);
  EXPECT_FALSE(scope->activeFieldsCopy()->hasField(kRoot, "other"));
}

TEST(TreeScope, ConcurrentReadsAndReportsAreSafe) {
  auto service = std::make_shared<RecordingService>();
  auto scope = std::make_shared<TreeScope>(updateObserving(sampleStore(), {}), service);
  TreePtr tree = Tree::create(kRoot, scope);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&tree, t] {
      // Thread t reads the names from t * 50 to t * 50 + 49, so no two threads share one. The 4 *
      // 50 reads must leave 200 fields, and a lost insertion would show as a smaller count.
      for (int i = 0; i < 50; ++i) lookupFieldWithPositionHint(*tree, "f" + std::to_string(t * 50 + i), false, nullptr);
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(200u, scope->activeFieldsCopy()->fieldCount(kRoot));
}

TEST(Tree, DeepEquality) {
  NodeStorePtr storeA = sampleStore();
  // Works on a copy, since tree `a` goes on using storeA. Putting id 2 again replaces that node,
  // so the stores differ only in the friend's name, "bo" against "bob".
  NodeStore changed = *storeA;
  changed.put(treeNodeWithId(2, {makeStringField("name", "bob")}));
  TreePtr a = Tree::create(kRoot, std::make_shared<TreeScope>(storeA));
  TreePtr b = Tree::create(kRoot, std::make_shared<TreeScope>(makeSharedNodeStoreMoved(std::move(changed))));

  auto rootName = newStringActiveFields();
  rootName->addField(kRoot, std::string("name"));
  auto friendName = newStringActiveFields();
  friendName->addField(kFriend, std::string("name"));
  auto friendAll = newStringActiveFields();
  friendAll->addAllFields(kFriend);
  auto two = newStringActiveFields();
  two->addField(kRoot, std::string("name"));
  two->addField(kFriend, std::string("x"));

  EXPECT_TRUE(Tree::isDeepEqualTo(a, *rootName, a, *two));  // the same tree: fields not looked at
  EXPECT_FALSE(Tree::isDeepEqualTo(a, *rootName, nullptr, *rootName));
  // One set names one node and the other names two, which settles the answer before any value
  // matters.
  EXPECT_FALSE(Tree::isDeepEqualTo(a, *rootName, b, *two));  // node counts differ
  // Only the observed fields count. The root's name is "ada" in both stores, and the friend's
  // changed name is in neither set.
  EXPECT_TRUE(Tree::isDeepEqualTo(a, *rootName, b, *rootName));
  EXPECT_FALSE(Tree::isDeepEqualTo(a, *friendName, b, *friendName));
  // Observing all fields of a node also brings its name into the comparison.
  EXPECT_FALSE(Tree::isDeepEqualTo(a, *friendAll, b, *friendAll));
  // Both sets hold one node, so the counts agree, but kRoot is not among the second set's keys.
  EXPECT_FALSE(Tree::isDeepEqualTo(a, *rootName, b, *friendName));  // key not in the other set
}

}  // namespace
}  // namespace tessel
