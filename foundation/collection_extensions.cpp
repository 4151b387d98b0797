// The collection extension functions; see collection_extensions.h for the shared conventions.
#include "foundation/collection_extensions.h"

#include <algorithm>
#include <type_traits>
#include <vector>

namespace foundation {

using platform::Array;
using platform::CountedSet;
using platform::Dictionary;
using platform::HashTable;
using platform::MutableArray;
using platform::MutableDictionary;
using platform::MutableOrderedSet;
using platform::MutableSet;
using platform::OrderedSet;
using platform::Set;

namespace {

void requireRange(Range range, size_t count, const char* what) {
  if (range.location > count || range.length > count - range.location)
    throw platform::Exception(platform::kRangeException,
                              std::string(what) + ": range {" + std::to_string(range.location) + ", " +
                                  std::to_string(range.length) + "} extends beyond bounds [0 .. " +
                                  std::to_string(count) + ")");
}

// Collects into an array that exists only once something was produced.
class LazyArray {
 public:
  explicit LazyArray(size_t capacity) : capacity_(capacity) {}
  void add(Id object) {
    if (!object) return;
    if (items_.empty()) items_.reserve(capacity_);
    items_.push_back(std::move(object));
  }
  Ref<Array> result() {
    if (items_.empty()) return sharedEmptyArray();
    return std::make_shared<MutableArray>(std::move(items_));
  }

 private:
  size_t capacity_;
  std::vector<Id> items_;
};

class LazySet {
 public:
  void add(Id object) {
    if (!object) return;
    if (!set_) set_ = std::make_shared<MutableSet>();
    set_->addObject(std::move(object));
  }
  Ref<Set> result() { return set_ ? Ref<Set>(set_) : sharedEmptySet(); }

 private:
  Ref<MutableSet> set_;
};

class LazyOrderedSet {
 public:
  void add(Id object) {
    if (!object) return;
    if (!set_) set_ = std::make_shared<MutableOrderedSet>();
    set_->addObject(std::move(object));
  }
  Ref<OrderedSet> result() { return set_ ? Ref<OrderedSet>(set_) : sharedEmptyOrderedSet(); }

