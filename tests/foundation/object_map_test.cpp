/*
 * Checks a map that hands out one shared model per primary key and builds a missing one through
 * its delegate. A lookup reduces the key to its base key and returns the object living there; only
 * when there is none does the delegate construct one. Dictionaries take the same path after their
 * identifier has been read, and the delegate then applies them to the object. The map owns neither
 * the models nor the delegate, so what a test keeps in its variables decides what the map can
 * still find.
 */
#include "foundation/object_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/url/url.h"

namespace {

using platform::dict;
using platform::Id;

class Model final : public QMStorableObject {
 public:
  explicit Model(std::string pk) : pk_(std::move(pk)) {}
  std::string pk() const override { return pk_; }
  std::string className() const override { return "Model"; }
  // Set at construction only, so a test can see whether a later tree was ignored.
  Id tree;
  std::vector<std::string> updates;  // the "name" of each dictionary applied

 private:
  std::string pk_;
};

// Builds Models and records every call.
class RecordingDelegate final : public QMObjectMapDelegate {
 public:
  std::shared_ptr<QMStorableObject> constructInstanceWithPK(const std::string& pk,
                                                            const Id& initialTree) override {
    ++constructed;
    auto model = std::make_shared<Model>(pk);
    model->tree = initialTree;
    return model;
  }
  // A dictionary without a string "name" still adds an entry, an empty one, so the length of
  // `updates` equals the number of updates applied. The static cast holds because this delegate
  // builds nothing but Models.
  void updateInstance(const std::shared_ptr<QMStorableObject>& instance,
                      const platform::Ref<platform::Dictionary>& dictionary) override {
    ++updated;
    auto name = platform::cast<platform::String>(dictionary->objectForKey(platform::str("name")));
    std::static_pointer_cast<Model>(instance)->updates.push_back(name ? name->utf8() : "");
  }
  // Atomic because the map can call the delegate from several threads at once.
  std::atomic<int> constructed{0};
  std::atomic<int> updated{0};
};

class QMObjectMapTest : public ::testing::Test {
 protected:
  // Must precede `map_`, whose initializer uses it. This is the reference that keeps the delegate
  // alive.
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<QMObjectMap> map_ = QMObjectMap::newWithDelegate(delegate_);
};

TEST_F(QMObjectMapTest, OneLiveObjectPerKeyHeldWeakly) {
  auto first = map_->objectWithPK("42");
  ASSERT_TRUE(first);
  EXPECT_EQ(map_->objectWithPK("42"), first);
  EXPECT_EQ(map_->existingObjectWithPK("42"), first);
  EXPECT_EQ(delegate_->constructed, 1);

  // The map does not keep an object alive: once its owners let go, the next request builds anew.
  first.reset();
  EXPECT_EQ(map_->existingObjectWithPK("42"), nullptr);
  EXPECT_TRUE(map_->allObjects().empty());
  // The returned object is a temporary and dies at the end of this statement; only the count shows
  // that it was built.
  EXPECT_TRUE(map_->objectWithPK("42"));
  EXPECT_EQ(delegate_->constructed, 2);
}

// The base key is the part before the underscore, so "12_34" and "12_56" name one object. Keys
// with "_card" or "mccr" are exempt: a request for "7" must not return the object of "7_card".
TEST_F(QMObjectMapTest, KeysResolveThroughTheirBaseKey) {
  struct Case {
    const char* stored;
    const char* requested;
    bool same;
  };
  const Case cases[] = {
      {"12_34", "12_56", true},          // both stored under "12"
      {"12", "12_99", true},             // a suffixed key finds its base
      {"12_34", "12", true},             // the base key itself finds the suffixed object
      {"7_card", "7", false},            // "_card" keys are stored only under themselves
      {"7_card", "7_card", true},
      {"mccr_1", "mccr", false},         // so are keys containing "mccr"
      {"_5", "_5", true},                // empty first part: the key is its own base
      {"_5", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + c.requested);
    // A fresh map per case keeps earlier keys out of the lookup. `stored` has to stay in scope, or
    // there would be nothing left to find.
    auto map = QMObjectMap::newWithDelegate(delegate_);
    auto stored = map->objectWithPK(c.stored);
    auto found = map->existingObjectWithPK(std::string(c.requested));
    EXPECT_EQ(found == stored, c.same);
  }
}

TEST_F(QMObjectMapTest, ExistingObjectLookupNeverConstructs) {
  EXPECT_EQ(map_->existingObjectWithPK(std::nullopt), nullptr);
  EXPECT_EQ(map_->existingObjectWithPK("1"), nullptr);
  EXPECT_EQ(delegate_->constructed, 0);
}

TEST_F(QMObjectMapTest, InitialTreeIsUsedOnlyWhenConstructing) {
  auto tree = platform::str("tree");
  auto model = std::static_pointer_cast<Model>(map_->objectWithPk("5", tree));
  EXPECT_EQ(model->tree, tree);
  EXPECT_EQ(map_->objectWithPk("5", platform::str("other")), model);
  EXPECT_EQ(model->tree, tree);
}

// The order is id, then pk, then external_id. A null object under "id" counts as absent, so the
// number 8 under "pk" is used and becomes "8". Numbers and URLs turn into strings, and anything
// but a dictionary has no identifier.
TEST_F(QMObjectMapTest, DictionaryIdentifierComesFromIdPkOrExternalId) {
  struct Case {
    Id json;
    std::optional<std::string> identifier;
  };
  const Case cases[] = {
      {dict({{"id", 123}, {"pk", "9"}}), "123"},
      {dict({{"pk", "9"}, {"external_id", "x"}}), "9"},
      {dict({{"external_id", "x"}}), "x"},
      {dict({{"id", platform::null()}, {"pk", 8}}), "8"},
      {dict({{"id", platform::URL::withString("https://a.example/p")}}), "https://a.example/p"},
      {dict({{"name", "no id"}}), std::nullopt},
      {platform::arr({"id", 1}), std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json ? c.json->description() : "null");
    EXPECT_EQ(QMObjectIdentifierFromDictionary(c.json), c.identifier);
  }
}

// The number 77 under "id" and the string "77" under "pk" lead to the same object. The first call
// updates too, right after constructing, which is why "a" is recorded before "b".
TEST_F(QMObjectMapTest, ObjectWithDictConstructsOnceAndUpdatesEveryTime) {
  auto first = std::static_pointer_cast<Model>(map_->objectWithDict(dict({{"id", 77}, {"name", "a"}})));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pk(), "77");
  auto second = map_->objectWithDict(dict({{"pk", "77"}, {"name", "b"}}));
  EXPECT_EQ(second, first);
  EXPECT_EQ(delegate_->constructed, 1);
  EXPECT_EQ(first->updates, (std::vector<std::string>{"a", "b"}));
}

