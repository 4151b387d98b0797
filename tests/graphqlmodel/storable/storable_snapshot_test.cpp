// Snapshots: storables reached are merged once, local writes win, fields as platform values, and
// value objects' trees.
#include <gtest/gtest.h>

#include "apimodels/generated/api_types.h"
#include "graphqlmodel/model/model_info.h"
#include "graphqlmodel/storable/storable_snapshots.h"
#include "rezadivuzizu/empty_impl.h"
#include "storable_fixture.h"

namespace {

using platform::str;
using storable_test::keyOf;
using storable_test::Nodes;
using storable_test::Session;
using storable_test::text;

std::string snapshotStringOf(const tessel::NodeStore& store, const tessel::NodeKey& key, std::string_view name) {
  tessel::NodePtr node = store.get(key);
  const tessel::FieldPtr& field = node ? node->findField(name) : tessel::FieldPtr();
  const std::string* value = field ? tessel::fieldStringValue(*field) : nullptr;
  return value ? *value : "<none>";
}

// The reference points into the tree's own store, so the caller must keep the tree in a variable
// while using it. A null tree is not handled.
const tessel::NodeStore& storeOf(const std::shared_ptr<XQTesselTree>& tree) { return tree->tree()->scope()->store(); }

TEST(StorableSnapshots, MutualStorablesAppearOnceInEitherSnapshot) {
  auto apiStore = std::make_shared<storable_test::Store>();
  std::shared_ptr<QMAPIStorableObject> users[2];
  std::vector<std::unique_ptr<Session>> sessions;
  // Both keys are computed up front, because each user's node refers to the other, and the second
  // user does not exist yet when the first is set up.
  const tessel::NodeKey keys[2] = {keyOf(text({"XDTUserDict", "1"})), keyOf(text({"XDTUserDict", "2"}))};
  for (int i = 0; i < 2; ++i) {
    const std::string pk = std::to_string(i + 1);
    // Registering the object in the API store lets an edge to this pk resolve to this same
    // instance, with its snapshot, and not to a new empty one.
    users[i] = apiStore->objects[{"QMAPIUserDict", pk}] = std::make_shared<QMAPIStorableObject>("XDTUserDict", pk);
    users[i]->setQMAPIStoreProvidingOnce(apiStore);
    // Each user has its own session, so a store delivered to one is not delivered to the other.
    sessions.push_back(std::make_unique<Session>());
    users[i]->subscribeToUpdates(sessions[i]->config, nullptr);
    // Each published store holds the object and a stub of the other.
    Nodes nodes;
    // The other user is added as a bare stub without a username. A username found for it later
    // must come from its own snapshot.
    nodes.addStorable("XDTUserDict", i == 0 ? "2" : "1");
    nodes.addStorable("XDTUserDict", pk,
                      {tessel::makeNodeKeyField("pal", keys[1 - i]), tessel::makeStringField("username", "u" + pk)});
    sessions[i]->service->deliver(tessel::makeSharedNodeStoreCopy(nodes.store), "InitialLookup");
  }
  for (int i = 0; i < 2; ++i) {
    auto tree = users[i]->getXQTesselTreeWithModelInfo(nullptr, true);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->tree()->root()->key(), keys[i]);
    // The users point at each other, 1 to 2 and back to 1. The keys already visited end the walk,
    // leaving exactly two nodes.
    ASSERT_EQ(storeOf(tree).size(), 2u);
    EXPECT_EQ(snapshotStringOf(storeOf(tree), keys[0], "username"), "u1");  // the other's own node, not its stub
    EXPECT_EQ(snapshotStringOf(storeOf(tree), keys[1], "username"), "u2");
  }
  // A second visit in one traversal contributes nothing.
  tessel::NodeKeySet visited{keys[0]};
  // A null store means there is nothing left to merge, so callers have to check it before use.
  EXPECT_EQ(users[0]->snapshotWithVisited(visited, nullptr, true).store, nullptr);
}