 private:
  Ref<MutableOrderedSet> set_;
};

// Walks an ordered set through its own enumeration, which stops a block that changes the set.
template <class F>
void forEach(const OrderedSet& orderedSet, F&& visit) {
  orderedSet.enumerateObjects([&](const Id& object, size_t, bool&) { visit(object); });
}

template <class F>
void forEach(const Array& array, F&& visit) {
  for (const Id& object : array) visit(object);
}

template <class F>
void forEach(const Set& set, F&& visit) {
  for (const Id& object : set) visit(object);
}

template <class F>
void forEach(const HashTable& table, F&& visit) {
  for (const Id& object : table.allObjects()) visit(object);
}

template <class Collection>
Ref<MutableDictionary> buildDictionary(const Collection& collection, const KeyBlock& keyBlock,
                                       const ValueBlockWithKey& valueBlock) {
  auto out = MutableDictionary::make();
  forEach(collection, [&](const Id& object) {
    Id key = keyBlock(object);
    if (!key) return;
    out->setOrRemove(valueBlock(key, object), key);
  });
  return out;
}

template <class Collection>
Ref<Array> lazyArray(const Collection& collection, size_t capacity, const MapBlock& block) {
  LazyArray out(capacity);
  if (block) forEach(collection, [&](const Id& object) { out.add(block(object)); });
  return out.result();
}

template <class Collection>
Ref<Set> lazySet(const Collection& collection, const MapBlock& block) {
  LazySet out;
  if (block) forEach(collection, [&](const Id& object) { out.add(block(object)); });
  return out.result();
}

template <class Collection>
Ref<OrderedSet> lazyOrderedSet(const Collection& collection, const MapBlock& block) {
  LazyOrderedSet out;
  if (block) forEach(collection, [&](const Id& object) { out.add(block(object)); });
  return out.result();
}

// Adds each non-null `block(object)` to `out` (an array or a set of any kind).
template <class Collection, class Out>
Ref<Out> compactMapInto(const Collection& collection, Ref<Out> out, const MapBlock& block) {
  if (block)
    forEach(collection, [&](const Id& object) {
      if (Id mapped = block(object)) out->addObject(std::move(mapped));
    });
  return out;
}

// Adds each element that passes `test` to `out`.
template <class Collection, class Out>
Ref<Out> filterInto(const Collection& collection, Ref<Out> out, const TestBlock& test) {
  if (test)
    forEach(collection, [&](const Id& object) {
      if (test(object)) out->addObject(object);
    });
  return out;
}

template <class Collection>
Id firstPassing(const Collection& collection, const TestBlock& test) {
  Id found;
  if (!test) return found;
  if constexpr (std::is_same_v<Collection, OrderedSet>) {
    collection.enumerateObjects([&](const Id& object, size_t, bool& stop) {
      if (test(object)) {
        found = object;
        stop = true;
      }
    });
  } else {
    for (const Id& object : collection)
      if (test(object)) return object;
  }
  return found;
}

bool identicalOrEqual(const Id& a, const Id& b) { return a.get() == b.get() || platform::isEqual(a, b); }

}  // namespace

const Ref<Array>& sharedEmptyArray() {
  static const Ref<Array> empty = std::make_shared<Array>();
  return empty;
}

const Ref<Set>& sharedEmptySet() {
  static const Ref<Set> empty = std::make_shared<Set>();
  return empty;
}

const Ref<OrderedSet>& sharedEmptyOrderedSet() {
  static const Ref<OrderedSet> empty = std::make_shared<OrderedSet>();
  return empty;
}

// --- Mapping --------------------------------------------------------------------------------------

Ref<MutableArray> koru_compactMap(const Array& array, const MapBlock& block) {
  return compactMapInto(array, std::make_shared<MutableArray>(), block);
}

Ref<MutableOrderedSet> koru_compactMap(const OrderedSet& orderedSet, const MapBlock& block) {
  return compactMapInto(orderedSet, std::make_shared<MutableOrderedSet>(), block);
}

Ref<MutableSet> koru_compactMap(const Set& set, const MapBlock& block) {
  return compactMapInto(set, std::make_shared<MutableSet>(), block);
}

Ref<MutableArray> arrayByPerformingBlock(const Array& array, const MapBlock& block) {
  return koru_compactMap(array, block);
}

Ref<Array> arrayByPerformingBlock(const OrderedSet& orderedSet, const MapBlock& block) {
  return lazyArray(orderedSet, orderedSet.count(), block);
}

Ref<Array> arrayByPerformingBlock(const Set& set, const MapBlock& block) {
  return lazyArray(set, set.count(), block);
}

Ref<Array> arrayByPerformingBlock(const HashTable& table, const MapBlock& block) {
  return lazyArray(table, table.count(), block);
}

Ref<MutableArray> koru_compactMapWithIndex(const Array& array, const IndexedMapBlock& block) {
  std::vector<Id> out;
  out.reserve(array.count());
  if (block) {
    // The count is read again before each element: the block may shrink the array it walks.
    for (size_t i = 0; i < array.count(); ++i)
      if (Id mapped = block(array.objectAtIndex(i), i)) out.push_back(std::move(mapped));
  }
  return std::make_shared<MutableArray>(std::move(out));
}

Ref<Array> koru_mapWithIndex(const Array& array, const IndexedMapBlock& block) {
  LazyArray out(array.count());
  if (block) {
    size_t index = 0;
    for (const Id& object : array) out.add(block(object, index++));
  }
  return out.result();
}

Ref<MutableArray> arrayByPerformingInRange(const Array& array, Range range, const MapBlock& block) {
  requireRange(range, array.count(), "arrayByPerformingInRange:block:");
  std::vector<Id> out;
  out.reserve(range.length);
  if (block) {
    enumerateObjectsInRange(array, range, [&](const Id& object, size_t, bool&) {
      if (Id mapped = block(object)) out.push_back(std::move(mapped));
    });
  }
  return std::make_shared<MutableArray>(std::move(out));
}

Ref<Array> arrayByPerformingSelector(const Array& array, const MapBlock& selector) {
  return lazyArray(array, array.count(), selector);
}

Ref<Array> arrayByPerformingSelector(const OrderedSet& orderedSet, const MapBlock& selector) {
  return lazyArray(orderedSet, orderedSet.count(), selector);
}

Ref<Set> setByPerformingSelector(const Array& array, const MapBlock& selector) {
  return setByPerformingBlock(array, selector);
}

Ref<Set> setByPerformingSelector(const OrderedSet& orderedSet, const MapBlock& selector) {
  return lazySet(orderedSet, selector);
}

Ref<OrderedSet> orderedSetByPerformingSelector(const Array& array, const MapBlock& selector) {
  return lazyOrderedSet(array, selector);
}

Ref<OrderedSet> orderedSetByPerformingSelector(const OrderedSet& orderedSet, const MapBlock& selector) {
  return lazyOrderedSet(orderedSet, selector);
}

Ref<Set> setByPerformingBlock(const Array& array, const MapBlock& block) { return lazySet(array, block); }

Ref<Set> setByPerformingBlock(const OrderedSet& orderedSet, const MapBlock& block) {
  return lazySet(orderedSet, block);
}

Ref<OrderedSet> orderedSetByPerformingBlock(const Array& array, const MapBlock& block) {
  return lazyOrderedSet(array, block);
}

Ref<CountedSet> countedSetByPerformingBlock(const Array& array, const MapBlock& block) {
  return compactMapInto(array, std::make_shared<CountedSet>(), block);
}

Ref<MutableArray> koru_flattenMap(const Array& array, const MapBlock& block) {
  auto out = std::make_shared<MutableArray>();
  if (!block) return out;
  for (const Id& object : array)
    if (auto items = platform::cast<Array>(block(object))) out->addObjectsFromArray(*items);
  return out;
}

Ref<MutableOrderedSet> koru_flattenMap(const OrderedSet& orderedSet, const MapBlock& block) {
  auto out = std::make_shared<MutableOrderedSet>();
  if (!block) return out;
  forEach(orderedSet, [&](const Id& object) {
    if (auto items = platform::cast<OrderedSet>(block(object))) out->unionOrderedSet(*items);
  });
  return out;
}

Ref<MutableSet> koru_flattenMap(const Set& set, const MapBlock& block) {
  auto out = std::make_shared<MutableSet>();
  if (!block) return out;
  for (const Id& object : set)
    if (auto items = platform::cast<Set>(block(object))) out->unionSet(*items);
  return out;
}

Ref<MutableArray> newArrayWithKeyBlock(const Array& array, const KeyBlock& block) {
  if (!block) return nullptr;
  return koru_compactMap(array, block);
}

Id koru_reduce(const Array& array, Id initial, const ReduceBlock& block) {
  Id accumulator = std::move(initial);
  if (!block) return accumulator;
  for (const Id& object : array) accumulator = block(accumulator, object);
  return accumulator;
}

// --- Filtering and searching ------------------------------------------------------------------------

Ref<Array> koru_arrayByFilteringWithBlock(const Array& array, const TestBlock& test) {
  LazyArray out(array.count());
  if (test)
    for (const Id& object : array)
      if (test(object)) out.add(object);
  return out.result();
}

Ref<MutableSet> koru_setByFilteringWithBlock(const Set& set, const TestBlock& test) {
  return filterInto(set, std::make_shared<MutableSet>(), test);
}

Ref<MutableOrderedSet> koru_orderedSetByFilteringWithBlock(const OrderedSet& orderedSet, const TestBlock& test) {
  return filterInto(orderedSet, std::make_shared<MutableOrderedSet>(), test);
}

Ref<Array> koru_filterDuplicatesUsingKeyBlock(const Array& array, const KeyBlock& keyBlock) {
  std::vector<Id> out;
  if (!keyBlock) return std::make_shared<Array>();
  Set::Storage seen;
  for (const Id& object : array) {
    Id key = keyBlock(object);
    if (key && seen.insert(key).second) out.push_back(object);
  }
  return std::make_shared<Array>(std::move(out));
}

Id koru_firstObjectPassingTest(const Array& array, const TestBlock& test) { return firstPassing(array, test); }

Id koru_firstObjectPassingTest(const OrderedSet& orderedSet, const TestBlock& test) {
  return firstPassing(orderedSet, test);
}

Id koru_firstObjectPassingTest(const Set& set, const TestBlock& test) { return firstPassing(set, test); }

Id firstObjectPassingTest(const Array& array, const TestBlock& test) {
  return koru_firstObjectPassingTest(array, test);
}

Id firstObjectPassingTest(const OrderedSet& orderedSet, const TestBlock& test) {
  return koru_firstObjectPassingTest(orderedSet, test);
}

Id firstObjectPassingTest(const Set& set, const TestBlock& test) {
  return koru_firstObjectPassingTest(set, test);
}

bool koru_containsObjectPassingTest(const Array& array, const TestBlock& test) {
  return koru_firstObjectPassingTest(array, test) != nullptr;
}

bool koru_containsObjectPassingTest(const OrderedSet& orderedSet, const TestBlock& test) {
  return koru_firstObjectPassingTest(orderedSet, test) != nullptr;
}

bool containsObjectPassingTest(const Array& array, const TestBlock& test) {
  return koru_containsObjectPassingTest(array, test);
}

bool containsObjectPassingTest(const OrderedSet& orderedSet, const TestBlock& test) {
  return koru_containsObjectPassingTest(orderedSet, test);
}

bool containsObjectPassingTest(const Set& set, const TestBlock& test) {
  return koru_firstObjectPassingTest(set, test) != nullptr;
}

size_t countObjectsPassingTest(const Array& array, const TestBlock& test) {
  if (!test) return 0;
  size_t count = 0;
  for (const Id& object : array)
    if (test(object)) ++count;
  return count;
}

bool koru_allObjectsPassTest(const Array& array, const TestBlock& test) {
  if (!test) return false;
  for (const Id& object : array)
    if (!test(object)) return false;
  return true;
}

Id onlyObject(const Array& array) { return array.firstObject(); }

Id onlyObject(const OrderedSet& orderedSet) { return orderedSet.firstObject(); }

Id onlyObject(const Set& set) { return set.anyObject(); }

// --- Dictionaries and index sets from arrays ----------------------------------------------------------

namespace {

// The dictionary builders, shared by arrays and ordered sets.
template <class Collection>
Ref<MutableDictionary> byKeyBlock(const Collection& collection, const KeyBlock& keyBlock) {
  if (!keyBlock) return nullptr;
  return buildDictionary(collection, keyBlock, [](const Id&, const Id& object) { return object; });
}

template <class Collection>
Ref<MutableDictionary> byKeyAndValueWithKey(const Collection& collection, const KeyBlock& keyBlock,
                                            const ValueBlockWithKey& valueBlock) {
  if (!keyBlock || !valueBlock) return nullptr;
  return buildDictionary(collection, keyBlock, valueBlock);
}

template <class Collection>
Ref<MutableDictionary> byKeyAndValue(const Collection& collection, const KeyBlock& keyBlock,
                                     const ValueBlock& valueBlock) {
  if (!keyBlock || !valueBlock) return nullptr;
  return buildDictionary(collection, keyBlock, [&](const Id&, const Id& object) { return valueBlock(object); });
}

template <class Collection>
Ref<MutableDictionary> byKeyPath(const Collection& collection, std::string_view keyPath) {
  return buildDictionary(
      collection, [&](const Id& object) { return valueForKeyPath(object, keyPath); },
      [](const Id&, const Id& object) { return object; });
}

template <class Collection>
Ref<MutableDictionary> byKey(const Collection& collection, std::string_view key) {
  return buildDictionary(
      collection, [&](const Id& object) { return valueForKey(object, key); },
      [](const Id&, const Id& object) { return object; });
}

}  // namespace

Ref<MutableDictionary> dictionaryWithKeyBlock(const Array& array, const KeyBlock& keyBlock) {
  return byKeyBlock(array, keyBlock);
}

Ref<MutableDictionary> dictionaryWithKeyBlock(const OrderedSet& orderedSet, const KeyBlock& keyBlock) {
  return byKeyBlock(orderedSet, keyBlock);
}

Ref<MutableDictionary> newDictionaryWithKeyBlock(const Array& array, const KeyBlock& keyBlock) {
  return byKeyBlock(array, keyBlock);
}

Ref<MutableDictionary> newDictionaryWithKeyBlock(const OrderedSet& orderedSet, const KeyBlock& keyBlock) {
  return byKeyBlock(orderedSet, keyBlock);
}

Ref<MutableDictionary> dictionaryWithKeyBlockValueBlockWithKey(const Array& array, const KeyBlock& keyBlock,
                                                               const ValueBlockWithKey& valueBlock) {
  return byKeyAndValueWithKey(array, keyBlock, valueBlock);
}

Ref<MutableDictionary> dictionaryWithKeyBlockValueBlockWithKey(const OrderedSet& orderedSet, const KeyBlock& keyBlock,
                                                               const ValueBlockWithKey& valueBlock) {
  return byKeyAndValueWithKey(orderedSet, keyBlock, valueBlock);
}

Ref<MutableDictionary> newDictionaryWithKeyBlockValueBlockWithKey(const Array& array, const KeyBlock& keyBlock,
                                                                  const ValueBlockWithKey& valueBlock) {
  return byKeyAndValueWithKey(array, keyBlock, valueBlock);
}

Ref<MutableDictionary> newDictionaryWithKeyBlockValueBlockWithKey(const OrderedSet& orderedSet,
                                                                  const KeyBlock& keyBlock,
                                                                  const ValueBlockWithKey& valueBlock) {
  return byKeyAndValueWithKey(orderedSet, keyBlock, valueBlock);
}

Ref<MutableDictionary> dictionaryWithKeyBlockValueBlock(const Array& array, const KeyBlock& keyBlock,
                                                        const ValueBlock& valueBlock) {
  return byKeyAndValue(array, keyBlock, valueBlock);
}

Ref<MutableDictionary> dictionaryWithKeyBlockValueBlock(const OrderedSet& orderedSet, const KeyBlock& keyBlock,
                                                        const ValueBlock& valueBlock) {
  return byKeyAndValue(orderedSet, keyBlock, valueBlock);
}

Ref<MutableDictionary> newDictionaryWithKeyBlockValueBlock(const Array& array, const KeyBlock& keyBlock,
                                                           const ValueBlock& valueBlock) {
  return byKeyAndValue(array, keyBlock, valueBlock);
}

Ref<MutableDictionary> newDictionaryWithKeyBlockValueBlock(const OrderedSet& orderedSet, const KeyBlock& keyBlock,
                                                           const ValueBlock& valueBlock) {
  return byKeyAndValue(orderedSet, keyBlock, valueBlock);
}

Id valueForKey(const Id& object, std::string_view key) {
  auto dictionary = platform::cast<Dictionary>(object);
  return dictionary ? dictionary->objectForKey(key) : nullptr;
}

Id valueForKeyPath(const Id& object, std::string_view keyPath) {
  Id current = object;
  while (current) {
    size_t dot = keyPath.find('.');
    current = valueForKey(current, keyPath.substr(0, dot));
    if (dot == std::string_view::npos) break;
    keyPath.remove_prefix(dot + 1);
  }
  return current;
}

Ref<MutableDictionary> dictionaryWithKey(const Array& array, std::string_view key) { return byKey(array, key); }

Ref<MutableDictionary> dictionaryWithKey(const OrderedSet& orderedSet, std::string_view key) {
  return byKey(orderedSet, key);
}

Ref<MutableDictionary> dictionaryWithKeyPath(const Array& array, std::string_view keyPath) {
  return byKeyPath(array, keyPath);
}

Ref<MutableDictionary> dictionaryWithKeyPath(const OrderedSet& orderedSet, std::string_view keyPath) {
  return byKeyPath(orderedSet, keyPath);
}

Ref<MutableDictionary> dictionaryByGroupingWithKeyBlock(const Array& array, const KeyBlock& keyBlock) {
  auto out = MutableDictionary::make();
  if (!keyBlock) return out;
  for (const Id& object : array) {
    Id key = keyBlock(object);
    if (!key) continue;
    auto group = platform::cast<MutableArray>(out->objectForKey(key));
    if (!group) {
      group = std::make_shared<MutableArray>();
      out->setObject(group, key);
    }
    group->addObject(object);
  }
  return out;
}

Ref<MutableDictionary> kv_indexByValueMap(const Array& array) {
  auto out = MutableDictionary::make();
  size_t index = 0;
  for (const Id& object : array) out->setObject(platform::num(index++), object);
  return out;
}

IndexSet indexesOfObjects(const Array& array, const Array& objects) {
  IndexSet out;
  for (const Id& object : objects) {
    size_t index = array.indexOfObject(object);
    if (index != Array::kNotFound) out.insert(index);
  }
  return out;
}

IndexSet indexesOfObjectsIdenticalTo(const Array& array, const Array& objects) {
  IndexSet out;
  for (const Id& object : objects) {
    for (size_t i = 0; i < array.count(); ++i) {
      if (array.objects()[i].get() == object.get()) {
        out.insert(i);
        break;
      }
    }
  }
  return out;
}

// --- Index access and ranges --------------------------------------------------------------------------

Id koru_safeObjectAtIndex(const Array& array, size_t index) {
  return index < array.count() ? array.objects()[index] : nullptr;
}

Ref<Array> koru_safeObjectsAtIndexes(const Array& array, const IndexSet& indexes) {
  std::vector<Id> out;
  for (size_t index : indexes) {
    if (index >= array.count()) break;  // ascending: every later index is out of range too
    out.push_back(array.objects()[index]);
  }
  return std::make_shared<Array>(std::move(out));
}

Ref<Array> subarrayFromIndex(const Array& array, size_t index) {
  requireRange({index, array.count() - std::min(index, array.count())}, array.count(), "subarrayFromIndex:");
  return std::make_shared<Array>(std::vector<Id>(array.begin() + static_cast<ptrdiff_t>(index), array.end()));
}

Ref<Array> subarrayToIndex(const Array& array, size_t index) {
  size_t end = std::min(index, array.count());
  return std::make_shared<Array>(std::vector<Id>(array.begin(), array.begin() + static_cast<ptrdiff_t>(end)));
}

Ref<OrderedSet> subOrderedSetToIndex(const OrderedSet& orderedSet, size_t index) {
  const std::vector<Id>& objects = orderedSet.objects();
  size_t end = std::min(index, objects.size());
  return std::make_shared<OrderedSet>(std::vector<Id>(objects.begin(), objects.begin() + static_cast<ptrdiff_t>(end)));
}

void enumerateObjectsInRange(const OrderedSet& orderedSet, Range range, const EnumerationBlock& block) {
  requireRange(range, orderedSet.count(), "enumerateObjectsInRange:usingBlock:");
  if (!block) return;
  if (range.location == 0 && range.length == orderedSet.count()) {
    orderedSet.enumerateObjects(block);
    return;
  }
  OrderedSet::IndexSet indexes;
  for (size_t i = range.location; i < range.location + range.length; ++i) indexes.insert(indexes.end(), i);
  orderedSet.enumerateObjectsAtIndexes(indexes, block);
}

void enumerateObjectsInRange(const Array& array, Range range, const EnumerationBlock& block) {
  requireRange(range, array.count(), "enumerateObjectsInRange:usingBlock:");
  if (!block) return;
  bool stop = false;
  for (size_t i = range.location; i < range.location + range.length && i < array.count(); ++i) {
    block(array.objects()[i], i, stop);
    if (stop) break;
  }
}

// --- Non-mutating edits -----------------------------------------------------------------------------

Ref<Array> arrayByAddingObjectIfNotNil(const Array& array, const Id& object) {
  std::vector<Id> out = array.objects();
  if (object) out.push_back(object);
  return std::make_shared<Array>(std::move(out));
}

Ref<Array> arrayByInsertingObjectIfNotNil(const Array& array, const Id& object, size_t index) {
  if (!object) return std::make_shared<Array>(array.objects());
  auto out = arrayByInsertingObject(array, object, index);
  return std::make_shared<Array>(out->objects());
}

Ref<MutableArray> arrayByInsertingObject(const Array& array, const Id& object, size_t index) {
  auto out = std::make_shared<MutableArray>(array.objects());
  out->insertObject(object, index);
  return out;
}

Ref<MutableArray> arrayByRemovingObject(const Array& array, const Id& object) {
  auto out = std::make_shared<MutableArray>(array.objects());
  out->removeObject(object);
  return out;
}

Ref<MutableArray> arrayByRemovingObjectAtIndex(const Array& array, size_t index) {
  auto out = std::make_shared<MutableArray>(array.objects());
  out->removeObjectAtIndex(index);
  return out;
}

Ref<Array> arrayByRemovingObjectAtIndexSet(const Array& array, const IndexSet& indexes) {
  if (indexes.empty()) return std::static_pointer_cast<Array>(array.self());
  // Checked before building anything, so a bad index leaves no partial result behind.
  requireRange({*indexes.rbegin(), 1}, array.count(), "arrayByRemovingObjectAtIndexSet:");
  std::vector<Id> out;
  out.reserve(array.count() - indexes.size());
  for (size_t i = 0; i < array.count(); ++i)
    if (indexes.count(i) == 0) out.push_back(array.objects()[i]);
  return std::make_shared<MutableArray>(std::move(out));
}

Ref<Set> set(const Array& array) {
  if (array.empty()) return sharedEmptySet();
  return std::make_shared<Set>(array.objects());
}

// --- Mutating -------------------------------------------------------------------------------------

void addObjectIfNotNil(MutableArray& array, const Id& object) {
  if (object) array.addObject(object);
}

void addObjectIfNotNil(MutableOrderedSet& orderedSet, const Id& object) {
  if (object) orderedSet.addObject(object);
}

void addObjectsFromArrayIfNotNil(MutableArray& array, const Ref<Array>& objects) {
  if (objects) array.addObjectsFromArray(*objects);
}

void insertObjectIfNotNil(MutableOrderedSet& orderedSet, const Id& object, size_t index) {
  if (object) orderedSet.insertObject(object, index);
}

void removeFirstObject(MutableOrderedSet& orderedSet) {
  if (!orderedSet.empty()) orderedSet.removeObjectAtIndex(0);
}

void addObjectsFromArray(HashTable& table, const Array& objects) {
  for (const Id& object : objects) table.addObject(object);
}

void removeObjects(HashTable& table, const Array& objects) {
  for (const Id& object : objects) table.removeObject(object);
}

void updateObject(MutableDictionary& dictionary, const Id& object, const Id& key) {
  if (!key) return;
  dictionary.setOrRemove(object, key);
}

void koru_removeDuplicates(MutableArray& array) {
  const size_t count = array.count();
  if (count < 2) return;
  const std::vector<Id>& items = array.objects();
  std::vector<bool> repeat(count, false);
  bool any = false;
  for (size_t i = 0; i + 1 < count; ++i) {
    if (repeat[i]) continue;
    for (size_t j = i + 1; j < count; ++j) {
      if (!repeat[j] && items[i]->isEqual(*items[j])) {
        repeat[j] = true;
        any = true;
      }
    }
  }
  if (!any) return;
  std::vector<Id> kept;
  kept.reserve(count);
  for (size_t i = 0; i < count; ++i)
    if (!repeat[i]) kept.push_back(items[i]);
  array.setArray(Array(std::move(kept)));
}

bool koru_replaceObject(MutableDictionary& dictionary, const Id& object, const Id& replacement,
                        bool includingArrayItems) {
  std::vector<Id> replaceKeys;
  std::vector<Id> arrayKeys;
  dictionary.enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
    if (identicalOrEqual(value, object)) {
      replaceKeys.push_back(key);
    } else if (includingArrayItems && platform::isKind<Array>(value)) {
      arrayKeys.push_back(key);
    }
  });

  bool changed = !replaceKeys.empty();
  for (const Id& key : replaceKeys) dictionary.setOrRemove(replacement, key);

  for (const Id& key : arrayKeys) {
    auto items = platform::cast<Array>(dictionary.objectForKey(key));
    if (!items) continue;
    std::vector<Id> edited;
    edited.reserve(items->count());
    bool hit = false;
    for (const Id& item : *items) {
      if (identicalOrEqual(item, object)) {
        hit = true;
        if (replacement) edited.push_back(replacement);
      } else {
        edited.push_back(item);
      }
    }
    if (!hit) continue;
    dictionary.setObject(std::make_shared<MutableArray>(std::move(edited)), key);
    changed = true;
  }
  return changed;
}

