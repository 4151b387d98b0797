// Storable snapshots and traversal: a storable's own node with the nodes of every storable it
// reaches, merged into one store. Locks are held only while state is copied; traversal, merges
// and calls into other storables run unlocked, so two storables pointing at each other never hold
// both locks.
#include "graphqlmodel/storable/storable_snapshots.h"

#include "apimodels/api_store.h"
#include "apimodels/runtime/value_object.h"
#include "graphqlmodel/model/model_info.h"
#include "graphqlmodel/model/model_values.h"
#include "graphqlmodel/model/tree_wrappers.h"
#include "graphqlmodel/storable/edge_update.h"
#include "graphqlmodel/storable/storable_internal.h"
#include "graphqlmodel/storable/storable_object.h"
#include "rezadivuzizu/api.h"
#include "rezadivuzizu/launcher_set.h"

using qm_storable_internal::mergeInto;
using qm_storable_internal::mergeStoreInto;
using qm_storable_internal::treeOver;

using platform::Id;

namespace {

// The kind sits in the bits under kXQFieldKindMask, so masking first lets the test hold whatever
// other flag bits a field carries.
bool isObjectField(const XQGraphQLModelFieldInfo& field) { return (field.flags & kXQFieldKindMask) == kXQFieldModel; }

// The type name of the first child an edge or edge list points to in `store`.
const std::string* childTypeName(const tessel::Field& field, const tessel::NodeStore& store) {
  // A field holds one key or a list of keys. Only the front key of a list is looked up, so for [a,
  // b] the type of a stands for the whole list. The result is null for a scalar, an empty list or
  // a child that `store` lacks.
  const tessel::NodeKey* key = tessel::fieldNodeKey(field);
  const std::vector<tessel::NodeKey>* keys = tessel::fieldNodeKeys(field);
  if (key == nullptr && keys != nullptr && !keys->empty()) key = &keys->front();
  if (key == nullptr) return nullptr;
  const tessel::NodePtr& child = store.find(*key);
  return child ? QMNodeTypeName(*child) : nullptr;
}

// The storable (or storables) the fetcher holds for a field whose children are storable nodes.
Id maybeGetStorablesForField(const std::shared_ptr<QMStorableMapFetching>& fetcher, std::string_view name,
                             const std::string* typeName, bool isPlural) {
  // Null tells both callers to go on from the child nodes instead. The fetcher is asked only once
  // the child type is known to be storable.
  if (!fetcher || typeName == nullptr || !QMIsStorableTypeName(*typeName)) return nullptr;
  auto key = platform::str(std::string(name));
  if (isPlural) return fetcher->storablesForKey(key);
  return fetcher->storableForKey(key);
}

// Accepts null because a storable already in the visited set yields no tree.
void mergeTreeStore(tessel::NodeStore& store, const std::shared_ptr<XQTesselTree>& tree) {
  if (tree && tree->tree()) mergeStoreInto(store, tree->tree()->scope()->store());
}

void mergeStorableSnapshot(tessel::NodeStore& store, QMAPIStorableObject& storable, const XQGraphQLModelInfo* modelInfo,
                           tessel::NodeKeySet& visited, bool traverseCppTree) {
  // The returned store is null when the storable was visited before or its snapshot lacks its own
  // node; the merge is then skipped.
  QMAPIStorableObject::Snapshot snapshot = storable.snapshotWithVisited(visited, modelInfo, traverseCppTree);
  if (snapshot.store) mergeStoreInto(store, *snapshot.store);
}

// A value object, a storable object, or an array of them.
void handleObjCValue(const Id& value, tessel::NodeStore& store, const XQGraphQLModelInfo* modelInfo,
                     tessel::NodeKeySet& visited, bool traverseCppTree) {
  if (!value) return;
  if (auto object = std::dynamic_pointer_cast<QMAPIValueObject>(value)) {
    QMAPIValueObjectMergeStorableSnapshotsToStore(*object, store, modelInfo, visited, traverseCppTree);
  } else if (auto storable = std::dynamic_pointer_cast<QMAPIStorableObject>(value)) {
    mergeStorableSnapshot(store, *storable, modelInfo, visited, traverseCppTree);
  } else if (auto array = platform::cast<platform::Array>(value)) {
    // The dispatch is repeated for the elements instead of recursing, so an array inside an array
    // is passed over. The elements share `visited`, so a storable listed twice is merged once.
    for (const Id& element : *array) {
      if (auto object = std::dynamic_pointer_cast<QMAPIValueObject>(element)) {
        QMAPIValueObjectMergeStorableSnapshotsToStore(*object, store, modelInfo, visited, traverseCppTree);
      } else if (auto storable = std::dynamic_pointer_cast<QMAPIStorableObject>(element)) {
        mergeStorableSnapshot(store, *storable, modelInfo, visited, traverseCppTree);
      }
    }
  }
}

// The child trees of one edge or edge list of `tree`'s root, in order.
std::vector<tessel::TreePtr> childTrees(const tessel::TreePtr& tree, std::string_view name) {
  std::vector<tessel::TreePtr> out;
  if (!tree || !tree->root()) return out;
  const tessel::FieldPtr& field = tree->root()->findField(name);
  if (!field) return out;
  const tessel::NodeStorePtr& store = tree->scope()->update()->store;
  if (const tessel::NodeKey* key = tessel::fieldNodeKey(*field)) {
    // Keys that give no tree are dropped, so the result can be shorter than the list: [a, b, c]
    // with no tree for b gives the trees of a and c. Callers must not match results to keys by
    // index.
    if (tessel::TreePtr child = treeOver(*key, store)) out.push_back(std::move(child));
  } else if (const std::vector<tessel::NodeKey>* keys = tessel::fieldNodeKeys(*field)) {
    for (const tessel::NodeKey& key : *keys) {
      if (tessel::TreePtr child = treeOver(key, store)) out.push_back(std::move(child));
    }
  }
  return out;
}

}  // namespace

