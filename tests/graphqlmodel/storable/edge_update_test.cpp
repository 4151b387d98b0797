/*
 * These tests merge a value's node graph into a target store under a storable's field, and copy a
 * storable's subgraph out of a store. The merge reads the source nodes, writes rewritten ones to
 * the separate target and returns the merged root; a cacher, where one is passed, receives the
 * storable objects under their field names. Expected keys are rebuilt from joined text parts, so
 * the tests pin the key scheme as well as the fields.
 */
#include "graphqlmodel/storable/edge_update.h"

#include <gtest/gtest.h>

#include "apimodels/runtime/errors.h"
#include "storable_fixture.h"

namespace {

using platform::str;
using storable_test::keyOf;
using storable_test::Nodes;
using storable_test::text;

// Type name, strong id and field name, joined by the 0x1F character. The id of this text becomes
// the id of a merged root that has no strong id, and nested values append their own parts to it.
const std::string kParent = text({"XDTUserDict", "42", "status"});

// A value without a strong id under a storable is keyed by the storable's text and the field;
// list elements add the index; value nodes with a strong id and storables keep their keys, and
// storables are reduced to their identity.
TEST(EdgeUpdate, RekeysValueNodesByTheirPlaceAndReducesStorables) {
  Nodes nodes;
  auto user = nodes.addStorable("XDTUserDict", "u1", {tessel::makeStringField("username", "ada")});
  // The key text used here does not survive the merge: with no strong id, the node is keyed again
  // by its place, as kParent plus "badge".
  auto badge = nodes.add("anything", {tessel::makeStringField("label", "b")});
  auto item = [&](const char* name) { return nodes.add(name, {tessel::makeStringField("label", name)}); };
  auto i0 = item("x"), i1 = item("y"), i2 = item("z");
  auto strong = nodes.add("strong", {tessel::makeStringField("strong_id__", "s1")});
  auto root = nodes.add("value", {tessel::makeNodeKeyField("badge", badge->key()),
                                  tessel::makeNodeKeyVectorField("items", {i0->key(), i1->key(), i2->key()}),
                                  tessel::makeNodeKeyField("author", user->key()),
                                  tessel::makeNodeKeyField("pinned", strong->key())});
  auto apiStore = std::make_shared<storable_test::Store>();
  auto cacher = std::make_shared<QMMutableStorableCacher>();
  QMStorableFetcherRegistry registry;
  tessel::NodeStore target;
  tessel::NodePtr merged =
      QMEdgeUpdate(target, kParent, root, nodes.store, nullptr, apiStore.get(), &registry, cacher);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->id(), tessel::keyTextId(kParent));
  EXPECT_EQ(*tessel::fieldNodeKey(*merged->findField("badge")), keyOf(text({kParent, "badge"})));
  const auto& items = *tessel::fieldNodeKeys(*merged->findField("items"));
  ASSERT_EQ(items.size(), 3u);
  // The third element has index 2, so its key text is kParent, "items" and "2" joined; its source
  // key, made from "z", is dropped.
  EXPECT_EQ(items[2], keyOf(text({kParent, "items", "2"})));
  EXPECT_TRUE(target.contains(items[2]));
  EXPECT_EQ(*tessel::fieldNodeKey(*merged->findField("pinned")), strong->key());
  const tessel::NodePtr& identity = target.find(user->key());
  ASSERT_NE(identity, nullptr);
  // The source user node had three fields; "username" is left out of the target.
  EXPECT_EQ(identity->fields().size(), 2u);  // "__typename" and "strong_id__" only
  // The node's type "XDTUserDict" is looked up in the API store as class "QMAPIUserDict", and the
  // cacher holds the very object that the store made for key "u1".
  EXPECT_EQ(cacher->storableForKey(str("author")), apiStore->objects.at({"QMAPIUserDict", "u1"}));
}

TEST(EdgeUpdate, ListElementsWithOneStrongIdShareOneCacher) {
  Nodes nodes;
  auto user = nodes.addStorable("XDTUserDict", "u1");
  auto element = nodes.add(text({"XDTComment", "c1"}), {tessel::makeStringField("strong_id__", "c1"),
                                                          tessel::makeNodeKeyField("author", user->key())});
  // The same element is listed twice, so both positions carry the strong id "c1".
  auto root = nodes.add("value", {tessel::makeNodeKeyVectorField("comments", {element->key(), element->key()})});
  auto apiStore = std::make_shared<storable_test::Store>();
  auto cacher = std::make_shared<QMMutableStorableCacher>();
  QMStorableFetcherRegistry registry;
  tessel::NodeStore target;
  ASSERT_NE(QMEdgeUpdate(target, kParent, root, nodes.store, nullptr, apiStore.get(), &registry, cacher), nullptr);
  // The list field is cached as an array with one cacher per element, in step with the list.
  auto cachers = platform::cast<platform::Array>(cacher->mutableMap()->objectForKey("comments"));
  ASSERT_TRUE(cachers && cachers->count() == 2);
  auto first = platform::cast<QMMutableStorableCacher>(cachers->objects()[0]);
  auto second = platform::cast<QMMutableStorableCacher>(cachers->objects()[1]);
  // The two positions share one underlying map, so an author cached through one is found through
  // the other.
  EXPECT_EQ(first->map(), second->map());
  EXPECT_NE(second->storableForKey(str("author")), nullptr);
}

