// Hash tables with strong or weak memory; see hash_table.h for when dead weak entries go.
#include "platform/objects/hash_table.h"

#include <algorithm>

namespace platform {

// Memory kind is fixed at construction and decides which half of a slot is filled. A strong table
// leaves `weak` empty, a weak one leaves `strong` null.
Ref<HashTable> HashTable::strongObjectsHashTable() { return std::make_shared<HashTable>(Memory::Strong); }

Ref<HashTable> HashTable::weakObjectsHashTable() { return std::make_shared<HashTable>(Memory::Weak); }

// Strong slots must not reach the `expired()` test: their `weak` was never set, and an empty
// weak_ptr counts as expired, so each would be taken for dead.
size_t HashTable::count() const {
  if (memory_ == Memory::Strong) return slots_.size();
  return static_cast<size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const auto& entry) { return !entry.second.weak.expired(); }));
}

Id HashTable::member(const Id& object) const {
  if (!object) return nullptr;
  // Unequal objects may share a hash (two arrays of the same length do), so the hash only narrows
  // the search and `isEqual` decides.
  auto [first, last] = slots_.equal_range(object->hash());
  for (auto it = first; it != last; ++it)
    if (Id stored = it->second.get(); stored && stored->isEqual(*object)) return stored;
  return nullptr;
}

Id HashTable::anyObject() const {
  for (const auto& entry : slots_)
    if (Id stored = entry.second.get()) return stored;
  return nullptr;
}

std::vector<Id> HashTable::allObjects() const {
  std::vector<Id> out;
  out.reserve(slots_.size());
  for (const auto& entry : slots_)
    if (Id stored = entry.second.get()) out.push_back(std::move(stored));
  return out;
}

HashTable::Slots::iterator HashTable::find(const Id& object, bool purge) {
  auto [it, last] = slots_.equal_range(object->hash());
  while (it != last) {
    Id stored = it->second.get();
    if (!stored) {
      // Erasing from an unordered_multimap invalidates only the erased iterator, so `last` stays
      // valid and the walk can go on.
      it = purge ? slots_.erase(it) : std::next(it);
      continue;
    }
    if (stored->isEqual(*object)) return it;
    ++it;
  }
  return slots_.end();
}

void HashTable::addObject(Id object) {
  requireObject(object, "addObject:");
  if (find(object, true) != slots_.end()) return;
  // Sweeping is for weak tables only; `sweep` tests `weak` alone and would empty a strong table.
  if (memory_ == Memory::Weak && slots_.size() >= sweepAt_) sweep();
  Slot slot;
  if (memory_ == Memory::Strong) {
    slot.strong = object;
  } else {
    slot.weak = object;
  }
  slots_.emplace(object->hash(), std::move(slot));
}

void HashTable::removeObject(const Id& object) {
  if (!object) return;
  auto it = find(object, true);
  if (it != slots_.end()) slots_.erase(it);
}

void HashTable::removeAllObjects() { slots_.clear(); }

void HashTable::sweep() {
  for (auto it = slots_.begin(); it != slots_.end();) it = it->second.weak.expired() ? slots_.erase(it) : std::next(it);
  // With 20 survivors the next sweep waits for 40 slots; with 5 it waits for the floor of 16.
  // Doubling keeps the cost of sweeping small per added object.
  sweepAt_ = std::max<size_t>(16, slots_.size() * 2);
}

bool HashTable::isEqual(const Object& other) const {
  const auto* table = dynamic_cast<const HashTable*>(&other);
  if (table == nullptr) return false;
  if (table == this) return true;
  // The list pins this table's objects, so none can die between the size check and the lookups.
  // Entries are distinct, so equal counts plus containment one way are enough.
  std::vector<Id> mine = allObjects();
  if (mine.size() != table->count()) return false;
  return std::all_of(mine.begin(), mine.end(), [&](const Id& o) { return table->containsObject(o); });
}

std::string HashTable::descriptionWithIndent(unsigned level) const {
  // The list format of arrays inside the braces of sets.
  return className() + " {" + Array(allObjects()).descriptionWithIndent(level) + "}";
}

Id HashTable::copy() const {
  auto out = std::make_shared<HashTable>(memory_);
  for (Id& o : allObjects()) out->addObject(std::move(o));
  return out;
}

}  // namespace platform
