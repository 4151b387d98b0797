// The layer kinds, each against the behaviour the stacks rely on, and their errors.
#include <gtest/gtest.h>

#include <thread>

#include "platform/app/temp_root.h"
#include "platform/files/file_system.h"
#include "platform/objects/uuid.h"
#include "session/cairn/cairn_stacks.h"
#include "session/cairn/cairn_test_support.h"

namespace {

using namespace platform;
using cairn_testing::Recorded;
using cairn_testing::ScriptedLayer;
using cairn_testing::testAttribution;

/// The error carries the key and "<class>.<identifier>" of `layer`.
void expectDecorated(const Ref<Error>& error, const std::string& key, const QMCairnLayer& layer, const std::string& domain,
                     long long code) {
  // A fatal check ends this helper only, so a caller goes on to its next step even when no error
  // was given.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), domain);
  EXPECT_EQ(error->code(), code);
  auto keyText = cast<String>(error->userInfo()->objectForKey(kQMCairnErrorKey));
  ASSERT_TRUE(keyText);
  EXPECT_EQ(keyText->utf8(), key);
  // The description names the layer that reported the error, which tells apart the layers of one
  // stack; the tests below pass the layer they expect to answer.
  auto layerText = cast<String>(error->userInfo()->objectForKey(kQMCairnErrorLayerDescription));
  ASSERT_TRUE(layerText);
  EXPECT_EQ(layerText->utf8(), layer.className() + "." + layer.identifier());
}

class CairnLayersTest : public platform::testing::TempRootTest {
 protected:
  Ref<QMCairnAttribution> attribution_ = testAttribution();
};

TEST_F(CairnLayersTest, BaseLayerRefusesEveryOperation) {
  // The base layer implements none of the five operations. Each throws an Exception, with or
  // without a completion, so a subclass that leaves one out fails loudly and does not drop a
  // value.
  auto layer = std::make_shared<QMCairnLayer>("");
  EXPECT_TRUE(isUUIDString(layer->identifier()));
  EXPECT_THROW(layer->sendValue(str("v"), str("k"), attribution_, {}), Exception);
  EXPECT_THROW((void)layer->receiveValueForKey(str("k"), attribution_, nullptr), Exception);
  EXPECT_THROW((void)layer->containsKey(str("k"), attribution_), Exception);
  EXPECT_THROW((void)layer->allKeysAttributedTo(attribution_), Exception);
  EXPECT_THROW(layer->flushAttributedTo(attribution_, {}), Exception);
}

TEST_F(CairnLayersTest, DecorationKeepsTheUserInfo) {
  // A fixed identifier makes the description below predictable.
  QMCairnDictionaryStoringLayer layer("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  // Decorating adds the key and the layer description to the userInfo; domain, code and the entry
  // already there come through unchanged.
  auto error = layer.decorate(Error::make("D", 7, dict({{"extra", 1}})), str("k"));
  expectDecorated(error, "k", layer, "D", 7);
  EXPECT_TRUE(error->userInfo()->objectForKey("extra"));
  EXPECT_EQ(layer.recursiveDescription(), "QMCairnDictionaryStoringLayer.3F2504E0-4F89-41D3-9A0C-0305E82C3301");
}

// Every storing layer: write, read, contains, remove, and the error of a missing value.
TEST_F(CairnLayersTest, StoringLayersStoreReadAndRemove) {
  const std::string dir = root_ + "/files";
  ASSERT_TRUE(fs::createDirectory(dir));
  // One layer with a key and value it accepts, the error it gives for a missing value, and whether
  // it can list its keys.
  struct Case {
    Ref<QMCairnLayer> layer;
    Id key;
    Id value;
    std::string missingDomain;
    long long missingCode;
    bool listsKeys;
  };
  // The dictionary and defaults layers report a missing value themselves, as QMCairn 3, while the
  // file layer passes on the POSIX error 2, no such file. Its key is a full path, which is why the
  // folder is made first.
  std::vector<Case> cases = {
      {std::make_shared<QMCairnDictionaryStoringLayer>(""), str("k"), str("v"), "QMCairn", 3, true},
      {std::make_shared<QMCairnUserDefaultsStoringLayer>("", UserDefaults::standard()), str("k"), arr({1, "v"}),
       "QMCairn", 3, true},
      {std::make_shared<QMCairnFileManagerStoringLayer>(""), str(dir + "/k"), dataOf("bytes"), "NSPOSIXErrorDomain",
       2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layer->className());
    const std::string keyText = cast<String>(c.key)->utf8();
    Ref<Error> error;
    // The read comes before any write, while the key is still absent, to get the error for a
    // missing value.
    EXPECT_FALSE(c.layer->receiveValueForKey(c.key, attribution_, &error));
    expectDecorated(error, keyText, *c.layer, c.missingDomain, c.missingCode);
    EXPECT_FALSE(c.layer->containsKey(c.key, attribution_));

    Recorded written;
    c.layer->sendValue(c.value, c.key, attribution_, written.completion());
    EXPECT_FALSE(written.error());
    EXPECT_TRUE(isEqual(c.layer->receiveValueForKey(c.key, attribution_, nullptr), c.value));
    EXPECT_TRUE(c.layer->containsKey(c.key, attribution_));
    // The file layer holds the value at this point and still does not list its key, so its key set
    // must not be taken as proof that a value is missing.
    EXPECT_EQ(c.layer->allKeysAttributedTo(attribution_)->containsObject(c.key), c.listsKeys);

    Recorded removed, removedAgain, flushed;
    // A null value is the request to remove the key; there is no separate removal call on a layer.
    c.layer->sendValue(nullptr, c.key, attribution_, removed.completion());
    EXPECT_FALSE(removed.error());
    EXPECT_FALSE(c.layer->containsKey(c.key, attribution_));
    c.layer->sendValue(nullptr, c.key, attribution_, removedAgain.completion());
    EXPECT_FALSE(removedAgain.error());  // removing what is not there leaves the same state
    c.layer->flushAttributedTo(attribution_, flushed.completion());
    EXPECT_FALSE(flushed.error());
  }
}

TEST_F(CairnLayersTest, WritesThatCannotLandReportAnError) {
  auto defaults = std::make_shared<QMCairnUserDefaultsStoringLayer>("", UserDefaults::standard());
  Recorded notPlist;
  // A layer object is no property list value, so the defaults cannot hold it. The write must end
  // in an error, and the key must stay unset.
  defaults->sendValue(std::make_shared<QMCairnDictionaryStoringLayer>(""), str("k"), attribution_, notPlist.completion());
  expectDecorated(notPlist.error(), "k", *defaults, "NSCocoaErrorDomain", 512);
  EXPECT_FALSE(UserDefaults::standard()->objectForKey("k"));

  auto files = std::make_shared<QMCairnFileManagerStoringLayer>("");
  Recorded noFolder;
  // The file layer does not create missing parent folders; the failed open comes back as ENOENT.
  files->sendValue(dataOf("x"), str(root_ + "/no/such/folder/k"), attribution_, noFolder.completion());
  expectDecorated(noFolder.error(), root_ + "/no/such/folder/k", *files, "NSPOSIXErrorDomain", ENOENT);
  Recorded notData;
  // The file layer takes Data only. A string is refused before a file appears at the path, as the
  // last check shows.
  files->sendValue(str("text"), str(root_ + "/k"), attribution_, notData.completion());
  expectDecorated(notData.error(), root_ + "/k", *files, "NSCocoaErrorDomain", 512);
  EXPECT_FALSE(fs::fileExists(root_ + "/k"));
}

TEST_F(CairnLayersTest, KeyTransformerThatAnswersNilWritesNothing) {
  auto below = std::make_shared<ScriptedLayer>();
  // The first function maps a key to the one used below, here unchanged except for "bad", which
  // maps to null. The second one alone answers the listing of keys.
  auto layer = std::make_shared<QMCairnKeyTransformingLayer>(
      "", below, [](const Id& key) -> Id { return cast<String>(key)->utf8() == "bad" ? nullptr : key; },
      [](const Ref<QMCairnAttribution>&) { return set({"listed"}); });
  Recorded write;
  layer->sendValue(str("v"), str("bad"), attribution_, write.completion());
  // The error names the transforming layer itself, since the layer below is not called for a key
  // without a mapping.
  expectDecorated(write.error(), "bad", *layer, "NSCocoaErrorDomain", 512);
  EXPECT_TRUE(below->writes.empty());
  Ref<Error> error;
  EXPECT_FALSE(layer->receiveValueForKey(str("bad"), attribution_, &error));
  // For the same unmapped key a write gives 512, but a read gives the ordinary missing-value
  // error, so a reader cannot tell it from a key that was never written.
  expectDecorated(error, "bad", *layer, "QMCairn", 3);
  EXPECT_FALSE(layer->containsKey(str("bad"), attribution_));
  // The layer below is still empty here, so this set can come only from the function given at
  // construction.
  EXPECT_TRUE(layer->allKeysAttributedTo(attribution_)->isEqual(*set({"listed"})));

  Recorded good;
  layer->sendValue(str("v"), str("good"), attribution_, good.completion());
  EXPECT_FALSE(good.error());
  EXPECT_TRUE(layer->containsKey(str("good"), attribution_));
}

TEST_F(CairnLayersTest, ArchivingLayerStoresOneArchivePerValue) {
  auto below = std::make_shared<QMCairnDictionaryStoringLayer>("");
  auto layer = std::make_shared<QMCairnSingleValueArchivingLayer>("", below);
  // Mixes nested containers, integer, real, text, boolean, date and bytes, so that one value
  // covers the types that have to survive the archive.
  auto value = dict({{"list", arr({1, 2.5, "x", boolean(true)})}, {"when", date(10)}, {"bytes", dataOf("ab")}});
  Recorded write;
  layer->sendValue(value, str("k"), attribution_, write.completion());
  EXPECT_FALSE(write.error());
  // Reads under the archiving layer to see the stored form: a single Data that a plain unarchiver
  // can open as a dictionary.
  auto stored = cast<Data>(below->receiveValueForKey(str("k"), attribution_, nullptr));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(isEqual(KeyedUnarchiver::unarchivedObjectOfClass("NSDictionary", *stored), value));
  EXPECT_TRUE(isEqual(layer->receiveValueForKey(str("k"), attribution_, nullptr), value));

  // nil removes the key below.
  Recorded removal;
  layer->sendValue(nullptr, str("k"), attribution_, removal.completion());
  EXPECT_FALSE(removal.error());
  EXPECT_FALSE(below->containsKey(str("k"), attribution_));
  Ref<Error> error;
  EXPECT_FALSE(layer->receiveValueForKey(str("k"), attribution_, &error));
  // The value is missing in the dictionary layer, yet the error names the archiving layer. The
  // async layer further down differs: there the inner layer's description stays.
  expectDecorated(error, "k", *layer, "QMCairn", 3);

  // Bytes that are no archive, or an archive of a class outside the allow-list, decode to nothing.
  QMCairnAttribution::registerForCoding();
  struct Case {
    const char* name;
    Ref<Data> bytes;
  };
  // The attribution is registered for coding and the set archives without trouble, so these two
  // rows are well-formed archives and fail only when read back.
  const Case cases[] = {
      {"garbage", dataOf("not an archive")},
      {"empty", dataOf("")},
      {"foreign class", KeyedArchiver::archivedDataWithRootObject(attribution_)},
      {"set", KeyedArchiver::archivedDataWithRootObject(set({1}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.bytes);
    // Writes straight into the layer below, because the archiving layer would wrap the bytes in an
    // archive of its own and the read would then succeed.
    below->sendValue(c.bytes, str("k"), attribution_, {});
    Ref<Error> decodeError;
    EXPECT_FALSE(layer->receiveValueForKey(str("k"), attribution_, &decodeError));
    ASSERT_TRUE(decodeError);
    // Only the presence of the key is checked here, not the domain or code, for these four kinds
    // of bytes.
    EXPECT_TRUE(decodeError->userInfo()->objectForKey(kQMCairnErrorKey));
  }
}

TEST_F(CairnLayersTest, AsyncLayerReadsSeeEarlierWritesOnASerialQueue) {
  auto below = std::make_shared<QMCairnDictionaryStoringLayer>("");
  // Without a scheduler the layer makes its own queue from the label and attributes given here.
  auto layer = std::make_shared<QMCairnAsyncLayer>("", nullptr, "cairn.test.async",
                                                   dispatch::QueueAttributes::serial(), below);
  EXPECT_EQ(layer->queue()->label(), "cairn.test.async");
  // None of the 50 writes is waited for. On the serial queue the read lines up behind them, so it
  // must give the last one, 49; a concurrent queue would not promise that.
  for (int i = 0; i < 50; ++i) layer->sendValue(num(i), str("k"), attribution_, {});
  EXPECT_TRUE(isEqual(layer->receiveValueForKey(str("k"), attribution_, nullptr), num(49)));
  EXPECT_TRUE(layer->containsKey(str("k"), attribution_));
  EXPECT_EQ(layer->allKeysAttributedTo(attribution_)->count(), 1u);
  Ref<Error> error;
  EXPECT_FALSE(layer->receiveValueForKey(str("other"), attribution_, &error));
  // The inner layer's error passes through as it is, so it names the dictionary layer and not the
  // async one.
  expectDecorated(error, "other", *below, "QMCairn", 3);
  Recorded flushed;
  layer->flushAttributedTo(attribution_, flushed.completion());
  EXPECT_FALSE(flushed.error());

  // With a target scheduler the layer runs on that scheduler's wrapper; the default label is
  // the identifier.
  auto target = makeQMQueueScheduler(dispatch::Queue::createSerial("cairn.test.target"));
  auto wrapped = std::make_shared<QMCairnAsyncLayer>("", target, below);
  EXPECT_EQ(wrapped->queue()->label(), wrapped->identifier());
  // Both async layers sit on the same dictionary, so the 49 written through the first is visible
  // here.
  EXPECT_TRUE(isEqual(wrapped->receiveValueForKey(str("k"), attribution_, nullptr), num(49)));
}

TEST_F(CairnLayersTest, ReadAheadAnswersFromMemoryWhileTheStoringWriteIsQueued) {
  auto storing = std::make_shared<ScriptedLayer>();
  // The scripted layer now keeps its completions until release is called, which freezes the moment
  // between the cache write and the end of the storing write.
  storing->holdCompletions = true;
  auto cache = std::make_shared<QMCairnDictionaryStoringLayer>("");
  auto layer = std::make_shared<QMCairnCacheMultiplexingReadAheadLayer>("", storing, cache);
  Recorded write;
  layer->sendValue(str("v"), str("k"), attribution_, write.completion());
  // The caller's completion waits for the storing layer, while the reads that follow already find
  // the value in the cache.
  EXPECT_FALSE(write.done());  // the storing layer has not completed
  EXPECT_TRUE(isEqual(layer->receiveValueForKey(str("k"), attribution_, nullptr), str("v")));
  EXPECT_TRUE(layer->containsKey(str("k"), attribution_));
  storing->release();
  EXPECT_FALSE(write.error());

  // A value only below the cache is never found there.
  storing->sendValue(str("below"), str("only-below"), attribution_, {});
  storing->release();
  Ref<Error> error;
  EXPECT_FALSE(layer->receiveValueForKey(str("only-below"), attribution_, &error));
  // The error carries the cache's description, which shows that the read ended there and did not
  // go on to the storing layer.
  expectDecorated(error, "only-below", *cache, "QMCairn", 3);
  EXPECT_FALSE(layer->allKeysAttributedTo(attribution_)->containsObject(str("only-below")));

  // A failed cache write never reaches the storing layer.
  auto failingCache = std::make_shared<ScriptedLayer>();
  failingCache->failWrites = true;
  auto second = std::make_shared<QMCairnCacheMultiplexingReadAheadLayer>("", storing, failingCache);
  // The storing layer is shared with the first half of the test and has writes on record, so the
  // check compares with this count and not with zero.
  const size_t before = storing->writes.size();
  Recorded failed;
  second->sendValue(str("v"), str("k"), attribution_, failed.completion());
  ASSERT_TRUE(failed.error());
  // The cache's own error reaches the caller, since the chain stops at the first failed step.
  EXPECT_EQ(failed.error()->domain(), "Test");
  EXPECT_EQ(storing->writes.size(), before);
}

TEST_F(CairnLayersTest, ReadAheadGoneBeforeTheCacheCompletedReportsAnError) {
  auto storing = std::make_shared<ScriptedLayer>();
  auto cache = std::make_shared<ScriptedLayer>();
  // Stops the write after the cache has been called and before the storing layer is reached.
  cache->holdCompletions = true;
  auto layer = std::make_shared<QMCairnCacheMultiplexingReadAheadLayer>("", storing, cache);
  // Taken now because the layer no longer exists when the error is checked.
  const std::string description = layer->description();
  Recorded write;
  layer->sendValue(str("v"), str("k"), attribution_, write.completion());
  // Drops the test's reference, which must be the last one. If the pending completion kept the
  // layer alive, the value would go on to the storing layer and the checks below would fail.
  layer.reset();
  cache->release();
  auto error = write.error();
  ASSERT_TRUE(error);  // the value reached no storing layer: not a success
  EXPECT_EQ(error->code(), 512);
  EXPECT_EQ(cast<String>(error->userInfo()->objectForKey(kQMCairnErrorLayerDescription))->utf8(), description);
  EXPECT_TRUE(storing->writes.empty());
}

TEST_F(CairnLayersTest, MigratingLayerMovesValuesOnce) {
  auto from = std::make_shared<ScriptedLayer>();
  auto to = std::make_shared<ScriptedLayer>();
  auto layer = std::make_shared<QMCairnValueMigratingLayer>("", from, to);
  from->sendValue(str("old"), str("k"), attribution_, {});
  to->sendValue(str("other"), str("t"), attribution_, {});
  // The listing is the union of both layers: k is only in the old one and t only in the new one.
  EXPECT_TRUE(layer->allKeysAttributedTo(attribution_)->isEqual(*set({"k", "t"})));

  // A read finds the from-layer's value, migrates it and removes it there.
  EXPECT_TRUE(isEqual(layer->receiveValueForKey(str("k"), attribution_, nullptr), str("old")));
  EXPECT_FALSE(from->containsKey(str("k"), attribution_));
  EXPECT_TRUE(isEqual(to->receiveValueForKey(str("k"), attribution_, nullptr), str("old")));
  // The old layer has no copy any more, so this second read is answered by the new layer.
  EXPECT_TRUE(isEqual(layer->receiveValueForKey(str("k"), attribution_, nullptr), str("old")));
  EXPECT_TRUE(layer->containsKey(str("k"), attribution_));

  // A write lands in the to-layer and clears the from-layer.
  from->sendValue(str("stale"), str("w"), attribution_, {});
  Recorded write;
  layer->sendValue(str("new"), str("w"), attribution_, write.completion());
  EXPECT_FALSE(write.error());
  // A stale copy left here could be taken by a later read for a value still to be migrated.
  EXPECT_FALSE(from->containsKey(str("w"), attribution_));
  EXPECT_TRUE(isEqual(layer->receiveValueForKey(str("w"), attribution_, nullptr), str("new")));

  Ref<Error> error;
  EXPECT_FALSE(layer->receiveValueForKey(str("none"), attribution_, &error));
  ASSERT_TRUE(error);
  // Code 3 comes only after both layers turned out not to have the key.
  EXPECT_EQ(error->code(), 3);
}

TEST_F(CairnLayersTest, MigratingLayerKeepsValuesWhoseMoveFailed) {
  auto from = std::make_shared<ScriptedLayer>();
  auto to = std::make_shared<ScriptedLayer>();
  // The new layer refuses every write but still records the attempt, which is what makes the
  // attempts countable below.
  to->failWrites = true;
  auto layer = std::make_shared<QMCairnValueMigratingLayer>("", from, to);

  // A write whose to-layer write fails is kept in the from-layer, and the caller hears success
  // of that write.
  Recorded write;
  // Success here means that the value is kept somewhere it can be read from, not that it reached
  // the new layer.
  layer->sendValue(str("v"), str("k"), attribution_, write.completion());
  EXPECT_FALSE(write.error());
  EXPECT_TRUE(isEqual(from->receiveValueForKey(str("k"), attribution_, nullptr), str("v")));

  // A failed migration keeps the value readable and is not retried in this process.
  const size_t attempts = to->writes.size();
  // The first read tries the migration once, so the count rises by one. The second read must
  // return the value without another attempt, leaving the count where it was.
  EXPECT_TRUE(isEqual(layer->receiveValueForKey(str("k"), attribution_, nullptr), str("v")));
  EXPECT_EQ(to->writes.size(), attempts + 1);
  EXPECT_TRUE(isEqual(layer->receiveValueForKey(str("k"), attribution_, nullptr), str("v")));
  EXPECT_EQ(to->writes.size(), attempts + 1);
}

// A read that migrates an old value and a write of a new one, racing: the new value must win.
TEST_F(CairnLayersTest, MigrationNeverOverwritesANewerWrite) {
  // How the threads interleave is up to the system, so the race is run 50 times, each on fresh
  // layers with the old value not yet moved.
  for (int round = 0; round < 50; ++round) {
    auto from = std::make_shared<ScriptedLayer>();
    auto to = std::make_shared<ScriptedLayer>();
    auto layer = std::make_shared<QMCairnValueMigratingLayer>("", from, to);
    from->sendValue(str("old"), str("k"), attribution_, {});
    // The order to rule out is: the reader picks up "old", the writer stores "new", then the
    // reader stores "old" over it.
    std::thread reader([&] { (void)layer->receiveValueForKey(str("k"), attribution_, nullptr); });
    std::thread writer([&] { layer->sendValue(str("new"), str("k"), attribution_, {}); });
    // Both threads use the layers of this round by reference, so they must end before the round
    // does; the checks then see the settled state.
    reader.join();
    writer.join();
    ASSERT_TRUE(isEqual(layer->receiveValueForKey(str("k"), attribution_, nullptr), str("new"))) << "round " << round;
    // Whichever thread went first, the old layer must end up without the key, by the move or by
    // the write.
    ASSERT_FALSE(from->containsKey(str("k"), attribution_));
  }
}

}  // namespace
