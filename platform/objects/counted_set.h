// Counted sets (`NSCountedSet`): a set that also counts how often each distinct (isEqual/hash)
// object was added. Plain sets are in object.h, ordered sets in ordered_set.h.
//
// A counted set is a `Set` whose members are the distinct objects, so everything that reads a
// set (count, containsObject, member, iteration) sees each object once; the counts come only
// from `countForObject`. It is always mutable, like the platform's: `copy()` and
// `mutableCopy()` both give a new counted set with the same counts. Not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/objects/object.h"

namespace platform {

class CountedSet final : public Set {
 public:
  CountedSet() = default;
  /// Counts every element, repeats included; a null element throws kInvalidArgumentException
  /// (nothing is built).
  explicit CountedSet(const std::vector<Id>& objects);

  /// Adds one to the object's count; null throws kInvalidArgumentException.
  void addObject(Id object);
  /// Takes one from the object's count; at zero the object leaves the set. Absent or null
  /// objects change nothing.
  void removeObject(const Id& object);
  void removeAllObjects();
  /// How often the `isEqual` object was added (and not removed); 0 when absent or null.
  [[nodiscard]] size_t countForObject(const Id& object) const;

  [[nodiscard]] std::string className() const override { return "CountedSet"; }
  /// Against another counted set: the same objects with the same counts. Against any other set:
  /// the same distinct objects.
  [[nodiscard]] bool isEqual(const Object& other) const override;
  /// "<CountedSet> (a [2], b [1])".
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;
  [[nodiscard]] Id copy() const override;
  [[nodiscard]] Id mutableCopy() const override { return copy(); }

 private:
  std::unordered_map<Id, size_t, IdHash, IdEqual> counts_;  // keys are exactly Set::objects_
};

}  // namespace platform
