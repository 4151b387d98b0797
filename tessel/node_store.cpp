// Node stores, the shared-store factories and the merging view (node_store.h).
#include "tessel/node_store.h"

#include <utility>

namespace tessel {
namespace {

constexpr float kMaxLoadFactor = 1.0f;

const NodePtr& emptyNodePointer() {
  static const NodePtr* const empty = new NodePtr();
  return *empty;
}

}  // namespace

NodeStore::NodeStore() { map_.max_load_factor(kMaxLoadFactor); }

NodeStore::NodeStore(const NodeStore& other) {
  map_.max_load_factor(other.map_.max_load_factor());
  map_.rehash(other.map_.bucket_count());
  map_.insert(other.map_.begin(), other.map_.end());
}

NodeStore::NodeStore(NodeStore&& other) noexcept : map_(std::move(other.map_)) {
  other.map_.clear();
  other.map_.max_load_factor(kMaxLoadFactor);
}

NodeStore& NodeStore::operator=(const NodeStore& other) {
  if (this != &other) map_ = other.map_;
  return *this;
}

NodeStore& NodeStore::operator=(NodeStore&& other) noexcept {
  if (this != &other) {
    map_ = std::move(other.map_);
    other.map_.clear();
    other.map_.max_load_factor(kMaxLoadFactor);
  }
  return *this;
}

void NodeStore::put(NodePtr node) {
  const NodeKey key = node->key();
  map_.insert_or_assign(key, std::move(node));
}

NodePtr NodeStore::erase(const NodeKey& key) {
  const auto found = map_.find(key);
  if (found == map_.end()) return nullptr;
  NodePtr node = std::move(found->second);
  map_.erase(found);
  return node;
}

NodePtr NodeStore::get(const NodeKey& key) const { return find(key); }

const NodePtr& NodeStore::find(const NodeKey& key) const {
  const auto found = map_.find(key);
  return found == map_.end() ? emptyNodePointer() : found->second;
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
  if (laySecondOverFirst_) return mergeNodeFields(second, first);
  return mergeNodes(first, second);
}

}  // namespace tessel
