// Containers, attribution, extensions and the data store.
#include <gtest/gtest.h>

#include "platform/archiving/keyed_archiver.h"
#include "platform/dispatch/queue.h"
#include "session/cairn/cairn_data_store.h"
#include "session/cairn/cairn_test_support.h"

namespace {

using namespace platform;
using cairn_testing::testAttribution;

// With no seed the dictionary starts empty. Every call builds a layer of its own, so two
// containers from here share no storage.
Ref<QMCairnWritableKeyedContainer> dictionaryContainer(Ref<MutableDictionary> seed = nullptr) {
  return std::make_shared<QMCairnWritableKeyedContainer>(
      testAttribution(), std::make_shared<QMCairnExtensions>(),
      std::make_shared<QMCairnDictionaryStoringLayer>("", std::move(seed)));
}

TEST(CairnAttribution, ComparesHashesAndCodesByItsFourFields) {
  // The second attribution gets its container identifier by parsing text, so equality and hash
  // must go by the identifier's value, not by how it was made.
  auto a = QMCairnAttribution::make(QMCairnContainerIdentifier::zero(), "c", "o", "x");
  auto same = QMCairnAttribution::make(QMCairnContainerIdentifier::withUUIDString("00000000-0000-0000-0000-000000000000"),
                                       "c", "o", "x");
  EXPECT_TRUE(a->isEqual(*same));
  EXPECT_EQ(a->hash(), same->hash());
  // Each candidate differs from the first attribution in exactly one field, so a comparison that
  // skipped a field would fail on that row, and the printed description tells which.
  for (auto other : {QMCairnAttribution::make(QMCairnContainerIdentifier::zero(), "c", "o", "y"),
                     QMCairnAttribution::make(QMCairnContainerIdentifier::zero(), "c", "p", "x"),
                     QMCairnAttribution::make(QMCairnContainerIdentifier::zero(), "d", "o", "x"),
                     QMCairnAttribution::make(
                         QMCairnContainerIdentifier::withUUIDString("3F2504E0-4F89-41D3-9A0C-0305E82C3301"), "c", "o",
                         "x")}) {
    EXPECT_FALSE(a->isEqual(*other)) << other->description();
  }
  EXPECT_EQ(QMCairnContainerIdentifier::zero()->UUIDString(), "00000000-0000-0000-0000-000000000000");
  // Text that does not parse gives a null result, not the zero identifier.
  EXPECT_FALSE(QMCairnContainerIdentifier::withUUIDString("not a uuid"));

  // The unarchiver is asked for the class by its name, so the class is registered before the round
  // trip.
  QMCairnAttribution::registerForCoding();
  auto data = KeyedArchiver::archivedDataWithRootObject(a);
  ASSERT_TRUE(data);
  auto back = KeyedUnarchiver::unarchivedObjectOfClass("QMCairnAttribution", *data);
  ASSERT_TRUE(back);
  EXPECT_TRUE(a->isEqual(*back));
}

TEST(CairnExtensions, AGetterIsALookupBySelectorName) {
  QMCairnExtensions empty;
  EXPECT_FALSE(empty.respondsToSelector("anything"));
  EXPECT_THROW((void)empty.valueForGetter("anything"), Exception);

  auto mapping = MutableDictionary::make();
  mapping->setObject(str("v"), std::make_shared<QMCairnExtensionKey>("flavour"));
  QMCairnExtensions extensions(mapping);
  mapping->removeAllObjects();  // the mapping was copied
  EXPECT_TRUE(extensions.respondsToSelector("flavour"));
  EXPECT_EQ(cast<String>(extensions.valueForGetter("flavour"))->utf8(), "v");
  EXPECT_THROW((void)extensions.valueForGetter("flavour:"), Exception);  // not a getter
  EXPECT_THROW((void)extensions.valueForGetter("colour"), Exception);
}

TEST(CairnContainer, ValuesAreCopiedOnEntry) {
  auto container = dictionaryContainer();
  auto value = mdict({{"a", 1}});
  // The same mutable dictionary is changed after the send, once in an existing key and once by a
  // new key. Had the container kept a reference, the read would give a=2 and b=3.
  container->sendValue(value, "k");
  value->setObject(num(2), "a");
  value->setObject(num(3), "b");
  EXPECT_TRUE(container->objectForKey("k")->isEqual(*dict({{"a", 1}})));
}

TEST(CairnContainer, CountsListsAndCompares) {
  auto empty = dictionaryContainer();
  EXPECT_EQ(empty->count(), 0u);
  EXPECT_TRUE(empty->dictionaryRepresentation()->empty());
  EXPECT_TRUE(empty->allValues()->empty());

  auto a = dictionaryContainer(mdict({{"x", 1}, {"y", "two"}}));
  // Equal contents in separate layers make two containers equal.
  auto b = dictionaryContainer(mdict({{"x", 1}, {"y", "two"}}));  // another stack
  EXPECT_EQ(a->count(), 2u);
  EXPECT_TRUE(a->dictionaryRepresentation()->isEqual(*dict({{"x", 1}, {"y", "two"}})));
  EXPECT_TRUE(a->isEqual(*b));
  b->sendValue(str("three"), "y");
  EXPECT_FALSE(a->isEqual(*b));
  // Puts y back to its first value, so that the extra key z is now the only difference: three
  // entries against two.
  b->sendValue(str("two"), "y");
  b->sendValue(num(0), "z");
  EXPECT_FALSE(a->isEqual(*b));
  // An object of another class compares unequal and does not throw.
  EXPECT_FALSE(a->isEqual(*str("x")));

  Ref<Error> error;
  // A missing key gives null and fills the error; code 3 in the QMCairn domain is what the
  // dictionary layer reports for it.
  EXPECT_FALSE(a->objectForKey("missing", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "QMCairn");
  EXPECT_EQ(error->code(), 3);
  EXPECT_EQ(a->identifier(), QMCairnContainerIdentifier::zero());
}

TEST(CairnContainer, DictionaryRepresentationHandlerWins) {
  auto container = dictionaryContainer(mdict({{"x", 1}}));
  // The handler gets the container's own attribution, and its result replaces the stored contents:
  // x=1 does not show up in the answer.
  container->setDictionaryRepresentationHandler([](const Ref<QMCairnAttribution>& attribution) {
    return dict({{"consumer", attribution->consumer}});
  });
  EXPECT_TRUE(container->dictionaryRepresentation()->isEqual(*dict({{"consumer", "test"}})));
}

TEST(CairnContainer, FlushCompletionRunsOnTheGivenScheduler) {
  auto container = dictionaryContainer();
  auto queue = dispatch::Queue::createSerial("cairn.test.flush");
  auto scheduler = makeQMQueueScheduler(queue);
  // The address of this static is both the key and the value, so getSpecific returns it only while
  // running on the queue that was tagged with it.
  static int key = 0;
  queue->setSpecific(&key, &key);
  // The completion runs on the queue while the test blocks on the future. Both hold the promise
  // through a shared pointer, and a completion that never came would hang the test.
  auto ranOnQueue = std::make_shared<std::promise<bool>>();
  container->flushWithCompletionScheduler(scheduler, [ranOnQueue](const Ref<Error>& error) {
    ranOnQueue->set_value(!error && dispatch::getSpecific(&key) == &key);
  });
  EXPECT_TRUE(ranOnQueue->get_future().get());
}

TEST(CairnDataStore, SpeaksUserDefaults) {
  QMCairnKeyValueDataStore store(dictionaryContainer());
  EXPECT_EQ(store.dictionaryRepresentation()->count(), 0u);
  store.setObject(str("text"), "s");
  store.setBool(true, "b");
  store.setInteger(42, "i");
  store.setFloat(1.5f, "f");
  store.setDouble(2.25, "d");
  // Adds three keys to the five set one by one, which makes the count of 8 checked after the loop;
  // the absent row adds none.
  store.setValuesForKeysWithDictionary(*dict({{"a", arr({1})}, {"m", dict({{"k", 1}})}, {"data", dataOf("xy")}}));

  // One row holds what every typed getter must answer for a key. The object getters answer null
  // for a value of another kind, while the number getters fall back to NO or 0.
  struct Row {
    const char* key;
    bool isString, isArray, isDictionary, isData, boolValue;
    long long integer;
    double real;
  };
  // Reading as an integer drops the fraction: 1.5 gives 1 and 2.25 gives 2. A stored YES reads as
  // 1 in the integer, double and float getters.
  const Row rows[] = {
      {"s", true, false, false, false, false, 0, 0},      // text is no number: NO, 0
      {"b", false, false, false, false, true, 1, 1},
      {"i", false, false, false, false, true, 42, 42},
      {"f", false, false, false, false, true, 1, 1.5},
      {"d", false, false, false, false, true, 2, 2.25},
      {"a", false, true, false, false, false, 0, 0},
      {"m", false, false, true, false, false, 0, 0},
      {"data", false, false, false, true, false, 0, 0},
      {"absent", false, false, false, false, false, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(store.stringForKey(row.key) != nullptr, row.isString);
    EXPECT_EQ(store.arrayForKey(row.key) != nullptr, row.isArray);
    EXPECT_EQ(store.dictionaryForKey(row.key) != nullptr, row.isDictionary);
    EXPECT_EQ(store.dataForKey(row.key) != nullptr, row.isData);
    EXPECT_EQ(store.boolForKey(row.key), row.boolValue);
    EXPECT_EQ(store.integerForKey(row.key), row.integer);
    EXPECT_DOUBLE_EQ(store.doubleForKey(row.key), row.real);
    // 1.5, 2.25 and 42 are exact in a float, so the narrowed column loses nothing.
    EXPECT_FLOAT_EQ(store.floatForKey(row.key), static_cast<float>(row.real));
  }
  EXPECT_EQ(store.dictionaryRepresentation()->count(), 8u);
  store.removeObjectForKey("s");
  EXPECT_FALSE(store.objectForKey("s"));
  EXPECT_TRUE(store.valueForKey("b"));
  EXPECT_TRUE(store.synchronize());
}

}  // namespace