// ---- Storable objects -------------------------------------------------------------------------

Id QMAPIStorableObject::storableFromProvider(const tessel::Node& node) const {
  // The local shared pointer keeps the store alive while its raw pointer is in use.
  std::shared_ptr<QMAPIStore> store = APIStore();
  return store ? QMStorableObjectFromNode(node, store.get()) : nullptr;
}

// Works in three stages: copy the state under the lock, mark this storable as visited, then layer
// what it reaches, the queued updates and the pending local writes over the base store. An empty
// Snapshot means there is nothing to contribute.
QMAPIStorableObject::Snapshot QMAPIStorableObject::snapshotWithVisited(tessel::NodeKeySet& visited,
                                                                       const XQGraphQLModelInfo* modelInfo,
                                                                       bool traverseCppTree) {
  tessel::NodeStorePtr latest;
  std::vector<tessel::NodeStorePtr> queued;
  std::optional<tessel::NodeStore> pending;
  {
    // A shared lock is enough because the block only reads members. Shared pointers keep the
    // snapshot and the queued stores alive after it is released, while the pending store is copied
    // by value.
    platform::SharedLock lock(stateMutex_);
    latest = latestSnapshot_;
    queued.reserve(cacheQueue_.size());
    for (const tessel::TreePtr& tree : cacheQueue_) {
      if (tree) queued.push_back(tree->scope()->update()->store);
    }
    if (updateBuilder_ && mergedUpdateStore_) {
      pending = *mergedUpdateStore_;
      // The builder's current fields go into a fresh node under this storable's key, which is
      // merged onto the copied update store. Neither updateBuilder_ nor mergedUpdateStore_
      // changes, so taking a snapshot does not end an update in progress.
      auto builder = tessel::makeSharedNodeBuilder(tessel::emptyNodeKind(), keyText_);
      for (const tessel::FieldPtr& field : updateBuilder_->fields()) builder->setField(field);
      mergeInto(*pending, builder->build());
    }
  }
  // The key must go in before any other storable is entered. With A pointing to B and B back to A,
  // the second call on A fails to insert and returns empty, which ends the recursion.
  if (!visited.insert(nodeKey_).second) return {};
  tessel::NodeStorePtr base = latest;
  // Without a snapshot the base is a store holding just an empty node under this key, so queued
  // and pending fields still have a root to land on.
  if (!base) {
    tessel::NodeStore lone;
    lone.put(tessel::makeSharedNodeBuilder(tessel::emptyNodeKind(), keyText_)->build());
    base = tessel::makeSharedNodeStoreMoved(std::move(lone));
  }
  // A snapshot that lacks this storable's own node contributes nothing, not even its queued
  // updates. The key stays in `visited` all the same.
  tessel::NodePtr root = base->get(nodeKey_);
  if (!root) return {};

  // The base may be the shared latest snapshot, so it is copied before the first merge and not
  // modified. If nothing is merged, `result` stays unset and the base itself is returned without a
  // copy.
  std::optional<tessel::NodeStore> result;
  auto mergeIn = [&](const tessel::NodeStore& store) {
    if (!result) result = *base;
    mergeStoreInto(*result, store);
  };
  // With a model, only the storables its object fields and fragments lead to are collected.
  // Without one, each node of the latest snapshot with a storable type is looked up instead.
  if (modelInfo != nullptr) {
    tessel::NodeStore reached;
    traverseAndMergeToStore(reached, *modelInfo, visited, traverseCppTree);
    if (!reached.empty()) mergeIn(reached);
  } else if (latest) {
    // The loop reads `latest` while merges go into the separate `result`, so merging cannot
    // disturb the iteration.
    for (const auto& entry : *latest) {
      if (entry.first == nodeKey_) continue;
      const std::string* type = QMNodeTypeName(*entry.second);
      if (type == nullptr || !QMIsStorableTypeName(*type)) continue;
      auto other = std::dynamic_pointer_cast<QMAPIStorableObject>(storableFromProvider(*entry.second));
      if (!other) continue;
      // Passing null makes the other storable scan its own snapshot in the same way, so the reach
      // is transitive. The shared `visited` bounds it.
      Snapshot snapshot = other->snapshotWithVisited(visited, nullptr, traverseCppTree);
      if (snapshot.store) mergeIn(*snapshot.store);
    }
  }
  // Later merges win, so the order matters: reached storables first, then the queue from front to
  // back, then pending writes. If the base has x = 1, a queued update x = 2 and a local write x =
  // 3, the store ends with x = 3.
  for (const tessel::NodeStorePtr& store : queued) {
    if (store) mergeIn(*store);
  }
  if (pending) mergeIn(*pending);  // local writes win
  // `root` is the node as it was in the base, before the merges. To read merged fields, look its
  // key up again in the returned store.
  return {root, result ? tessel::makeSharedNodeStoreMoved(std::move(*result)) : base};
}

