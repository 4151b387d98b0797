// Reads through the layers, writes, commits and publishes, and batches.
#include <gtest/gtest.h>

#include <thread>

#include "apimodels/generated/api_types.h"
#include "graphqlmodel/storable/storable_maps.h"
#include "platform/dispatch/queue.h"
#include "storable_fixture.h"

namespace {

using platform::num;
using platform::str;
using storable_test::nodeIn;
using storable_test::Nodes;
using storable_test::Session;
using storable_test::text;

// The object starts unsubscribed, so its writes stay pending until a test calls
// subscribeToUpdates. Its type name and pk must match those given to addStorable, or a delivered
// node gets another key than this object's.
std::shared_ptr<QMAPIStorableObject> publishedUser(const std::string& pk) {
  return std::make_shared<QMAPIStorableObject>("XDTUserDict", pk);
}

std::string stringOf(const tessel::NodePtr& node, std::string_view name) {
  // One arm of the conditional is a fresh FieldPtr, so the result is a temporary. Binding it to
  // the const reference keeps it alive to the end of the function, and with it the string that
  // `text` points into.
  const tessel::FieldPtr& field = node ? node->findField(name) : tessel::FieldPtr();
  const std::string* text = field ? tessel::fieldStringValue(*field) : nullptr;
  return text ? *text : "<none>";
}

// Whether the node's field `name` is the 64-bit int `value`.
bool hasLong(const tessel::NodePtr& node, std::string_view name, int64_t value) {
  // The node must not be null here, as it is dereferenced unchecked. Tests assert on the node
  // first.
  return tessel::fieldsEqual(*tessel::makeInt64Field(name, value), node->findField(name));
}

// ---- Reads ------------------------------------------------------------------------------------

TEST(StorableReads, AWrittenStringReadsBackBeforeAndAfterItsPublishReturns) {
  Session session;
  auto object = publishedUser("42");
  // Subscribing before the write is what makes the write go out at once; taken() then hands over
  // what the service recorded and empties the record.
  object->subscribeToUpdates(session.config, nullptr);
  object->updateString(str("ada"), "username", "username");
  auto published = session.service->taken();
  ASSERT_EQ(published.size(), 1u);
  // The publish has not come back yet, so the object still holds one queued entry and answers the
  // next read from it.
  EXPECT_EQ(object->cacheCount(), 1u);
  EXPECT_EQ(object->stringForTesselKey("username", "username")->utf8(), "ada");
  // Plays the service's part by handing the object its own store back. The queued entry is
  // dropped, 1 to 0, and later reads have to find the value in the delivered snapshot.
  session.service->deliver(published[0].store, published[0].request.sourceName);
  EXPECT_EQ(object->cacheCount(), 0u);
  EXPECT_EQ(object->stringForTesselKey("username", "username")->utf8(), "ada");
  // The first argument is the key of the field cache and the second names the field. A cache key
  // not used before keeps the value cached under "username" from answering this read.
  EXPECT_EQ(object->stringForTesselKey("other", "username")->utf8(), "ada");  // read from the snapshot
}

TEST(StorableReads, APendingNullHidesAnOlderValue) {
  Session session;
  auto object = publishedUser("42");
  object->subscribeToUpdates(session.config, nullptr);
  Nodes nodes;
  nodes.addStorable("XDTUserDict", "42", {tessel::makeStringField("bio", "old")});
  // This store did not come from the object's own publish, so it becomes the older layer that the
  // null write below has to cover.
  session.service->deliver(tessel::makeSharedNodeStoreCopy(nodes.store), "InitialLookup");
  EXPECT_EQ(object->stringForTesselKey("bio", "bio")->utf8(), "old");
  // Inside the batch the write is held back, so the read meets it as a pending field in front of
  // the delivered snapshot.
  object->batchUpdates(false, [&] {
    // A null write counts as a value, not as an absence. If it were skipped, the read would fall
    // through to the snapshot and give "old" again.
    object->updateString(nullptr, "bio", "bio");
    EXPECT_EQ(object->stringForTesselKey("bio", "bio"), nullptr);
  });
}

TEST(StorableReads, ConversionsAndTheFieldCache) {
  // No session is needed: the object is unsubscribed, so each read below converts from its pending
  // fields.
  auto object = publishedUser("42");
  object->updateLong(num(5000000000LL), "big", "big");
  object->updateLong(num(7), "small", "small");
  object->updateString(str("yes"), "text", "text");
  // The type code follows the size of the value: 5000000000 does not fit in 32 bits and reads as
  // 'q' (long long), while 7 fits and reads as 'i' (int).
  EXPECT_EQ(object->longForTesselKey("big", "big")->objCType(), 'q');
  EXPECT_EQ(object->longForTesselKey("big", "big")->longLongValue(), 5000000000LL);
  EXPECT_EQ(object->longForTesselKey("small", "small")->objCType(), 'i');
  // 5000000000 is above the int maximum of 2147483647. The read gives 0, not the truncated
  // 705032704 that a plain cast to 32 bits would typically leave.
  EXPECT_EQ(object->intForTesselKey("bigAsInt", "big")->intValue(), 0);
  // The string "yes" is not converted to true: reading a string field as a boolean gives a false
  // number object, not null.
  auto no = object->booleanForTesselKey("textAsBool", "text");
  EXPECT_FALSE(no->boolValue());
  EXPECT_EQ(object->booleanForTesselKey("textAsBool", "text"), no);  // cached: the same object
  // Two reads without a write in between convert once: the second gives the first's object.
  object->updateLongList(platform::arr({1, 2}), "list", "list");
  // Comparing the shared pointers checks identity, so an equal list converted a second time would
  // fail the next expectation.
  auto list = object->longListForTesselKey("list", "list");
  EXPECT_EQ(object->longListForTesselKey("list", "list"), list);
  EXPECT_EQ(list->objects()[0]->className(), "Number");
  // Writes under the same cache key. If the entry survived, the read would still hand out the list
  // with 1 and 2.
  object->updateLongList(platform::arr({3}), "list", "list");
  EXPECT_NE(object->longListForTesselKey("list", "list"), list);  // a write clears the entry
  object->updateFloat(num(1.5), "score", "score");
  EXPECT_EQ(object->floatForTesselKey("score", "score")->doubleValue(), 1.5);
  // A 64-bit field can be read as a double as well, and 5e9 is exactly representable there.
  EXPECT_EQ(object->floatForTesselKey("bigAsDouble", "big")->doubleValue(), 5e9);
  // A field that is not a list gives an empty list, not null, so the count can be read directly.
  EXPECT_EQ(object->stringListForTesselKey("noList", "text")->count(), 0u);
}

TEST(StorableReads, AValueListSkipsMissingTargets) {
  Session session;
  auto object = publishedUser("42");
  object->subscribeToUpdates(session.config, nullptr);
  Nodes nodes;
  auto a = nodes.add("a", {tessel::makeBoolField("has_avatar", true)});
  auto b = nodes.add("b", {tessel::makeBoolField("has_avatar", false)});
  // The list names three keys, but no node was added for "gone", so one target is missing from the
  // delivered store.
  nodes.addStorable("XDTUserDict", "42",
                    {tessel::makeNodeKeyVectorField("statuses", {a->key(), storable_test::keyOf("gone"), b->key()}),
                     tessel::makeNodeKeyField("status", b->key())});
  session.service->deliver(tessel::makeSharedNodeStoreCopy(nodes.store), "elsewhere");
  auto values = object->valueListForTesselKey("statuses", "statuses", "QMAPIAvatarStatus");
  ASSERT_NE(values, nullptr);
  // Three keys give two values. The missing one leaves no null placeholder, so positions in the
  // result can differ from positions in the key list.
  ASSERT_EQ(values->count(), 2u);
  auto first = platform::cast<QMAPIAvatarStatus>(values->objects()[0]);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->hasAvatar()->boolValue());
  // The single edge points at b, whose has_avatar is false, which tells it apart from the first
  // list element taken from a.
  auto single = std::dynamic_pointer_cast<QMAPIAvatarStatus>(object->valueForTesselKey("status", "status", "QMAPIAvatarStatus"));
  ASSERT_NE(single, nullptr);
  EXPECT_FALSE(single->hasAvatar()->boolValue());
  // An unknown class name gives null. The new cache key "statusNoClass" matters, because the
  // object cached under "status" could otherwise answer.
  EXPECT_EQ(object->valueForTesselKey("statusNoClass", "status", "QMAPINoSuchClass"), nullptr);
}

