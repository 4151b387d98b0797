// Node stores: sets of nodes addressed by key (the content of one tree, update, snapshot or engine
// state). Stores are values, copied and moved, and frozen into std::shared_ptr<const NodeStore> to
// be shared; a store is not synchronised, so a mutable one belongs to one owner at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <unordered_set>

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

class NodeStore : public ReadonlyNodeStore {
 public:
  using Map = std::unordered_map<NodeKey, NodePtr, NodeKeyHash>;

  NodeStore();
  // Shares the node objects; only the map is duplicated.
  NodeStore(const NodeStore& other);
  // Takes the entries over; `other` is left empty and usable.
  NodeStore(NodeStore&& other) noexcept;
  NodeStore& operator=(const NodeStore& other);
  NodeStore& operator=(NodeStore&& other) noexcept;

  // Stores `node` under its own key, replacing a node stored under that key.
  void put(NodePtr node);
  // Removes the node stored under `key`; the removed node, or null when there was none.
  NodePtr erase(const NodeKey& key);
  NodePtr get(const NodeKey& key) const override;
  // The stored pointer, or a reference to one process-wide empty pointer when `key` is absent.
  const NodePtr& find(const NodeKey& key) const;
  bool contains(const NodeKey& key) const override { return map_.find(key) != map_.end(); }
  bool empty() const override { return map_.empty(); }
  std::size_t size() const { return map_.size(); }
  // Prepares buckets for `count` entries before a bulk fill.
  void reserve(std::size_t count) { map_.reserve(count); }

  // Entries in the map's own (unspecified) order.
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  Map map_;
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
