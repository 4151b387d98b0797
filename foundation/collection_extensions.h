// Extension functions over the platform's arrays, ordered sets, sets, counted sets, hash tables
// and dictionaries: mapping with absent
// results dropped, flattening, filtering, folding, searching with a test, building dictionaries
// and sets from arrays, bounds-tolerant index access, non-mutating array edits, deep immutable
// copies, merging and in-place value replacement. Tolerant dictionary reads live elsewhere; the
// ordered dictionary is in ordered_dictionary.h.
//
// Conventions shared by every function here:
// - A block that returns null for an element drops that element; nothing is inserted for it.
// - Results keep the receiver's order (array and ordered-set order; any order for sets, hash
//   tables and dictionaries).
// - "Mutable result": the function returns the mutable collection it filled. "Lazy result": the
//   collection is created on the first element that produces something; when nothing does, the
//   shared empty `Array`, `Set` or `OrderedSet` is returned (a counted set, which is always
//   mutable, comes back as a new empty one instead, so no caller can fill a shared instance).
// - Counted sets are sets: the functions over `Set` take them and see each distinct object once.
//   Hash tables are walked through a snapshot of their live objects, so a weak entry cannot die
//   half-way through a call.
// - Functions over ordered sets walk them with the set's own enumeration: a block that changes
//   the set it walks gets kGenericException instead of a walk over a moved list.
// - An absent (empty) block or test matches nothing and maps nothing: the functions never call
//   an empty std::function. A null key produced by a key block skips that element, since
//   collections cannot hold null.
// - Functions that change their receiver take the mutable type, so calling them on an immutable
//   collection does not compile.
// - Functions that may hand back the receiver itself need it to be owned by a shared_ptr, like
//   every object of the model.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "platform/objects/counted_set.h"
#include "platform/objects/hash_table.h"
#include "platform/objects/object.h"
#include "platform/objects/ordered_set.h"

