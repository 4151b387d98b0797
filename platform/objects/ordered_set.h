// Ordered sets (`NSOrderedSet` / `NSMutableOrderedSet`): distinct objects (by isEqual/hash) in
// the order they were first added, with index access. Unordered sets are in object.h, counted
// sets in counted_set.h, hash tables with weak memory in hash_table.h.
//
// The conventions of object.h hold: nil elements throw kInvalidArgumentException, indexes out of
// range throw kRangeException, an immutable ordered set never changes and `copy()` of it is the
// set itself, a mutable one is for one thread at a time. Elements are not copied on insertion.
//
// Enumeration with a block checks, after every call of the block, that the set was not changed
// by it; a change throws kGenericException ("... was mutated while being enumerated.") instead
// of walking a list that moved under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <vector>

#include "platform/objects/object.h"

namespace platform {

/// `NSOrderedSet`. Equality: same count and pairwise `isEqual` elements in the same order (only
/// with other ordered sets); the hash is the count.
class OrderedSet : public Object {
 public:
  using Block = std::function<void(const Id& object, size_t index, bool& stop)>;
  /// Ascending, distinct indexes (`NSIndexSet`).
  using IndexSet = std::set<size_t>;

  OrderedSet() = default;
  /// Throws kInvalidArgumentException when an element is null (nothing is built); a repeated
  /// element keeps its first position.
  explicit OrderedSet(const std::vector<Id>& objects);

  [[nodiscard]] size_t count() const { return objects_.size(); }
  [[nodiscard]] bool empty() const { return objects_.empty(); }
  /// Throws kRangeException beyond the end.
  [[nodiscard]] const Id& objectAtIndex(size_t index) const;
  [[nodiscard]] Id firstObject() const { return objects_.empty() ? nullptr : objects_.front(); }
  [[nodiscard]] Id lastObject() const { return objects_.empty() ? nullptr : objects_.back(); }
  [[nodiscard]] bool containsObject(const Id& object) const { return members_.count(object) != 0; }
  /// Index of the `isEqual` element, or Array::kNotFound (also for null).
  [[nodiscard]] size_t indexOfObject(const Id& object) const;
  /// The elements in order (`array`).
  [[nodiscard]] const std::vector<Id>& objects() const { return objects_; }
  [[nodiscard]] std::vector<Id>::const_iterator begin() const { return objects_.begin(); }
  [[nodiscard]] std::vector<Id>::const_iterator end() const { return objects_.end(); }

  /// Calls `block` with each element and its index in order until it sets `stop`.
  void enumerateObjects(const Block& block) const;
  /// The same for the given indexes only, ascending. An index beyond the end throws
  /// kRangeException before the block is called at all.
  void enumerateObjectsAtIndexes(const IndexSet& indexes, const Block& block) const;

  [[nodiscard]] std::string className() const override { return "OrderedSet"; }
  [[nodiscard]] bool isEqual(const Object& other) const override;
  [[nodiscard]] size_t hash() const override { return objects_.size(); }
  /// "{(\n    a,\n    b\n)}", as sets print.
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;
  [[nodiscard]] Id mutableCopy() const override;

 protected:
  std::vector<Id> objects_;
  Set::Storage members_;  // the same objects as objects_, for lookups by isEqual/hash
  uint64_t mutations_ = 0;  // bumped by every change, so enumeration can notice one
};

/// `NSMutableOrderedSet`. Adding or inserting an element that is already present changes
/// nothing (the element keeps its place).
class MutableOrderedSet final : public OrderedSet {
 public:
  using OrderedSet::OrderedSet;

  /// Appends a new element; null throws kInvalidArgumentException.
  void addObject(Id object);
  void addObjectsFromArray(const Array& objects);
  /// `index` may equal the count (append); beyond it throws kRangeException. Null throws
  /// kInvalidArgumentException. Both are checked before anything changes.
  void insertObject(Id object, size_t index);
  /// Removes the `isEqual` element if present.
  void removeObject(const Id& object);
  /// Throws kRangeException beyond the end.
  void removeObjectAtIndex(size_t index);
  void removeAllObjects();
  /// Appends, in `other`'s order, each of its elements that is not yet present.
  void unionOrderedSet(const OrderedSet& other);

  [[nodiscard]] std::string className() const override { return "MutableOrderedSet"; }
  /// An immutable ordered set with the same elements.
  [[nodiscard]] Id copy() const override;
};

/// `oset({1, "two"})`: ordered sets written inline, as `arr` and `set` do for their types.
[[nodiscard]] Ref<OrderedSet> oset(std::initializer_list<Lit> items = {});
[[nodiscard]] Ref<MutableOrderedSet> moset(std::initializer_list<Lit> items = {});

}  // namespace platform