// A string holding JSON text is not parsed, so it has no identifier, just like null.
TEST_F(QMObjectMapTest, ObjectWithDictWithoutIdentifierGivesNothingAndCallsNoDelegate) {
  for (const Id& json : {Id(dict({{"name", "x"}})), Id(platform::str("{\"id\":1}")), Id()}) {
    EXPECT_EQ(map_->objectWithDict(json), nullptr);
  }
  EXPECT_EQ(delegate_->constructed, 0);
  EXPECT_EQ(delegate_->updated, 0);
}

// `kept` is still alive when the key is requested again, so a different pointer proves that the
// map forgot it and that a new object was built.
TEST_F(QMObjectMapTest, ClearForgetsEveryObject) {
  auto kept = map_->objectWithPK("1");
  auto other = map_->objectWithPK("2");
  EXPECT_EQ(map_->allObjects().size(), 2u);
  map_->clear();
  EXPECT_TRUE(map_->allObjects().empty());
  EXPECT_NE(map_->objectWithPK("1"), kept);
}

// Resetting the fixture's reference destroys the delegate. With nobody to construct an object,
// both kinds of request return null.
TEST_F(QMObjectMapTest, GoneDelegateBuildsNothing) {
  delegate_.reset();
  EXPECT_EQ(map_->objectWithPK("1"), nullptr);
  EXPECT_EQ(map_->objectWithDict(dict({{"id", 1}})), nullptr);
}

// The keys "shared_0" to "shared_7" all reduce to "shared". The test does not check how often the
// delegate constructed, only that every caller receives the same object.
TEST_F(QMObjectMapTest, ConcurrentCallersForOneKeyShareTheFirstStoredObject) {
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<QMStorableObject>> results(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      // Holds each thread back until all eight have started, so that the requests overlap as much
      // as possible.
      while (ready.load() < kThreads) {
      }
      // Each thread writes its own element, so the vector needs no lock. It also keeps the object
      // alive for the checks after the join.
      results[i] = map_->objectWithPK("shared_" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, results[0]);  // all under base key "shared"
  EXPECT_EQ(map_->allObjects().size(), 1u);
}

}  // namespace
