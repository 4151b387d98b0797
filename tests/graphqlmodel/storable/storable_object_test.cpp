/*
 * Checks a single storable object from its identity to its end of life, mostly without a
 * subscription, so that writes stay in the object's pending layer. Typed writes add fields to that
 * layer, reads go through a field cache in front of it, and batches hold back the commit until the
 * outermost one ends. initialStoreFromInitialTree turns the identity and the pending fields into a
 * node, which several tests use to look at exactly what was written. The rest covers archiving,
 * the weak link to the API store, equality and the matching of stripped pks.
 */
#include "graphqlmodel/storable/storable_object.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "apimodels/api_store.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/files/file_system.h"
#include "platform/formats/property_list.h"
#include "platform/objects/hash_bytes.h"
#include "storable_fixture.h"
#include "tessel/node_key.h"

namespace {

using platform::num;
using platform::str;

std::shared_ptr<QMAPIStorableObject> storableUser(const std::string& pk) {
  return std::make_shared<QMAPIStorableObject>("XDTUserDict", pk);
}

TEST(StorableObject, KeyTextIsTypeNameSeparatorAndPkByteForByte) {
  // The literal is split because a hex escape takes in as many hex digits as follow, so "\xff42"
  // would not be the byte 0xFF followed by "42". That byte is not valid UTF-8, which shows that
  // the pk is neither decoded nor repaired on its way into the key.
  auto object = storableUser("ü\xff" "42");
  EXPECT_EQ(object->keyText(), std::string("XDTUserDict\x1F" "\xC3\xBC\xff" "42"));
  EXPECT_EQ(object->nodeKey().id, tessel::keyTextId(object->keyText()));
  // Two separate objects with the same type and pk must agree on the node key, since it is what
  // ties trees and deliveries to an object.
  EXPECT_EQ(object->nodeKey(), storableUser("ü\xff" "42")->nodeKey());
  EXPECT_NE(object->nodeKey(), storableUser("43")->nodeKey());
  EXPECT_EQ(object->cacheCount(), 0u);
  EXPECT_EQ(object->className(), "QMAPIUserDict");
}

TEST(StorableObject, UnsubscribedWritesReadBackFromThePendingLayer) {
  auto object = storableUser("1");
  object->updateString(str("Ada"), "fullName", "full_name");
  // 5000000000 does not fit into 32 bits, so the long and the int read of this field must differ.
  object->updateInt(num(5000000000LL), "followerCount", "follower_count");
  object->updateBoolean(platform::boolean(true), "isPrivate", "is_private");
  EXPECT_EQ(object->stringForTesselKey("fullName", "full_name")->utf8(), "Ada");
  EXPECT_EQ(object->longForTesselKey("followerCount", "follower_count")->longLongValue(), 5000000000LL);
  // The int read gives 0 for a value out of range, not the truncated 705032704. It uses a cache
  // key of its own, because the first argument names the cache slot and the second the field, and
  // sharing the slot could return the long cached just above.
  EXPECT_EQ(object->intForTesselKey("followerCountInt", "follower_count")->intValue(), 0);
  EXPECT_TRUE(object->booleanForTesselKey("isPrivate", "is_private")->boolValue());
  EXPECT_EQ(object->stringForTesselKey("missing", "missing"), nullptr);
  // Writing nil must hide the earlier "Ada", both in the pending layer and in the field cache that
  // the read above filled.
  object->updateString(nullptr, "fullName", "full_name");
  EXPECT_EQ(object->stringForTesselKey("fullName", "full_name"), nullptr);
}

// A read-ahead serves the keys it read under one lock, known by the address of their text, to
// this thread's reads of its own object: a write from another thread after it was made is not seen
// (the value was read before), a read of another object or of the same key at another address
// reads the cache as usual, and a write on this thread ends it.
TEST(StorableObject, ReadAheadServesItsKeysByAddressUntilAWriteOnThisThread) {
  // Static arrays keep a fixed address for the whole run, which matters here because the
  // read-ahead compares addresses and not text.
  static constexpr char kName[] = "name";
  static constexpr char kCount[] = "count";
  auto object = storableUser("1");
  auto other = storableUser("2");
  object->updateString(str("old"), kName, "name");
  other->updateString(str("other"), kName, "name");
  // This read puts the value into the field cache. A read-ahead only serves keys that are cached
  // when it is made, so without it the check for "old" inside the block would see the other
  // thread's write.
  EXPECT_EQ(object->stringForTesselKey(kName, "name")->utf8(), "old");  // now cached
  EXPECT_EQ(other->stringForTesselKey(kName, "name")->utf8(), "other");
  // The name is listed twice on purpose: a repeated key must still be found at its first position,
  // 0, and must not shift the count key from 1.
  const QMAPIStorableObject::ReadAheadKeys keys(
      {{kName, platform::hashBytes(kName)}, {kCount, platform::hashBytes(kCount)}, {kName, platform::hashBytes(kName)}});
  const std::string copy = kName;
  EXPECT_EQ(keys.indexOf(kName), 0);
  EXPECT_EQ(keys.indexOf(kCount), 1);
  // The copy has the same characters at a different address, so it is not found.
  EXPECT_EQ(keys.indexOf(copy), -1);
  {
    const QMAPIStorableObject::ReadAhead ahead(*object, keys);
    // The thread is joined at once, so the write is complete before the reads below. The results
    // depend only on the rules of the read-ahead and not on timing.
    std::thread([&] { object->updateString(str("elsewhere"), kName, "name"); }).join();
    EXPECT_EQ(object->stringForTesselKey(kName, "name")->utf8(), "old");
    // The same field read through the copied key misses the read-ahead and gets the current value,
    // while the line above still gets the one taken earlier.
    EXPECT_EQ(object->stringForTesselKey(copy, "name")->utf8(), "elsewhere");
    EXPECT_EQ(other->stringForTesselKey(kName, "name")->utf8(), "other");
    EXPECT_EQ(object->intForTesselKey(kCount, "count"), nullptr);  // not cached: read as usual
    // A thread must see its own writes, so this one ends the read-ahead even though the block is
    // still open.
    object->updateString(str("new"), kName, "name");
    EXPECT_EQ(object->stringForTesselKey(kName, "name")->utf8(), "new");
  }
  // Repeats a write and a read after the block, to show that nothing of the read-ahead stays
  // behind on this thread.
  object->updateString(str("after"), kName, "name");
  EXPECT_EQ(object->stringForTesselKey(kName, "name")->utf8(), "after");
}

// A write's key is copied into its field unless it is a constant (static text, as the generated
// models pass): a key made on the fly is gone long before the field is read or published.
TEST(StorableObject, WrittenFieldsCopyTheirKeyUnlessItIsConstant) {
  auto object = storableUser("1");
  {
    std::string key = "made_on_the_fly";
    object->updateBoolean(platform::boolean(true), key, key);
    // Reusing the string overwrites its text, and the block then destroys it. A field that had
    // kept only a view of the first key would now carry a wrong or dangling name.
    key = "nil_on_the_fly";
    object->updateValue(nullptr, key, key);
  }
  static constexpr char kConstant[] = "a_constant_key";
  // Wrapping the key with `constant` is the caller's promise that the text outlives the field. Use
  // it for static text only, since the field then refers to the text without copying it.
  object->updateInt(num(7), kConstant, QMStorableFieldKey::constant(kConstant));
  EXPECT_TRUE(object->booleanForTesselKey("made_on_the_fly", "made_on_the_fly")->boolValue());
  EXPECT_EQ(object->intForTesselKey(kConstant, kConstant)->intValue(), 7);

  // Building the initial store without a tree gives access to the fields as they were written,
  // including how they hold their names.
  const tessel::NodePtr node = object->initialStoreFromInitialTree(nullptr)->get(object->nodeKey());
  ASSERT_NE(node, nullptr);
  const tessel::FieldPtr& made = node->findField("made_on_the_fly");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->type(), 'b');
  EXPECT_FALSE(made->nameIsView());
  const tessel::FieldPtr& nil = node->findField("nil_on_the_fly");
  ASSERT_NE(nil, nullptr);
  // A nil written through updateValue is kept as a field of its own, of type 'e', and is not left
  // out, so the node still says that the value was cleared.
  EXPECT_EQ(nil->type(), 'e');
  EXPECT_FALSE(nil->nameIsView());
  const tessel::FieldPtr& constant = node->findField(kConstant);
  ASSERT_NE(constant, nullptr);
  EXPECT_TRUE(constant->nameIsView());
  // Equal addresses prove that the name was not copied, which comparing the text could not show.
  EXPECT_EQ(static_cast<const void*>(constant->name().data()), static_cast<const void*>(kConstant));
}

