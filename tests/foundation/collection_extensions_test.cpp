/*
 * Checks helpers that map, filter, group, index, merge and edit the platform's arrays, sets and
 * dictionaries. Most tests build small literal collections, pass them through a helper with a
 * short block and compare the result by value. Three conventions recur: a null from a mapping
 * block drops that element, a missing block gives a fixed answer instead of a crash, and a
 * position outside the array throws unless the helper is one of the lenient ones.
 */
#include "foundation/collection_extensions.h"

#include <gtest/gtest.h>

namespace foundation {
namespace {

using platform::arr;
using platform::Array;
using platform::cast;
using platform::dict;
using platform::Dictionary;
using platform::mdict;
using platform::MutableArray;
using platform::MutableDictionary;
using platform::num;
using platform::Number;
using platform::str;
using platform::String;

// Compares contents, not instances, so a result matches a separately built literal with equal
// elements.
bool same(const Id& a, const Id& b) { return platform::isEqual(a, b); }

// Doubles a number; null for anything else.
Id doubled(const Id& object) {
  auto n = cast<Number>(object);
  return n ? Id(num(n->intValue() * 2)) : nullptr;
}

// For numbers only: the cast result is used without a null check, so the collections given to this
// test must not hold anything else.
bool isOdd(const Id& object) { return cast<Number>(object)->intValue() % 2 == 1; }

TEST(CollectionExtensionsTest, CompactMapDropsNullResultsAndKeepsOrder) {
  // 1 becomes 2 and 3 becomes 6; "x" is no number, so doubled returns null and it leaves no gap in
  // the result.
  auto result = koru_compactMap(*arr({1, "x", 3}), doubled);
  EXPECT_TRUE(same(result, arr({2, 6})));

  auto empty = koru_compactMap(Array(), doubled);
  // An empty input still gives a real, empty array, never null, and the static type stays mutable.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE((std::is_same_v<decltype(empty), Ref<MutableArray>>));

  auto fromSet = koru_compactMap(*platform::set({1, "x", 3}), doubled);
  EXPECT_TRUE(same(fromSet, platform::set({2, 6})));
}

TEST(CollectionExtensionsTest, LazyResultsAreTheSharedEmptyInstanceWhenNothingIsProduced) {
  auto none = [](const Id&) -> Id { return nullptr; };
  EXPECT_EQ(arrayByPerformingSelector(*arr({1, 2}), none), sharedEmptyArray());
  EXPECT_EQ(koru_arrayByFilteringWithBlock(*arr({1, 2}), [](const Id&) { return false; }), sharedEmptyArray());
  EXPECT_EQ(setByPerformingBlock(*arr({1}), none), sharedEmptySet());
  EXPECT_EQ(arrayByPerformingBlock(*platform::set({1}), none), sharedEmptyArray());
  EXPECT_EQ(set(Array()), sharedEmptySet());
}

TEST(CollectionExtensionsTest, MapWithIndexCountsEveryElement) {
  std::vector<size_t> seen;
  // Element 1 is dropped from the result, yet the block still sees indexes 0, 1 and 2: the index
  // is the position in the input, not in the output.
  auto result = koru_mapWithIndex(*arr({"a", "b", "c"}), [&](const Id& object, size_t index) -> Id {
    seen.push_back(index);
    return index == 1 ? nullptr : object;
  });
  EXPECT_TRUE(same(result, arr({"a", "c"})));
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2}));

  auto withIndex = koru_compactMapWithIndex(*arr({"a", "b"}), [](const Id&, size_t i) { return num(i); });
  EXPECT_TRUE(same(withIndex, arr({0, 1})));
}

