// Hash tables: uniqueness by isEqual, strong memory keeping objects alive, weak entries
// vanishing when their object dies, copies keeping the memory kind.
#include "platform/objects/hash_table.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(HashTable, HoldsDistinctObjectsByEquality) {
  for (auto memory : {HashTable::Memory::Strong, HashTable::Memory::Weak}) {
    HashTable table(memory);
    // These locals keep the stored objects alive, so the weak table can be held to the same
    // expectations as the strong one. The temporary string added later is equal to `a` and is not
    // stored.
    auto a = str("a");
    auto one = num(1);
    auto sameOne = num(1.0);
    table.addObject(a);
    table.addObject(str("a"));
    table.addObject(one);
    table.addObject(sameOne);
    EXPECT_EQ(table.count(), 2u);
    EXPECT_TRUE(table.containsObject(str("a")));
    // The comparison is by pointer: looking up 1.0 has to return `one`, not the equal `sameOne`
    // that was added after it.
    EXPECT_EQ(table.member(num(1.0)), one);  // the first stored object stays
    EXPECT_FALSE(table.containsObject(nullptr));
    EXPECT_EQ(table.allObjects().size(), 2u);

    table.removeObject(str("a"));
    table.removeObject(str("absent"));
    table.removeObject(nullptr);
    EXPECT_EQ(table.count(), 1u);
    EXPECT_THROW(table.addObject(nullptr), Exception);
    table.removeAllObjects();
    EXPECT_EQ(table.anyObject(), nullptr);
  }
}

TEST(HashTable, StrongTableKeepsObjectsAlive) {
  auto table = HashTable::strongObjectsHashTable();
  // A weak pointer observes the string without owning it, so once the block ends the table is the
  // only thing that can keep it alive.
  std::weak_ptr<Object> watch;
  {
    auto object = std::make_shared<MutableString>("kept");
    watch = object;
    table->addObject(object);
  }
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(table->containsObject(str("kept")));
}

TEST(HashTable, WeakEntriesVanishWhenTheirObjectDies) {
  auto table = HashTable::weakObjectsHashTable();
  auto kept = str("kept");
  table->addObject(kept);
  {
    auto gone = str("gone");
    table->addObject(gone);
    // Both strings still have an owner here; when the block ends `gone` loses its last one and the
    // count drops from 2 to 1 without any call to remove it.
    EXPECT_EQ(table->count(), 2u);
  }
  EXPECT_EQ(table->count(), 1u);
  EXPECT_FALSE(table->containsObject(str("gone")));
  ASSERT_EQ(table->allObjects().size(), 1u);
  EXPECT_EQ(table->allObjects()[0], kept);

  // An equal object added after the first died takes its place.
  auto again = str("gone");
  table->addObject(again);
  EXPECT_EQ(table->member(str("gone")), again);
  EXPECT_EQ(table->count(), 2u);
}

TEST(HashTable, ManyShortLivedObjectsLeaveOnlyTheLiveOnes) {
  auto table = HashTable::weakObjectsHashTable();
  auto kept = str("kept");
  table->addObject(kept);
  for (int i = 0; i < 10000; ++i) table->addObject(str(std::to_string(i)));  // each dies right after adding
  // None of the 10,000 dead entries may be counted or returned, so both the count and the pick of
  // any object have to pass over them.
  EXPECT_EQ(table->count(), 1u);
  EXPECT_EQ(table->anyObject(), kept);
}

TEST(HashTable, CopiesKeepTheMemoryKindAndEqualityIgnoresIt) {
  auto weak = HashTable::weakObjectsHashTable();
  auto strong = HashTable::strongObjectsHashTable();
  // The weak table depends on this local, while the strong table receives a separate equal string
  // that it owns itself.
  auto a = str("a");
  weak->addObject(a);
  strong->addObject(str("a"));
  EXPECT_TRUE(weak->isEqual(*strong));
  EXPECT_FALSE(weak->isEqual(*set({"a"})));

  auto copy = cast<HashTable>(weak->copy());
  ASSERT_TRUE(copy);
  EXPECT_NE(copy, weak);
  EXPECT_EQ(copy->memory(), HashTable::Memory::Weak);
  EXPECT_TRUE(copy->isEqual(*weak));
  // Releasing the only owner empties both the weak table and its copy, which shows that copying
  // took no ownership. The strong table still counts its own string.
  a.reset();
  EXPECT_EQ(copy->count(), 0u);
  EXPECT_EQ(weak->count(), 0u);
  EXPECT_EQ(strong->count(), 1u);
  EXPECT_THROW((void)strong->mutableCopy(), Exception);
}

}  // namespace
}  // namespace platform