TEST(StorableObject, BatchedWritesStayPendingUntilTheOutermostBatchEnds) {
  auto object = storableUser("1");
  object->batchUpdates(false, [&] {
    object->batchUpdates(false, [&] { object->updateString(str("a"), "a", "a"); });
    // The inner batch has ended and taken the depth from 2 back to 1. Its write must wait for the
    // outer batch along with the next one.
    EXPECT_EQ(object->activeUpdates(), 1);
    object->updateString(str("b"), "b", "b");
  });
  EXPECT_EQ(object->activeUpdates(), 0);
  EXPECT_EQ(object->stringForTesselKey("a", "a")->utf8(), "a");
  EXPECT_EQ(object->stringForTesselKey("b", "b")->utf8(), "b");
}

// Many fields written in one step land as the typed writes would, one after another in a batch:
// a later write of a name wins, nil writes of value fields are recorded as nil, the cache of a
// written field is dropped, and nothing commits while a batch is open. Both for an object with a
// cached field and for a fresh one (nothing cached or published: the fields go straight in).
TEST(StorableObject, FieldsWrittenInOneStepMatchTheTypedWrites) {
  for (const bool cachedFirst : {true, false}) {
    SCOPED_TRACE(cachedFirst ? "a field cached first" : "a fresh object");
    auto object = storableUser("1");
    if (cachedFirst) {
      object->updateString(str("old"), "name", "name");
      // The read leaves "old" in the cache. If the write in one step did not drop that slot, the
      // later check for "new" would fail in this round.
      EXPECT_EQ(object->stringForTesselKey("name", "name")->utf8(), "old");  // now cached
    }
    using Write = QMAPIStorableObject::FieldWrite;
    auto write = [](tessel::FieldPtr field, std::string_view key, bool nilInMap = false) {
      Write made;
      made.field = std::move(field);
      // The cache key is passed as a view and not copied here, so the caller's text must outlive
      // the write. The calls below pass literals, which do.
      made.cacheKey = key;
      made.nilInMap = nilInMap;
      return made;
    };
    // "flag" appears twice, first true and then false, so the list also covers a name repeated
    // within one step. The later value must win and only one field may remain.
    Write writes[] = {
        write(QMAPIStorableObject::stringFieldFor(str("new"), "name"), "name"),
        write(QMAPIStorableObject::booleanFieldFor(platform::boolean(true), "flag"), "flag"),
        write(QMAPIStorableObject::intFieldFor(num(5000000000LL), "count"), "count"),
        write(QMAPIStorableObject::floatFieldFor(platform::Number::withDouble(0.5), "ratio"), "ratio"),
        write(QMAPIStorableObject::booleanFieldFor(platform::boolean(false), "flag"), "flag"),
        write(QMAPIStorableObject::nullFieldFor("info"), "info", true),
    };
    object->batchUpdates(false, [&] {
      object->updateFields(writes);
      // Still 1 and not 0, so the step neither ends the surrounding batch nor leaves one of its
      // own open.
      EXPECT_EQ(object->activeUpdates(), 1);
    });
    EXPECT_EQ(object->activeUpdates(), 0);
    EXPECT_EQ(object->stringForTesselKey("name", "name")->utf8(), "new");
    EXPECT_FALSE(object->booleanForTesselKey("flag", "flag")->boolValue());
    EXPECT_EQ(object->longForTesselKey("count", "count")->longLongValue(), 5000000000LL);
    EXPECT_DOUBLE_EQ(object->floatForTesselKey("ratio", "ratio")->doubleValue(), 0.5);

    // The reference object writes "flag" once with its final value. Comparing the number of fields
    // then also shows that the earlier true left no second field behind.
    auto typed = storableUser("1");
    typed->updateString(str("new"), "name", "name");
    typed->updateBoolean(platform::boolean(false), "flag", "flag");
    typed->updateInt(num(5000000000LL), "count", "count");
    typed->updateFloat(platform::Number::withDouble(0.5), "ratio", "ratio");
    typed->updateValue(nullptr, "info", "info");
    const tessel::NodePtr node = object->initialStoreFromInitialTree(nullptr)->get(object->nodeKey());
    const tessel::NodePtr expected = typed->initialStoreFromInitialTree(nullptr)->get(typed->nodeKey());
    ASSERT_NE(node, nullptr);
    ASSERT_NE(expected, nullptr);
    // Checked first with an assertion that stops the test, because the loop below indexes both
    // field lists by the size of one. Comparing by position means the order of the fields must
    // agree too.
    ASSERT_EQ(node->fields().size(), expected->fields().size());
    for (size_t i = 0; i < node->fields().size(); ++i) {
      EXPECT_EQ(node->fields()[i]->name(), expected->fields()[i]->name());
      EXPECT_TRUE(tessel::fieldsEqual(*node->fields()[i], expected->fields()[i])) << node->fields()[i]->name();
    }
  }
}