TEST(CollectionExtensionsTest, CompactMapWithIndexRereadsTheCountWhenTheBlockShrinksTheArray) {
  auto array = platform::marr({1, 2, 3, 4});
  // The block removes the last element at each call. Index 0 takes 1 and leaves three elements,
  // index 1 takes 2 and leaves two, and index 2 is then past the end. A count read once at the
  // start would go on to read removed elements.
  auto result = koru_compactMapWithIndex(*array, [&](const Id& object, size_t) -> Id {
    array->removeLastObject();
    return object;
  });
  EXPECT_TRUE(same(result, arr({1, 2})));
}

TEST(CollectionExtensionsTest, FlattenMapIgnoresResultsOfTheWrongKind) {
  // The array returned for 1 is spliced in; the string returned for 2 and the null for 3 add
  // nothing and raise no error.
  auto result = koru_flattenMap(*arr({1, 2, 3}), [](const Id& object) -> Id {
    int n = cast<Number>(object)->intValue();
    if (n == 1) return arr({"a", "b"});
    if (n == 2) return str("not an array");
    return nullptr;
  });
  EXPECT_TRUE(same(result, arr({"a", "b"})));

  // The two results are {1, "shared"} and {2, "shared"}; their union holds "shared" once, hence
  // three members.
  auto sets = koru_flattenMap(*platform::set({1, 2}),
                              [](const Id& object) -> Id { return platform::set({platform::Lit(object), "shared"}); });
  EXPECT_TRUE(same(sets, platform::set({1, 2, "shared"})));
}

TEST(CollectionExtensionsTest, RangedMappingAndEnumeration) {
  auto array = arr({0, 1, 2, 3, 4});
  // Ranges are given as start and length: {1, 3} covers indexes 1 to 3, while {4, 2} below would
  // need index 5 of a five-element array and throws.
  EXPECT_TRUE(same(arrayByPerformingInRange(*array, {1, 3}, doubled), arr({2, 4, 6})));
  EXPECT_THROW((void)arrayByPerformingInRange(*array, {4, 2}, doubled), platform::Exception);

  std::vector<size_t> visited;
  // The range reaches index 4, but stop is set at 3, so the walk ends after that element and 4 is
  // not visited.
  enumerateObjectsInRange(*array, {1, 4}, [&](const Id&, size_t index, bool& stop) {
    visited.push_back(index);
    stop = index == 3;
  });
  EXPECT_EQ(visited, (std::vector<size_t>{1, 2, 3}));
  // A start beyond the count throws even when the length is 0 and no element would be read.
  EXPECT_THROW(enumerateObjectsInRange(*array, {6, 0}, [](const Id&, size_t, bool&) {}), platform::Exception);
}

TEST(CollectionExtensionsTest, ReduceFoldsLeft) {
  auto concat = [](const Id& acc, const Id& object) -> Id {
    return str(cast<String>(acc)->utf8() + cast<String>(object)->utf8());
  };
  // The initial value is the first accumulator: ">" becomes ">a", ">ab", then ">abc". With no
  // elements it is returned as it is.
  EXPECT_TRUE(same(koru_reduce(*arr({"a", "b", "c"}), str(">"), concat), str(">abc")));
  EXPECT_TRUE(same(koru_reduce(Array(), str("init"), concat), str("init")));
}

TEST(CollectionExtensionsTest, TestsWithAndWithoutBlock) {
  auto odd = arr({1, 3, 5});
  auto mixed = arr({1, 2, 3});
  TestBlock none;

  EXPECT_TRUE(koru_allObjectsPassTest(*odd, isOdd));
  EXPECT_FALSE(koru_allObjectsPassTest(*mixed, isOdd));
  EXPECT_TRUE(koru_allObjectsPassTest(Array(), isOdd));
  // Without a block the answer is false, although an empty array with a block passes. The other
  // helpers follow suit with 0, null, false or an empty collection.
  EXPECT_FALSE(koru_allObjectsPassTest(*odd, none));

  EXPECT_EQ(countObjectsPassingTest(*mixed, isOdd), 2u);
  EXPECT_EQ(countObjectsPassingTest(*mixed, none), 0u);

  EXPECT_TRUE(same(koru_firstObjectPassingTest(*arr({2, 3, 5}), isOdd), num(3)));
  EXPECT_EQ(koru_firstObjectPassingTest(*mixed, none), nullptr);
  EXPECT_EQ(koru_firstObjectPassingTest(*platform::set({1}), none), nullptr);
  EXPECT_TRUE(koru_containsObjectPassingTest(*mixed, isOdd));
  EXPECT_FALSE(containsObjectPassingTest(*arr({2, 4}), isOdd));
  EXPECT_FALSE(containsObjectPassingTest(*platform::set({1}), none));
  EXPECT_TRUE(same(koru_arrayByFilteringWithBlock(*mixed, isOdd), arr({1, 3})));
  EXPECT_TRUE(koru_setByFilteringWithBlock(*platform::set({1, 2}), none)->count() == 0);
}

