// Trees, scopes, tree field lookup and visiting, active-field reports and deep equality
// (tree.h).
#include "platform/base/mutex.h"
#include "tessel/tree.h"

#include <utility>

namespace tessel {

namespace {

// Handed out by reference from TreeScope::store(), so it has to outlive every scope. It is
// allocated once and never destroyed, which keeps it usable even while other statics are being
// torn down at exit.
const NodeStore& emptyStore() {
  static const NodeStore* const store = new NodeStore();
  return *store;
}

// lookupField returns a reference, so "missing" needs an object that outlives the call; returning
// a temporary null pointer would dangle.
const FieldPtr& emptyFieldPtr() {
  static const FieldPtr* const empty = new FieldPtr();
  return *empty;
}

// Translates Field::Visitor calls into Tree::FieldVisitor calls, turning edges into child trees
// over the same scope; holds the scope for the duration of the visit.
class InternalFieldVisitor final : public Field::Visitor {
 public:
  InternalFieldVisitor(TreeScopePtr scope, Tree::FieldVisitor& target) : scope_(std::move(scope)), target_(target) {}

  void visitNull(std::string_view name) override { target_.visitNull(name); }
  void visitBool(std::string_view name, bool value) override { target_.visitBool(name, value); }
  void visitInt(std::string_view name, int32_t value) override { target_.visitInt(name, value); }
  void visitInt64(std::string_view name, int64_t value) override { target_.visitInt64(name, value); }
  void visitDouble(std::string_view name, double value) override { target_.visitDouble(name, value); }
  void visitString(std::string_view name, std::string_view value) override { target_.visitString(name, value); }
  void visitNodeKey(std::string_view name, const NodeKey& value) override {
    target_.visitTree(name, Tree::create(value, scope_));
  }
  void visitBoolVector(std::string_view name, const std::vector<bool>& value) override {
    target_.visitBoolVector(name, value);
  }
  void visitIntVector(std::string_view name, const std::vector<int32_t>& value) override {
    target_.visitIntVector(name, value);
  }
  void visitInt64Vector(std::string_view name, const std::vector<int64_t>& value) override {
    target_.visitInt64Vector(name, value);
  }
  void visitDoubleVector(std::string_view name, const std::vector<double>& value) override {
    target_.visitDoubleVector(name, value);
  }
  void visitStringVector(std::string_view name, const std::vector<std::string>& value) override {
    target_.visitStringVector(name, value);
  }
  void visitNodeKeyVector(std::string_view name, const std::vector<NodeKey>& value) override {
    std::vector<TreePtr> children;
    children.reserve(value.size());
    // Children keep the order of the keys, and a key listed twice gets two separate trees. When
    // the visit comes through visitResolved, lookupField has already found each target in this
    // scope's store.
    for (const NodeKey& key : value) children.push_back(Tree::create(key, scope_));
    target_.visitTreeVector(name, children);
  }
  void visitEmptyVector(std::string_view name) override { target_.visitEmptyVector(name); }