// The names of a node's fields, in order.
std::vector<std::string> fieldNames(const tessel::NodePtr& node) {
  std::vector<std::string> out;
  // The names are copied into strings, so the result does not depend on the node staying alive.
  for (const auto& f : node->fields()) out.emplace_back(f->name());
  return out;
}

TEST(StorableObject, InitialStoreOfAFreshObjectIsItsIdentityAndPendingWrites) {
  auto object = storableUser("42");
  object->updateString(str("ada"), "username", "username");
  auto store = object->initialStoreFromInitialTree(nullptr);
  ASSERT_EQ(store->size(), 1u);
  const tessel::NodePtr& node = store->find(object->nodeKey());
  ASSERT_NE(node, nullptr);
  // The exact list shows that nothing else gets in: an object without a seed tree writes no
  // "_storable_update" field.
  EXPECT_EQ(fieldNames(node), (std::vector<std::string>{"__typename", "strong_id__", "username"}));
  EXPECT_EQ(*tessel::fieldStringValue(*node->findField("strong_id__")), "42");
  EXPECT_EQ(*tessel::fieldStringValue(*node->findField("__typename")), "XDTUserDict");
}

TEST(StorableObject, InitialTreeCountsOnlyWhenRootedAtTheObject) {
  storable_test::Nodes nodes;
  auto badge = nodes.add("badge", {tessel::makeStringField("label", "b")});
  auto own = nodes.addStorable("XDTUserDict", "42", {tessel::makeStringField("bio", "hi"),
                                                     tessel::makeNodeKeyField("badge", badge->key())});
  auto other = nodes.addStorable("XDTUserDict", "43", {tessel::makeStringField("bio", "no")});
  auto object = storableUser("42");
  // The counter is set so that its absence from the first store below means something: it is not
  // missing merely because there was none.
  object->setUpdateCounter(3);
  // The tree is rooted at user 43, so it is ignored as a whole. The result holds only user 42's
  // own node, with neither the foreign "bio" nor the counter.
  auto ignored = object->initialStoreFromInitialTree(nodes.tree(other));
  ASSERT_EQ(ignored->size(), 1u);
  EXPECT_EQ(ignored->find(object->nodeKey())->findField("bio"), nullptr);
  EXPECT_EQ(ignored->find(object->nodeKey())->findField("_storable_update"), nullptr);

  auto seeded = object->initialStoreFromInitialTree(nodes.tree(own));
  const tessel::NodePtr& node = seeded->find(object->nodeKey());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(*tessel::fieldStringValue(*node->findField("bio")), "hi");
  // Once a tree of its own seeds the store, the object's counter is added to its node, as a field
  // of type 'l'.
  EXPECT_EQ(node->findField("_storable_update")->type(), 'l');
  // Nodes reached from the root come along, so the badge is there. User 43 was built in the same
  // Nodes but is not reachable from user 42, so it stays out.
  EXPECT_TRUE(seeded->contains(badge->key()));
  EXPECT_FALSE(seeded->contains(other->key()));
}