TEST(CollectionExtensionsTest, FilterDuplicatesKeepsFirstPerKeyAndSkipsNullKeys) {
  auto people = arr({dict({{"id", 1}, {"n", "a"}}), dict({{"id", 2}, {"n", "b"}}), dict({{"id", 1}, {"n", "c"}}),
                     dict({{"n", "no id"}})});
  // Keys come out as 1, 2, 1 and null: "a" and "b" stay, "c" repeats key 1, and the record without
  // an id is left out, not grouped under null.
  auto result = koru_filterDuplicatesUsingKeyBlock(*people, [](const Id& p) { return valueForKey(p, "id"); });
  ASSERT_EQ(result->count(), 2u);
  EXPECT_TRUE(same(valueForKey(result->objectAtIndex(0), "n"), str("a")));
  EXPECT_TRUE(same(valueForKey(result->objectAtIndex(1), "n"), str("b")));
}

TEST(CollectionExtensionsTest, DictionariesFromArrays) {
  auto words = arr({"apple", "avocado", "banana"});
  auto first = [](const Id& w) -> Id { return str(cast<String>(w)->utf8().substr(0, 1)); };

  // "apple" and "avocado" share the key "a", and the later one wins. Grouping, further down, keeps
  // both in input order.
  auto byLetter = dictionaryWithKeyBlock(*words, first);
  EXPECT_TRUE(same(byLetter, dict({{"a", "avocado"}, {"b", "banana"}})));
  // A missing block gives null here, so a caller can tell it apart from an input that produced no
  // entries.
  EXPECT_EQ(dictionaryWithKeyBlock(*words, KeyBlock()), nullptr);

  auto grouped = dictionaryByGroupingWithKeyBlock(*words, first);
  EXPECT_TRUE(same(grouped, dict({{"a", arr({"apple", "avocado"})}, {"b", arr({"banana"})}})));

  // A later element with the same key and a null value removes the earlier entry.
  auto removed = dictionaryWithKeyBlockValueBlockWithKey(*words, first, [](const Id&, const Id& w) -> Id {
    return cast<String>(w)->utf8() == "avocado" ? nullptr : w;
  });
  EXPECT_TRUE(same(removed, dict({{"b", "banana"}})));
  EXPECT_EQ(dictionaryWithKeyBlockValueBlock(*words, first, ValueBlock()), nullptr);

  // Maps each value to its last position: "x" stands at 0 and 2, so 2 is kept.
  EXPECT_TRUE(same(kv_indexByValueMap(*arr({"x", "y", "x"})), dict({{"x", 2}, {"y", 1}})));

  auto records = arr({dict({{"user", dict({{"pk", "7"}})}}), dict({{"user", dict({})}}), str("plain")});
  // Just the first record has a value at user.pk. The second has a user without pk and the third
  // is a plain string; both are skipped without an exception.
  auto byPk = dictionaryWithKeyPath(*records, "user.pk");
  ASSERT_EQ(byPk->count(), 1u);
  EXPECT_TRUE(same(byPk->objectForKey("7"), records->objectAtIndex(0)));
  EXPECT_EQ(dictionaryWithKey(*records, "missing")->count(), 0u);
}

