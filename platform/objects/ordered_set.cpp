// Ordered sets: a list for the order and a hash set of the same objects for membership.
#include "platform/objects/ordered_set.h"

#include <algorithm>

namespace platform {

OrderedSet::OrderedSet(const std::vector<Id>& objects) {
  for (const Id& o : objects) requireObject(o, "ordered set element");
  objects_.reserve(objects.size());
  // The insert into members_ decides whether an element is new: for a, b, a the third insert
  // reports false, so objects_ ends as a, b. Both containers then hold the same pointers, which
  // indexOfObject relies on when it searches by identity.
  for (const Id& o : objects)
    if (members_.insert(o).second) objects_.push_back(o);
}

const Id& OrderedSet::objectAtIndex(size_t index) const {
  requireIndex(index, objects_.size(), "objectAtIndex:");
  return objects_[index];
}

size_t OrderedSet::indexOfObject(const Id& object) const {
  auto it = members_.find(object);
  if (!object || it == members_.end()) return Array::kNotFound;
  // The stored object is found by identity, which is cheaper than isEqual along the list.
  const Object* stored = it->get();
  for (size_t i = 0; i < objects_.size(); ++i)
    if (objects_[i].get() == stored) return i;
  return Array::kNotFound;
}

void OrderedSet::enumerateObjects(const Block& block) const {
  if (!block) return;
  const uint64_t mutations = mutations_;
  bool stop = false;
  for (size_t i = 0; i < objects_.size(); ++i) {
    Id object = objects_[i];  // held: the block may drop the set's reference
    block(object, i, stop);
    // Tested before stop, so a block that changes the set and also sets stop still gets the
    // exception.
    if (mutations_ != mutations)
      throw Exception(kGenericException, "Collection <" + className() + "> was mutated while being enumerated.");
    if (stop) break;
  }
}

void OrderedSet::enumerateObjectsAtIndexes(const IndexSet& indexes, const Block& block) const {
  // The indexes are sorted, so checking the largest covers the rest: with five elements, 0, 2, 5
  // throws before the block sees index 0. This check also runs when the block is null.
  if (!indexes.empty()) requireIndex(*indexes.rbegin(), objects_.size(), "enumerateObjectsAtIndexes:usingBlock:");
  if (!block) return;
  const uint64_t mutations = mutations_;
  bool stop = false;
  for (size_t i : indexes) {
    Id object = objects_[i];
    block(object, i, stop);
    if (mutations_ != mutations)
      throw Exception(kGenericException, "Collection <" + className() + "> was mutated while being enumerated.");
    if (stop) break;
  }
}

// The cast accepts derived classes too, so a mutable and an immutable ordered set with equal
// elements in the same order compare equal.
bool OrderedSet::isEqual(const Object& other) const {
  const auto* o = dynamic_cast<const OrderedSet*>(&other);
  if (o == nullptr || o->objects_.size() != objects_.size()) return false;
  for (size_t i = 0; i < objects_.size(); ++i)
    if (!objects_[i]->isEqual(*o->objects_[i])) return false;
  return true;
}

std::string OrderedSet::descriptionWithIndent(unsigned level) const {
  // The list format of arrays inside the braces of sets.
  return "{" + Array(objects_).descriptionWithIndent(level) + "}";
}

Id OrderedSet::mutableCopy() const { return std::make_shared<MutableOrderedSet>(objects_); }

void MutableOrderedSet::addObject(Id object) {
  requireObject(object, "addObject:");
  // A duplicate returns before the counter moves, so re-adding a present element during an
  // enumeration does not make it throw.
  if (!members_.insert(object).second) return;
  objects_.push_back(std::move(object));
  ++mutations_;
}

void MutableOrderedSet::addObjectsFromArray(const Array& objects) {
  for (const Id& o : objects) addObject(o);
}

void MutableOrderedSet::insertObject(Id object, size_t index) {
  requireObject(object, "insertObject:atIndex:");
  // The bound is one past the count because appending is allowed: with three elements, 0 to 3 pass
  // and 4 throws. It must come before the insert into members_, or a bad index would leave an
  // element there that objects_ lacks.
  requireIndex(index, objects_.size() + 1, "insertObject:atIndex:");
  if (!members_.insert(object).second) return;
  objects_.insert(objects_.begin() + static_cast<ptrdiff_t>(index), std::move(object));
  ++mutations_;
}

void MutableOrderedSet::removeObject(const Id& object) {
  // The object may be a reference into objects_ itself, so it is not read again once its index is
  // known.
  size_t index = indexOfObject(object);
  if (index != Array::kNotFound) removeObjectAtIndex(index);
}

void MutableOrderedSet::removeObjectAtIndex(size_t index) {
  requireIndex(index, objects_.size(), "removeObjectAtIndex:");
  // Must precede the erase from objects_, which shifts later elements down: removing index 1 of a,
  // b, c in the other order would take c out of members_ and leave b.
  members_.erase(objects_[index]);
  objects_.erase(objects_.begin() + static_cast<ptrdiff_t>(index));
  ++mutations_;
}

void MutableOrderedSet::removeAllObjects() {
  objects_.clear();
  members_.clear();
  ++mutations_;
}

void MutableOrderedSet::unionOrderedSet(const OrderedSet& other) {
  // Read the other side fully first: it may be this set.
  std::vector<Id> items = other.objects();
  // Moving from items empties only the local copy, not the other set.
  for (Id& o : items) addObject(std::move(o));
}

Id MutableOrderedSet::copy() const { return std::make_shared<OrderedSet>(objects_); }

Ref<OrderedSet> oset(std::initializer_list<Lit> items) {
  std::vector<Id> ids;
  ids.reserve(items.size());
  for (const Lit& item : items) ids.push_back(item.id());
  // The constructor drops repeats, so the count can be smaller than the list.
  return std::make_shared<OrderedSet>(ids);
}

Ref<MutableOrderedSet> moset(std::initializer_list<Lit> items) {
  std::vector<Id> ids;
  ids.reserve(items.size());
  for (const Lit& item : items) ids.push_back(item.id());
  return std::make_shared<MutableOrderedSet>(ids);
}

}  // namespace platform
