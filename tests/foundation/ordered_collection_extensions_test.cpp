// Collection extension functions over ordered sets, counted sets and hash tables.
#include <gtest/gtest.h>

#include "foundation/collection_extensions.h"

namespace foundation {
namespace {

using platform::arr;
using platform::cast;
using platform::CountedSet;
using platform::dict;
using platform::HashTable;
using platform::MutableOrderedSet;
using platform::num;
using platform::Number;
using platform::OrderedSet;
using platform::oset;
using platform::str;
using platform::String;

// Compares by content; EXPECT_EQ on two references would compare addresses, which the tests below
// use where the very same object is expected.
bool sameItem(const Id& a, const Id& b) { return platform::isEqual(a, b); }

// Gives null for anything but a number, which tells the mapping functions to leave that item out.
Id doubledItem(const Id& object) {
  auto n = cast<Number>(object);
  return n ? Id(num(n->intValue() * 2)) : nullptr;
}

// The remainder of a number divided by 3, so distinct inputs can map to one result.
Id modThree(const Id& object) {
  auto n = cast<Number>(object);
  return n ? Id(num(n->intValue() % 3)) : nullptr;
}

// Takes numbers only: the result of the cast is used unchecked, so a collection holding other
// objects must not be tested with it.
bool isOddItem(const Id& object) { return cast<Number>(object)->intValue() % 2 == 1; }

// Turns the outcome of a call into a string, so that one EXPECT_EQ covers both the wrong exception
// and none at all. Exceptions of other types pass through to the test framework.
std::string nameOfThrown(const std::function<void()>& call) {
  try {
    call();
  } catch (const platform::Exception& e) {
    return e.name();
  }
  return "nothing thrown";
}

TEST(OrderedCollectionExtensionsTest, MappingOrderedSetsKeepsOrderAndDropsNullAndRepeats) {
  auto numbers = oset({4, "x", 1, 3, 2});
  // 4 gives 1, "x" gives null and is dropped, 1 gives 1 again, 3 gives 0 and 2 gives 2. The repeat
  // adds nothing, so the order of first results is 1, 0, 2.
  Ref<MutableOrderedSet> mapped = koru_compactMap(*numbers, modThree);
  EXPECT_TRUE(sameItem(mapped, oset({1, 0, 2})));
  EXPECT_TRUE(koru_compactMap(OrderedSet(), modThree)->empty());

  // An array keeps the repeated 1 that the ordered set dropped, so only the null from "x" is
  // missing.
  EXPECT_TRUE(sameItem(arrayByPerformingBlock(*numbers, modThree), arr({1, 1, 0, 2})));
  EXPECT_TRUE(sameItem(arrayByPerformingSelector(*numbers, doubledItem), arr({8, 2, 6, 4})));
  EXPECT_TRUE(sameItem(setByPerformingBlock(*numbers, modThree), platform::set({0, 1, 2})));
  EXPECT_TRUE(sameItem(setByPerformingSelector(*numbers, modThree), platform::set({0, 1, 2})));
  EXPECT_TRUE(sameItem(orderedSetByPerformingSelector(*numbers, modThree), oset({1, 0, 2})));
  // 5 and 2 both leave 2, so the last item adds nothing after 2 and 0.
  EXPECT_TRUE(sameItem(orderedSetByPerformingSelector(*arr({5, 3, 2}), modThree), oset({2, 0})));
  EXPECT_TRUE(sameItem(orderedSetByPerformingBlock(*arr({4, 1, "x", 3}), modThree), oset({1, 0})));
}

TEST(OrderedCollectionExtensionsTest, LazyResultsAreSharedEmptyInstancesExceptCountedSets) {
  auto none = [](const Id&) -> Id { return nullptr; };
  auto numbers = oset({1, 2});
  EXPECT_EQ(arrayByPerformingBlock(*numbers, none), sharedEmptyArray());
  // A missing block is treated like one that yields nothing: the result is the shared empty array,
  // not null or an exception.
  EXPECT_EQ(arrayByPerformingSelector(*numbers, MapBlock()), sharedEmptyArray());
  EXPECT_EQ(setByPerformingBlock(*numbers, none), sharedEmptySet());
  EXPECT_EQ(setByPerformingSelector(*numbers, none), sharedEmptySet());
  EXPECT_EQ(orderedSetByPerformingSelector(*numbers, none), sharedEmptyOrderedSet());
  EXPECT_EQ(orderedSetByPerformingBlock(*arr({1}), none), sharedEmptyOrderedSet());
  EXPECT_EQ(arrayByPerformingBlock(*HashTable::strongObjectsHashTable(), doubledItem), sharedEmptyArray());
  // The same instance goes to many callers, so it must not be of the mutable kind.
  EXPECT_FALSE(platform::isKind<MutableOrderedSet>(sharedEmptyOrderedSet()));

  // A counted set is always mutable: each empty result is a new one, so filling one cannot
  // reach another caller's.
  auto first = countedSetByPerformingBlock(*arr({1}), none);
  auto second = countedSetByPerformingBlock(*arr({1}), none);
  ASSERT_TRUE(first);
  EXPECT_NE(first, second);
  first->addObject(str("mine"));
  EXPECT_EQ(second->count(), 0u);
}

TEST(OrderedCollectionExtensionsTest, CountedSetCountsEveryProducedResult) {
  // 1, 4 and 7 all leave 1, 2 leaves 2 and "x" is dropped. count() gives the distinct objects, 2,
  // while countForObject gives how often each was produced.
  auto counted = countedSetByPerformingBlock(*arr({1, 4, 7, 2, "x"}), modThree);
  EXPECT_EQ(counted->count(), 2u);
  EXPECT_EQ(counted->countForObject(num(1)), 3u);
  EXPECT_EQ(counted->countForObject(num(2)), 1u);

  // Counted sets go through the set functions and are seen once per distinct object.
  size_t calls = 0;
  auto seen = koru_compactMap(*counted, [&](const Id& object) -> Id {
    ++calls;
    return object;
  });
  // The counted set holds four occurrences of two objects, and the block runs for the objects, not
  // the occurrences.
  EXPECT_EQ(calls, 2u);
  EXPECT_TRUE(sameItem(seen, platform::set({1, 2})));
}

TEST(OrderedCollectionExtensionsTest, FlattenMapMergesOnlyOrderedSetsInOrder) {
  // Item 1 adds "a" and "b"; the array from 2 is ignored rather than flattened; 3 adds only "c",
  // because "b" is already there; 4 yields null and adds nothing.
  auto result = koru_flattenMap(*oset({1, 2, 3, 4}), [](const Id& object) -> Id {
    switch (cast<Number>(object)->intValue()) {
      case 1: return oset({"a", "b"});
      case 2: return arr({"from an array"});
      case 3: return oset({"b", "c"});
      default: return nullptr;
    }
  });
  EXPECT_TRUE(sameItem(result, oset({"a", "b", "c"})));
  EXPECT_TRUE(koru_flattenMap(*oset({1}), MapBlock())->empty());
}

TEST(OrderedCollectionExtensionsTest, FilteringAndSearchingFollowOrder) {
  auto numbers = oset({2, 5, 3, 4});
  // An empty test function passes no object: filtering gives an empty set, searching gives null
  // and the containment check gives false.
  TestBlock none;
  EXPECT_TRUE(sameItem(koru_orderedSetByFilteringWithBlock(*numbers, isOddItem), oset({5, 3})));
  EXPECT_TRUE(koru_orderedSetByFilteringWithBlock(*numbers, none)->empty());
  EXPECT_TRUE(sameItem(koru_firstObjectPassingTest(*numbers, isOddItem), num(5)));
  EXPECT_TRUE(sameItem(firstObjectPassingTest(*numbers, isOddItem), num(5)));
  EXPECT_EQ(koru_firstObjectPassingTest(*numbers, none), nullptr);
  EXPECT_TRUE(koru_containsObjectPassingTest(*numbers, isOddItem));
  EXPECT_FALSE(containsObjectPassingTest(*oset({2, 4}), isOddItem));
  EXPECT_FALSE(containsObjectPassingTest(*numbers, none));
  // More than one member is no obstacle here: the first of the four is returned.
  EXPECT_TRUE(sameItem(onlyObject(*numbers), num(2)));
  EXPECT_EQ(onlyObject(OrderedSet()), nullptr);
}

TEST(OrderedCollectionExtensionsTest, DictionariesFromOrderedSets) {
  auto words = oset({"apple", "avocado", "banana"});
  // "apple" and "avocado" both map to "a", so each dictionary below also shows what happens when
  // two items share a key: the later one replaces the earlier.
  auto first = [](const Id& w) -> Id { return str(cast<String>(w)->utf8().substr(0, 1)); };

  EXPECT_TRUE(sameItem(dictionaryWithKeyBlock(*words, first), dict({{"a", "avocado"}, {"b", "banana"}})));
  EXPECT_TRUE(sameItem(newDictionaryWithKeyBlock(*words, first), dict({{"a", "avocado"}, {"b", "banana"}})));
  // Without a key block the result is null, not an empty dictionary; the same goes for a missing
  // value block further down.
  EXPECT_EQ(dictionaryWithKeyBlock(*words, KeyBlock()), nullptr);

  // The later "avocado" yields no value and removes what "apple" stored under "a".
  auto removed = dictionaryWithKeyBlockValueBlockWithKey(*words, first, [](const Id&, const Id& w) -> Id {
    return cast<String>(w)->utf8() == "avocado" ? nullptr : w;
  });
  EXPECT_TRUE(sameItem(removed, dict({{"b", "banana"}})));
  EXPECT_EQ(newDictionaryWithKeyBlockValueBlockWithKey(*words, first, ValueBlockWithKey()), nullptr);
  // "apple" first stores 5 under "a", then "avocado" replaces it with 7; "banana" gives 6.
  auto lengths = dictionaryWithKeyBlockValueBlock(
      *words, first, [](const Id& w) -> Id { return num(cast<String>(w)->length()); });
  EXPECT_TRUE(sameItem(lengths, dict({{"a", 7}, {"b", 6}})));
  EXPECT_EQ(newDictionaryWithKeyBlockValueBlock(*words, KeyBlock(), doubledItem), nullptr);

  // The second record has a "user" without a "pk", so the path "user.pk" finds nothing there and
  // the record is left out. The plain key "user" finds a value in both, and as these differ, two
  // entries result.
  auto records = oset({dict({{"user", dict({{"pk", "7"}})}}), dict({{"user", dict({})}})});
  auto byPk = dictionaryWithKeyPath(*records, "user.pk");
  ASSERT_EQ(byPk->count(), 1u);
  EXPECT_TRUE(sameItem(byPk->objectForKey("7"), records->objectAtIndex(0)));
  EXPECT_EQ(dictionaryWithKey(*records, "user")->count(), 2u);
}

TEST(OrderedCollectionExtensionsTest, SubOrderedSetToIndexToleratesIndexesBeyondTheEnd) {
  auto three = oset({"a", "b", "c"});
  // The index is an exclusive end: 2 keeps the objects at 0 and 1. Beyond the end it acts as the
  // count, so 99 gives the same as 3.
  struct Case {
    size_t index;
    Ref<OrderedSet> expected;
  } cases[] = {{0, oset({})}, {2, oset({"a", "b"})}, {3, three}, {99, three}};
  for (const auto& c : cases) {
    auto sub = subOrderedSetToIndex(*three, c.index);
    EXPECT_TRUE(sameItem(sub, c.expected)) << c.index;
    EXPECT_FALSE(platform::isKind<MutableOrderedSet>(sub));
  }
  EXPECT_EQ(subOrderedSetToIndex(*three, 1)->objectAtIndex(0), three->objectAtIndex(0));  // not copied
}

TEST(OrderedCollectionExtensionsTest, EnumerateObjectsInRange) {
  auto letters = oset({"a", "b", "c", "d", "e"});
  std::vector<size_t> visited;
  // The index handed to the block is the position in the whole set, not within the range. The
  // block records before it sets stop, so index 3 is still among those visited.
  auto record = [&](const Id& object, size_t index, bool& stop) {
    EXPECT_EQ(object, letters->objectAtIndex(index));
    visited.push_back(index);
    stop = index == 3;
  };
  // The range is a start and a length: {1, 4} covers 1 to 4, but the stop at 3 leaves 4 unvisited.
  enumerateObjectsInRange(*letters, {1, 4}, record);
  EXPECT_EQ(visited, (std::vector<size_t>{1, 2, 3}));

  visited.clear();
  enumerateObjectsInRange(*letters, {0, 5}, record);
  EXPECT_EQ(visited, (std::vector<size_t>{0, 1, 2, 3}));

  visited.clear();
  // Start 3 plus length 3 ends at 6, past the five letters. The whole range is checked before the
  // first call, which is why nothing is visited, not even the valid 3 and 4.
  EXPECT_EQ(nameOfThrown([&] { enumerateObjectsInRange(*letters, {3, 3}, record); }), platform::kRangeException);
  // A start past the end is refused even for an empty range, whereas {5, 0} below starts exactly
  // at the end and is allowed.
  EXPECT_EQ(nameOfThrown([&] { enumerateObjectsInRange(*letters, {6, 0}, record); }), platform::kRangeException);
  EXPECT_TRUE(visited.empty());
  enumerateObjectsInRange(*letters, {5, 0}, record);
  EXPECT_TRUE(visited.empty());
}

TEST(OrderedCollectionExtensionsTest, BlockThatChangesTheOrderedSetItWalksIsStopped) {
  auto numbers = platform::moset({1, 2, 3});
  EXPECT_EQ(nameOfThrown([&] {
              (void)koru_compactMap(*numbers, [&](const Id& object) -> Id {
                numbers->removeObject(object);
                return object;
              });
            }),
            platform::kGenericException);
  // The range holds a single object, so there is no next step at which to notice the change; it
  // must also be checked for after the last call of the block.
  EXPECT_EQ(nameOfThrown([&] {
              enumerateObjectsInRange(*numbers, {0, 1}, [&](const Id&, size_t, bool&) { numbers->addObject(num(9)); });
            }),
            platform::kGenericException);
}

TEST(OrderedCollectionExtensionsTest, MutatingOrderedSetsIgnoresNull) {
  auto s = platform::moset({"a", "b"});
  addObjectIfNotNil(*s, nullptr);
  addObjectIfNotNil(*s, str("c"));
  insertObjectIfNotNil(*s, nullptr, 99);  // nothing to insert: the index is not looked at
  insertObjectIfNotNil(*s, str("start"), 0);
  EXPECT_TRUE(sameItem(s, oset({"start", "a", "b", "c"})));
  // With a real object the index does count, and 99 lies beyond the four members.
  EXPECT_EQ(nameOfThrown([&] { insertObjectIfNotNil(*s, str("x"), 99); }), platform::kRangeException);

  removeFirstObject(*s);
  EXPECT_TRUE(sameItem(s, oset({"a", "b", "c"})));
  auto empty = platform::moset({});
  // Removing from an empty set does nothing and does not throw.
  removeFirstObject(*empty);
  EXPECT_TRUE(empty->empty());
}

TEST(OrderedCollectionExtensionsTest, HashTableMembers) {
  // The table does not keep its members alive; the two local references do, and they must outlive
  // the checks below.
  auto table = HashTable::weakObjectsHashTable();
  auto kept = num(1);
  auto alsoKept = num(2);
  // The literal 1 equals the number in kept, so the table ends up with two members, not three.
  addObjectsFromArray(*table, *arr({kept, alsoKept, 1}));
  EXPECT_EQ(table->count(), 2u);
  {
    auto shortLived = str("short");
    table->addObject(shortLived);
    // The string is still alive here and is visited, but doubledItem gives null for it, so two
    // results remain.
    EXPECT_EQ(arrayByPerformingBlock(*table, doubledItem)->count(), 2u);
  }
  // Only live objects are mapped; the string is gone.
  EXPECT_TRUE(sameItem(set(*arrayByPerformingBlock(*table, [](const Id& o) { return o; })), platform::set({1, 2})));

  // Members are found by equality, so another 1 removes kept; "absent" matches nothing and is
  // ignored.
  removeObjects(*table, *arr({1, "absent"}));
  ASSERT_EQ(table->count(), 1u);
  EXPECT_EQ(table->anyObject(), alsoKept);
}

}  // namespace
}  // namespace foundation