// Visits the object fields of `modelInfo` and merges the storables behind them into `store`. This
// storable's own node is not added here; snapshotWithVisited supplies it through the base.
void QMAPIStorableObject::traverseAndMergeToStore(tessel::NodeStore& store, const XQGraphQLModelInfo& modelInfo,
                                                  tessel::NodeKeySet& visited, bool traverseCppTree) {
  for (uint64_t i = 0; i < modelInfo.fieldCount; ++i) {
    const XQGraphQLModelFieldInfo& field = modelInfo.fields[i];
    if (!isObjectField(field)) continue;
    // The flag picks the route to the children. True works on cached values, fetched storables and
    // raw nodes; false goes through graphQLField_UNTYPED, which may build value objects on the
    // way.
    if (traverseCppTree) {
      traverseFieldAndMergeToStore(store, field, visited);
    } else {
      handleObjCValue(graphQLField_UNTYPED(field.key), store, field.modelInfo, visited, false);
    }
  }
  // A fragment selects more fields of this same storable, so the recursion stays on `this` with
  // the fragment's model. A storable child already merged through a direct field is in `visited`
  // and adds nothing when a fragment selects it again.
  for (uint64_t i = 0; i < modelInfo.conversionCount; ++i) {
    if (const XQGraphQLModelInfo* fragment = modelInfo.conversions[i].modelInfo) {
      traverseAndMergeToStore(store, *fragment, visited, traverseCppTree);
    }
  }
}