TEST(StorableSnapshots, ANeverPublishedStorableSnapshotsToItsKeyWithItsPendingFields) {
  auto object = std::make_shared<QMAPIStorableObject>("XDTUserDict", "42");
  tessel::NodeKeySet visited;
  QMAPIStorableObject::Snapshot bare = object->snapshotWithVisited(visited, nullptr, true);
  // With nothing published there is still a store, holding one node with the object's key and no
  // fields. The null store is kept for an object already visited.
  ASSERT_NE(bare.store, nullptr);
  EXPECT_EQ(bare.store->size(), 1u);
  EXPECT_TRUE(bare.root->fields().empty());
  object->updateString(str("ada"), "username", "username");  // unsubscribed: stays pending
  auto tree = object->getXQTesselTreeWithModelInfo(nullptr, true);
  ASSERT_EQ(storeOf(tree).size(), 1u);
  EXPECT_EQ(snapshotStringOf(storeOf(tree), object->nodeKey(), "username"), "ada");
}

TEST(StorableSnapshots, APendingValueWinsOverThePublishedOne) {
  Session session;
  auto object = std::make_shared<QMAPIStorableObject>("XDTUserDict", "42");
  object->subscribeToUpdates(session.config, nullptr);
  Nodes nodes;
  // Two fields are delivered and one is overwritten below, which shows that local writes are
  // merged field by field and do not replace the whole node.
  nodes.addStorable("XDTUserDict", "42", {tessel::makeStringField("username", "published"),
                                          tessel::makeStringField("bio", "kept")});
  session.service->deliver(tessel::makeSharedNodeStoreCopy(nodes.store), "InitialLookup");
  // The snapshot is taken inside the block, where the write is still pending and has not been
  // published.
  object->batchUpdates(false, [&] {
    object->updateString(str("local"), "username", "username");
    auto tree = object->getXQTesselTreeWithModelInfo(nullptr, false);
    EXPECT_EQ(snapshotStringOf(storeOf(tree), object->nodeKey(), "username"), "local");
    EXPECT_EQ(snapshotStringOf(storeOf(tree), object->nodeKey(), "bio"), "kept");
  });
}

TEST(StorableSnapshots, FieldsAsPlatformValues) {
  Session session;
  auto apiStore = std::make_shared<storable_test::Store>();
  auto object = std::make_shared<QMAPIStorableObject>("XDTUserDict", "42");
  object->setQMAPIStoreProvidingOnce(apiStore);
  object->subscribeToUpdates(session.config, nullptr);
  Nodes nodes;
  auto status = nodes.add("status", {tessel::makeBoolField("has_avatar", true)});
  auto pal = nodes.addStorable("XDTUserDict", "7");
  // One field of each kind: a null, an empty key list, an edge to a plain value node, an edge to a
  // storable, and a string.
  nodes.addStorable("XDTUserDict", "42",
                    {tessel::makeNullField("gone"), tessel::makeNodeKeyVectorField("none", {}),
                     tessel::makeNodeKeyField("status", status->key()), tessel::makeNodeKeyField("pal", pal->key()),
                     tessel::makeStringField("username", "ada")});
  session.service->deliver(tessel::makeSharedNodeStoreCopy(nodes.store), "InitialLookup");
  EXPECT_EQ(object->graphQLField_UNTYPED("gone"), nullptr);
  EXPECT_EQ(object->graphQLField_UNTYPED("missing"), nullptr);
  auto none = platform::cast<platform::Array>(object->graphQLField_UNTYPED("none"));
  ASSERT_NE(none, nullptr);
  // An empty list stays an empty array, whereas a null field and a missing field both read as null
  // and cannot be told apart.
  EXPECT_EQ(none->count(), 0u);
  EXPECT_EQ(object->graphQLField_UNTYPED("status"), nullptr);  // the base class has no schema: no model
  // The edge is resolved through the API store: the node's type is XDTUserDict, the object is
  // listed under QMAPIUserDict with pk "7", and the read gives that same instance.
  EXPECT_EQ(object->graphQLField_UNTYPED("pal"), apiStore->objects.at({"QMAPIUserDict", "7"}));
  EXPECT_EQ(platform::cast<platform::String>(object->graphQLField_UNTYPED("username"))->utf8(), "ada");
  EXPECT_EQ(object->graphQLType(), "XDTUserDict");
}