// ---- Writes and publish -----------------------------------------------------------------------

TEST(StorableWrites, TwoWritesInOneBatchPublishOnceWithBothFieldsAndTheNextCounter) {
  Session session;
  auto object = publishedUser("42");
  object->subscribeToUpdates(session.config, nullptr);
  // Starting at 4 shows that the publish takes the next number, 5, and does not begin again at 1.
  object->setUpdateCounter(4);
  // Both writes are collected while the block runs and leave as one store when it ends.
  object->batchUpdates(false, [&] {
    object->updateString(str("ada"), "username", "username");
    object->updateBoolean(platform::boolean(true), "isPrivate", "is_private");
  });
  auto published = session.service->taken();
  ASSERT_EQ(published.size(), 1u);
  // The source name is the object's key text plus a suffix. A batch ends in "batch_update",
  // whereas a single write ends in its field name.
  EXPECT_EQ(published[0].request.sourceName, object->keyText() + "_storable_update_batch_update");
  EXPECT_EQ(published[0].request.updateKind, 0);
  EXPECT_EQ(published[0].request.nodeKey, object->nodeKey());
  auto node = nodeIn(published[0].store, object->nodeKey());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(stringOf(node, "username"), "ada");
  EXPECT_NE(node->findField("is_private"), nullptr);
  // The counter travels inside the node as a field of its own, so a returning store can tell the
  // object how far its queue is confirmed. Here 4 + 1 = 5, and the object's own counter agrees.
  EXPECT_TRUE(hasLong(node, "_storable_update", 5));
  EXPECT_EQ(object->updateCounter(), 5);
}