TEST(CollectionExtensionsTest, IndexSetsOfObjects) {
  auto a = str("a");
  auto array = arr({a, "b", "a"});
  // Gives the first position of each object sought: the second "a", at index 2, is not reported,
  // and "z" matches nothing.
  EXPECT_EQ(indexesOfObjects(*array, *arr({"a", "z", "b"})), (IndexSet{0, 1}));
  // Matches by instance, not by value: the fresh str("a") finds nothing, and the shared instance a
  // is found at index 0.
  EXPECT_EQ(indexesOfObjectsIdenticalTo(*array, *arr({str("a"), a})), (IndexSet{0}));
}

TEST(CollectionExtensionsTest, SafeIndexing) {
  auto six = arr({0, 1, 2, 3, 4, 5});
  EXPECT_TRUE(same(koru_safeObjectAtIndex(*six, 5), num(5)));
  EXPECT_EQ(koru_safeObjectAtIndex(*six, 6), nullptr);
  // Index 9 is out of range and skipped. The rest come back in ascending order, whatever order
  // they were written in.
  EXPECT_TRUE(same(koru_safeObjectsAtIndexes(*six, {9, 0, 5}), arr({0, 5})));
  EXPECT_TRUE(same(subarrayToIndex(*six, 2), arr({0, 1})));
  // An end past the count is clipped, so 60 gives all six elements; subarrayFromIndex is stricter
  // and throws once the start exceeds the count.
  EXPECT_TRUE(same(subarrayToIndex(*six, 60), six));
  EXPECT_TRUE(same(subarrayFromIndex(*six, 4), arr({4, 5})));
  // A start equal to the count is still valid and gives an empty array.
  EXPECT_TRUE(subarrayFromIndex(*six, 6)->empty());
  EXPECT_THROW((void)subarrayFromIndex(*six, 7), platform::Exception);
}

TEST(CollectionExtensionsTest, NonMutatingEdits) {
  auto array = arr({"a", "b", "a"});
  EXPECT_TRUE(same(arrayByAddingObjectIfNotNil(*array, nullptr), array));
  EXPECT_TRUE(same(arrayByAddingObjectIfNotNil(*array, str("c")), arr({"a", "b", "a", "c"})));
  EXPECT_TRUE(same(arrayByInsertingObjectIfNotNil(*array, str("c"), 0), arr({"c", "a", "b", "a"})));
  // Removes both occurrences of "a", not just the first.
  EXPECT_TRUE(same(arrayByRemovingObject(*array, str("a")), arr({"b"})));
  EXPECT_TRUE(same(arrayByRemovingObjectAtIndex(*array, 1), arr({"a", "a"})));
  EXPECT_THROW((void)arrayByRemovingObjectAtIndex(*array, 3), platform::Exception);
  EXPECT_THROW((void)arrayByInsertingObject(*array, str("x"), 4), platform::Exception);

  EXPECT_EQ(arrayByRemovingObjectAtIndexSet(*array, {}), array);
  EXPECT_TRUE(same(arrayByRemovingObjectAtIndexSet(*array, {0, 2}), arr({"b"})));
  // One bad index makes the whole call throw, even though index 1 alone would be valid.
  EXPECT_THROW((void)arrayByRemovingObjectAtIndexSet(*array, {1, 3}), platform::Exception);
  EXPECT_TRUE(same(set(*array), platform::set({"a", "b"})));
  // After all the edits above the source still has its three elements: the helpers returned new
  // arrays and left it alone.
  EXPECT_EQ(array->count(), 3u);
}

