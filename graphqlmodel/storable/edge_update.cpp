/*
 * Moves value nodes from a source store into a target by a depth-first walk: a node is rebuilt and
 * staged, then its value children are visited under the keys its rebuilt fields already name.
 * Staged nodes reach the target once the whole walk has succeeded, while the cacher and the
 * registry are written as the walk goes. The copy form runs the same walk with an empty key text,
 * so nodes keep their keys, and the two extractions apply it to the present children of a root or
 * of one field. A child's type name decides whether it is walked or cut down to its identity.
 */
#include "graphqlmodel/storable/edge_update.h"

#include <algorithm>
#include <vector>

#include "apimodels/api_store.h"
#include "apimodels/runtime/errors.h"
#include "graphqlmodel/model/tree_wrappers.h"
#include "graphqlmodel/storable/storable_internal.h"
#include "graphqlmodel/storable/storable_object.h"

using platform::Id;
using platform::Ref;
using qm_storable_internal::mergeInto;

namespace {

// Makes the text that keys a value node by its place. Under "K", the first element of field
// "items" gets K, items and 0 joined by the separator, so the same place gives the same text
// whatever id the incoming node had.
std::string pathKey(std::string_view parent, std::string_view component) {
  std::string out;
  out.reserve(parent.size() + component.size() + 1);
  out.append(parent);
  out.push_back(tessel::kKeyTextSeparator);
  out.append(component);
  return out;
}

// One edge update: new nodes go to `added` first and reach the target only when the whole update
// succeeded.
class EdgeUpdate {
 public:
  EdgeUpdate(tessel::NodeStore& target, const tessel::ReadonlyNodeStore& source,
             const Ref<platform::Dictionary>& storableObjectMap, QMAPIStore* store, QMStorableFetcherRegistry* registry,
             Ref<platform::Error>* error)
      : target_(target), source_(source), map_(storableObjectMap), store_(store), registry_(registry),
        error_(error) {}

  // A failure at any depth comes back as null and returns before the first put. Entries already
  // made in the cacher and the registry are not rolled back.
  tessel::NodePtr run(std::string_view keyText, const tessel::NodePtr& node,
                      const std::shared_ptr<QMMutableStorableCacher>& cacher) {
    tessel::NodePtr result = update(keyText, node, cacher);
    if (!result) return nullptr;
    for (const auto& entry : added_) target_.put(entry.second);
    return result;
  }

 private:
  // Looks in the staged nodes first, because a staged identity already includes the merge with the
  // target's copy.
  const tessel::NodePtr& stored(const tessel::NodeKey& key) const {
    const tessel::NodePtr& mine = added_.find(key);
    return mine ? mine : target_.find(key);
  }

  // Stages the identity merged with the copy already held, so that fields known for the storable
  // are not lost to a bare stub.
  void mergeIdentity(const tessel::NodePtr& identity) {
    const tessel::NodePtr& existing = stored(identity->key());
    added_.put(existing ? tessel::mergeNodeFields(identity, existing) : identity);
  }

  // The first cacher seen for a node id is the shared one. A later, different cacher for that id
  // is pointed at it, which matters because a second visit to a stored node returns early and
  // would record nothing.
  void registerCacher(const tessel::Node& child, const std::shared_ptr<QMMutableStorableCacher>& childCacher) {
    if (registry_ == nullptr || !childCacher) return;
    auto [at, inserted] = registry_->try_emplace(child.id(), childCacher);
    if (!inserted && at->second != childCacher) childCacher->setCacher(at->second);
  }

  // A storable child: reduced to its identity in the target, and its object made.
  bool storableChild(const tessel::Node& child, std::string_view fieldName, Id* object, bool requireStrongId = true) {
    // Lists pass false here: an element without a strong id is still reduced, but no object can be
    // made for it, so it is left out of the cached array.
    if (requireStrongId && !QMNodeHasStrongId(child)) {
      QMAPIValueObjectReportError(8, std::string(fieldName).c_str(), error_);
      return false;
    }
    mergeIdentity(QMIdentityReduction(child));
    *object = QMStorableObjectFromNode(child, store_);
    return true;
  }

  // A value edge to descend into once its parent is staged. `keyTexts` and `cachers` run parallel
  // to `children`, so each child needs one entry in both, even if empty or null.
  struct Remembered {
    std::string name;
    bool list = false;
    std::vector<tessel::NodeKey> children;  // incoming keys
    std::vector<std::string> keyTexts;      // per child; empty: keeps its key
    std::vector<std::shared_ptr<QMMutableStorableCacher>> cachers;
  };