TEST(StorableWrites, SingleWritesNameTheirFieldAndEqualWritesArePublishedOnce) {
  Session session;
  auto object = publishedUser("42");
  object->subscribeToUpdates(session.config, nullptr);
  object->updateString(str("ada"), "username", "username");
  // The value equals the one already queued, so this write adds no second publish.
  object->updateString(str("ada"), "username", "username");
  auto published = session.service->taken();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].request.sourceName, object->keyText() + "_storable_update_username");
  EXPECT_FALSE(published[0].request.critical);
}

TEST(StorableWrites, CriticalOnlyWithTheSwitch) {
  for (bool criticalSwitch : {false, true}) {
    QMAPIStorableSubscriptionConfig::Switches switches;
    // The switch goes into the session's config before the object subscribes, so each round needs
    // its own session and object.
    switches.batchUpdateWithCriticalPublish = criticalSwitch;
    Session session(switches);
    auto object = publishedUser("42");
    object->subscribeToUpdates(session.config, nullptr);
    // The batch asks for a critical publish in both rounds; the request carries the flag just in
    // the round with the switch on.
    object->batchUpdates(true, [&] { object->updateString(str("x"), "username", "username"); });
    auto published = session.service->taken();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].request.critical, criticalSwitch);
  }
}

TEST(StorableWrites, StorableEdgesAndANilStorable) {
  Session session;
  auto object = publishedUser("42");
  object->subscribeToUpdates(session.config, nullptr);
  auto friendObject = publishedUser("7");
  object->updateStorable(friendObject, "friend", "friend");
  auto published = session.service->taken();
  ASSERT_EQ(published.size(), 1u);
  // The friend was given as an object, but the edge is stored as a node key. The publish therefore
  // also carries a small node for the friend, so that the key has a target.
  auto stub = nodeIn(published[0].store, friendObject->nodeKey());
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->fields().size(), 2u);
  // No API store is set on this object, so the read has to return the very instance that was
  // written.
  EXPECT_EQ(object->storableForTesselKey("friend", "friend"), friendObject);
  object->updateStorable(friendObject, "friend", "friend");
  EXPECT_TRUE(session.service->taken().empty());  // the same edge again changes nothing

  // The publish of this list is not taken here. It stays recorded and is the first of the two
  // found after the nil write below.
  object->updateStorableList(std::make_shared<platform::Array>(std::vector<platform::Id>{friendObject, publishedUser("8")}),
                             "pals", "pals");
  auto pals = object->storableListForTesselKey("pals", "pals");
  ASSERT_NE(pals, nullptr);
  EXPECT_EQ(pals->count(), 2u);

  // A nil storable removes the edge by writing a null over it. Leaving the field out would let the
  // older edge to the friend show through.
  object->updateStorable(nullptr, "friend", "friend");
  published = session.service->taken();
  ASSERT_EQ(published.size(), 2u);
  // Index 1 is the nil write, as index 0 is the list. The null is sent as a field of type 'e' and
  // not dropped from the node.
  EXPECT_EQ(nodeIn(published[1].store, object->nodeKey())->findField("friend")->type(), 'e');
  EXPECT_EQ(object->storableForTesselKey("friend", "friend"), nullptr);
}

