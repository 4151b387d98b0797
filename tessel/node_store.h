// Node stores: sets of nodes addressed by key (the content of one tree, update, snapshot or engine
// state). Stores are values, copied and moved, and frozen into std::shared_ptr<const NodeStore> to
// be shared; a store is not synchronised, so a mutable one belongs to one owner at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tessel/node.h"
#include "tessel/node_key.h"

namespace tessel {

class ReadonlyNodeStore {
 public:
  virtual ~ReadonlyNodeStore() = default;
  // The node stored under `key`, or null.
  virtual NodePtr get(const NodeKey& key) const = 0;
  virtual bool contains(const NodeKey& key) const = 0;
  virtual bool empty() const = 0;
};

// The entries live in one vector in insertion order (an erase moves the last entry into the gap);
// an open-addressing index of entry positions (linear probing, at most half full, power-of-two
// size) finds them, so a look-up is one hash, one or two probes and one key compare, and filling a
// store allocates nothing per node. Each index slot also holds some bits of its key's hash, so
// that a probe past another key, or a look-up of an absent key, rarely reads an entry.
class NodeStore : public ReadonlyNodeStore {
 public:
  using Entry = std::pair<NodeKey, NodePtr>;
  using const_iterator = std::vector<Entry>::const_iterator;

  NodeStore() = default;
  // Shares the node objects; only the entries and the index are duplicated.
  NodeStore(const NodeStore& other) = default;
  // Takes the entries over; `other` is left empty and usable.
  NodeStore(NodeStore&& other) noexcept;
  NodeStore& operator=(const NodeStore& other) = default;
  NodeStore& operator=(NodeStore&& other) noexcept;
  ~NodeStore() override { releaseNodes(); }

  // Stores `node` under its own key, replacing a node stored under that key.
  void put(NodePtr node);
  // Removes the node stored under `key`; the removed node, or null when there was none.
  NodePtr erase(const NodeKey& key);
  NodePtr get(const NodeKey& key) const override;
  // The stored pointer, or a reference to one process-wide empty pointer when `key` is absent.
  const NodePtr& find(const NodeKey& key) const;
  // Where the entry of `key` is among begin()..end() (valid until the store changes), or size()
  // when `key` is absent: lets a walk mark what it met in a bitmap of entries.
  std::size_t indexOf(const NodeKey& key) const {
    const std::size_t slot = slotOf(key);
    return slot == kNoSlot ? entries_.size() : positionOf(index_[slot]);
  }
  bool contains(const NodeKey& key) const override { return slotOf(key) != kNoSlot; }
  // A hint ahead of a look-up of `key` a little later: starts fetching its index slot from memory,
  // so that the look-up does not wait for it. Changes nothing.
  void prefetch(const NodeKey& key) const {
    if (!index_.empty()) __builtin_prefetch(&index_[home(key, index_.size() - 1)]);
  }
  // Further hints for a look-up of `key` that may find a node to merge with (after prefetch()):
  // call with `step` 0, 1, 2 and 3 some work apart, each fetching what the one before made known:
  // the entry, the node, its field list, its fields. Changes nothing.
  void prefetchNode(const NodeKey& key, int step) const;
  bool empty() const override { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // Prepares room for `count` entries before a bulk fill.
  void reserve(std::size_t count);

  // Entries as {key, node} pairs, in insertion order except where an erase moved the last entry.
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  static constexpr std::size_t kNoSlot = ~std::size_t{0};
  // An index slot is 32 bits: the low log2(index size) bits hold an entry position, the others the
  // same bits of the key's spread hash (a tag). Positions stay below half the index size, so the
  // all-ones value of an empty slot is never a position.
  static constexpr uint32_t kEmpty = ~uint32_t{0};

  // Ids are hashes already, but edits may make them anything: spread them before masking.
  static uint64_t spread(const NodeKey& key) { return (key.id ^ key.kind) * 0x9E3779B97F4A7C15ULL; }
  static std::size_t home(const NodeKey& key, std::size_t mask) {
    return static_cast<std::size_t>(spread(key) >> 32) & mask;
  }
  uint32_t slotValue(const NodeKey& key, uint32_t position) const {
    return (static_cast<uint32_t>(spread(key)) & ~positionMask_) | position;
  }
  uint32_t positionOf(uint32_t slot) const { return slot & positionMask_; }
  // Whether the slot may hold `key`: its tag matches (so the entry is worth comparing).
  bool tagMatches(uint32_t slot, const NodeKey& key) const {
    return ((slot ^ static_cast<uint32_t>(spread(key))) & ~positionMask_) == 0;
  }
  // The index slot holding `key`'s position, or kNoSlot.
  std::size_t slotOf(const NodeKey& key) const;
  // Lets go of every entry's node, in entry order. A store that is the last holder of its nodes
  // frees them and their fields here, which is bound by fetching each from memory: the nodes and
  // fields of the coming entries are asked for while the current one is let go. Leaves the
  // entries in place, holding null.
  void releaseNodes() noexcept;
  // Rebuilds the index with room for `count` entries at most half full.
  void rebuildIndex(std::size_t count);

  std::vector<Entry> entries_;
  std::vector<uint32_t> index_;
  uint32_t positionMask_ = 0;  // index size - 1
};

using NodeStorePtr = std::shared_ptr<const NodeStore>;
using NodeKeySet = std::unordered_set<NodeKey, NodeKeyHash>;

// Each makes the store and its reference count in one allocation.
std::shared_ptr<NodeStore> makeEmptyNodeStore();
NodeStorePtr makeSharedNodeStoreMoved(NodeStore&& store);
NodeStorePtr makeSharedNodeStoreCopy(const NodeStore& store);
std::shared_ptr<NodeStore> makeSharedNodeStoreFrom(const NodeStore& store);

// Two stores read as one, for the duration of one call (it owns neither store). Where both hold a
// key, a field present in both ends with the second store's value; `laySecondOverFirst` chooses
// whether the first store's node (set) or the second's (clear) is the starting point, and so
// which node comes back unchanged when the other adds nothing.
class MergingReadonlyNodeStore final : public ReadonlyNodeStore {
 public:
  MergingReadonlyNodeStore(const NodeStore& first, const NodeStore& second, bool laySecondOverFirst)
      : first_(first), second_(second), laySecondOverFirst_(laySecondOverFirst) {}

  NodePtr get(const NodeKey& key) const override;
  bool contains(const NodeKey& key) const override { return first_.contains(key) || second_.contains(key); }
  bool empty() const override { return first_.empty() && second_.empty(); }

 private:
  const NodeStore& first_;
  const NodeStore& second_;
  bool laySecondOverFirst_;
};

}  // namespace tessel
