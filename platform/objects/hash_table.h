// Hash tables (`NSHashTable`): an unordered collection of distinct objects (by isEqual/hash)
// that holds its objects either strongly, like a set, or weakly: a weak entry does not keep its
// object alive and vanishes from the table when the object dies. Sets are in object.h.
//
// Every read (count, containsObject, member, allObjects, enumeration through allObjects) sees
// only live objects. The slot of a dead weak entry is reclaimed on the next change that meets
// it, and the whole table is swept whenever it has grown to twice the size of its last sweep, so
// a weak table that sees many short-lived objects does not grow without bound.
//
// Objects may die on any thread while a weak table holds them; that is safe. The table itself
// is for one thread at a time. A hash table is its own mutable form: `copy()` gives a new table
// with the same memory kind and the live objects; `mutableCopy()` throws like it does for other
// types without a separate mutable form.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/objects/object.h"

namespace platform {

class HashTable final : public Object {
 public:
  enum class Memory { Strong, Weak };

  explicit HashTable(Memory memory = Memory::Strong) : memory_(memory) {}
  /// A table that keeps its objects alive (`hashTableWithOptions:` strong memory).
  [[nodiscard]] static Ref<HashTable> strongObjectsHashTable();
  /// A table that does not (`weakObjectsHashTable`).
  [[nodiscard]] static Ref<HashTable> weakObjectsHashTable();

  [[nodiscard]] Memory memory() const { return memory_; }
  /// Live objects.
  [[nodiscard]] size_t count() const;
  [[nodiscard]] bool containsObject(const Id& object) const { return member(object) != nullptr; }
  /// The stored live object `isEqual` to `object`, or null (also for null).
  [[nodiscard]] Id member(const Id& object) const;
  /// Some live object, or null.
  [[nodiscard]] Id anyObject() const;
  /// The live objects, held strongly by the returned list (so they stay alive while a caller
  /// walks it); order unspecified.
  [[nodiscard]] std::vector<Id> allObjects() const;

  /// Adds the object unless an `isEqual` one is present; null throws kInvalidArgumentException.
  void addObject(Id object);
  /// Removes the `isEqual` object; absent or null changes nothing.
  void removeObject(const Id& object);
  void removeAllObjects();

  [[nodiscard]] std::string className() const override { return "HashTable"; }
  /// Another hash table with the same live objects (memory kinds may differ).
  [[nodiscard]] bool isEqual(const Object& other) const override;
  [[nodiscard]] size_t hash() const override { return count(); }
  /// "HashTable {(\n    a,\n    b\n)}".
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;
  [[nodiscard]] Id copy() const override;

 private:
  // One entry: `strong` is set in a strong table, `weak` in a weak one.
  struct Slot {
    Id strong;
    std::weak_ptr<Object> weak;
    [[nodiscard]] Id get() const { return strong ? strong : weak.lock(); }
  };
  // Keyed by the object's hash taken when it was added: a dead weak object cannot be asked.
  using Slots = std::unordered_multimap<size_t, Slot>;

  /// The slot holding the live object equal to `object`, or end(). Drops dead slots of the same
  /// hash on the way when `purge` is set.
  Slots::iterator find(const Id& object, bool purge);
  void sweep();

  Memory memory_;
  Slots slots_;
  size_t sweepAt_ = 16;  // slot count that triggers the next sweep of dead entries
};

}  // namespace platform