TEST(StorableWrites, ValuesWithoutFetcherOrStrongIdAreKeyedUnderTheObject) {
  Session session;
  auto object = publishedUser("42");
  object->subscribeToUpdates(session.config, nullptr);
  std::vector<platform::Id> values;
  for (bool b : {true, false, true}) {
    QMAPIAvatarStatus::Fields fields;
    fields.hasAvatar = platform::boolean(b);
    // These values are built from plain fields, with no id of their own, so the object has to
    // provide keys for them when they are written.
    values.push_back(QMAPIAvatarStatus::valueWith(fields));
  }
  object->updateValueList(std::make_shared<platform::Array>(values), "statuses", "statuses");
  auto published = session.service->taken();
  ASSERT_EQ(published.size(), 1u);
  auto node = nodeIn(published[0].store, object->nodeKey());
  const auto* keys = tessel::fieldNodeKeys(*node->findField("statuses"));
  // The key list is null when the field holds no node keys, so this must be asserted before the
  // loop dereferences it.
  ASSERT_TRUE(keys && keys->size() == 3);
  for (size_t i = 0; i < 3; ++i) {
    // The key is derived from the object's key text, the field name and the index, such as
    // "statuses" and "0". The first and third values have the same content, and the index is what
    // keeps them as separate nodes.
    EXPECT_EQ((*keys)[i].id, tessel::keyTextId(text({object->keyText(), "statuses", std::to_string(i)})));
    EXPECT_TRUE(published[0].store->contains((*keys)[i]));
  }
  auto read = object->valueListForTesselKey("statuses", "statuses", "QMAPIAvatarStatus");
  ASSERT_EQ(read->count(), 3u);
  // Order is kept: the values were true, false, true, so index 1 must be the false one.
  EXPECT_FALSE(platform::cast<QMAPIAvatarStatus>(read->objects()[1])->hasAvatar()->boolValue());

  object->updateValue(std::dynamic_pointer_cast<QMAPIValueObject>(values[1]), "status", "status");
  published = session.service->taken();
  ASSERT_EQ(published.size(), 1u);
  // A single value is keyed by the object's key text and the field name, with no index. Writing
  // another value to the same field would thus reuse the same node key.
  EXPECT_EQ(tessel::fieldNodeKey(*nodeIn(published[0].store, object->nodeKey())->findField("status"))->id,
            tessel::keyTextId(text({object->keyText(), "status"})));
}

TEST(StorableWrites, StalePublishSendsIdentityAndTheWritesSinceDecoding) {
  Session session;
  auto object = publishedUser("42");
  // Written before any subscription, so the field is still pending when the stale publish collects
  // it.
  object->updateString(str("ada"), "username", "username");
  // Takes the service from the config passed in, without subscribing the object to it.
  object->publishStaleUpdate(session.config);
  auto published = session.service->taken();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].request.sourceName, object->keyText() + "_stale_coder_update");
  EXPECT_EQ(published[0].request.updateKind, 2);
  // The request names no node, unlike the batch publish above, which carries the object's node
  // key.
  EXPECT_FALSE(published[0].request.nodeKey.has_value());
  ASSERT_EQ(published[0].store->size(), 1u);
  auto node = nodeIn(published[0].store, object->nodeKey());
  // Three fields: the two that an identity stub has, including strong_id__, and the one written
  // username.
  EXPECT_EQ(node->fields().size(), 3u);
  EXPECT_EQ(stringOf(node, "strong_id__"), "42");
  EXPECT_EQ(stringOf(node, "username"), "ada");
  // A stale publish does not take a number, so the object's counter stays where it was.
  EXPECT_EQ(object->updateCounter(), 0);
  object->publishStaleUpdate(std::make_shared<QMAPIStorableSubscriptionConfig>(nullptr, nullptr));  // no service: nothing
  EXPECT_TRUE(session.service->taken().empty());
}