// Tries the sources in order: the cached value, the fetcher's storables, then the child nodes in
// the snapshot. The first one that answers ends the search.
void QMAPIStorableObject::traverseFieldAndMergeToStore(tessel::NodeStore& store, const XQGraphQLModelFieldInfo& field,
                                                       tessel::NodeKeySet& visited) {
  Id cached;
  // A cached null also counts as an answer: handleObjCValue ignores it and the snapshot is not
  // consulted.
  if (cachedValue(field.key, &cached)) {
    handleObjCValue(cached, store, field.modelInfo, visited, true);
    return;
  }
  FieldHit hit;
  std::shared_ptr<QMStorableMapFetching> fetcher;
  {
    // The lock covers just the lookup. `hit` and `fetcher` are locals, so the fetcher and other
    // storables are called after it is released.
    platform::SharedLock lock(stateMutex_);
    hit = fieldAndSnapshotForKey(field.key, &fetcher);
  }
  if (!hit.field || !hit.snapshot) return;
  const tessel::NodeKey* key = tessel::fieldNodeKey(*hit.field);
  const std::vector<tessel::NodeKey>* keys = tessel::fieldNodeKeys(*hit.field);
  // Scalars and empty lists lead to no nodes, so there is nothing to traverse.
  if (key == nullptr && (keys == nullptr || keys->empty())) return;
  const std::string* type = childTypeName(*hit.field, *hit.snapshot);
  if (Id storables = maybeGetStorablesForField(fetcher, field.key, type, keys != nullptr)) {
    handleObjCValue(storables, store, field.modelInfo, visited, true);
    return;
  }
  // A single edge becomes a list of one so that both shapes share the loop below.
  std::vector<tessel::NodeKey> children = keys != nullptr ? *keys : std::vector<tessel::NodeKey>{*key};
  for (const tessel::NodeKey& child : children) {
    if (tessel::TreePtr tree = treeOver(child, hit.snapshot)) {
      // The child's own node is not merged; only the storables found beneath it are.
      traverseNonStorableTreeAndMergeToStore(store, tree, field.modelInfo, visited);
    }
  }
}

// Follows the model and the tree together, one level per recursion, and ends where the model has
// no nested info. Plain nodes are not entered in `visited`, since only snapshotWithVisited inserts
// keys.
void QMAPIStorableObject::traverseNonStorableTreeAndMergeToStore(tessel::NodeStore& store, const tessel::TreePtr& tree,
                                                                 const XQGraphQLModelInfo* modelInfo,
                                                                 tessel::NodeKeySet& visited) {
  if (modelInfo == nullptr) return;
  for (uint64_t i = 0; i < modelInfo->fieldCount; ++i) {
    const XQGraphQLModelFieldInfo& field = modelInfo->fields[i];
    if (!isObjectField(field)) continue;
    for (const tessel::TreePtr& child : childTrees(tree, field.key)) {
      // A storable child merges its own snapshot; any other walks on.
      const std::string* type = QMNodeTypeName(*child->root());
      // If the type is storable but the provider returns no storable object, the child is walked
      // like a plain node, so storables deeper down are still found.
      auto storable = type != nullptr && QMIsStorableTypeName(*type)
                          ? std::dynamic_pointer_cast<QMAPIStorableObject>(storableFromProvider(*child->root()))
                          : nullptr;
      if (storable) {
        mergeStorableSnapshot(store, *storable, field.modelInfo, visited, true);
      } else {
        traverseNonStorableTreeAndMergeToStore(store, child, field.modelInfo, visited);
      }
    }
  }
  // Fragments apply to the same `tree`, not to a child. A null fragment model needs no check here
  // because the callee returns on null.
  for (uint64_t i = 0; i < modelInfo->conversionCount; ++i) {
    traverseNonStorableTreeAndMergeToStore(store, tree, modelInfo->conversions[i].modelInfo, visited);
  }
}

