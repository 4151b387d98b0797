// Active-field sets (both implementations), iteration, projection and provider reachability.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/active_fields.h"
#include "tessel/node.h"

namespace tessel {
namespace {

// Checks what active-field sets record about nodes and how stores are then cut down to those
// records. The set tests run against the plain and the pooled implementation or contrast the two;
// the later ones cover iterators, projection of a store through a set, and the rules by which a
// provider picks its reachable nodes. The keys are shared throughout: a node built with id 1, 2 or
// 3 is found in a store under kA, kB or kC.
const NodeKey kA{0, 1}, kB{0, 2}, kC{0, 3};

// Turns a missing optional, which stands for all fields, into the one-element list "<all>", so
// that it differs from an empty iterable, which gives an empty list. Names are copied into strings
// and do not depend on the views afterwards.
std::vector<std::string> collect(const std::optional<Iterable<std::string_view>>& names) {
  std::vector<std::string> out;
  if (!names) return {"<all>"};
  for (std::string_view name : *names) out.emplace_back(name);
  return out;
}

// Builds a node from an otherwise empty builder; the fields are taken by value so that each can be
// moved into it.
NodePtr nodeWithId(uint64_t id, std::vector<FieldPtr> fields) {
  Node::Builder builder(emptyNodeKind());
  builder.setId(id);
  for (FieldPtr& field : fields) builder.setField(std::move(field));
  return builder.build();
}

// The parameter picks the implementation: true gives the pooled set, created without a pool of the
// caller's, and false the plain one. Expectations in these tests must therefore hold for both.
class BothSets : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<ActiveFields> make() const {
    return GetParam() ? newStringPooledActiveFields(nullptr) : newStringActiveFields();
  }
};

TEST_P(BothSets, SortedDistinctNamesAndTheAllFieldsMarker) {
  auto set = make();
  // The names go in out of order, with "b" twice, and as a temporary string, a named string and a
  // view. Three distinct names must come out sorted.
  set->addField(kA, std::string("c"));
  const std::string b = "b";
  set->addField(kA, b);
  set->addField(kA, std::string_view("a"));
  set->addField(kA, std::string("b"));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), collect(set->fields(kA)));
  EXPECT_EQ(3u, set->fieldCount(kA));
  EXPECT_TRUE(set->hasField(kA, "b"));
  EXPECT_FALSE(set->hasField(kA, "d"));

  // Absent key: an empty iterable, not the marker.
  EXPECT_EQ(std::vector<std::string>{}, collect(set->fields(kB)));
  EXPECT_FALSE(set->containsNode(kB));

  // Once a node is marked as all fields, adding a single name must not narrow it again. The count
  // is then 0 although hasField accepts any name, so a count of 0 alone does not mean that nothing
  // is active.
  set->addAllFields(kA);
  set->addField(kA, std::string("zzz"));
  EXPECT_EQ(std::vector<std::string>{"<all>"}, collect(set->fields(kA)));
  EXPECT_TRUE(set->hasField(kA, "anything"));
  EXPECT_EQ(0u, set->fieldCount(kA));

  set->addSecondaryField(kB, std::string("s"));
  EXPECT_FALSE(set->containsNode(kB));  // secondary names do not make a primary entry
  EXPECT_EQ(std::vector<std::string>{"s"}, collect(set->secondaryFields(kB)));

  // Reserving room is enough to create an entry: the two nodes counted are kA and kC, since kB has
  // only a secondary name. The entry for kC must also survive shrink(true), as the iteration below
  // counts.
  set->reserveFields(kC, 8);
  EXPECT_EQ(2u, set->nodeCount());
  set->shrink(true);
  std::size_t entries = 0;
  for (auto it = set->begin(), end = set->end(); !(it == end); ++it) ++entries;
  EXPECT_EQ(2u, entries);
}

TEST_P(BothSets, ClonesCopyPrimaryAndSecondarySets) {
  // Names are added on both sides after the clone is made, so a set shared in either direction
  // would show up.
  auto set = make();
  set->addField(kA, std::string("x"));
  auto copy = set->clone();
  copy->addField(kA, std::string("y"));
  set->addField(kB, std::string("z"));
  EXPECT_FALSE(set->hasField(kA, "y"));
  EXPECT_FALSE(copy->containsNode(kB));
  EXPECT_TRUE(copy->hasField(kA, "x"));
}

INSTANTIATE_TEST_SUITE_P(StringAndPooled, BothSets, ::testing::Bool());

TEST(ActiveFields, AnyUpdateSetsAreSharedWithClonesMadeAfterTheyExist) {
  // The pooled set creates its any-update map up front: a clone taken before any name was added
  // still shares it. The plain set creates its map on first use, so an early clone has none.
  auto pooled = newStringPooledActiveFields(nullptr);
  auto pooledClone = pooled->clone();
  pooled->addAnyUpdateField(kA, "likes");
  EXPECT_TRUE(pooledClone->isAnyUpdateField(kA, "likes"));
  EXPECT_TRUE(pooledClone->hasAnyUpdateNode(kA));

  auto plain = newStringActiveFields();
  EXPECT_FALSE(plain->tracksAnyUpdates());
  auto earlyClone = plain->clone();
  plain->addAnyUpdateField(kA, "likes");
  EXPECT_TRUE(plain->isAnyUpdateField(kA, "likes"));
  EXPECT_FALSE(earlyClone->isAnyUpdateField(kA, "likes"));
  EXPECT_FALSE(earlyClone->tracksAnyUpdates());
  // By now the plain set has its map, so this clone shares it and sees "name", which is added only
  // afterwards.
  auto lateClone = plain->clone();
  plain->addAnyUpdateField(kB, "name");
  EXPECT_TRUE(lateClone->isAnyUpdateField(kB, "name"));
  EXPECT_FALSE(lateClone->hasAnyUpdateNode(kC));
}