 private:
  TreeScopePtr scope_;
  Tree::FieldVisitor& target_;
};

// The shared path of all field reads: settle the name, record the read, find the field, then hide
// edges that lead nowhere. The result refers either to the root node's own field pointer or to the
// shared empty one, so callers must keep the tree alive while they use it.
const FieldPtr& lookupField(const Tree& tree, std::string_view name, bool skipCanonicalizing, int32_t* hint) {
  TreeScope& scope = *tree.scope();
  // Declared outside the if because `name` may become a view of it and is still used by the
  // recording and the search below.
  std::string canonical;
  if (!skipCanonicalizing && scope.nameNeedsCanonicalizing(name)) {
    canonical = scope.canonicalName(name);
    name = canonical;
  }
  // Recorded before the search, so a field that turns out to be absent or dangling still counts as
  // read.
  scope.recordFieldRead(tree.root()->key(), name);
  const FieldPtr& field = tree.root()->findFieldWithHint(name, hint);
  if (!field) return field;
  // An edge whose target is not in the scope's store reads as missing, and so does an edge list
  // with any missing target: a reader never sees half a list.
  const NodeStore& store = scope.store();
  // For example, a list of keys 1, 2, 3 whose node 2 is absent gives the empty pointer, not a list
  // of two.
  if (const NodeKey* key = fieldNodeKey(*field)) return store.contains(*key) ? field : emptyFieldPtr();
  if (const std::vector<NodeKey>* keys = fieldNodeKeys(*field)) {
    for (const NodeKey& key : *keys) {
      if (!store.contains(key)) return emptyFieldPtr();
    }
  }
  return field;
}

// A missing field is reported as null under the name the caller passed, since lookupField changes
// only its own copy of the view.
void visitResolved(const Tree& tree, std::string_view name, Tree::FieldVisitor& visitor, bool skip, int32_t* hint) {
  const FieldPtr& field = lookupField(tree, name, skip, hint);
  if (!field) {
    visitor.visitNull(name);
    return;
  }
  InternalFieldVisitor internal(tree.scope(), visitor);
  visitField(*field, internal);
}

// Compares the nodes of `a` and `b` over the entries of `g`, skipping the names `skip` holds.
bool compareOver(const NodeStore& sa, const NodeStore& sb, const ActiveFields& g, const ActiveFields* skip) {
  for (auto it = g.begin(), end = g.end(); !(it == end); ++it) {
    const FieldsMapEntry entry = *it;
    const NodePtr& na = sa.find(entry.key);
    const NodePtr& nb = sb.find(entry.key);
    // A node absent from either store makes the comparison fail, even when both stores lack it.
    if (!na || !nb) return false;
    // Both stores share this very node, so its fields need no comparing.
    if (na == nb) continue;
    // A null `fields` means the whole node is observed, which the code after this block handles;
    // `skip` plays no part there.
    if (entry.fields) {
      for (std::string_view name : *entry.fields) {
        if (skip != nullptr && skip->hasField(entry.key, name)) continue;
        const FieldPtr& fa = na->findField(name);
        const FieldPtr& fb = nb->findField(name);
        // A field missing on both sides counts as equal; one missing on a single side does not.
        if (!fa && !fb) continue;
        if (!fa || !fieldsEqual(*fa, fb)) return false;
      }
      continue;
    }
    // Equal field counts are checked first, so the loop below can index both lists with one `i`.
    // Comparing by position is enough because nodes keep their fields in name order.
    if (na->id() != nb->id() || na->fields().size() != nb->fields().size()) return false;
    for (std::size_t i = 0; i < na->fields().size(); ++i) {
      if (!fieldsEqual(*na->fields()[i], nb->fields()[i])) return false;
    }
  }
  return true;
}

}  // namespace

// ---- TreeScope -------------------------------------------------------------------------------

TreeScope::TreeScope(UpdatePtr update, const std::shared_ptr<consistency::LayeredService>& owner)
    : update_(std::move(update)), owner_(owner) {}

// Leaves `owner_` empty, so it reads as expired: field reads through such a scope are not recorded
// and updateActiveFields has nothing to report to.
TreeScope::TreeScope(NodeStorePtr store)
    : update_(std::make_shared<const consistency::Update>(consistency::Update{std::move(store), nullptr, {}})) {}

bool TreeScope::nameNeedsCanonicalizing(std::string_view /*name*/) const { return false; }
std::string TreeScope::canonicalName(std::string_view name) const { return std::string(name); }
bool TreeScope::isRecordedFieldName(std::string_view /*name*/) const { return true; }

// Falls back to the shared empty store when there is no update or it has no store; Tree::create
// then finds no root and returns null.
const NodeStore& TreeScope::store() const {
  return update_ && update_->store ? *update_->store : emptyStore();
}

void TreeScope::recordFieldRead(const NodeKey& key, std::string_view name) {
  if (owner_.expired() || !isRecordedFieldName(name)) return;
  // Without a set of its own the subscription observes nothing to narrow; a field it already
  // observes needs no report.
  const ActiveFields* observed = update_ ? update_->activeFields.get() : nullptr;
  if (observed == nullptr || observed->hasField(key, name)) return;
  platform::MutexLock lock(mutex_);
  // Starts from a copy of the observed set, so a report covers the old fields as well as the new.
  // If the subscription observes "a" and "b" is read, the copy becomes "a" and "b" while the
  // update's own set stays unchanged.
  if (!activeFields_) activeFields_ = observed->clone();
  // Checked again under the mutex against the scope's own set: a repeated read of "b" adds nothing
  // and does not set `pending_` again after a report.
  if (!activeFields_->hasField(key, name)) {
    activeFields_->addField(key, std::string(name));
    pending_ = true;
  }
}

// Null until a read goes beyond the observed set; otherwise the caller owns a separate copy that
// later reads do not change.
std::unique_ptr<ActiveFields> TreeScope::activeFieldsCopy() const {
  platform::MutexLock lock(mutex_);
  return activeFields_ ? activeFields_->clone() : nullptr;
}

bool TreeScope::pending() const {
  platform::MutexLock lock(mutex_);
  return pending_;
}

// ---- Tree ------------------------------------------------------------------------------------

std::shared_ptr<Tree> Tree::create(const NodeKey& root, TreeScopePtr scope) {
  if (!scope) return nullptr;
  NodePtr node = scope->store().get(root);
  if (!node) return nullptr;
  // The node is fetched before `scope` is moved from; the tree then holds both.
  return std::make_shared<Tree>(PrivateTag{}, std::move(node), std::move(scope));
}

// Reports the fields read beyond the observed set to the owning service, if there are any and the
// service still exists. The first check is a brief one that lets go of the mutex, which is taken
// again further down.
void Tree::updateActiveFields() const {
  TreeScope& scope = *scope_;
  {
    platform::MutexLock lock(scope.mutex_);
    if (!scope.pending_) return;
  }
  // Declared before the second lock, so it is released after it: should this be the last
  // reference, the service is destroyed with the scope's mutex already free.
  std::shared_ptr<consistency::LayeredService> owner = scope.owner_.lock();
  if (!owner) return;
  // The report is made with the mutex held, so two trees of one scope never report at once and
  // pending is cleared only for the set that was reported.
  platform::MutexLock lock(scope.mutex_);
  // Another thread may have made the report between the two locks.
  if (!scope.pending_) return;
  // `activeFields_` is set whenever `pending_` is, since recordFieldRead creates it first. The
  // clone keeps the reported set apart from fields added later.
  std::shared_ptr<ActiveFields> reported(scope.activeFields_->clone());
  NodeStorePtr projected =
      makeSharedNodeStoreMoved(projectStoreOnActiveFields(scope.store(), *reported, kProjectWholeNodes));
  ActiveFieldsProvider provider(reported, nullptr, nullptr);
  owner->updateSubscription(std::move(projected), provider, scope.update_, "Tree::updateActiveFields", "");
  // Cleared only after the call returns, so an exception from it leaves the report pending for the
  // next try.
  scope.pending_ = false;
}

// Two null trees are equal, as is a tree to itself whatever the field sets. Otherwise both sets
// must name the same nodes, and the fields of either set must match in both stores.
bool Tree::isDeepEqualTo(const std::shared_ptr<Tree>& a, const ActiveFields& fa, const std::shared_ptr<Tree>& b,
                         const ActiveFields& fb) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (fa.nodeCount() != fb.nodeCount()) return false;
  // With equal node counts, one direction is enough: nodes 1, 2 against 1, 3 fail at 2.
  for (auto it = fa.begin(), end = fa.end(); !(it == end); ++it) {
    if (!fb.containsNode((*it).key)) return false;
  }
  const NodeStore& sa = a->scope()->store();
  const NodeStore& sb = b->scope()->store();
  // The second pass covers names that only `fb` holds. With `fa` observing "a" and `fb` observing
  // "a" and "b", the first pass compares "a" and the second only "b".
  return compareOver(sa, sb, fa, nullptr) && compareOver(sa, sb, fb, &fa);
}