// Derives from the platform's object class so that it can be passed as a platform::Id, and from
// the delegate interface so that the decoder can ask it for the store. It holds the store
// strongly.
class Delegate final : public platform::Object, public QMUnarchivingDelegate {
 public:
  explicit Delegate(std::shared_ptr<QMAPIStoreProviding> store) : store_(std::move(store)) {}
  std::shared_ptr<QMAPIStoreProviding> APIStore() const override { return store_; }
  std::string className() const override { return "Delegate"; }

 private:
  std::shared_ptr<QMAPIStoreProviding> store_;
};

// An ordinary object without the delegate interface. Decoding with it must still succeed and
// simply leave the object without a store.
class NotADelegate final : public platform::Object {
 public:
  std::string className() const override { return "NotADelegate"; }
};

// The archive holds "pk" alone; decoding takes the API store from a conforming delegate only.
TEST(StorableObject, ArchivesOnlyItsPkAndTakesTheStoreFromTheUnarchiverDelegate) {
  auto object = storableUser("42");
  // Gives the object a pending write, so that the check of the archive shows that field values are
  // left out.
  object->updateString(str("ada"), "username", "username");
  platform::Ref<platform::Error> error;
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(object, &error);
  ASSERT_NE(data, nullptr) << platform::describe(error);
  auto plist = platform::cast<platform::Dictionary>(platform::PropertyListSerialization::propertyListWithData(*data));
  ASSERT_NE(plist, nullptr);
  auto objects = platform::cast<platform::Array>(plist->objectForKey("$objects"));
  ASSERT_NE(objects, nullptr);
  size_t coded = 0;
  for (const auto& entry : *objects) {
    auto dictionary = platform::cast<platform::Dictionary>(entry);
    // "$objects" mixes plain values, encoded instances and class descriptions. An instance has
    // "$class" and a class description has "$classname", so only instances get past this line to
    // be counted.
    if (!dictionary || !dictionary->objectForKey("$class") || dictionary->objectForKey("$classname")) continue;
    ++coded;
    EXPECT_EQ(dictionary->count(), 2u);  // "$class" and "pk"
    EXPECT_NE(dictionary->objectForKey("pk"), nullptr);
  }
  // Guards the loop above: had it skipped all entries, its checks would have passed without
  // testing anything.
  EXPECT_EQ(coded, 1u);
  // Writes the archive to a file only when the environment variable names one. The outcome of the
  // write is ignored and does not affect the test.
  if (const char* out = std::getenv("KV_STORABLE_ARCHIVE_OUT")) {
    (void)platform::fs::writeFile(out, std::string(data->bytes().begin(), data->bytes().end()), true, nullptr);
  }

  auto apiStore = std::make_shared<storable_test::Store>();
  for (bool conforming : {false, true}) {
    platform::KeyedUnarchiver unarchiver(*data);
    // Both branches are converted to platform::Id by hand, because the two shared pointer types
    // have no common type that the conditional could pick.
    unarchiver.setDelegate(conforming ? platform::Id(std::make_shared<Delegate>(apiStore))
                                      : platform::Id(std::make_shared<NotADelegate>()));
    // Type name and pk are passed in next to the unarchiver, so the object's identity is given by
    // the caller.
    auto decoded = std::make_shared<QMAPIStorableObject>("XDTUserDict", "42", unarchiver);
    EXPECT_EQ(decoded->APIStoreProviding() != nullptr, conforming);
    EXPECT_EQ(decoded->debugInitReason(), QMStorableObject::InitReasonDecoded);
    EXPECT_EQ(decoded->cacheCount(), 0u);
    decoded->updateString(str("x"), "username", "username");  // the layers are set up
    EXPECT_EQ(decoded->stringForTesselKey("username", "username")->utf8(), "x");
  }
}