namespace foundation {

using platform::Id;
using platform::Ref;

/// A run of indexes (`NSRange`).
struct Range {
  size_t location = 0;
  size_t length = 0;
};

/// Indexes into an array, ascending and distinct (`NSIndexSet`).
using IndexSet = std::set<size_t>;

using MapBlock = std::function<Id(const Id& object)>;
using IndexedMapBlock = std::function<Id(const Id& object, size_t index)>;
using TestBlock = std::function<bool(const Id& object)>;
using KeyBlock = std::function<Id(const Id& object)>;
using ValueBlock = std::function<Id(const Id& object)>;
using ValueBlockWithKey = std::function<Id(const Id& key, const Id& object)>;
using ReduceBlock = std::function<Id(const Id& accumulator, const Id& object)>;
using EnumerationBlock = std::function<void(const Id& object, size_t index, bool& stop)>;
using EntryTestBlock = std::function<bool(const Id& key, const Id& value)>;
using EntryMapBlock = std::function<Id(const Id& key, const Id& value)>;

/// The process-wide empty immutable array, set and ordered set that lazy results hand out.
[[nodiscard]] const Ref<platform::Array>& sharedEmptyArray();
[[nodiscard]] const Ref<platform::Set>& sharedEmptySet();
[[nodiscard]] const Ref<platform::OrderedSet>& sharedEmptyOrderedSet();

// --- Mapping --------------------------------------------------------------------------------------

/// Non-null block results in order; mutable result (empty when nothing).
[[nodiscard]] Ref<platform::MutableArray> koru_compactMap(const platform::Array& array, const MapBlock& block);
[[nodiscard]] Ref<platform::MutableOrderedSet> koru_compactMap(const platform::OrderedSet& orderedSet,
                                                               const MapBlock& block);
[[nodiscard]] Ref<platform::MutableSet> koru_compactMap(const platform::Set& set, const MapBlock& block);
/// Array: `koru_compactMap`. Ordered set, set, hash table: lazy array of the non-null results.
[[nodiscard]] Ref<platform::MutableArray> arrayByPerformingBlock(const platform::Array& array, const MapBlock& block);
[[nodiscard]] Ref<platform::Array> arrayByPerformingBlock(const platform::OrderedSet& orderedSet,
                                                          const MapBlock& block);
[[nodiscard]] Ref<platform::Array> arrayByPerformingBlock(const platform::Set& set, const MapBlock& block);
[[nodiscard]] Ref<platform::Array> arrayByPerformingBlock(const platform::HashTable& table, const MapBlock& block);
/// The block gets each element and its index; mutable result.
[[nodiscard]] Ref<platform::MutableArray> koru_compactMapWithIndex(const platform::Array& array,
                                                                   const IndexedMapBlock& block);
/// The block gets a running index that counts every element from 0, whether or not its result
/// is null; lazy result.
[[nodiscard]] Ref<platform::Array> koru_mapWithIndex(const platform::Array& array, const IndexedMapBlock& block);
/// Only the elements of `range`, in order; mutable result. A range beyond the end throws
/// `kRangeException`.
[[nodiscard]] Ref<platform::MutableArray> arrayByPerformingInRange(const platform::Array& array, Range range,
                                                                   const MapBlock& block);
/// A message without argument sent to each element (a callable standing in for the selector);
/// lazy array, set or ordered set of the non-null answers.
[[nodiscard]] Ref<platform::Array> arrayByPerformingSelector(const platform::Array& array, const MapBlock& selector);
[[nodiscard]] Ref<platform::Array> arrayByPerformingSelector(const platform::OrderedSet& orderedSet,
                                                             const MapBlock& selector);
[[nodiscard]] Ref<platform::Set> setByPerformingSelector(const platform::Array& array, const MapBlock& selector);
[[nodiscard]] Ref<platform::Set> setByPerformingSelector(const platform::OrderedSet& orderedSet,
                                                         const MapBlock& selector);
[[nodiscard]] Ref<platform::OrderedSet> orderedSetByPerformingSelector(const platform::Array& array,
                                                                       const MapBlock& selector);
[[nodiscard]] Ref<platform::OrderedSet> orderedSetByPerformingSelector(const platform::OrderedSet& orderedSet,
                                                                       const MapBlock& selector);
/// Lazy set of the non-null results.
[[nodiscard]] Ref<platform::Set> setByPerformingBlock(const platform::Array& array, const MapBlock& block);
[[nodiscard]] Ref<platform::Set> setByPerformingBlock(const platform::OrderedSet& orderedSet, const MapBlock& block);
/// Lazy ordered set of the non-null results (repeats keep their first position).
[[nodiscard]] Ref<platform::OrderedSet> orderedSetByPerformingBlock(const platform::Array& array,
                                                                    const MapBlock& block);
/// Counted set of the non-null results, each counted as often as it was produced; a new empty
/// counted set when nothing was.
[[nodiscard]] Ref<platform::CountedSet> countedSetByPerformingBlock(const platform::Array& array,
                                                                    const MapBlock& block);
/// The block returns an array (null counts as empty, anything else is ignored); the arrays'
/// elements concatenated in order; mutable result.
[[nodiscard]] Ref<platform::MutableArray> koru_flattenMap(const platform::Array& array, const MapBlock& block);
/// The block returns an ordered set; only ordered sets are merged (`unionOrderedSet`), in order.
[[nodiscard]] Ref<platform::MutableOrderedSet> koru_flattenMap(const platform::OrderedSet& orderedSet,
                                                               const MapBlock& block);
/// The block returns a set; only sets are merged.
[[nodiscard]] Ref<platform::MutableSet> koru_flattenMap(const platform::Set& set, const MapBlock& block);
/// Null without a block; else the non-null results.
[[nodiscard]] Ref<platform::MutableArray> newArrayWithKeyBlock(const platform::Array& array, const KeyBlock& block);
/// Folds left: accumulator = block(accumulator, element); the initial value for an empty array
/// (or without a block).
[[nodiscard]] Id koru_reduce(const platform::Array& array, Id initial, const ReduceBlock& block);

// --- Filtering and searching ------------------------------------------------------------------------

/// Elements passing the test; lazy result.
[[nodiscard]] Ref<platform::Array> koru_arrayByFilteringWithBlock(const platform::Array& array, const TestBlock& test);
[[nodiscard]] Ref<platform::MutableSet> koru_setByFilteringWithBlock(const platform::Set& set, const TestBlock& test);
/// Passing elements in order; mutable result.
[[nodiscard]] Ref<platform::MutableOrderedSet> koru_orderedSetByFilteringWithBlock(const platform::OrderedSet& orderedSet,
                                                                                   const TestBlock& test);
/// Keeps the first element for each key (keys compared by isEqual/hash); elements whose key is
/// null are dropped. Immutable result.
[[nodiscard]] Ref<platform::Array> koru_filterDuplicatesUsingKeyBlock(const platform::Array& array,
                                                                      const KeyBlock& keyBlock);
/// First element (enumeration order) passing the test, or null.
[[nodiscard]] Id koru_firstObjectPassingTest(const platform::Array& array, const TestBlock& test);
[[nodiscard]] Id koru_firstObjectPassingTest(const platform::OrderedSet& orderedSet, const TestBlock& test);
[[nodiscard]] Id koru_firstObjectPassingTest(const platform::Set& set, const TestBlock& test);
[[nodiscard]] Id firstObjectPassingTest(const platform::Array& array, const TestBlock& test);
[[nodiscard]] Id firstObjectPassingTest(const platform::OrderedSet& orderedSet, const TestBlock& test);
[[nodiscard]] Id firstObjectPassingTest(const platform::Set& set, const TestBlock& test);
[[nodiscard]] bool koru_containsObjectPassingTest(const platform::Array& array, const TestBlock& test);
[[nodiscard]] bool koru_containsObjectPassingTest(const platform::OrderedSet& orderedSet, const TestBlock& test);
[[nodiscard]] bool containsObjectPassingTest(const platform::Array& array, const TestBlock& test);
[[nodiscard]] bool containsObjectPassingTest(const platform::OrderedSet& orderedSet, const TestBlock& test);
[[nodiscard]] bool containsObjectPassingTest(const platform::Set& set, const TestBlock& test);
/// 0 without a test.
[[nodiscard]] size_t countObjectsPassingTest(const platform::Array& array, const TestBlock& test);
/// False without a test; true for an empty array.
[[nodiscard]] bool koru_allObjectsPassTest(const platform::Array& array, const TestBlock& test);
/// The first element (array, ordered set) or any element (set); does not check that there is
/// only one.
[[nodiscard]] Id onlyObject(const platform::Array& array);
[[nodiscard]] Id onlyObject(const platform::OrderedSet& orderedSet);
[[nodiscard]] Id onlyObject(const platform::Set& set);

// --- Dictionaries and index sets from arrays and ordered sets ------------------------------------------
// Each dictionary builder has the same form over an ordered set, walking it in order.

/// Null without a key block. Else key block(element) → element; null keys skipped, later
/// elements replace earlier ones with an equal key.
[[nodiscard]] Ref<platform::MutableDictionary> dictionaryWithKeyBlock(const platform::Array& array,
                                                                      const KeyBlock& keyBlock);
[[nodiscard]] Ref<platform::MutableDictionary> newDictionaryWithKeyBlock(const platform::Array& array,
                                                                         const KeyBlock& keyBlock);
[[nodiscard]] Ref<platform::MutableDictionary> dictionaryWithKeyBlock(const platform::OrderedSet& orderedSet,
                                                                      const KeyBlock& keyBlock);
[[nodiscard]] Ref<platform::MutableDictionary> newDictionaryWithKeyBlock(const platform::OrderedSet& orderedSet,
                                                                         const KeyBlock& keyBlock);
/// Null without either block. For each element with a non-null key: a non-null value is stored
/// under the key, a null value removes what an earlier element stored there.
[[nodiscard]] Ref<platform::MutableDictionary> dictionaryWithKeyBlockValueBlockWithKey(
    const platform::Array& array, const KeyBlock& keyBlock, const ValueBlockWithKey& valueBlock);
[[nodiscard]] Ref<platform::MutableDictionary> newDictionaryWithKeyBlockValueBlockWithKey(
    const platform::Array& array, const KeyBlock& keyBlock, const ValueBlockWithKey& valueBlock);
[[nodiscard]] Ref<platform::MutableDictionary> dictionaryWithKeyBlockValueBlockWithKey(
    const platform::OrderedSet& orderedSet, const KeyBlock& keyBlock, const ValueBlockWithKey& valueBlock);
[[nodiscard]] Ref<platform::MutableDictionary> newDictionaryWithKeyBlockValueBlockWithKey(
    const platform::OrderedSet& orderedSet, const KeyBlock& keyBlock, const ValueBlockWithKey& valueBlock);
/// As above with a value block that does not take the key.
[[nodiscard]] Ref<platform::MutableDictionary> dictionaryWithKeyBlockValueBlock(const platform::Array& array,
                                                                                const KeyBlock& keyBlock,
                                                                                const ValueBlock& valueBlock);
[[nodiscard]] Ref<platform::MutableDictionary> newDictionaryWithKeyBlockValueBlock(const platform::Array& array,
                                                                                   const KeyBlock& keyBlock,
                                                                                   const ValueBlock& valueBlock);
[[nodiscard]] Ref<platform::MutableDictionary> dictionaryWithKeyBlockValueBlock(
    const platform::OrderedSet& orderedSet, const KeyBlock& keyBlock, const ValueBlock& valueBlock);
[[nodiscard]] Ref<platform::MutableDictionary> newDictionaryWithKeyBlockValueBlock(
    const platform::OrderedSet& orderedSet, const KeyBlock& keyBlock, const ValueBlock& valueBlock);
/// Key-value lookup as the platform's `valueForKey:` does it for dictionaries: a dictionary
/// element answers its entry for `key`; other objects answer null.
[[nodiscard]] Id valueForKey(const Id& object, std::string_view key);
/// `valueForKey` along a dotted path ("a.b.c").
[[nodiscard]] Id valueForKeyPath(const Id& object, std::string_view keyPath);
/// valueForKey(element, key) → element, later elements win; elements without a value skipped.
[[nodiscard]] Ref<platform::MutableDictionary> dictionaryWithKey(const platform::Array& array, std::string_view key);
[[nodiscard]] Ref<platform::MutableDictionary> dictionaryWithKeyPath(const platform::Array& array,
                                                                     std::string_view keyPath);
[[nodiscard]] Ref<platform::MutableDictionary> dictionaryWithKey(const platform::OrderedSet& orderedSet,
                                                                 std::string_view key);
[[nodiscard]] Ref<platform::MutableDictionary> dictionaryWithKeyPath(const platform::OrderedSet& orderedSet,
                                                                     std::string_view keyPath);
/// Key → mutable array of the elements that produced it, in order; null keys skipped.
[[nodiscard]] Ref<platform::MutableDictionary> dictionaryByGroupingWithKeyBlock(const platform::Array& array,
                                                                                const KeyBlock& keyBlock);
/// Element → its index as a Number; for repeated elements the last index wins.
[[nodiscard]] Ref<platform::MutableDictionary> kv_indexByValueMap(const platform::Array& array);
/// The first index of each element of `objects` found in the array (equal, or identical).
[[nodiscard]] IndexSet indexesOfObjects(const platform::Array& array, const platform::Array& objects);
[[nodiscard]] IndexSet indexesOfObjectsIdenticalTo(const platform::Array& array, const platform::Array& objects);

// --- Index access and ranges --------------------------------------------------------------------------

/// The element, or null when the index is not below the count.
[[nodiscard]] Id koru_safeObjectAtIndex(const platform::Array& array, size_t index);
/// The elements at those of `indexes` that are below the count, ascending; immutable result.
[[nodiscard]] Ref<platform::Array> koru_safeObjectsAtIndexes(const platform::Array& array, const IndexSet& indexes);
/// Elements from `index` to the end; an index beyond the count throws `kRangeException`.
[[nodiscard]] Ref<platform::Array> subarrayFromIndex(const platform::Array& array, size_t index);
/// The first min(count, index) elements.
[[nodiscard]] Ref<platform::Array> subarrayToIndex(const platform::Array& array, size_t index);
/// The first min(count, index) elements as a new immutable ordered set (the elements are shared,
/// not copied).
[[nodiscard]] Ref<platform::OrderedSet> subOrderedSetToIndex(const platform::OrderedSet& orderedSet, size_t index);
/// Calls the block for each index of `range` in ascending order until it sets `stop`; a range
/// beyond the end throws `kRangeException` before any call.
void enumerateObjectsInRange(const platform::Array& array, Range range, const EnumerationBlock& block);
void enumerateObjectsInRange(const platform::OrderedSet& orderedSet, Range range, const EnumerationBlock& block);

// --- Non-mutating edits -----------------------------------------------------------------------------

/// Null object: an immutable copy of the array; else a new array with the object appended.
[[nodiscard]] Ref<platform::Array> arrayByAddingObjectIfNotNil(const platform::Array& array, const Id& object);
[[nodiscard]] Ref<platform::Array> arrayByInsertingObjectIfNotNil(const platform::Array& array, const Id& object,
                                                                  size_t index);
/// Mutable copies with one edit; bad indexes throw `kRangeException`, a null object
/// `kInvalidArgumentException`.
[[nodiscard]] Ref<platform::MutableArray> arrayByInsertingObject(const platform::Array& array, const Id& object,
                                                                 size_t index);
[[nodiscard]] Ref<platform::MutableArray> arrayByRemovingObject(const platform::Array& array, const Id& object);
[[nodiscard]] Ref<platform::MutableArray> arrayByRemovingObjectAtIndex(const platform::Array& array, size_t index);
/// An empty index set gives the receiver itself; otherwise a mutable copy without those indexes
/// (an index beyond the end throws `kRangeException`).
[[nodiscard]] Ref<platform::Array> arrayByRemovingObjectAtIndexSet(const platform::Array& array,
                                                                   const IndexSet& indexes);
/// The array's distinct elements; the shared empty set for an empty array.
[[nodiscard]] Ref<platform::Set> set(const platform::Array& array);

// --- Mutating -------------------------------------------------------------------------------------

void addObjectIfNotNil(platform::MutableArray& array, const Id& object);
void addObjectIfNotNil(platform::MutableOrderedSet& orderedSet, const Id& object);
void addObjectsFromArrayIfNotNil(platform::MutableArray& array, const Ref<platform::Array>& objects);
/// Null: nothing, whatever the index. Otherwise `insertObject` (a bad index throws
/// `kRangeException`; an element already present stays where it is).
void insertObjectIfNotNil(platform::MutableOrderedSet& orderedSet, const Id& object, size_t index);
/// Removes index 0 when the set is not empty.
void removeFirstObject(platform::MutableOrderedSet& orderedSet);
/// `addObject` / `removeObject` for each element of `objects`.
void addObjectsFromArray(platform::HashTable& table, const platform::Array& objects);
void removeObjects(platform::HashTable& table, const platform::Array& objects);
/// A value sets it, null removes the key.
void updateObject(platform::MutableDictionary& dictionary, const Id& object, const Id& key);
/// Removes every later repeat (isEqual) so each value keeps its first position.
void koru_removeDuplicates(platform::MutableArray& array);
/// Replaces (or, with a null replacement, removes) every top-level value identical or equal to
/// `object`, and with `includingArrayItems` every such item of top-level arrays. Nested
/// dictionaries and arrays inside arrays are not entered. Answers whether anything changed.
bool koru_replaceObject(platform::MutableDictionary& dictionary, const Id& object, const Id& replacement,
                        bool includingArrayItems);
/// Merges `other` into `dictionary`: where both hold a dictionary under a key, the two are
/// merged recursively (into a mutable copy); otherwise `other`'s value replaces the current one.
/// Returns `dictionary`.
platform::MutableDictionary& deepMergeWith(platform::MutableDictionary& dictionary, const platform::Dictionary& other);

// --- Dictionary members -------------------------------------------------------------------------------

/// Whether every key is text (true for an empty dictionary): payload readers read only
/// dictionaries keyed by text.
[[nodiscard]] bool hasOnlyTextKeys(const platform::Dictionary& dictionary);
/// Entries for which the test answers true; immutable result (empty without a test).
[[nodiscard]] Ref<platform::Dictionary> dictionaryByFilteringWithBlock(const platform::Dictionary& dictionary,
                                                                       const EntryTestBlock& test);
/// key → block(key, value), null results dropped; immutable result.
[[nodiscard]] Ref<platform::Dictionary> dictionaryByPerformingBlock(const platform::Dictionary& dictionary,
                                                                    const EntryMapBlock& block);
/// value → key; for equal values the entry enumerated last wins.
[[nodiscard]] Ref<platform::Dictionary> kv_dictionaryWithKeysAndValuesSwapped(const platform::Dictionary& dictionary);
/// A plain dictionary of `first`'s entries then `second`'s (`second` wins a repeated key). Only
/// one given: a copy of it; neither: an empty dictionary. The ordered dictionary has its own
/// form that keeps order.
[[nodiscard]] Ref<platform::Dictionary> dictionaryByMergingDictionary(const Ref<platform::Dictionary>& first,
                                                                      const Ref<platform::Dictionary>& second);

/// Null unless `object` is a dictionary; otherwise a new mutable dictionary that `block` fills:
/// it is called once per entry, in the dictionary's order, with the result to write into, and
/// decides which entries go in and under which key.
using ConvertingBlock = std::function<void(const Id& key, const Id& value, platform::MutableDictionary& result)>;
[[nodiscard]] Ref<platform::MutableDictionary> KVDictionaryByConvertingValues(const Id& object,
                                                                              const ConvertingBlock& block);

// Deep immutable copies are platform::deepImmutableCopy (platform/objects/deep_copy.h).

}  // namespace foundation
