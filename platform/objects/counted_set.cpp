// Counted sets: the set's own storage holds the distinct objects, a map beside it their counts.
#include "platform/objects/counted_set.h"

namespace platform {

CountedSet::CountedSet(const std::vector<Id>& objects) {
  // Nulls are looked for in a pass of their own, so a bad element throws before anything is
  // counted.
  for (const Id& o : objects) requireObject(o, "counted set element");
  for (const Id& o : objects) addObject(o);
}

void CountedSet::addObject(Id object) {
  requireObject(object, "addObject:");
  auto it = counts_.find(object);
  if (it != counts_.end()) {
    ++it->second;
    return;
  }
  // The set takes its copy of the pointer first, because the next line moves `object` away.
  objects_.insert(object);
  counts_.emplace(std::move(object), 1);
}

void CountedSet::removeObject(const Id& object) {
  if (!object) return;
  auto it = counts_.find(object);
  if (it == counts_.end()) return;
  // A count of 2 drops to 1 and stops here; a count of 1 reaches 0 and leaves both containers, so
  // no zero count is ever stored.
  if (--it->second > 0) return;
  objects_.erase(object);
  counts_.erase(it);
}

void CountedSet::removeAllObjects() {
  objects_.clear();
  counts_.clear();
}

size_t CountedSet::countForObject(const Id& object) const {
  if (!object) return 0;
  auto it = counts_.find(object);
  return it == counts_.end() ? 0 : it->second;
}

bool CountedSet::isEqual(const Object& other) const {
  if (!Set::isEqual(other)) return false;
  const auto* counted = dynamic_cast<const CountedSet*>(&other);
  if (counted == nullptr) return true;
  // The distinct objects already match, so one direction is enough: a [2], b [1] against a [1], b
  // [2] fails only here.
  for (const auto& [object, n] : counts_)
    if (counted->countForObject(object) != n) return false;
  return true;
}

std::string CountedSet::descriptionWithIndent(unsigned level) const {
  std::string out = "<" + className() + "> (";
  bool first = true;
  for (const auto& [object, n] : counts_) {
    if (!first) out += ", ";
    first = false;
    out += object->descriptionWithIndent(level + 1) + " [" + std::to_string(n) + "]";
  }
  return out + ")";
}

Id CountedSet::copy() const {
  auto out = std::make_shared<CountedSet>();
  // Both containers are copied together to keep their keys in step; the elements themselves are
  // shared.
  out->objects_ = objects_;
  out->counts_ = counts_;
  return out;
}

}  // namespace platform
