// Node stores, the shared-store factories and the merging view (node_store.h).
#include "tessel/node_store.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tessel {
namespace {

// Lets find() return a reference even when a key is absent. The pointer is allocated once and
// never destroyed, so such a reference stays valid while static objects are torn down at exit.
const NodePtr& emptyNodePointer() {
  static const NodePtr* const empty = new NodePtr();
  return *empty;
}

}  // namespace

// The mask has to go back to 0 together with the index: a memberwise move would empty the vectors
// but merely copy the integer, leaving `other` with a mask that fits no index.
NodeStore::NodeStore(NodeStore&& other) noexcept
    : entries_(std::exchange(other.entries_, {})),
      index_(std::exchange(other.index_, {})),
      positionMask_(std::exchange(other.positionMask_, 0)) {}

NodeStore& NodeStore::operator=(NodeStore&& other) noexcept {
  if (this != &other) {
    entries_ = std::exchange(other.entries_, {});
    index_ = std::exchange(other.index_, {});
    positionMask_ = std::exchange(other.positionMask_, 0);
  }
  return *this;
}

void NodeStore::releaseNodes() noexcept {
  const std::size_t count = entries_.size();
  // Each prefetch reads only what an earlier turn asked for. Entry 3, for example, has its node
  // fetched at i = 0, its field list at i = 1 and its fields at i = 2, and is let go at i = 3.
  for (std::size_t i = 0; i < count; ++i) {
    // Three turns ahead the node, two ahead its field list, one ahead its fields.
    if (i + 3 < count) __builtin_prefetch(entries_[i + 3].second.get());
    if (i + 2 < count && entries_[i + 2].second) __builtin_prefetch(entries_[i + 2].second->fields().data());
    if (i + 1 < count && entries_[i + 1].second) {
      for (const FieldPtr& field : entries_[i + 1].second->fields()) __builtin_prefetch(field.get());
    }
    entries_[i].second.reset();
  }
}

void NodeStore::reserve(std::size_t count) {
  entries_.reserve(count);
  // The index only ever grows here: reserve(8) on a new store gives 16 slots, and a later
  // reserve(9) rebuilds to 32.
  if (count * 2 > index_.size()) rebuildIndex(count);
}

void NodeStore::rebuildIndex(std::size_t count) {
  // Keeps positions and the mask within 32 bits. It throws before the index is touched, so the
  // store stays as it was.
  if (count >= kEmpty / 2) throw std::length_error("NodeStore: too many nodes");
  std::size_t capacity = 16;
  while (capacity < count * 2) capacity *= 2;
  index_.assign(capacity, kEmpty);
  positionMask_ = static_cast<uint32_t>(capacity - 1);
  const std::size_t mask = capacity - 1;
  // Every slot is made anew because the tag's width depends on the mask: with 32 slots, 5 bits
  // hold the position and 27 the tag. Keys in the entries are distinct, so none are compared.
  for (std::size_t position = 0; position < entries_.size(); ++position) {
    const NodeKey& key = entries_[position].first;
    std::size_t slot = home(key, mask);
    while (index_[slot] != kEmpty) slot = (slot + 1) & mask;
    index_[slot] = slotValue(key, static_cast<uint32_t>(position));
  }
}

std::size_t NodeStore::slotOf(const NodeKey& key) const {
  if (index_.empty()) return kNoSlot;
  const std::size_t mask = index_.size() - 1;
  // Ends even for an absent key, because an index at most half full always has an empty slot to
  // stop at.
  for (std::size_t slot = home(key, mask);; slot = (slot + 1) & mask) {
    const uint32_t value = index_[slot];
    if (value == kEmpty) return kNoSlot;
    if (tagMatches(value, key) && entries_[positionOf(value)].first == key) return slot;
  }
}

void NodeStore::put(NodePtr node) {
  const NodeKey key = node->key();
  // Grows before probing, since a rebuild moves every slot. The ninth entry finds 18 > 16 and
  // rebuilds for 16 entries, which gives 32 slots.
  if ((entries_.size() + 1) * 2 > index_.size()) rebuildIndex(std::max<std::size_t>(entries_.size() + 1, entries_.size() * 2));
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = home(key, mask);
  for (; index_[slot] != kEmpty; slot = (slot + 1) & mask) {
    if (!tagMatches(index_[slot], key)) continue;
    Entry& entry = entries_[positionOf(index_[slot])];
    if (entry.first == key) {
      entry.second = std::move(node);
      return;
    }
  }
  // The probe stopped at the empty slot that ends the run, which is where the new position
  // belongs. Appending first means that a failed allocation leaves no slot pointing at a missing
  // entry.
  entries_.emplace_back(key, std::move(node));
  index_[slot] = slotValue(key, static_cast<uint32_t>(entries_.size() - 1));
}

