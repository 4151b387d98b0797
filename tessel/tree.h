// Trees and scopes: a tree is the read view of one record and everything it reaches, a root node
// plus the scope whose store holds the root and the nodes it references. The scope also records
// which fields a reader looked at (its active fields) and reports them to its owner, the
// consistency service, so that the subscription is narrowed to what is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/mutex.h"
#include "tessel/active_fields.h"
#include "tessel/field.h"
#include "tessel/layered_service.h"
#include "tessel/node.h"
#include "tessel/update.h"

namespace tessel {

class TreeScope {
 public:
  using UpdatePtr = std::shared_ptr<const consistency::Update>;

  TreeScope(UpdatePtr update, const std::shared_ptr<consistency::LayeredService>& owner);
  // A scope over a bare store: the store wrapped in an update without active fields.
  explicit TreeScope(NodeStorePtr store);
  virtual ~TreeScope() = default;
  TreeScope(const TreeScope&) = delete;
  TreeScope& operator=(const TreeScope&) = delete;

  virtual bool nameNeedsCanonicalizing(std::string_view name) const;
  virtual std::string canonicalName(std::string_view name) const;
  virtual bool isRecordedFieldName(std::string_view name) const;

  // Records a read of (key, name) unless the subscription already observes it; sets pending when
  // the scope's set grows.
  void recordFieldRead(const NodeKey& key, std::string_view name);

  const UpdatePtr& update() const { return update_; }
  const NodeStore& store() const;
  // For tests and reports: a copy of the fields read so far (null when none), and pending.
  std::unique_ptr<ActiveFields> activeFieldsCopy() const;
  bool pending() const;

 private:
  friend class Tree;

  UpdatePtr update_;
  std::weak_ptr<consistency::LayeredService> owner_;
  std::unique_ptr<ActiveFields> activeFields_ KV_GUARDED_BY(mutex_);
  mutable platform::Mutex mutex_;
  bool pending_ KV_GUARDED_BY(mutex_) = false;
};

using TreeScopePtr = std::shared_ptr<TreeScope>;

class Tree {
  struct PrivateTag {};

 public:
  // Field visiting with edges delivered as child trees (null when the target is absent) and edge
  // lists as one child tree per key; every other kind as Field::Visitor delivers it.
  class FieldVisitor {
   public:
    virtual ~FieldVisitor() = default;
    virtual void visitNull(std::string_view name) = 0;
    virtual void visitBool(std::string_view name, bool value) = 0;
    virtual void visitInt(std::string_view name, int32_t value) = 0;
    virtual void visitInt64(std::string_view name, int64_t value) = 0;
    virtual void visitDouble(std::string_view name, double value) = 0;
    virtual void visitString(std::string_view name, std::string_view value) = 0;
    virtual void visitTree(std::string_view name, const std::shared_ptr<Tree>& child) = 0;
    virtual void visitBoolVector(std::string_view name, const std::vector<bool>& value) = 0;
    virtual void visitIntVector(std::string_view name, const std::vector<int32_t>& value) = 0;
    virtual void visitInt64Vector(std::string_view name, const std::vector<int64_t>& value) = 0;
    virtual void visitDoubleVector(std::string_view name, const std::vector<double>& value) = 0;
    virtual void visitStringVector(std::string_view name, const std::vector<std::string>& value) = 0;
    virtual void visitTreeVector(std::string_view name, const std::vector<std::shared_ptr<Tree>>& children) = 0;
    virtual void visitEmptyVector(std::string_view name) = 0;
  };

  Tree(PrivateTag, NodePtr root, TreeScopePtr scope) : root_(std::move(root)), scope_(std::move(scope)) {}

  // Null when `scope` is null or its store has no node for `root`.
  static std::shared_ptr<Tree> create(const NodeKey& root, TreeScopePtr scope);

  const NodePtr& root() const { return root_; }
  const TreeScopePtr& scope() const { return scope_; }

  // Reports the scope's newly read fields to its owner (with the scope's mutex held) and clears
  // pending; does nothing, leaving pending set, when the owner is gone.
  void updateActiveFields() const;

  // Deep equality of `a` over the fields `fa` and `b` over `fb`.
  static bool isDeepEqualTo(const std::shared_ptr<Tree>& a, const ActiveFields& fa, const std::shared_ptr<Tree>& b,
                            const ActiveFields& fb);

 private:
  NodePtr root_;
  TreeScopePtr scope_;
};

using TreePtr = std::shared_ptr<Tree>;

// The root node's field `name` (canonicalised by the scope unless `skipCanonicalizing`), after
// recording the read; the empty pointer when absent, and for an edge whose target, or an edge
// list any of whose targets, the scope's store lacks. `hint` may be null.
const FieldPtr& lookupFieldWithPositionHint(const Tree& tree, std::string_view name, bool skipCanonicalizing,
                                            int32_t* hint);

// The child tree of an edge field; null for a missing field or one of another kind.
TreePtr childTreeForEdgeField(const Tree& tree, std::string_view name, bool skipCanonicalizing = false,
                              int32_t* hint = nullptr);
// One child tree per key of an edge-list field, in order; empty for anything else.
std::vector<TreePtr> childTreesForEdgeListField(const Tree& tree, std::string_view name,
                                                bool skipCanonicalizing = false, int32_t* hint = nullptr);

// Visits the field `name`: visitNull with the caller's name when missing, else the stored name.
void visitFieldByName(const Tree& tree, std::string_view name, Tree::FieldVisitor& visitor,
                      bool skipCanonicalizing = false, int32_t* hint = nullptr);
// The same for a name already in canonical form.
void visitPreResolvedField(const Tree& tree, std::string_view name, Tree::FieldVisitor& visitor,
                           int32_t* hint = nullptr);

}  // namespace tessel