TEST(CollectionExtensionsTest, RemoveDuplicatesKeepsFirstOccurrences) {
  // The second case pins down equality: 1 and 1.0 are equal numbers, so the first is kept, while
  // the string "1" is a different value and stays.
  struct Case {
    Ref<Array> input;
    Ref<Array> expected;
  } cases[] = {
      {arr({"a", "b", "a", "c", "b"}), arr({"a", "b", "c"})},
      {arr({1, 1.0, "1"}), arr({1, "1"})},
      {arr({"only"}), arr({"only"})},
      {arr({}), arr({})},
  };
  for (const auto& c : cases) {
    // Duplicates are removed in place, so each case works on a mutable copy and leaves its input
    // intact.
    auto array = cast<MutableArray>(c.input->mutableCopy());
    koru_removeDuplicates(*array);
    EXPECT_TRUE(same(array, c.expected)) << c.input->description();
  }
}

TEST(CollectionExtensionsTest, ReplaceObjectInValuesAndTopLevelArrays) {
  auto target = str("x");
  auto d = mdict({{"k1", "x"}, {"k2", "y"}, {"list", arr({"x", "z", "x"})}, {"nested", arr({arr({"x"})})}});
  // A null replacement deletes: "k1" loses its entry and "list" loses both its "x" elements. The
  // search goes just one level into arrays, so the "x" inside "nested" survives.
  EXPECT_TRUE(koru_replaceObject(*d, target, nullptr, true));
  EXPECT_TRUE(same(d, dict({{"k2", "y"}, {"list", arr({"z"})}, {"nested", arr({arr({"x"})})}})));

  auto replaced = mdict({{"k", "x"}, {"list", arr({"x", "z"})}});
  EXPECT_TRUE(koru_replaceObject(*replaced, target, str("R"), true));
  EXPECT_TRUE(same(replaced, dict({{"k", "R"}, {"list", arr({"R", "z"})}})));

  auto arraysOnlyWhenAsked = mdict({{"list", arr({"x"})}});
  // With the last argument false, arrays among the values are not searched, and the false result
  // says that nothing changed.
  EXPECT_FALSE(koru_replaceObject(*arraysOnlyWhenAsked, target, nullptr, false));

  auto untouched = mdict({{"k", "y"}, {"list", arr({"z"})}});
  EXPECT_FALSE(koru_replaceObject(*untouched, target, nullptr, true));
  EXPECT_TRUE(same(untouched, dict({{"k", "y"}, {"list", arr({"z"})}})));
}

TEST(CollectionExtensionsTest, DeepMergeMergesNestedDictionariesAndReplacesOtherwise) {
  auto base = mdict({{"a", dict({{"x", 1}, {"y", 2}})}, {"b", dict({{"keep", 1}})}, {"c", 1}});
  // "a" is a dictionary on both sides, so it is merged: x stays 1, y becomes 3 and z is added. For
  // "b" the incoming value is a string, so it replaces the whole dictionary. "c" is kept and "d"
  // is added.
  deepMergeWith(*base, *dict({{"a", dict({{"y", 3}, {"z", 4}})}, {"b", "flat"}, {"d", 5}}));
  EXPECT_TRUE(same(base, dict({{"a", dict({{"x", 1}, {"y", 3}, {"z", 4}})}, {"b", "flat"}, {"c", 1}, {"d", 5}})));
}

