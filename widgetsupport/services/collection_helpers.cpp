// Collection and date helpers over the platform's collection types.
#include "widgetsupport/services/collection_helpers.h"

#include <algorithm>
#include <vector>

namespace widgetsupport {
namespace {

// Slices arrays, merges and searches dictionaries, reorders ordered sets and compares dates, with
// no state kept between calls. slice copies a range without checking it, so both slicing functions
// bring their numbers into bounds first. The searches for a single key differ only in the test
// they pass to firstKey, which ends the enumeration at the first match. Apart from
// qm_putObjectAtEnd, the functions leave their receiver unchanged.
Ref<platform::Array> slice(const platform::Array& array, size_t start, size_t length) {
  const auto& objects = array.objects();
  return std::make_shared<platform::Array>(
      std::vector<platform::Id>(objects.begin() + static_cast<std::ptrdiff_t>(start),
                                objects.begin() + static_cast<std::ptrdiff_t>(start + length)));
}

platform::Id firstKey(const platform::Dictionary& dictionary, const ValueTest& test) {
  platform::Id found;
  dictionary.enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool& stop) {
    if (test(value)) {
      found = key;
      stop = true;
    }
  });
  return found;
}

}  // namespace

Ref<platform::Array> qm_arrayBySlicingFirstNObjects(const platform::Array& array, int64_t n) {
  // Clamped while still signed, since a negative n cast to size_t would turn into a huge length.
  // With 3 elements, n = -1 takes 0 and n = 5 takes 3.
  const auto take = static_cast<size_t>(std::clamp<int64_t>(n, 0, static_cast<int64_t>(array.count())));
  return slice(array, 0, take);
}

Ref<platform::Array> qm_arrayBySlicingOnMedianIndex(const Ref<platform::Array>& array, int64_t median,
                                                    int64_t maximumCount) {
  const auto count = static_cast<int64_t>(array->count());
  if (count < maximumCount) return array;
  // Past this line the array has at least one element, so count - 1 below is a valid index.
  if (maximumCount <= 0 || count == 0) return std::make_shared<platform::Array>();
  // A median past the end would put the start past it too (a negative length); the last index is
  // the nearest median there is.
  median = std::min(median, count - 1);
  const int64_t start = std::max<int64_t>(0, median - maximumCount / 2);
  // With 10 elements and a maximum of 4, median 5 starts at 3 and gives indices 3 to 6. Median 9
  // starts at 7 and gives only 3 elements, as the window is not moved back to fill up.
  return slice(*array, static_cast<size_t>(start), static_cast<size_t>(std::min(count - start, maximumCount)));
}

Ref<platform::Dictionary> dictionaryByAddingEntriesFromDictionary(const platform::Dictionary& dictionary,
                                                                  const platform::Dictionary& other) {
  auto merged = platform::MutableDictionary::make();
  // The order decides conflicts: `other` comes second, so {a: 1, b: 2} merged with {b: 3} gives
  // {a: 1, b: 3}.
  for (const platform::Dictionary* source : {&dictionary, &other}) {
    source->enumerateKeysAndObjects(
        [&](const platform::Id& key, const platform::Id& value, bool&) { merged->setObject(value, key); });
  }
  return platform::cast<platform::Dictionary>(merged->copy());
}

platform::Id anyKeyForObject(const platform::Dictionary& dictionary, const platform::Id& object) {
  // Compares pointers, so an equal but separate object is not found.
  return firstKey(dictionary, [&](const platform::Id& value) { return value == object; });
}

platform::Id anyKeyForObjectThatEqualsTo(const platform::Dictionary& dictionary, const platform::Id& object) {
  // isEqual takes a reference, so a null object must be turned away before it is dereferenced.
  if (!object) return nullptr;
  return firstKey(dictionary, [&](const platform::Id& value) { return value && value->isEqual(*object); });
}

platform::Id anyKeyWithMatchingBlock(const platform::Dictionary& dictionary, const ValueTest& test) {
  // Calling an empty std::function throws, and firstKey does not check for one.
  if (!test) return nullptr;
  return firstKey(dictionary, test);
}

Ref<platform::Array> allKeysWithMatchingBlock(const platform::Dictionary& dictionary, const ValueTest& test) {
  std::vector<platform::Id> keys;
  if (test) {
    dictionary.enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
      if (test(value)) keys.push_back(key);
    });
  }
  return std::make_shared<platform::Array>(std::move(keys));
}

void qm_putObjectAtEnd(platform::MutableOrderedSet& set, const platform::Id& object) {
  // Removed first because adding an object the set already holds would leave it in its old place:
  // [a, b, c] with a becomes [b, c, a].
  set.removeObject(object);
  set.addObject(object);
}

bool isEarlierThan(const platform::Date& date, const platform::Date& other) {
  // The comparison is strict, here and in isLaterThan: of two equal dates neither is earlier or
  // later.
  return date.timeIntervalSinceReferenceDate() < other.timeIntervalSinceReferenceDate();
}

bool isLaterThan(const platform::Date& date, const platform::Date& other) {
  return date.timeIntervalSinceReferenceDate() > other.timeIntervalSinceReferenceDate();
}

}  // namespace widgetsupport