TEST(StorableSnapshots, ValueObjects) {
  // A class without storables gives its own tree object.
  QMAPIAvatarStatus::Fields fields;
  fields.hasAvatar = platform::boolean(true);
  auto status = QMAPIAvatarStatus::valueWith(fields);
  QMAPIValueObjectTessel plain(status);
  // The shared pointers are compared, so this checks that the tree is handed out as it is, without
  // a copy.
  EXPECT_EQ(plain.getXQTesselTreeWithModelInfo(nullptr, true), status->tesselTree());
  EXPECT_TRUE(platform::cast<platform::Number>(plain.graphQLField_UNTYPED("has_avatar"))->boolValue());

  // A class with storables merges their snapshots into a copy of its store.
  auto apiStore = std::make_shared<storable_test::Store>();
  auto card = QMAPIChainingUpsellCardDict::valueWithJSONText(
      R"({"upsell_target_user": {"pk": "7"}, "upsell_title": "t"})", apiStore.get());
  ASSERT_NE(card, nullptr);
  auto target = platform::cast<QMAPIStorableObject>(card->upsellTargetUser());
  // Written after the card was built, so the username exists in the child but not in the card's
  // own tree. Finding it below proves that the child's snapshot was merged.
  target->updateString(str("pal"), "username", "username");
  QMAPIValueObjectTessel withStorables(card);
  auto tree = withStorables.getXQTesselTreeWithModelInfo(nullptr, true);
  ASSERT_NE(tree, nullptr);
  // Merging needs a new tree, since the card's own tree must stay as it was; the root key is the
  // same in both.
  EXPECT_NE(tree, card->tesselTree());
  EXPECT_EQ(snapshotStringOf(storeOf(tree), target->nodeKey(), "username"), "pal");
  EXPECT_EQ(tree->tree()->root()->key(), card->tesselTree()->tree()->root()->key());
  EXPECT_EQ(withStorables.graphQLType(), "XDTChainingUpsellCardDict");
}

TEST(StorableSnapshots, ConversionAlgorithmNeedsALauncherSet) {
  auto apiStore = std::make_shared<storable_test::Store>();
  auto object = std::make_shared<QMAPIStorableObject>("XDTUserDict", "42");
  // Two things are needed before there is a value, the API store and its launcher set. The steps
  // below add them one at a time.
  EXPECT_FALSE(object->tmToFmConversionAlgorithm().has_value());  // no API store
  object->setQMAPIStoreProvidingOnce(apiStore);
  EXPECT_FALSE(object->tmToFmConversionAlgorithm().has_value());  // no launcher set
  apiStore->launcherSet = QMLauncherSetImpl::make(nullptr);
  // From here on the optional holds a value. An optional without one would compare unequal to any
  // string, so this also checks that it is set.
  EXPECT_EQ(object->tmToFmConversionAlgorithm(), "");  // no configuration: the empty default
  apiStore->launcherSet = QMLauncherSetImpl::make(std::make_shared<KVRezadiVuzizuEmptyImpl>());
  EXPECT_EQ(object->tmToFmConversionAlgorithm(), "");
}