// Resolves in order: cached value, scalar, empty list, storables from the fetcher, and last a
// value object built over the child node with the class the schema names for the field.
Id QMAPIStorableObject::graphQLField_UNTYPED(std::string_view name) {
  Id cached;
  if (cachedValue(name, &cached)) return cached;
  FieldHit hit;
  std::shared_ptr<QMStorableMapFetching> fetcher;
  {
    platform::SharedLock lock(stateMutex_);
    hit = fieldAndSnapshotForKey(name, &fetcher);
  }
  // A field of type 'e' is answered like a missing one, with null.
  if (!hit.field || hit.field->type() == 'e') return nullptr;
  const tessel::NodeKey* key = tessel::fieldNodeKey(*hit.field);
  const std::vector<tessel::NodeKey>* keys = tessel::fieldNodeKeys(*hit.field);
  // Scalars and empty lists are settled before the snapshot check because neither needs child
  // nodes. An empty list gives an empty array, so a caller can tell it from a missing field.
  if (key == nullptr && keys == nullptr) return XQTesselFieldObject(hit.field);
  if (keys != nullptr && keys->empty()) return std::make_shared<platform::Array>(std::vector<Id>{});
  if (!hit.snapshot) return nullptr;
  if (Id storables = maybeGetStorablesForField(fetcher, name, childTypeName(*hit.field, *hit.snapshot), keys != nullptr)) {
    return storables;
  }
  const QMAPIValueObjectSchema* schema = APIValueObjectSchema();
  const QMAPIValueObjectField* entry = schema ? QMAPIValueObjectFieldForJSONKey(*schema, name) : nullptr;
  const QMAPIValueObjectClass* valueClass =
      entry != nullptr && entry->className() != nullptr ? QMModelClassForName(entry->className()) : nullptr;
  // An edge the schema does not list, or whose class has no `make`, cannot be turned into an
  // object and yields null.
  if (valueClass == nullptr || valueClass->make == nullptr) return nullptr;
  auto fieldName = platform::str(std::string(name));
  if (key != nullptr) {
    tessel::TreePtr tree = treeOver(*key, hit.snapshot);
    if (!tree) return nullptr;
    return valueClass->make(XQTesselTree::withTreePtr(tree), nullptr,
                            fetcher ? fetcher->storableFetcherWithKey(fieldName) : nullptr, false);
  }
  std::vector<std::shared_ptr<QMStorableMapFetching>> fetchers;
  // One fetcher is requested per key, including keys that later give no tree, so that fetcher i
  // belongs to key i.
  if (fetcher) fetchers = fetcher->storableFetchersWithCount(keys->size(), fieldName);
  auto out = std::make_shared<platform::MutableArray>();
  for (size_t i = 0; i < keys->size(); ++i) {
    tessel::TreePtr tree = treeOver((*keys)[i], hit.snapshot);
    // Skipping an element must not shift the pairing. For keys [a, b, c] with no tree for b, c
    // still gets fetchers[2] and the array holds two objects. An index past the end of `fetchers`
    // passes null.
    if (!tree) continue;
    if (Id made = valueClass->make(XQTesselTree::withTreePtr(tree), nullptr, i < fetchers.size() ? fetchers[i] : nullptr,
                                   false)) {
      out->addObject(made);
    }
  }
  return out;
}

std::shared_ptr<XQTesselTree> QMAPIStorableObject::getXQTesselTreeWithModelInfo(const XQGraphQLModelInfo* modelInfo,
                                                                               tessel::NodeKeySet& visited,
                                                                               bool traverseCppTree) {
  Snapshot snapshot = snapshotWithVisited(visited, modelInfo, traverseCppTree);
  if (!snapshot.root || !snapshot.store) return nullptr;
  // Only the key is taken from `snapshot.root`; the tree reads its root from the merged store and
  // so shows queued and pending fields too.
  return XQTesselTree::withTreePtr(treeOver(snapshot.root->key(), snapshot.store));
}

