// Extension methods on arrays, dictionaries, ordered sets and dates: slicing, merging, key
// search, the ordered-set queue and date comparison. Categories are free functions taking the
// receiver first.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/objects/object.h"
#include "platform/objects/ordered_set.h"

namespace widgetsupport {

using platform::Ref;

// --- NSArray(Slicing) -----------------------------------------------------------------------

/// The first min(count, max(n, 0)) elements.
[[nodiscard]] Ref<platform::Array> qm_arrayBySlicingFirstNObjects(const platform::Array& array, int64_t n);
/// The array itself when it has fewer elements than `maximumCount`; otherwise up to
/// `maximumCount` elements starting at max(0, median − maximumCount / 2). A median at or past the
/// end is taken as the last index, so the slice always holds elements; a maximum of 0 or less
/// gives an empty array.
[[nodiscard]] Ref<platform::Array> qm_arrayBySlicingOnMedianIndex(const Ref<platform::Array>& array, int64_t median,
                                                                  int64_t maximumCount);

// --- NSDictionary(Merging), NSDictionary(KeySearch) -----------------------------------------

/// A new immutable dictionary: the receiver's entries with the argument's added over them.
[[nodiscard]] Ref<platform::Dictionary> dictionaryByAddingEntriesFromDictionary(const platform::Dictionary& dictionary,
                                                                                const platform::Dictionary& other);
/// The first key (enumeration order) whose value is `object` itself; null when none.
[[nodiscard]] platform::Id anyKeyForObject(const platform::Dictionary& dictionary, const platform::Id& object);
/// The first key whose value `isEqual`s `object`; null when none.
[[nodiscard]] platform::Id anyKeyForObjectThatEqualsTo(const platform::Dictionary& dictionary,
                                                       const platform::Id& object);
using ValueTest = std::function<bool(const platform::Id& value)>;
/// The first key whose value passes the test; null for none or no test.
[[nodiscard]] platform::Id anyKeyWithMatchingBlock(const platform::Dictionary& dictionary, const ValueTest& test);
/// Every such key in enumeration order; empty for none or no test.
[[nodiscard]] Ref<platform::Array> allKeysWithMatchingBlock(const platform::Dictionary& dictionary,
                                                            const ValueTest& test);

// --- NSMutableOrderedSet(Queue), NSDate(Comparison) -----------------------------------------

/// Moves `object` to the end (appends it when absent).
void qm_putObjectAtEnd(platform::MutableOrderedSet& set, const platform::Id& object);

[[nodiscard]] bool isEarlierThan(const platform::Date& date, const platform::Date& other);
[[nodiscard]] bool isLaterThan(const platform::Date& date, const platform::Date& other);

}  // namespace widgetsupport