// The store keeps the objects it makes; an object refers back to its store weakly, so that neither
// keeps the other alive once the store's owner lets go.
TEST(StorableObject, AnObjectDoesNotKeepItsStoreAlive) {
  auto apiStore = std::make_shared<storable_test::Store>();
  std::weak_ptr<storable_test::Store> storeLeft = apiStore;
  // The store now owns the object and the object refers to the store. If both links were strong,
  // this would be a cycle that releasing the two local pointers could not free.
  auto object = apiStore->objects[{"QMAPIUserDict", "1"}] = storableUser("1");
  object->setQMAPIStoreProvidingOnce(apiStore);
  EXPECT_EQ(object->APIStore(), apiStore);
  std::weak_ptr<QMAPIStorableObject> objectLeft = object;
  // After this the store's map is the only owner of the object, so releasing the store next must
  // free both.
  object.reset();
  apiStore.reset();
  EXPECT_TRUE(storeLeft.expired());
  EXPECT_TRUE(objectLeft.expired());

  // An object that outlives its store reads it as none.
  auto survivor = storableUser("2");
  // The store is a temporary and is destroyed at the end of this statement, so the object outlives
  // it at once.
  survivor->setQMAPIStoreProvidingOnce(std::make_shared<storable_test::Store>());
  EXPECT_EQ(survivor->APIStoreProviding(), nullptr);
  EXPECT_EQ(survivor->APIStore(), nullptr);
}