// Distinguishes two kinds of absence: nullopt when there is no store or launcher set, and an empty
// string when the launcher set exists but gives no context. The empty string is also the default
// passed to getString.
std::optional<std::string> QMAPIStorableObject::tmToFmConversionAlgorithm() const {
  constexpr uint64_t kConversionAlgorithm = 0x00830513001A0244;
  std::shared_ptr<QMAPIStore> store = APIStore();
  std::shared_ptr<QMLauncherSet> launcherSet = store ? store->userLauncherSet() : nullptr;
  if (!launcherSet) return std::nullopt;
  std::shared_ptr<KVRezadiVuzizuAPI> rezadivuzizu = launcherSet->rezadiVuzizu();
  auto context = rezadivuzizu ? rezadivuzizu->contextWithDeprecatedDefaultsAPI() : nullptr;
  if (!context) return std::string();
  return context->getString(kConversionAlgorithm, KVRezadiVuzizuOptions::none(), std::string());
}

// ---- Value objects ----------------------------------------------------------------------------

namespace {

void traverseAndMergeOnQMField(const QMAPIValueObject& value, const QMAPIValueObjectField& entry,
                               tessel::NodeStore& store, const XQGraphQLModelInfo* modelInfo,
                               tessel::NodeKeySet& visited, bool traverseCppTree) {
  const uint64_t kind = entry.kind;
  // Other kinds return before objectForField is called, so their getters do not run.
  if (kind != QMAPIValueObjectFieldKindStorableObject && kind != QMAPIValueObjectFieldKindValueObject &&
      kind != QMAPIValueObjectFieldKindStorableObjectList && kind != QMAPIValueObjectFieldKindValueObjectList) {
    return;
  }
  Id object = value.objectForField(entry);
  // The object's actual type is tested before the declared kind, so a value object is followed
  // whichever of the four kinds the entry has.
  if (auto nested = std::dynamic_pointer_cast<QMAPIValueObject>(object)) {
    QMAPIValueObjectMergeStorableSnapshotsToStore(*nested, store, modelInfo, visited, traverseCppTree);
    return;
  }
  if (kind == QMAPIValueObjectFieldKindStorableObject) {
    // Storables are reached through the tree interface here, not the concrete class, so any object
    // implementing it can take part. A null tree is ignored by mergeTreeStore.
    if (auto storable = std::dynamic_pointer_cast<QMAPIGraphQLTreeCompatibility>(object)) {
      mergeTreeStore(store, storable->getXQTesselTreeWithModelInfo(modelInfo, visited, traverseCppTree));
    }
    return;
  }
  auto array = platform::cast<platform::Array>(object);
  if (!array) return;
  for (const Id& element : *array) {
    // Each element must match the list's declared kind; null or differently typed elements are
    // skipped.
    if (kind == QMAPIValueObjectFieldKindValueObjectList) {
      if (auto nested = std::dynamic_pointer_cast<QMAPIValueObject>(element)) {
        QMAPIValueObjectMergeStorableSnapshotsToStore(*nested, store, modelInfo, visited, traverseCppTree);
      }
    } else if (kind == QMAPIValueObjectFieldKindStorableObjectList) {
      if (auto storable = std::dynamic_pointer_cast<QMAPIGraphQLTreeCompatibility>(element)) {
        mergeTreeStore(store, storable->getXQTesselTreeWithModelInfo(modelInfo, visited, traverseCppTree));
      }
    }
  }
}

// The model chooses the fields and the schema tells how to read them: a model field with no schema
// entry is skipped. Fragments recurse on the same value and schema.
void mergeWithModelInfo(const QMAPIValueObject& value, const QMAPIValueObjectSchema& schema, tessel::NodeStore& store,
                        const XQGraphQLModelInfo& modelInfo, tessel::NodeKeySet& visited, bool traverseCppTree) {
  for (uint64_t i = 0; i < modelInfo.fieldCount; ++i) {
    const XQGraphQLModelFieldInfo& field = modelInfo.fields[i];
    if (!isObjectField(field)) continue;
    if (const QMAPIValueObjectField* entry = QMAPIValueObjectFieldForJSONKey(schema, field.key)) {
      traverseAndMergeOnQMField(value, *entry, store, field.modelInfo, visited, traverseCppTree);
    }
  }
  for (uint64_t i = 0; i < modelInfo.conversionCount; ++i) {
    if (const XQGraphQLModelInfo* fragment = modelInfo.conversions[i].modelInfo) {
      mergeWithModelInfo(value, schema, store, *fragment, visited, traverseCppTree);
    }
  }
}

}  // namespace