TEST(StorableWrites, SquashedStoreLaysNewerLayersOverOlder) {
  Session session;
  auto object = publishedUser("42");
  object->subscribeToUpdates(session.config, nullptr);
  Nodes nodes;
  nodes.addStorable("XDTUserDict", "42", {tessel::makeStringField("bio", "old"), tessel::makeStringField("name", "n")});
  session.service->deliver(tessel::makeSharedNodeStoreCopy(nodes.store), "InitialLookup");
  // Outside a batch this is published at once. Since the service does not hand it back, it stays
  // queued above the delivered snapshot.
  object->updateString(str("queued"), "bio", "bio");
  object->batchUpdates(false, [&] {
    // Inside the batch this write remains in the builder, so the squashed store still shows the
    // older "n" for the name.
    object->updateString(str("pending"), "name", "name");
    auto squashed = object->squashedNodeStore();
    auto node = squashed->get(object->nodeKey());
    // "bio" exists in the snapshot as "old" and in the queue as "queued"; the newer layer wins.
    EXPECT_EQ(stringOf(node, "bio"), "queued");
    EXPECT_EQ(stringOf(node, "name"), "n");  // the builder's own fields join at the publish
    EXPECT_EQ(object->collectStoresForSquashing().size(), 3u);
  });
}

// ---- Reception --------------------------------------------------------------------------------

TEST(StorableReception, ReturnedPublishesDrainTheQueueUpToTheirCounter) {
  Session session;
  auto object = publishedUser("42");
  object->subscribeToUpdates(session.config, nullptr);
  // Three different values give three publishes, numbered 1 to 3 on a fresh object.
  for (const char* v : {"a", "b", "c"}) object->updateString(str(v), "username", "username");
  auto published = session.service->taken();
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(object->cacheCount(), 3u);
  // The second publish returns although the first never did. Its counter confirms both, so the
  // queue drops from 3 to 1.
  session.service->deliver(published[1].store, published[1].request.sourceName);
  EXPECT_EQ(object->cacheCount(), 1u);
  // The delivered snapshot now says "b", but the publish still queued is newer and must win.
  // Without this order a late return would undo the latest write for readers.
  EXPECT_EQ(object->stringForTesselKey("username", "username")->utf8(), "c");
  session.service->deliver(published[2].store, published[2].request.sourceName);
  EXPECT_EQ(object->cacheCount(), 0u);
}

// ---- Batches ----------------------------------------------------------------------------------

TEST(StorableBatches, WritesOnTheMarkedQueueArePublishedOnceTogether) {
  Session session;
  // Makes the batch call wait for its publish, so the check after the block does not race with the
  // handover.
  session.updater->setWaitForCompletion(true);
  auto a = publishedUser("1");
  auto b = publishedUser("2");
  a->subscribeToUpdates(session.config, nullptr);
  b->subscribeToUpdates(session.config, nullptr);
  auto queue = platform::dispatch::Queue::createSerial("test.batch");
  auto other = platform::dispatch::Queue::createSerial("test.other");
  size_t publishedDuringBlock = 0;
  // The batch is tied to the queue passed to it, and so the block has to run on that queue for its
  // writes to be gathered.
  queue->sync([&] {
    session.updater->batchStorableUpdates(
        [&] {
          // Held by the open batch: nothing reaches the service for this write while the block
          // runs.
          a->updateString(str("x"), "username", "username");
          // A nested batch on the same queue joins this one.
          session.updater->batchStorableUpdates([&] { b->updateString(str("y"), "username", "username"); }, queue);
          // The same kind of write on another queue is published at once, by itself.
          other->sync([&] { b->updateString(str("z"), "bio", "bio"); });
          // Counted while the batch is still open, so the one publish found is "z" from the other
          // queue. Taking it here also keeps it out of the count after the block.
          publishedDuringBlock = session.service->taken().size();
        },
        queue);
  });
  EXPECT_EQ(publishedDuringBlock, 1u);
  EXPECT_EQ(session.updater->updateCounter(), 2);
  auto published = session.service->taken();  // waitForCompletion: already handed over
  // The outer and the nested batch leave as one request, whose store holds the nodes of both
  // objects.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].request.sourceName, "BatchedStorableUpdate");
  EXPECT_EQ(stringOf(nodeIn(published[0].store, a->nodeKey()), "username"), "x");
  EXPECT_EQ(stringOf(nodeIn(published[0].store, b->nodeKey()), "username"), "y");
}