  tessel::NodePtr update(std::string_view keyText, const tessel::NodePtr& node,
                         const std::shared_ptr<QMMutableStorableCacher>& cacher) {
    // The lookup uses the incoming key, before any re-keying. A node already held is taken as
    // complete and its children are not visited; for nodes that keep their key this also ends
    // cycles.
    if (const tessel::NodePtr& existing = stored(node->key())) return existing;
    tessel::Node::Builder builder(node->kindCell());
    const bool keepsKey = QMNodeHasStrongId(*node) || keyText.empty();
    // The parent's field was given `keyTextId` of this same text, so the two computations must
    // stay identical or the edge would point to no node.
    builder.setId(keepsKey ? node->id() : tessel::keyTextId(keyText));
    builder.reserve(node->fields().size());

    // Storable objects the flat map lists for this node.
    std::vector<std::string> fromMap;
    if (map_) {
      // The flat map is keyed by the signed decimal text of the incoming id, not the re-keyed one:
      // an unsigned id of 18446744073709551615 is looked up as "-1".
      auto entries = platform::cast<platform::Dictionary>(map_->objectForKey(std::to_string(static_cast<long long>(node->id()))));
      if (entries) {
        entries->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
          auto name = platform::cast<platform::String>(key);
          if (!name) return;
          if (auto object = std::dynamic_pointer_cast<QMAPIStorableObject>(value)) {
            mergeIdentity(QMStorableIdentityNode(*object));
            builder.setField(tessel::makeNodeKeyFieldForName(name->utf8(), object->nodeKey()));
            if (cacher) cacher->setStorable(object, name);
            // Names set from the map win over the node's own fields, which the loop below skips. A
            // value that is neither a storable nor an array is not listed, so the node's field is
            // used instead.
            fromMap.push_back(name->utf8());
          } else if (auto array = platform::cast<platform::Array>(value)) {
            std::vector<tessel::NodeKey> keys;
            for (const Id& element : *array) {
              if (auto storable = std::dynamic_pointer_cast<QMAPIStorableObject>(element)) {
                mergeIdentity(QMStorableIdentityNode(*storable));
                keys.push_back(storable->nodeKey());
              }
            }
            builder.setField(tessel::makeNodeKeyVectorFieldForName(name->utf8(), std::move(keys)));
            if (cacher) cacher->setStorable(array, name);
            fromMap.push_back(name->utf8());
          }
        });
      }
    }

    std::vector<Remembered> remembered;
    for (const tessel::FieldPtr& field : node->fields()) {
      const std::string_view name = field->name();
      if (std::find(fromMap.begin(), fromMap.end(), name) != fromMap.end()) continue;
      const tessel::NodeKey* childKey = tessel::fieldNodeKey(*field);
      const std::vector<tessel::NodeKey>* childKeys = tessel::fieldNodeKeys(*field);
      // Plain values, null edges and empty lists are copied as they are, so `front()` below has an
      // element to return.
      if (childKey == nullptr && (childKeys == nullptr || childKeys->empty())) {
        builder.setField(field);
        continue;
      }
      auto key = platform::str(std::string(name));
      if (childKeys != nullptr) {
        tessel::NodePtr first = source_.get(childKeys->front());
        const std::string* firstType = first ? QMNodeTypeName(*first) : nullptr;
        // The first element's type decides for the whole list. The field keeps all its keys, while
        // the cached array holds the objects that could be made: three keys with the second
        // missing from the source give at most two objects.
        if (firstType != nullptr && QMIsStorableTypeName(*firstType)) {
          auto objects = std::make_shared<platform::MutableArray>();
          for (const tessel::NodeKey& k : *childKeys) {
            tessel::NodePtr child = source_.get(k);
            if (!child) continue;
            Id object;
            storableChild(*child, name, &object, false);
            if (object) objects->addObject(object);
          }
          if (cacher && !objects->empty()) cacher->setStorable(objects->copy(), key);
          builder.setField(field);
          continue;
        }
        Remembered r{std::string(name), true, *childKeys, {}, {}};
        Ref<platform::Array> cachers =
            cacher ? cacher->cachersWithCount(static_cast<long long>(childKeys->size()), key) : nullptr;
        // The first element also decides the keying. In a strong list each element keeps its key;
        // otherwise elements present without a strong id are keyed by position, counting missing
        // ones, so in three elements with the second missing the third still gets index 2.
        const bool strong = first && QMNodeHasStrongId(*first);
        std::vector<tessel::NodeKey> keys;
        keys.reserve(childKeys->size());
        for (size_t i = 0; i < childKeys->size(); ++i) {
          auto elementCacher =
              cachers && i < cachers->count() ? platform::cast<QMMutableStorableCacher>(cachers->objects()[i]) : nullptr;
          tessel::NodePtr child = source_.get((*childKeys)[i]);
          std::string childText;
          if (strong) {
            if (child) registerCacher(*child, elementCacher);
            keys.push_back((*childKeys)[i]);
          } else if (!keyText.empty() && child && !QMNodeHasStrongId(*child)) {
            childText = pathKey(pathKey(keyText, name), std::to_string(i));
            keys.push_back(tessel::NodeKey{(*childKeys)[i].kind, tessel::keyTextId(childText)});
          } else {
            keys.push_back((*childKeys)[i]);
          }
          r.keyTexts.push_back(std::move(childText));
          r.cachers.push_back(std::move(elementCacher));
        }
        builder.setField(tessel::makeNodeKeyVectorFieldForName(std::string(name), std::move(keys)));
        remembered.push_back(std::move(r));
        continue;
      }
      tessel::NodePtr child = source_.get(*childKey);
      const std::string* childType = child ? QMNodeTypeName(*child) : nullptr;
      if (childType != nullptr && QMIsStorableTypeName(*childType)) {
        Id object;
        // Returning null here abandons the whole walk, since each caller up the recursion passes
        // it on.
        if (!storableChild(*child, name, &object)) return nullptr;
        // The object can be null even with a strong id, for example when there is no store or the
        // id is not a string.
        if (cacher && object) cacher->setStorable(object, key);
        builder.setField(field);
        continue;
      }
      Remembered r{std::string(name), false, {*childKey}, {}, {}};
      auto childCacher = cacher ? cacher->cacherForKey(key) : nullptr;
      std::string childText;
      // A strong child is passed an empty key text, so value nodes below it keep their own keys
      // rather than being keyed by this path.
      if (child && QMNodeHasStrongId(*child)) {
        registerCacher(*child, childCacher);
        builder.setField(field);
      } else if (!keyText.empty()) {
        childText = pathKey(keyText, name);
        builder.setField(tessel::makeNodeKeyFieldForName(std::string(name),
                                                         tessel::NodeKey{childKey->kind, tessel::keyTextId(childText)}));
      } else {
        builder.setField(field);
      }
      r.keyTexts.push_back(std::move(childText));
      r.cachers.push_back(std::move(childCacher));
      remembered.push_back(std::move(r));
    }

