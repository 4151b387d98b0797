// Fresh trees: queue position by counter, stale trees, conversion of storable children once each,
// sanitising, the conversion marker and the publish after a conversion.
#include <gtest/gtest.h>

#include "perfmarkers/mrk_test_support.h"
#include "storable_fixture.h"

namespace {

using platform::str;
using storable_test::Nodes;
using storable_test::Session;

std::shared_ptr<QMAPIStorableObject> user(const std::string& pk) {
  return std::make_shared<QMAPIStorableObject>("XDTUserDict", pk);
}

// A tree rooted at `root` over a copy of `nodes`.
std::shared_ptr<XQTesselTree> treeOf(const Nodes& nodes, const tessel::NodePtr& root) {
  // The tree gets its own copy of the node store, so it stays valid after the caller's Nodes goes
  // away, as it does when freshUser returns. Only the key of `root` is used here, so that node
  // must already have been added to `nodes`.
  auto update = std::make_shared<tessel::consistency::Update>();
  update->store = tessel::makeSharedNodeStoreCopy(nodes.store);
  return XQTesselTree::withTreePtr(
      tessel::Tree::create(root->key(), tessel::graphql::makeTreeScopeWithGraphQL(std::move(update))));
}

// A fresh tree of user 42 with `username` and, when given, the counter.
std::shared_ptr<XQTesselTree> freshUser(const std::string& username, std::optional<int64_t> counter) {
  Nodes nodes;
  std::vector<tessel::FieldPtr> fields{tessel::makeStringField("username", username)};
  // Without a counter the field is left out altogether instead of being written as 0, because an
  // absent counter and an old one are treated differently: the first is taken as current, the
  // second may be placed further forward or refused.
  if (counter) fields.push_back(tessel::makeInt64Field("_storable_update", *counter));
  return treeOf(nodes, nodes.addStorable("XDTUserDict", "42", std::move(fields)));
}

// Reads through the object's field cache, as the models do. The "<nil>" text keeps a missing value
// distinct from an empty user name in the comparisons.
std::string username(QMAPIStorableObject& object) {
  auto value = object.stringForTesselKey("username", "username");
  return value ? value->utf8() : "<nil>";
}

TEST(StorableFreshTrees, ATreeAtTheCurrentCounterGoesToTheBackAndIsRead) {
  Session session;
  auto object = user("42");
  object->subscribeToUpdates(session.config, nullptr);
  object->updateString(str("published"), "username", "username");
  EXPECT_EQ(username(*object), "published");
  // The tree carries the same counter as the last write. Equal is not older, so the tree goes
  // behind that write and its value wins.
  EXPECT_TRUE(object->updateWithTreeIfFresh(freshUser("fresh", object->updateCounter())));
  // One entry comes from the write, which the service has not returned yet, and one from the fresh
  // tree.
  EXPECT_EQ(object->cacheCount(), 2u);
  EXPECT_EQ(username(*object), "fresh");  // the field cache was cleared
  // A tree that has no counter cannot be placed by age, so it is taken as the newest and goes to
  // the back as well.
  EXPECT_TRUE(object->updateWithTreeIfFresh(freshUser("no counter", std::nullopt)));
  EXPECT_EQ(username(*object), "no counter");
  // Refused: no tree, another object's tree.
  EXPECT_FALSE(object->updateWithTreeIfFresh(nullptr));
  // The node type is the same and only the pk differs, 7 against 42, so it is the root's key that
  // gets this tree refused.
  Nodes other;
  EXPECT_FALSE(object->updateWithTreeIfFresh(treeOf(other, other.addStorable("XDTUserDict", "7"))));
}

// The storable object's entry point takes a tree given as any object, also through the base class;
// an object that is no tree is refused.
TEST(StorableFreshTrees, ATreeGivenAsAnObjectIsTakenThroughTheBaseClass) {
  Session session;
  auto object = user("42");
  object->subscribeToUpdates(session.config, nullptr);
  QMStorableObject& base = *object;
  EXPECT_TRUE(base.updateWithTreeIfFresh(platform::Id(freshUser("as object", std::nullopt))));
  EXPECT_EQ(username(*object), "as object");
  // A refused object must leave the state as it was, which the last read of "as object" confirms.
  EXPECT_FALSE(base.updateWithTreeIfFresh(platform::Id(str("no tree"))));
  EXPECT_FALSE(base.updateWithTreeIfFresh(platform::Id()));
  EXPECT_EQ(username(*object), "as object");
}

TEST(StorableFreshTrees, AnOlderCounterIsInsertedBeforeTheFirstNewerEntry) {
  Session session;
  auto object = user("42");
  object->subscribeToUpdates(session.config, nullptr);
  // Starting at 1 makes the two writes below take the counters 2 and 3, since each write raises
  // the counter by one.
  object->setUpdateCounter(1);
  object->updateString(str("two"), "username", "username");
  object->updateString(str("three"), "username", "username");
  ASSERT_EQ(object->updateCounter(), 3);
  // Counter 2 is older than the entry at 3 but not older than the one at 2, so the queue becomes
  // 2, fresh 2, 3. The tree is accepted even though its value stays hidden behind "three".
  EXPECT_TRUE(object->updateWithTreeIfFresh(freshUser("fresh two", 2)));
  ASSERT_EQ(object->cacheCount(), 3u);
  EXPECT_EQ(username(*object), "three");  // the newest entry still wins
  // The service returns publish 3: everything before it goes, the fresh tree included.
  auto published = session.service->taken();
  // Index 1 is the second write, the one with counter 3. The source name has to be handed back
  // with the store, as it ties the delivery to its entry. Had the fresh tree been put at the back,
  // it would survive this delivery and the count would be 1.
  session.service->deliver(published[1].store, published[1].request.sourceName);
  EXPECT_EQ(object->cacheCount(), 0u);
}

TEST(StorableFreshTrees, ATreeOlderThanTheConfirmedStateIsRefused) {
  Session session;
  auto object = user("42");
  object->subscribeToUpdates(session.config, nullptr);
  object->setUpdateCounter(2);
  Nodes confirmed;
  confirmed.addStorable("XDTUserDict", "42",
                        {tessel::makeStringField("username", "confirmed"), tessel::makeInt64Field("_storable_update", 2)});
  // With nothing pending, this delivery becomes the confirmed state at counter 2. A tree at
  // counter 1 is then behind what the service has already confirmed and must not cover it.
  session.service->deliver(tessel::makeSharedNodeStoreCopy(confirmed.store), "InitialLookup");
  EXPECT_FALSE(object->updateWithTreeIfFresh(freshUser("old", 1)));
  EXPECT_EQ(object->cacheCount(), 0u);
  EXPECT_EQ(username(*object), "confirmed");
}

TEST(StorableFreshTrees, StorablesReferencingEachOtherAreConvertedOnceEach) {
  Session session;
  auto apiStore = std::make_shared<storable_test::Store>();
  // The store finds objects by class name and pk, so the key says "QMAPIUserDict" while the node
  // type is "XDTUserDict". Registering user 1 beforehand lets the reference back from user 2
  // resolve to this same object.
  auto object = apiStore->objects[{"QMAPIUserDict", "1"}] = user("1");
  // User 2 has no object yet, and the conversion needs the store to make one. The object holds its
  // store weakly, so the local `apiStore` has to live until the end of the test.
  object->setQMAPIStoreProvidingOnce(apiStore);
  Nodes nodes;
  // Each node names the other, so both keys are worked out from type and pk before either node
  // exists. They must equal the keys addStorable gives the nodes, or the references would lead
  // nowhere.
  const tessel::NodeKey one = storable_test::keyOf(storable_test::text({"XDTUserDict", "1"}));
  const tessel::NodeKey two = storable_test::keyOf(storable_test::text({"XDTUserDict", "2"}));
  nodes.addStorable("XDTUserDict", "2", {tessel::makeNodeKeyField("pal", one), tessel::makeStringField("username", "b")});
  auto root = nodes.addStorable("XDTUserDict", "1",
                                {tessel::makeNodeKeyField("pal", two), tessel::makeStringField("username", "a")});
  EXPECT_TRUE(object->updateWithTreeIfFresh(treeOf(nodes, root)));
  auto pal = apiStore->objects.at({"QMAPIUserDict", "2"});
  // The walk goes from 1 to 2 and back to 1. A second conversion of user 1 would add another entry
  // and give 2 here, and a walk that did not remember its nodes would not end.
  EXPECT_EQ(object->cacheCount(), 1u);
  EXPECT_EQ(pal->cacheCount(), 1u);
  EXPECT_EQ(username(*pal), "b");
  // The reference resolves to the very object the store holds, not to an equal one.
  EXPECT_EQ(object->storableForTesselKey("pal", "pal"), pal);
}

TEST(StorableFreshTrees, SanitisingDropsAnEdgeListWithAMissingTarget) {
  QMAPIStorableSubscriptionConfig::Switches switches;
  switches.sanitizeFragmentTreeBeforeConversion = true;
  Session session(switches);
  auto object = user("42");
  object->subscribeToUpdates(session.config, nullptr);
  Nodes nodes;
  auto a = nodes.add("a", {tessel::makeBoolField("has_avatar", true)});
  auto b = nodes.add("b", {tessel::makeBoolField("has_avatar", false)});
  auto root = nodes.addStorable(
      "XDTUserDict", "42",
      {tessel::makeNodeKeyVectorField("statuses", {a->key(), storable_test::keyOf("gone"), b->key()}),
       tessel::makeNodeKeyVectorField("kept", {a->key(), b->key()}), tessel::makeStringField("username", "x")});
  EXPECT_TRUE(object->updateWithTreeIfFresh(treeOf(nodes, root)));
  // The whole list is dropped, not just the missing target: it reads as nil, not as a list of two.
  // The "kept" list, whose targets all exist, keeps both entries, and the plain field is
  // untouched.
  EXPECT_EQ(object->valueListForTesselKey("statuses", "statuses", "QMAPIAvatarStatus"), nullptr);
  EXPECT_EQ(object->valueListForTesselKey("kept", "kept", "QMAPIAvatarStatus")->count(), 2u);
  EXPECT_EQ(username(*object), "x");
}

TEST(StorableFreshTrees, TheMarkerNeverStitchesWhileSquashing) {
  mrktest::RecordingEngine markers;
  markers.install();
  for (bool squash : {false, true}) {
    for (bool stitch : {false, true}) {
      QMAPIStorableSubscriptionConfig::Switches switches;
      switches.mergeFragmentTreeWithSquashedState = squash;
      switches.mergeConversionTreeWithReadCache = stitch;
      Session session(switches);
      auto object = user("42");
      object->subscribeToUpdates(session.config, nullptr);
      // Empties the recorder after subscribing, so that the events read below belong to this
      // round's conversion.
      markers.recorder->clear();
      EXPECT_TRUE(object->updateWithTreeIfFresh(freshUser("x", std::nullopt)));
      EXPECT_EQ(username(*object), "x");
      int32_t instance = 0;
      int16_t action = 0;
      for (const auto& e : markers.recorder->events()) {
        // Other markers may be recorded too. The instance key found here is needed to look up the
        // annotations, and the action stays 0 if the marker never ends, which fails the check for
        // 2 below.
        if (e.markerId != 997330494) continue;
        instance = e.instanceKey;
        if (e.kind == halvern::perflogger::MRKRecordingListener::Kind::End) action = e.actionId;
      }
      auto flag = [&](const char* key) {
        return halvern::perflogger::mrkAnnotationValueText(markers.recorder->annotation(997330494, instance, key));
      };
      EXPECT_EQ(flag("is_squashing"), squash ? "1" : "0");
      // Squashing wins when both switches are on: squash and stitch together give "0", and only
      // stitch without squash gives "1".
      EXPECT_EQ(flag("is_subtree_stitching"), !squash && stitch ? "1" : "0");
      EXPECT_EQ(flag("type"), "XDTUserDict");
      EXPECT_EQ(flag("tree_size"), "1");
      EXPECT_EQ(action, 2);
    }
  }
  // The logger is shared by the whole process while `markers` is local to this test, so it is
  // taken out before the engine is destroyed.
  halvern::perflogger::mrkInstallSharedLogger(nullptr);
}

TEST(StorableFreshTrees, AConversionIsPublishedWhenAsked) {
  QMAPIStorableSubscriptionConfig::Switches switches;
  switches.ensurePublishAfterConversion = true;
  Session session(switches);
  auto object = user("42");
  object->subscribeToUpdates(session.config, nullptr);
  EXPECT_TRUE(object->updateWithTreeIfFresh(freshUser("x", std::nullopt)));
  auto published = session.service->taken();
  ASSERT_EQ(published.size(), 1u);
  // The object itself was not written to, so the single publish comes from the conversion. Its
  // source name is the object's key text with a fixed suffix.
  EXPECT_EQ(published[0].request.sourceName, object->keyText() + "_storable_update_type_conversion");
  // Publishing a conversion counts like a write and leaves the counter at 1.
  EXPECT_EQ(object->updateCounter(), 1);
}

}  // namespace