MutableDictionary& deepMergeWith(MutableDictionary& dictionary, const Dictionary& other) {
  for (const auto& [key, value] : other.entries()) {
    auto current = platform::cast<Dictionary>(dictionary.objectForKey(key));
    auto incoming = platform::cast<Dictionary>(value);
    if (current && incoming) {
      auto merged = platform::cast<MutableDictionary>(current->mutableCopy());
      deepMergeWith(*merged, *incoming);
      dictionary.setObject(merged, key);
    } else {
      dictionary.setObject(value, key);
    }
  }
  return dictionary;
}

// --- Dictionary members -------------------------------------------------------------------------------

bool hasOnlyTextKeys(const Dictionary& dictionary) {
  bool textKeys = true;
  dictionary.enumerateKeysAndObjects([&](const Id& key, const Id&, bool& stop) {
    textKeys = platform::isKind<platform::String>(key);
    stop = !textKeys;
  });
  return textKeys;
}

Ref<Dictionary> dictionaryByFilteringWithBlock(const Dictionary& dictionary, const EntryTestBlock& test) {
  Dictionary::Entries out;
  if (test)
    dictionary.enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
      if (test(key, value)) out.emplace_back(key, value);
    });
  return Dictionary::make(out);
}

Ref<Dictionary> dictionaryByPerformingBlock(const Dictionary& dictionary, const EntryMapBlock& block) {
  Dictionary::Entries out;
  if (block)
    dictionary.enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
      if (Id mapped = block(key, value)) out.emplace_back(key, std::move(mapped));
    });
  return Dictionary::make(out);
}

Ref<Dictionary> kv_dictionaryWithKeysAndValuesSwapped(const Dictionary& dictionary) {
  Dictionary::Entries out;
  dictionary.enumerateKeysAndObjects(
      [&](const Id& key, const Id& value, bool&) { out.emplace_back(value, key); });
  return Dictionary::make(out);
}

Ref<Dictionary> dictionaryByMergingDictionary(const Ref<Dictionary>& first, const Ref<Dictionary>& second) {
  Dictionary::Entries out;
  if (first) out = first->entries();
  if (second) {
    Dictionary::Entries more = second->entries();
    out.insert(out.end(), more.begin(), more.end());
  }
  return Dictionary::make(out);
}

Ref<platform::MutableDictionary> KVDictionaryByConvertingValues(const Id& object, const ConvertingBlock& block) {
  auto dictionary = platform::cast<platform::Dictionary>(object);
  if (!dictionary) return nullptr;
  auto result = platform::MutableDictionary::make();
  if (block) {
    dictionary->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) { block(key, value, *result); });
  }
  return result;
}

}  // namespace foundation