// With a model info only the storables its object fields reach are merged: directly ("pal") or
// below a value node ("status" → "owner"), read from the tree or as platform values.
TEST(StorableSnapshots, AModelInfoSelectsTheStorablesMerged) {
  // The infos point at one another by address, so the leaf comes first and each table is defined
  // before the info that uses it. Being static, they stay valid for as long as a tree may refer to
  // them.
  static const XQGraphQLModelInfo kLeaf{"Leaf", 0, nullptr, 0, nullptr, 0, nullptr};
  static const XQGraphQLModelFieldInfo kStatusFields[] = {
      {"owner", 0, 0, "owner", &kLeaf, nullptr, 0, nullptr, kXQFieldModel}};
  static const XQGraphQLModelInfo kStatus{"Status", 1, kStatusFields, 0, nullptr, 0, nullptr};
  static const XQGraphQLModelFieldInfo kUserFields[] = {
      {"pal", 0, 0, "pal", &kLeaf, nullptr, 0, nullptr, kXQFieldModel},
      {"status", 0, 0, "status", &kStatus, nullptr, 0, nullptr, kXQFieldModel},
      {"username", 0, 0, "username", nullptr, nullptr, 0, nullptr, kXQFieldString}};
  // The number is the length of the field table and is written by hand, so adding a field to the
  // table means changing it too.
  static const XQGraphQLModelInfo kUser{"User", 3, kUserFields, 0, nullptr, 0, nullptr};
  // Copies just the "pal" entry, giving an info that does not mention "status" and so has no path
  // to the owner.
  static const XQGraphQLModelFieldInfo kPalOnlyFields[] = {kUserFields[0]};
  static const XQGraphQLModelInfo kPalOnly{"PalOnly", 1, kPalOnlyFields, 0, nullptr, 0, nullptr};

  auto apiStore = std::make_shared<storable_test::Store>();
  std::vector<std::unique_ptr<Session>> sessions;
  // Registers, subscribes and fills one object. Each call makes a session of its own, kept in
  // `sessions` so that it outlives the lambda.
  auto make = [&](const std::string& pk, const Nodes& nodes) {
    auto object = apiStore->objects[{"QMAPIUserDict", pk}] = std::make_shared<QMAPIStorableObject>("XDTUserDict", pk);
    object->setQMAPIStoreProvidingOnce(apiStore);
    sessions.push_back(std::make_unique<Session>());
    object->subscribeToUpdates(sessions.back()->config, nullptr);
    sessions.back()->service->deliver(tessel::makeSharedNodeStoreCopy(nodes.store), "InitialLookup");
    return object;
  };
  Nodes palNodes;
  palNodes.addStorable("XDTUserDict", "7", {tessel::makeStringField("username", "pal")});
  // The pal and the owner are registered before user 42 is read, so its edges find these filled
  // instances in the API store.
  auto pal = make("7", palNodes);
  Nodes ownerNodes;
  ownerNodes.addStorable("XDTUserDict", "8", {tessel::makeStringField("username", "owner")});
  auto owner = make("8", ownerNodes);
  Nodes nodes;
  // The nodes inside user 42's store are stubs without usernames. The names "pal" and "owner" can
  // therefore come just from the objects' own snapshots.
  auto palStub = nodes.addStorable("XDTUserDict", "7");
  auto ownerStub = nodes.addStorable("XDTUserDict", "8");
  // Puts the owner one level down, behind a value node that is not a storable itself, so the walk
  // has to pass through it.
  auto status = nodes.add("status", {tessel::makeNodeKeyField("owner", ownerStub->key())});
  nodes.addStorable("XDTUserDict", "42",
                    {tessel::makeNodeKeyField("pal", palStub->key()), tessel::makeNodeKeyField("status", status->key())});
  auto object = make("42", nodes);

  // Runs both ways of finding the storables: walking the tree (true) and reading fields as
  // platform values (false). They agree on the direct edge but not below the value node.
  for (bool traverseCppTree : {true, false}) {
    SCOPED_TRACE(traverseCppTree);
    auto tree = object->getXQTesselTreeWithModelInfo(&kUser, traverseCppTree);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(snapshotStringOf(storeOf(tree), pal->nodeKey(), "username"), "pal");
    // Below a value node only the tree walk reaches the owner (no model class for the value).
    EXPECT_EQ(snapshotStringOf(storeOf(tree), owner->nodeKey(), "username"), traverseCppTree ? "owner" : "<none>");
    // The edge through "status" still exists in the data, but this info leaves it out, so neither
    // way merges the owner's username.
    auto palOnly = object->getXQTesselTreeWithModelInfo(&kPalOnly, traverseCppTree);
    EXPECT_EQ(snapshotStringOf(storeOf(palOnly), owner->nodeKey(), "username"), "<none>");
  }
}

}  // namespace