TEST(EdgeUpdate, MergingOneValueTwiceReturnsTheNodeMergedFirst) {
  Nodes nodes;
  auto root = nodes.add(text({"XDTComment", "c1"}), {tessel::makeStringField("strong_id__", "c1"),
                                                       tessel::makeStringField("text", "hi")});
  tessel::NodeStore target;
  // The API store, registry and cacher may all be null; the nodes are merged even so.
  tessel::NodePtr first = QMEdgeUpdate(target, kParent, root, nodes.store, nullptr, nullptr, nullptr, nullptr);
  tessel::NodePtr second = QMEdgeUpdate(target, kParent, root, nodes.store, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  // This compares pointers: the second merge returns the node already in the target, not an equal
  // copy.
  EXPECT_EQ(first, second);
}

TEST(EdgeUpdate, StorablesFromTheFlatMapBecomeIdentityEdges) {
  Nodes nodes;
  auto root = nodes.add("value", {tessel::makeStringField("label", "x")});
  auto object = std::make_shared<QMAPIStorableObject>("XDTMediaDict", "m1");
  auto entries = platform::MutableDictionary::make();
  entries->setObject(object, "media");
  auto flat = platform::MutableDictionary::make();
  // The flat map has two levels: the node's id as signed decimal text, then the field name, which
  // leads to the storable object.
  flat->setObject(entries, std::to_string(static_cast<long long>(root->id())));
  auto cacher = std::make_shared<QMMutableStorableCacher>();
  tessel::NodeStore target;
  tessel::NodePtr merged = QMEdgeUpdate(target, kParent, root, nodes.store, flat, nullptr, nullptr, cacher);
  ASSERT_NE(merged, nullptr);
  // The source root has no "media" field, so this edge comes from the flat map alone.
  EXPECT_EQ(*tessel::fieldNodeKey(*merged->findField("media")), object->nodeKey());
  EXPECT_TRUE(target.contains(object->nodeKey()));
  EXPECT_EQ(cacher->storableForKey(str("media")), object);
}

// A storable child without a strong id cannot be keyed: error 8, and nothing is kept.
TEST(EdgeUpdate, StorableChildWithoutStrongIdFailsAndLeavesTheTargetAsItWas) {
  Nodes nodes;
  auto anonymous = nodes.add("anon", {tessel::makeStringField("__typename", "XDTUserDict")});
  auto badge = nodes.add("badge", {tessel::makeStringField("label", "b")});
  // The valid "badge" is listed ahead of the failing "user", so a merge that wrote to the target
  // as it went could leave the badge behind.
  auto root = nodes.add("value", {tessel::makeNodeKeyField("badge", badge->key()),
                                  tessel::makeNodeKeyField("user", anonymous->key())});
  tessel::NodeStore target;
  // A node already in the target gives the final size check something to preserve: one node before
  // the failure and one after.
  target.put(nodes.add("kept", {}));
  platform::Ref<platform::Error> error;
  EXPECT_EQ(QMEdgeUpdate(target, kParent, root, nodes.store, nullptr, nullptr, nullptr, nullptr, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), 8);
  EXPECT_EQ(error->localizedDescription(), "nil value for strong field user");
  EXPECT_EQ(target.size(), 1u);
}

// Edges whose target is absent from the source store are dropped. A list is dropped whole if one
// of its targets is absent: "pals" goes although u2 is present. A storable that is reached, such
// as u2, is copied with its two identity fields, without "username", while the plain badge node is
// copied too.
TEST(Extraction, StorableSubgraphKeepsEdgesToPresentTargetsAndStubsStorables) {
  Nodes nodes;
  auto user = nodes.addStorable("XDTUserDict", "u2", {tessel::makeStringField("username", "bo")});
  auto badge = nodes.add("badge", {tessel::makeStringField("label", "b")});
  auto root = nodes.addStorable("XDTUserDict", "u1",
                                {tessel::makeNodeKeyField("friend", user->key()),
                                 tessel::makeNodeKeyField("badge", badge->key()),
                                 tessel::makeNodeKeyField("gone", keyOf("missing")),
                                 tessel::makeNodeKeyVectorField("pals", {user->key(), keyOf("missing")})});
  tessel::NodeStore out = QMStorableSubgraph(*root, nodes.store, nullptr);
  const tessel::NodePtr& copied = out.find(root->key());
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied->findField("friend"), nullptr);
  EXPECT_EQ(copied->findField("gone"), nullptr);
  EXPECT_EQ(copied->findField("pals"), nullptr);
  EXPECT_EQ(out.find(user->key())->fields().size(), 2u);
  EXPECT_TRUE(out.contains(badge->key()));
}

}  // namespace