NodePtr NodeStore::erase(const NodeKey& key) {
  std::size_t slot = slotOf(key);
  if (slot == kNoSlot) return nullptr;
  const std::size_t mask = index_.size() - 1;
  const uint32_t position = positionOf(index_[slot]);
  NodePtr node = std::move(entries_[position].second);
  // Backward-shift deletion: later members of the probe run move up, so no tombstones are needed.
  for (std::size_t next = (slot + 1) & mask; index_[next] != kEmpty; next = (next + 1) & mask) {
    const std::size_t wanted = home(entries_[positionOf(index_[next])].first, mask);
    // The entry at `next` may fill the hole unless its home lies cyclically in (slot, next].
    const bool homeBetween = slot <= next ? (slot < wanted && wanted <= next) : (slot < wanted || wanted <= next);
    // With the hole at 5 and `next` at 7, an entry with home 6 stays, as a probe from 6 never
    // crosses the hole; one with home 4 must move to 5, or its look-up would stop at the hole.
    if (homeBetween) continue;
    index_[slot] = index_[next];
    slot = next;
  }
  index_[slot] = kEmpty;
  // The last entry fills the erased one's place; its slot is pointed there.
  const uint32_t last = static_cast<uint32_t>(entries_.size() - 1);
  if (position != last) {
    const NodeKey& lastKey = entries_[last].first;
    std::size_t lastSlot = home(lastKey, mask);
    while (positionOf(index_[lastSlot]) != last) lastSlot = (lastSlot + 1) & mask;
    index_[lastSlot] = slotValue(lastKey, position);
    entries_[position] = std::move(entries_[last]);
  }
  entries_.pop_back();
  return node;
}

void NodeStore::prefetchNode(const NodeKey& key, int step) const {
  if (index_.empty()) return;
  if (step == 0) {
    // The first slot of the probe run whose tag matches names the entry worth fetching.
    const std::size_t mask = index_.size() - 1;
    for (std::size_t slot = home(key, mask); index_[slot] != kEmpty; slot = (slot + 1) & mask) {
      if (tagMatches(index_[slot], key)) {
        __builtin_prefetch(&entries_[positionOf(index_[slot])]);
        return;
      }
    }
    return;
  }
  // Steps 1 to 3 repeat the full look-up, so a wrong entry picked by tag alone in step 0 costs
  // only a wasted fetch.
  const NodePtr& node = find(key);
  if (!node) return;
  if (step == 1) {
    __builtin_prefetch(node.get());
  } else if (step == 2) {
    __builtin_prefetch(node->fields().data());
  } else {
    for (const FieldPtr& field : node->fields()) __builtin_prefetch(field.get());
  }
}

NodePtr NodeStore::get(const NodeKey& key) const { return find(key); }

// The reference points into the entry vector, so a put or erase may invalidate it; get() returns a
// shared pointer of its own instead.
const NodePtr& NodeStore::find(const NodeKey& key) const {
  const std::size_t slot = slotOf(key);
  return slot == kNoSlot ? emptyNodePointer() : entries_[positionOf(index_[slot])].second;
}

std::shared_ptr<NodeStore> makeEmptyNodeStore() { return std::make_shared<NodeStore>(); }
NodeStorePtr makeSharedNodeStoreMoved(NodeStore&& store) { return std::make_shared<const NodeStore>(std::move(store)); }
NodeStorePtr makeSharedNodeStoreCopy(const NodeStore& store) { return std::make_shared<const NodeStore>(store); }
std::shared_ptr<NodeStore> makeSharedNodeStoreFrom(const NodeStore& store) { return std::make_shared<NodeStore>(store); }

NodePtr MergingReadonlyNodeStore::get(const NodeKey& key) const {
  const NodePtr& first = first_.find(key);
  const NodePtr& second = second_.find(key);
  if (!first) return second;
  if (!second) return first;
  // The argument order decides which node can come back unchanged. With first {a:1, b:2} and
  // second {b:3}, both branches give {a:1, b:3}.
  if (laySecondOverFirst_) return mergeNodeFields(second, first);
  return mergeNodes(first, second);
}

}  // namespace tessel
