// Nodes: one normalised record of the tree store, a key and its fields sorted by name. Nodes are
// immutable and shared (std::shared_ptr<const Node>); every change builds a new node through a
// Node::Builder. The merges return the very node they were given when nothing changes, so callers
// detect "unchanged" by pointer identity.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "tessel/field.h"
#include "tessel/node_key.h"

namespace tessel {

class Node;
using NodePtr = std::shared_ptr<const Node>;

class Node {
  struct PrivateTag {};

 public:
  class Builder;

  // Invariant: `fields` are in strictly increasing byte-wise order of their names.
  Node(PrivateTag, const uint16_t* kind, std::vector<FieldPtr>&& fields, uint64_t id)
      : kind_(kind), fields_(std::move(fields)), id_(id) {}

  NodeKey key() const { return NodeKey{*kind_, id_}; }
  uint64_t id() const { return id_; }
  const uint16_t* kindCell() const { return kind_; }
  const std::vector<FieldPtr>& fields() const { return fields_; }

  // The stored pointer of the field named `name`, or a reference to one process-wide empty pointer
  // when there is none. A `hint` (may be null) is a position tried first: when it names the field
  // it is left as it is; otherwise it receives the found position, or -1 when the name is absent.
  const FieldPtr& findFieldWithHint(std::string_view name, int32_t* hint) const;
  const FieldPtr& findField(std::string_view name) const { return findFieldWithHint(name, nullptr); }

 private:
  const uint16_t* kind_;
  std::vector<FieldPtr> fields_;
  uint64_t id_;
};

// Collects the fields of one node; used by one owner at a time. build() moves the fields into the
// node and leaves the builder with its key and no fields.
class Node::Builder {
 public:
  // A builder for the node of `keyText` (id = SpookyHash V2 of the text).
  Builder(const uint16_t* kind, std::string_view keyText);
  // A builder without a key: build() draws a "MISSING_KEY_" id.
  explicit Builder(const uint16_t* kind) : kind_(kind) {}

  // Kind, fields (shared, not copied) and id of `node`.
  static std::unique_ptr<Builder> fromNode(const Node& node);
  // Kind and id of `node`, no fields: collects changed fields.
  static Builder keyOnly(const Node& node);

  // Gives the builder the id `id` (it then has a key).
  void setId(uint64_t id) {
    id_ = id;
    hasKey_ = true;
  }
  bool hasKey() const { return hasKey_; }
  uint64_t id() const { return id_; }
  // The fields in name order.
  const std::vector<FieldPtr>& fields() const {
    putInOrder();
    return fields_;
  }

  // The field named `name` (of several set under one name, the last), or null. A few fields set
  // out of order are put in order first, as `fields()` does; many are looked through instead, so
  // that a batch of writes with a read in the middle is sorted once, not at every read. Reads that
  // together look through more names than the builder holds sort it after all (than a sort would
  // compare, about n·log2(n), while it has never been put in order).
  FieldPtr findField(std::string_view name) const;

  // Room for `count` fields, so that a builder filled in name order never reallocates.
  void reserve(std::size_t count) { fields_.reserve(count); }
  // Adds `field`; a field of the same name is replaced.
  void setField(FieldPtr field);
  // Adds `field`, whose name the caller knows to sort after every name set so far (byte-wise,
  // strictly): setField without the comparison.
  void appendFieldInOrder(FieldPtr field) {
    fields_.push_back(std::move(field));
    ++ordered_;
  }
  NodePtr build();

 private:
  // Sorts the fields set out of name order into the ordered ones; of equal names the last set
  // stays. Deferred so that a builder filled in any order costs a sort, not an insert per field.
  void putInOrder() const;

  const uint16_t* kind_;
  // The first `ordered_` fields are in name order with distinct names; the rest in setting order.
  mutable std::vector<FieldPtr> fields_;
  mutable std::size_t ordered_ = 0;
  // Fields looked through by findField since the fields were last put in order.
  mutable std::size_t scanned_ = 0;
  uint64_t id_ = 0;
  bool hasKey_ = false;
};

// A builder for `keyText` and its reference count in one allocation.
std::shared_ptr<Node::Builder> makeSharedNodeBuilder(const uint16_t* kind, std::string_view keyText);

// The overlay plus every field of the base that the overlay lacks. The overlay itself when both
// are the same node, when their keys differ, or when nothing is added. When fields are added and
// `addedOut` is given, it receives a node of the overlay's key holding just the added fields.
NodePtr mergeNodes(const NodePtr& base, const NodePtr& overlay, NodePtr* addedOut = nullptr);

// The base with every field of the update laid over it. The base itself when both are the same
// node, when their keys differ, or when every field of the update equals the base's (then
// `changedOut` becomes null); otherwise `changedOut` receives a node of the update's key holding
// the fields that differed. Without `changedOut`, when `force` is set or the base has fewer fields
// than the update, the fields are laid over without comparing and a new node is always built.
NodePtr mergeNodeFields(const NodePtr& update, const NodePtr& base, NodePtr* changedOut = nullptr, bool force = false);

}  // namespace tessel