    tessel::NodePtr built = builder.build();
    // Staged before the descent, so a child that leads back to this node's kept key finds it
    // instead of recursing again.
    added_.put(built);

    for (const Remembered& r : remembered) {
      for (size_t i = 0; i < r.children.size(); ++i) {
        // The source knows children by their incoming keys, which is why those are remembered
        // rather than the new ones.
        tessel::NodePtr child = source_.get(r.children[i]);
        if (!child) continue;
        if (!update(r.keyTexts[i], child, r.cachers[i])) return nullptr;
      }
      // Must follow the descent, which is what fills the child cachers; pruning earlier would drop
      // them while still empty.
      if (cacher) {
        auto key = platform::str(r.name);
        if (r.list) {
          cacher->removeCachersIfEmptyForKey(key);
        } else {
          cacher->removeCacherIfEmptyForKey(key);
        }
      }
    }
    return built;
  }

  tessel::NodeStore& target_;
  const tessel::ReadonlyNodeStore& source_;
  Ref<platform::Dictionary> map_;
  QMAPIStore* store_;
  QMStorableFetcherRegistry* registry_;
  Ref<platform::Error>* error_;
  tessel::NodeStore added_;
};

// The child step of the extractions: a storable target as its stub, any other copied whole.
void childStep(const tessel::NodePtr& child, const tessel::ReadonlyNodeStore& source, tessel::NodeStore& out,
               QMAPIStore* store) {
  const std::string* type = QMNodeTypeName(*child);
  if (type != nullptr && QMIsStorableTypeName(*type)) {
    mergeInto(out, QMIdentityReduction(*child));
    return;
  }
  QMCopyNodeInto(child, source, out, store);
}

}  // namespace

const std::string* QMNodeTypeName(const tessel::Node& node) {
  const tessel::FieldPtr& field = node.findField("__typename");
  return field ? tessel::fieldStringValue(*field) : nullptr;
}

bool QMNodeHasStrongId(const tessel::Node& node) {
  const tessel::FieldPtr& field = node.findField("strong_id__");
  // Type 'e' marks a null field, so a strong id that is present but null counts as missing.
  return field && field->type() != 'e';
}

// Keeps the node's kind and id, so edges that point to the full node also find the stub.
tessel::NodePtr QMIdentityReduction(const tessel::Node& node) {
  tessel::Node::Builder builder(node.kindCell());
  builder.setId(node.id());
  if (const tessel::FieldPtr& type = node.findField("__typename")) builder.setField(type);
  if (const tessel::FieldPtr& strongId = node.findField("strong_id__")) builder.setField(strongId);
  return builder.build();
}