TEST(StorableObject, EqualityHashAndCopyFollowTheKey) {
  auto a = storableUser("42");
  EXPECT_TRUE(a->isEqual(*storableUser("42")));
  EXPECT_FALSE(a->isEqual(*storableUser("43")));
  // The pk is the same and only the type differs, so equality takes both parts of the key into
  // account.
  EXPECT_FALSE(a->isEqual(QMAPIStorableObject("XDTMediaDict", "42")));
  EXPECT_EQ(a->hash(), storableUser("42")->hash());
  // Copying returns the same instance, so a "copy" shares later writes with the original and
  // cannot serve as a snapshot.
  EXPECT_EQ(a->copy(), a);
  // The call throws even for an empty dictionary.
  EXPECT_THROW(a->updateStorableObjectWithDictionary(platform::Dictionary::make()), platform::Exception);
}

TEST(StorableObject, MatchesPkEvenIfStripped) {
  auto object = storableUser("123");
  // "123" stands before the underscore and equals the pk, and "456" after it is numeric, so this
  // counts as the same object. "123_card" has the same first part but a suffix that is not a
  // number, and is refused.
  EXPECT_TRUE(object->matchesPkEvenIfStripped("123_456"));
  EXPECT_FALSE(object->matchesPkEvenIfStripped("123_card"));
  EXPECT_FALSE(object->matchesPkEvenIfStripped(std::nullopt));
  EXPECT_TRUE(object->matchesPkEvenIfStripped("123"));
  // The part before the underscore is "123mccr". It has to equal the pk, so merely beginning with
  // it is not enough.
  EXPECT_FALSE(object->matchesPkEvenIfStripped("123mccr_4"));
  EXPECT_FALSE(storableUser("_x")->matchesPkEvenIfStripped("_x_y"));
  // With an empty pk the part before the underscore is empty as well and would compare equal, yet
  // the result must be false.
  EXPECT_TRUE(storableUser("")->matchesPkEvenIfStripped("_x") == false);
}

}  // namespace
