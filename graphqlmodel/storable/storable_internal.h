// Helpers the storable object's source files share (reads, writes, fresh trees, snapshots).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "tessel/field.h"
#include "tessel/graphql/tree_scope.h"
#include "tessel/node.h"
#include "tessel/node_store.h"
#include "tessel/tree.h"

namespace qm_storable_internal {

inline constexpr std::string_view kStorableUpdate = "_storable_update";

// One constant empty store.
inline tessel::NodeStorePtr emptyStore() {
  static const auto* empty = new tessel::NodeStorePtr(tessel::makeSharedNodeStoreCopy(tessel::NodeStore()));
  return *empty;
}

// A tree rooted at `key` over a new GraphQL scope of `store`; null when the store lacks the key.
inline tessel::TreePtr treeOver(const tessel::NodeKey& key, const tessel::NodeStorePtr& store) {
  if (!store || !store->contains(key)) return nullptr;
  auto update = std::make_shared<tessel::consistency::Update>();
  update->store = store;
  return tessel::Tree::create(key, tessel::graphql::makeTreeScopeWithGraphQL(std::move(update)));
}

// Puts `node` into `store`, its fields laid over a stored node of the same key.
inline void mergeInto(tessel::NodeStore& store, const tessel::NodePtr& node) {
  const tessel::NodePtr& existing = store.find(node->key());
  store.put(existing ? tessel::mergeNodeFields(node, existing) : node);
}

// Puts `node` into `store` adding only the fields a stored node of the same key lacks.
inline void mergeUnder(tessel::NodeStore& store, const tessel::NodePtr& node) {
  const tessel::NodePtr& existing = store.find(node->key());
  store.put(existing ? tessel::mergeNodeFields(existing, node) : node);
}

inline void mergeStoreInto(tessel::NodeStore& target, const tessel::NodeStore& source) {
  for (const auto& entry : source) mergeInto(target, entry.second);
}

// Lays every node of `source` over `target`; true when any node of `target` changed.
inline bool mergeStoreCollectingChanges(tessel::NodeStore& target, const tessel::NodeStore& source) {
  bool changed = false;
  for (const auto& entry : source) {
    const tessel::NodePtr& existing = target.find(entry.first);
    if (!existing) {
      target.put(entry.second);
      changed = true;
      continue;
    }
    tessel::NodePtr delta;
    tessel::NodePtr merged = tessel::mergeNodeFields(entry.second, existing, &delta);
    if (merged != existing) {
      target.put(std::move(merged));
      changed = true;
    }
  }
  return changed;
}

// A 32- or 64-bit integer field widened; 0 for any other tag.
inline int64_t int64Of(const tessel::Field& field) {
  struct V final : tessel::Field::Visitor {
    int64_t out = 0;
    void visitNull(std::string_view) override {}
    void visitBool(std::string_view, bool) override {}
    void visitInt(std::string_view, int32_t v) override { out = v; }
    void visitInt64(std::string_view, int64_t v) override { out = v; }
    void visitDouble(std::string_view, double) override {}
    void visitString(std::string_view, std::string_view) override {}
    void visitNodeKey(std::string_view, const tessel::NodeKey&) override {}
    void visitBoolVector(std::string_view, const std::vector<bool>&) override {}
    void visitIntVector(std::string_view, const std::vector<int32_t>&) override {}
    void visitInt64Vector(std::string_view, const std::vector<int64_t>&) override {}
    void visitDoubleVector(std::string_view, const std::vector<double>&) override {}
    void visitStringVector(std::string_view, const std::vector<std::string>&) override {}
    void visitNodeKeyVector(std::string_view, const std::vector<tessel::NodeKey>&) override {}
    void visitEmptyVector(std::string_view) override {}
  } v;
  tessel::visitField(field, v);
  return v.out;
}

// The "_storable_update" counter of a node, when it has the field.
inline std::optional<int64_t> storableCounter(const tessel::NodePtr& node) {
  if (!node) return std::nullopt;
  const tessel::FieldPtr& field = node->findField(kStorableUpdate);
  if (!field) return std::nullopt;
  return int64Of(*field);
}

}  // namespace qm_storable_internal