void QMAPIValueObjectMergeStorableSnapshotsToStore(const QMAPIValueObject& value, tessel::NodeStore& store,
                                                   const XQGraphQLModelInfo* modelInfo, tessel::NodeKeySet& visited,
                                                   bool traverseCppTree) {
  const QMAPIValueObjectSchema* schema = value.schema();
  // This check also prunes the recursion, since nested values come back through this function: a
  // branch whose schema holds no storables is left without reading its fields.
  if (schema == nullptr || !schema->containsStorableObjects) return;
  if (modelInfo != nullptr) {
    mergeWithModelInfo(value, *schema, store, *modelInfo, visited, traverseCppTree);
    return;
  }
  for (uint64_t i = 0; i < schema->fieldCount; ++i) {
    traverseAndMergeOnQMField(value, schema->fields[i], store, nullptr, visited, traverseCppTree);
  }
}

std::string QMAPIValueObjectTessel::graphQLType() const { return value_->GraphQLName(); }

Id QMAPIValueObjectTessel::graphQLField_UNTYPED(std::string_view name) {
  const QMAPIValueObjectSchema* schema = value_->schema();
  if (schema != nullptr) {
    if (const QMAPIValueObjectField* entry = QMAPIValueObjectFieldForJSONKey(*schema, name)) {
      // A schema entry settles the answer. If the getter returns null, the tree is not tried as a
      // fallback.
      return value_->objectForField(*entry);
    }
  }
  const tessel::TreePtr tree = value_->tesselTree() ? value_->tesselTree()->tree() : nullptr;
  if (!tree || !tree->root()) return nullptr;
  const tessel::FieldPtr& field = tree->root()->findField(name);
  // Edges that are not schema entries give null, because a bare node key is no use to a caller
  // without a class to wrap it.
  if (!field || field->type() == 'e' || tessel::fieldNodeKey(*field) || tessel::fieldNodeKeys(*field)) return nullptr;
  return XQTesselFieldObject(field);
}

std::shared_ptr<XQTesselTree> QMAPIValueObjectTessel::getXQTesselTreeWithModelInfo(const XQGraphQLModelInfo* modelInfo,
                                                                                   tessel::NodeKeySet& visited,
                                                                                   bool traverseCppTree) {
  const QMAPIValueObjectSchema* schema = value_->schema();
  const std::shared_ptr<XQTesselTree>& own = value_->tesselTree();
  // Nothing can be merged in these cases, so the value's own tree is returned without copying; it
  // may be null.
  if (schema == nullptr || !schema->containsStorableObjects || !own || !own->tree()) return own;
  // Declared by value to make a copy: the merges below must not show up in the value's own tree.
  tessel::NodeStore store = own->tree()->scope()->store();
  QMAPIValueObjectMergeStorableSnapshotsToStore(*value_, store, modelInfo, visited, traverseCppTree);
  // The new tree is rooted at the same key, so the value's root is read from the merged store.
  return XQTesselTree::withTreePtr(treeOver(own->tree()->root()->key(), tessel::makeSharedNodeStoreMoved(std::move(store))));
}