TEST(StorableBatches, AClosedBatchRefusesMerges) {
  auto service = std::make_shared<storable_test::RecordingService>();
  QMTesselBatchedUpdate batch(service);
  // An open batch takes a snapshot even when it has no nodes; the return value tells the caller
  // whether it was accepted.
  EXPECT_TRUE(batch.mergeSnapshot(tessel::makeSharedNodeStoreCopy(tessel::NodeStore())));
  // Publishing closes the batch. The false from the next merge means that snapshot is not part of
  // it.
  batch.publishBatch();
  EXPECT_FALSE(batch.mergeSnapshot(tessel::makeSharedNodeStoreCopy(tessel::NodeStore())));
  // Waiting before the count makes sure the publish has reached the service; the refused merge
  // must not have added a second one.
  batch.waitForCompletion();
  EXPECT_EQ(service->taken().size(), 1u);
  QMBatchTesselUpdater updater(nullptr);
  EXPECT_FALSE(updater.mergeSnapshot(tessel::makeSharedNodeStoreCopy(tessel::NodeStore())));  // no batch here
}

// Writers, readers and batches on several threads at once (run under ThreadSanitizer by
// scripts/tsan.sh tessel).
TEST(StorableConcurrency, WritersReadersAndBatchesOnSeveralThreads) {
  Session session;
  auto object = publishedUser("42");
  object->subscribeToUpdates(session.config, nullptr);
  auto queue = platform::dispatch::Queue::createSerial("test.batch");
  std::vector<std::thread> threads;
  // Thread 0 writes in batches on the queue, thread 1 writes directly, and threads 2 and 3 read.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Spreads the accesses over f0, f1 and f2 so that threads meet on the same fields: at i =
        // 0, threads 0 and 3 both use f0, while thread 2 uses f2.
        const std::string key = "f" + std::to_string((t + i) % 3);
        if (t == 0) {
          queue->sync([&] {
            session.updater->batchStorableUpdates([&] { object->updateLong(num(i), key, key); }, queue);
          });
        } else if (t == 1) {
          // Each round writes a new string, so no write is skipped for being equal to the one
          // before.
          object->updateString(str(std::to_string(i)), "s", "s");
        } else {
          (void)object->longForTesselKey(key, key);
          (void)object->stringForTesselKey("s", "s");
          (void)object->cacheCount();
        }
      }
    });
  }
  // Joining first means the deliveries below run with no writer or reader left, and the list of
  // publishes is complete.
  for (auto& thread : threads) thread.join();
  auto published = session.service->taken();
  for (const auto& p : published) session.service->deliver(p.store, p.request.sourceName);
  // Just a lower bound is checked, as the aim is a run without crashes or reported races, not an
  // exact number of publishes.
  EXPECT_GE(object->updateCounter(), 1);
}

}  // namespace