tessel::NodePtr QMStorableIdentityNode(const QMAPIStorableObject& object) {
  tessel::Node::Builder builder(tessel::emptyNodeKind(), object.keyText());
  builder.setField(tessel::makeStringField("__typename", object.GraphQLName()));
  builder.setField(tessel::makeStringField("strong_id__", object.pkRef()));
  return builder.build();
}

Id QMStorableObjectFromNode(const tessel::Node& node, QMAPIStore* store) {
  const std::string* type = QMNodeTypeName(node);
  if (store == nullptr || type == nullptr || !QMIsStorableTypeName(*type)) return nullptr;
  const tessel::FieldPtr& strongId = node.findField("strong_id__");
  const std::string* pk = strongId ? tessel::fieldStringValue(*strongId) : nullptr;
  if (pk == nullptr) return nullptr;
  auto creator = store->storableObjectCreatorWithTypeName(QMStorableClassNameForTypeName(*type).c_str());
  return creator ? creator->objectWithPk(*pk, nullptr) : nullptr;
}

QMStorableCreatorBlock QMStorableCreatorForAPIStore(const std::shared_ptr<QMAPIStore>& store) {
  if (!store) return nullptr;
  // The block holds the store by shared pointer, keeping it alive as long as the block exists.
  return [store](const tessel::NodePtr& node) -> Id { return node ? QMStorableObjectFromNode(*node, store.get()) : nullptr; };
}

tessel::NodePtr QMEdgeUpdate(tessel::NodeStore& target, std::string_view keyText, const tessel::NodePtr& node,
                             const tessel::ReadonlyNodeStore& source, const Ref<platform::Dictionary>& storableObjectMap,
                             QMAPIStore* store, QMStorableFetcherRegistry* registry,
                             const std::shared_ptr<QMMutableStorableCacher>& cacher, Ref<platform::Error>* error) {
  if (!node) return nullptr;
  return EdgeUpdate(target, source, storableObjectMap, store, registry, error).run(keyText, node, cacher);
}

bool QMCopyNodeInto(const tessel::NodePtr& node, const tessel::ReadonlyNodeStore& source, tessel::NodeStore& target,
                    QMAPIStore* store, Ref<platform::Error>* error) {
  if (!node) return false;
  const std::string* type = QMNodeTypeName(*node);
  // The walk does not check the type of the node it starts from, so a storable start is reduced
  // here; otherwise all its fields would be copied.
  if (type != nullptr && QMIsStorableTypeName(*type)) {
    mergeInto(target, QMIdentityReduction(*node));
    return true;
  }
  return QMEdgeUpdate(target, {}, node, source, nullptr, store, nullptr, nullptr, error) != nullptr;
}

tessel::NodeStore QMStorableSubgraph(const tessel::Node& root, const tessel::ReadonlyNodeStore& source,
                                     QMAPIStore* store) {
  tessel::NodeStore out;
  tessel::Node::Builder builder(root.kindCell());
  builder.setId(root.id());
  for (const tessel::FieldPtr& field : root.fields()) {
    if (const tessel::NodeKey* child = tessel::fieldNodeKey(*field)) {
      if (tessel::NodePtr target = source.get(*child)) {
        childStep(target, source, out, store);
        builder.setField(field);
      }
      continue;
    }
    if (const std::vector<tessel::NodeKey>* children = tessel::fieldNodeKeys(*field)) {
      // An empty list keeps its field. With one of three targets missing, the two present ones are
      // still copied but the field is left out.
      bool all = true;
      for (const tessel::NodeKey& key : *children) {
        if (tessel::NodePtr target = source.get(key)) {
          childStep(target, source, out, store);
        } else {
          all = false;
        }
      }
      if (all) builder.setField(field);
      continue;
    }
    builder.setField(field);
  }
  // Merged rather than put, because an edge from a child back to the root may already have left a
  // copy or stub of it in `out`.
  mergeInto(out, builder.build());
  return out;
}

tessel::NodeStore QMEdgeSubgraph(const tessel::Field& field, const tessel::NodeStore& source, QMAPIStore* store) {
  tessel::NodeStore out;
  if (field.type() == 'e') return out;
  if (const tessel::NodeKey* child = tessel::fieldNodeKey(field)) {
    if (tessel::NodePtr target = source.get(*child)) childStep(target, source, out, store);
    return out;
  }
  // The type is tested before the keys, so an edge list without keys yields an empty store instead
  // of falling through to the full copy of the source.
  if (field.type() == 'R' || field.type() == 'E') {
    if (const std::vector<tessel::NodeKey>* children = tessel::fieldNodeKeys(field)) {
      for (const tessel::NodeKey& key : *children) {
        if (tessel::NodePtr target = source.get(key)) childStep(target, source, out, store);
      }
    }
    return out;
  }
  return source;
}