TEST(ActiveFields, PooledSetInternsIntoTheGivenPool) {
  auto pool = std::make_shared<StringPoolImpl>();
  auto set = newStringPooledActiveFields(pool);
  set->addField(kA, std::string("name"));
  set->addField(kB, std::string("name"));
  std::string_view a = *(*set->fields(kA)).begin();
  std::string_view b = *(*set->fields(kB)).begin();
  // Comparing addresses rather than text is what proves the interning: both nodes, and the pool
  // itself, must refer to the same stored characters.
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(pool->intern("name").data(), a.data());
}

TEST(Iterator, EmptyHandlesCompareEqualAndFilledOnesDoNotEqualEmpty) {
  Iterable<std::string_view> empty = emptyIterable();
  EXPECT_TRUE(empty.begin() == empty.end());
  EXPECT_EQ(0u, empty.size);
  std::vector<std::string> names{"a"};
  // The iterable is made over `names`, which stays alive through the comparisons below.
  Iterable<std::string_view> some = iterableOverNames(names);
  EXPECT_FALSE(some.begin() == Iterator<std::string_view>());
  EXPECT_FALSE(some.begin() == some.end());
}

TEST(Projection, ModesSelectNamedFieldsOrWholeNodes) {
  NodeStore source;
  source.put(nodeWithId(1, {makeIntField("a", 1), makeIntField("b", 2), makeIntField("c", 3)}));
  source.put(nodeWithId(2, {makeIntField("x", 9)}));
  auto set = newStringActiveFields();
  // Node 1 has fields a, b and c. Its primary names are "a" and "missing", its secondary names "b"
  // and "a", so the set covers a name without a field, a name in both groups and a field that is
  // never named.
  set->addField(kA, std::string("a"));
  set->addField(kA, std::string("missing"));
  set->addSecondaryField(kA, std::string("b"));
  set->addSecondaryField(kA, std::string("a"));
  set->addAllFields(kB);
  set->addField(kC, std::string("a"));  // no node: skipped

  auto namesOf = [](const NodeStore& store, const NodeKey& key) {
    std::string out;
    for (const FieldPtr& field : store.get(key)->fields()) out += std::string(field->name());
    return out;
  };
  const NodeStore mode0 = projectStoreOnActiveFields(source, *set, kProjectNamedFields);
  EXPECT_EQ(2u, mode0.size());
  // Primary and secondary names are combined: "a" appears once, "missing" adds nothing and c is
  // dropped.
  EXPECT_EQ("ab", namesOf(mode0, kA));
  EXPECT_EQ(source.get(kB), mode0.get(kB));  // all-fields: the node itself
  // Without the secondary names, b goes too.
  EXPECT_EQ("a", namesOf(projectStoreOnActiveFields(source, *set, kProjectPrimaryFields), kA));
  const NodeStore mode1 = projectStoreOnActiveFields(source, *set, kProjectWholeNodes);
  // In this mode the named fields only select the node, which is passed on as it is in the source.
  EXPECT_EQ(source.get(kA), mode1.get(kA));
}

TEST(Provider, ReachableNodesTakesTheFirstApplicableRule) {
  NodeStore source;
  source.put(nodeWithId(1, {makeIntField("a", 1)}));
  source.put(nodeWithId(2, {makeIntField("b", 1)}));
  auto fixed = makeStringActiveFields();
  fixed->addField(kA, std::string("a"));

  EXPECT_EQ(1u, reachableNodes(ActiveFieldsProvider(fixed, nullptr, nullptr), source).size());
  // With neither a set nor a function there is no rule to apply, and nothing is reachable.
  EXPECT_EQ(0u, reachableNodes(ActiveFieldsProvider(nullptr, nullptr, nullptr), source).size());
  auto everything = [](const ReadonlyNodeStore&) {
    NodeStore out;
    out.put(nodeWithId(7, {}));
    return out;
  };
  // Node 7 is not in the source store, so the result comes from the function itself and is not
  // limited to source nodes.
  EXPECT_TRUE(reachableNodes(ActiveFieldsProvider(nullptr, nullptr, everything), source).contains(NodeKey{0, 7}));

  auto recordB = [](const std::shared_ptr<ActiveFields>& set, const ReadonlyNodeStore&) {
    set->addField(kB, std::string("b"));
  };
  // Both a fixed set and a recording function are given. The function is used, but it fills a
  // separate set, so only kB is reachable and the fixed set stays unchanged.
  ActiveFieldsProvider fresh(fixed, recordB, nullptr);
  const NodeStore viaFresh = reachableNodes(fresh, source);
  EXPECT_TRUE(viaFresh.contains(kB));
  EXPECT_FALSE(viaFresh.contains(kA));
  EXPECT_FALSE(fixed->containsNode(kB));
  // Now the function records into the fixed set, whose kA entry still counts, giving two nodes.
  // This step has to come last, because it leaves kB in the fixed set for good.
  fresh.reuseActiveFields = true;
  const NodeStore viaFixed = reachableNodes(fresh, source);
  EXPECT_EQ(2u, viaFixed.size());
  EXPECT_TRUE(fixed->containsNode(kB));
}

}  // namespace
}  // namespace tessel