namespace {

// User 42 making its storable children through `apiStore`; subscribed to `session` when given.
std::shared_ptr<QMAPIStorableObject> userOver(const std::shared_ptr<storable_test::Store>& apiStore,
                                              Session* session) {
  // With a null session the object stays unsubscribed and its writes remain pending, which lets
  // one test cover both states.
  auto object = publishedUser("42");
  object->setQMAPIStoreProvidingOnce(apiStore);
  if (session) object->subscribeToUpdates(session->config, nullptr);
  return object;
}

std::shared_ptr<QMAPIChainingUpsellCardDict> cardFor(const std::string& pk, QMAPIStoreProviding* store) {
  // The pk is spliced in unescaped, so it must not contain quotes or backslashes. For "7" the user
  // part becomes {"pk": "7"}.
  return QMAPIChainingUpsellCardDict::valueWithJSONText(
      R"({"upsell_target_user": {"pk": ")" + pk + R"("}, "upsell_title": "t"})", store);
}

// The key of the upsell card's target user under `key`, or "<none>".
std::string cardTarget(QMAPIStorableObject& object, std::string_view key) {
  auto card = std::dynamic_pointer_cast<QMAPIChainingUpsellCardDict>(
      object.valueForTesselKey(key, key, "QMAPIChainingUpsellCardDict"));
  auto target = card ? platform::cast<QMAPIStorableObject>(card->upsellTargetUser()) : nullptr;
  return target ? target->pk() : "<none>";
}

// Values built from JSON carry their storable children in their own map: written into a storable
// and read back (pending, queued or confirmed), the children are still there.
TEST(StorableWrites, StorableChildrenOfWrittenValuesSurvive) {
  for (bool subscribed : {false, true}) {
    SCOPED_TRACE(subscribed);
    Session session;
    auto apiStore = std::make_shared<storable_test::Store>();
    auto object = userOver(apiStore, subscribed ? &session : nullptr);
    object->updateValue(cardFor("7", apiStore.get()), "upsell_card", "upsell_card");
    EXPECT_EQ(cardTarget(*object, "upsell_card"), "7");
    auto info = QMAPICreatorShoppingInfoDict::valueWithJSONText(
        R"({"linked_merchant_accounts": [{"pk": "8"}, {"pk": "9"}]})", apiStore.get());
    ASSERT_NE(info, nullptr);
    // The same object is listed twice on purpose. Each position gets its own node, and the checks
    // below read the second one to show that its children were stored as well.
    object->updateValueList(std::make_shared<platform::Array>(std::vector<platform::Id>{info, info}), "shop_infos",
                            "shop_infos");
    auto list = object->valueListForTesselKey("shop_infos", "shop_infos", "QMAPICreatorShoppingInfoDict");
    ASSERT_EQ(list->count(), 2u);
    auto accounts = platform::cast<QMAPICreatorShoppingInfoDict>(list->objects()[1])->linkedMerchantAccounts();
    ASSERT_NE(accounts, nullptr);
    ASSERT_EQ(accounts->count(), 2u);
    EXPECT_EQ(platform::cast<QMAPIStorableObject>(accounts->objects()[1])->pk(), "9");
    // The unsubscribed round ends here, because it has published nothing that could be confirmed.
    if (!subscribed) continue;
    // The published store carries the children's identity stubs; confirmed by the service (whose
    // snapshot holds both publishes), a fresh read takes them from the snapshot's map.
    auto published = session.service->taken();
    ASSERT_EQ(published.size(), 2u);
    // The API store lists the child under its class name and pk; the key of that same instance
    // must be in the first publish, or the card would refer to a node the store lacks.
    EXPECT_TRUE(published[0].store->contains(apiStore->objects.at({"QMAPIUserDict", "7"})->nodeKey()));
    tessel::NodeStore both;
    for (const auto& p : published) {
      // Both publishes contain a node for user 42, each with a different written field. Merging
      // node by node keeps both fields, where replacing the node would lose the card.
      for (const auto& entry : *p.store) storable_test::mergeNode(both, entry.second);
    }
    auto confirmed = tessel::makeSharedNodeStoreMoved(std::move(both));
    // Returning under the second publish's name, the merged store confirms both entries, so the
    // queue falls to 0.
    session.service->deliver(confirmed, published[1].request.sourceName);
    EXPECT_EQ(object->cacheCount(), 0u);
    session.service->deliver(confirmed, "InitialLookup");  // clears the field cache
    // With queue and field cache empty, the target can come just from the delivered snapshot.
    EXPECT_EQ(cardTarget(*object, "upsell_card"), "7");
  }
}

TEST(StorableWrites, ASecondValueWriteReplacesTheStorableChildren) {
  Session session;
  auto apiStore = std::make_shared<storable_test::Store>();
  auto object = userOver(apiStore, &session);
  object->updateValue(cardFor("7", apiStore.get()), "card", "card");
  auto published = session.service->taken();
  // Confirms the first card, so its child "7" now belongs to the snapshot layer.
  session.service->deliver(published[0].store, published[0].request.sourceName);
  EXPECT_EQ(cardTarget(*object, "card"), "7");
  object->batchUpdates(false, [&] {
    object->updateValue(cardFor("8", apiStore.get()), "card", "card");
    // Both cards sit under the same field, so the pending write must bring its own children along.
    // Taking them from the snapshot would give "7".
    EXPECT_EQ(cardTarget(*object, "card"), "8");
  });
  // After the block the second card is published but not confirmed; the queued layer still has to
  // win over the snapshot with "7".
  EXPECT_EQ(cardTarget(*object, "card"), "8");
}

}  // namespace