// ---- Tree-level reads ------------------------------------------------------------------------

const FieldPtr& lookupFieldWithPositionHint(const Tree& tree, std::string_view name, bool skipCanonicalizing,
                                            int32_t* hint) {
  return lookupField(tree, name, skipCanonicalizing, hint);
}

// Null when the field is missing, is not a single edge, or points to a node the scope's store
// lacks.
TreePtr childTreeForEdgeField(const Tree& tree, std::string_view name, bool skipCanonicalizing, int32_t* hint) {
  const FieldPtr& field = lookupField(tree, name, skipCanonicalizing, hint);
  const NodeKey* key = field ? fieldNodeKey(*field) : nullptr;
  return key != nullptr ? Tree::create(*key, tree.scope()) : nullptr;
}

std::vector<TreePtr> childTreesForEdgeListField(const Tree& tree, std::string_view name, bool skipCanonicalizing,
                                                int32_t* hint) {
  const FieldPtr& field = lookupField(tree, name, skipCanonicalizing, hint);
  const std::vector<NodeKey>* keys = field ? fieldNodeKeys(*field) : nullptr;
  std::vector<TreePtr> children;
  // Missing fields, fields of another kind and lists with an absent target all end here as an
  // empty result, so callers cannot tell them apart from each other.
  if (keys == nullptr) return children;
  children.reserve(keys->size());
  for (const NodeKey& key : *keys) children.push_back(Tree::create(key, tree.scope()));
  return children;
}

void visitFieldByName(const Tree& tree, std::string_view name, Tree::FieldVisitor& visitor, bool skipCanonicalizing,
                      int32_t* hint) {
  visitResolved(tree, name, visitor, skipCanonicalizing, hint);
}

// The name is looked up exactly as given, without canonicalizing; the read is still recorded like
// any other.
void visitPreResolvedField(const Tree& tree, std::string_view name, Tree::FieldVisitor& visitor, int32_t* hint) {
  visitResolved(tree, name, visitor, /*skip=*/true, hint);
}

}  // namespace tessel