TEST(CollectionExtensionsTest, DictionaryMembers) {
  auto d = dict({{"a", 1}, {"b", 2}, {"c", 3}});
  auto odd = dictionaryByFilteringWithBlock(*d, [](const Id&, const Id& v) { return isOdd(v); });
  EXPECT_TRUE(same(odd, dict({{"a", 1}, {"c", 3}})));
  EXPECT_TRUE(dictionaryByFilteringWithBlock(*d, EntryTestBlock())->empty());

  // 2 is even, so the block returns null and "b" disappears from the result instead of mapping to
  // null.
  auto mapped = dictionaryByPerformingBlock(*d, [](const Id&, const Id& v) { return isOdd(v) ? doubled(v) : nullptr; });
  EXPECT_TRUE(same(mapped, dict({{"a", 2}, {"c", 6}})));

  EXPECT_TRUE(same(kv_dictionaryWithKeysAndValuesSwapped(*d), dict({{1, "a"}, {2, "b"}, {3, "c"}})));

  // On the shared key "c" the argument's 30 replaces the receiver's 3.
  EXPECT_TRUE(same(dictionaryByMergingDictionary(d, dict({{"c", 30}, {"d", 4}})),
                   dict({{"a", 1}, {"b", 2}, {"c", 30}, {"d", 4}})));
  // Either side may be null and counts as empty; with both null the result is an empty dictionary,
  // not null.
  EXPECT_TRUE(same(dictionaryByMergingDictionary(nullptr, d), d));
  EXPECT_TRUE(dictionaryByMergingDictionary(nullptr, nullptr)->empty());

  auto m = mdict({{"k", 1}});
  // A null value removes the key, so "k" goes here and just "n" is left after the next call.
  updateObject(*m, nullptr, str("k"));
  updateObject(*m, num(2), str("n"));
  EXPECT_TRUE(same(m, dict({{"n", 2}})));
}

TEST(CollectionExtensionsTest, HasOnlyTextKeys) {
  // With no keys there is none that is not text, so an empty dictionary passes.
  EXPECT_TRUE(hasOnlyTextKeys(*dict({})));
  EXPECT_TRUE(hasOnlyTextKeys(*dict({{"a", 1}, {"b", 2}})));
  EXPECT_FALSE(hasOnlyTextKeys(*dict({{"a", 1}, {2, "b"}})));
}

TEST(CollectionExtensionsTest, MutatingHelpersIgnoreNull) {
  auto array = platform::marr({});
  addObjectIfNotNil(*array, nullptr);
  addObjectIfNotNil(*array, str("a"));
  addObjectsFromArrayIfNotNil(*array, nullptr);
  addObjectsFromArrayIfNotNil(*array, arr({"b"}));
  EXPECT_TRUE(same(array, arr({"a", "b"})));
  // Both elements are strings, so doubled returns null for each and the result is an empty array;
  // a missing block, below, gives null instead.
  EXPECT_TRUE(same(newArrayWithKeyBlock(*array, doubled), arr({})));
  EXPECT_EQ(newArrayWithKeyBlock(*array, KeyBlock()), nullptr);
  // The array holds two elements and the first is returned, so a result here does not prove that
  // there was just one.
  EXPECT_TRUE(same(onlyObject(*array), str("a")));
  EXPECT_EQ(onlyObject(Array()), nullptr);
}

}  // namespace
TEST(DictionaryByConvertingValues, TheBlockChoosesEntriesAndKeys) {
  // An array is not a dictionary, so the result is null, as it is for a null input.
  EXPECT_EQ(foundation::KVDictionaryByConvertingValues(platform::arr({1}), nullptr), nullptr);
  EXPECT_EQ(foundation::KVDictionaryByConvertingValues(nullptr, nullptr), nullptr);
  auto converted = foundation::KVDictionaryByConvertingValues(
      platform::dict({{"a", 1}, {"b", "skip"}, {"c", 3}}),
      [](const platform::Id& key, const platform::Id& value, platform::MutableDictionary& out) {
        // The block writes to out itself, so it may rename keys or write nothing. "a" with 1
        // becomes "x_a" with 10, while "skip" is no number and leaves "b" out.
        auto number = platform::cast<platform::Number>(value);
        if (number) out.setObject(platform::num(number->intValue() * 10), "x_" + platform::describe(key));
      });
  ASSERT_NE(converted, nullptr);
  EXPECT_TRUE(converted->isEqual(*platform::dict({{"x_a", 10}, {"x_c", 30}})));
  // An empty dictionary is valid input even with no block, and gives an empty result, not null.
  auto empty = foundation::KVDictionaryByConvertingValues(platform::dict(), nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->count(), 0u);
}

}  // namespace foundation
