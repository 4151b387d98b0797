// Building, merging and describing object sets (object_set.h).
#include "foundation/object_set.h"

#include <cstdio>
#include <memory>

using platform::Id;
using platform::Ref;

// Entries live in a vector that fixes their order, with a hash map from key to vector index for
// lookup, so an append must update both. A BKObjectSetTable is filled through setObjectForKey and
// then moved into a BKObjectSet, which exposes it only as const. Building from pairs and merging
// two sets both store entries through that method, so they share its rule for repeated keys.
void BKObjectSetTable::setObjectForKey(Id value, Id key) {
  if (!key || !value) {
    throw platform::Exception(platform::kInvalidArgumentException,
                              "object set entries need a key and a value");
  }
  auto found = positions_.find(key);
  if (found != positions_.end()) {
    // The key object stored first stays in place, so the index held in positions_ remains right.
    entries_[found->second].second = std::move(value);
    return;
  }
  // Record the index before appending: with two entries stored, the new one gets 2, the slot
  // emplace_back fills. The key is copied here because the next line moves it away.
  positions_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
}

Id BKObjectSetTable::objectForKey(const Id& key) const {
  if (!key) return nullptr;
  auto found = positions_.find(key);
  return found == positions_.end() ? nullptr : entries_[found->second].second;
}

std::string BKObjectSet::descriptionWithIndent(unsigned /*level*/) const {
  char head[64];
  std::snprintf(head, sizeof head, ": %p", static_cast<const void*>(this));
  std::string text = "<" + className() + head;
  for (const auto& [key, value] : table_.entries()) {
    text += "; " + platform::describe(key) + " = " + platform::describe(value);
  }
  return text + ">";
}

Ref<BKObjectSet> BKObjectSetWithTable(BKObjectSetTable table) {
  return std::make_shared<BKObjectSet>(std::move(table));
}

Ref<BKObjectSet> BKObjectSetWithEntries(const BKObjectSetEntry* entries, size_t count) {
  BKObjectSetTable table;
  for (size_t i = 0; i < count; ++i) {
    const BKObjectSetEntry& entry = entries[i];
    // A pair without a key has nowhere to go; one without a value still registers its key.
    if (!entry.key) continue;
    table.setObjectForKey(entry.value ? entry.value : Id(platform::Null::null()), entry.key);
  }
  return BKObjectSetWithTable(std::move(table));
}

Ref<BKObjectSet> BKObjectSetMerge(const Ref<BKObjectSet>& left, const Ref<BKObjectSet>& right) {
  // Returning an operand itself is safe because sets never change.
  if (!right || right->count() == 0) return left;
  if (!left || left->count() == 0) return right;
  BKObjectSetTable merged = left->table();
  // Left {a=1, b=2} with right {b=3, c=4} gives a=1, b=3, c=4. The work is done on a copy of
  // left's table.
  for (const auto& [key, value] : right->table().entries()) merged.setObjectForKey(value, key);
  return BKObjectSetWithTable(std::move(merged));
}

Ref<_BKObjectSetFallbackObjectSet> _BKObjectSetFallbackObjectSet::fallbackWithObjectSet(
    Ref<BKObjectSet> objectSet, FallbackRead onFallbackRead) {
  auto fallback = std::make_shared<_BKObjectSetFallbackObjectSet>();
  fallback->objectSet_ = std::move(objectSet);
  fallback->onFallbackRead_ = std::move(onFallbackRead);
  return fallback;
}
