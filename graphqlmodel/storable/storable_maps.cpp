/*
 * Builds and serves the nested map that leads from a node's fields to the storable objects below
 * it. A depth-first walk asks a callback for each storable child it finds and opens a nested
 * cacher for each non-storable one, then prunes the cachers that stayed empty. Readers follow the
 * nesting through the fetcher methods, or ask for a flat form keyed by node id. Cachers for one
 * node can share a dictionary, so a write through one shows in the other. Nothing here takes a
 * lock.
 */
#include "graphqlmodel/storable/storable_maps.h"

#include <unordered_map>

#include "graphqlmodel/model/tree_wrappers.h"
#include "graphqlmodel/storable/storable_object.h"
#include "tessel/graphql/tree_scope.h"
#include "tessel/tree.h"

using platform::Id;
using platform::Ref;

namespace {

// Turns the platform's Null into a null pointer, so callers have a single test for an absent
// value.
Id nonNull(Id value) { return platform::isKind<platform::Null>(value) ? nullptr : value; }

// Null for a value that is not a fetcher, such as a storable object. Mutable cachers pass, since
// they derive from the fetcher.
std::shared_ptr<QMStorableMapFetching> asFetcher(const Id& value) {
  return std::dynamic_pointer_cast<QMSafeStorableFetcher>(value);
}

std::vector<std::shared_ptr<QMStorableMapFetching>> asFetchers(const Id& value) {
  std::vector<std::shared_ptr<QMStorableMapFetching>> out;
  if (auto array = platform::cast<platform::Array>(value)) {
    out.reserve(array->count());
    // An element that is no fetcher leaves a null in its place, so positions still match the
    // stored array.
    for (const Id& element : *array) out.push_back(asFetcher(element));
  }
  return out;
}

// Whatever is not a cacher counts as empty, a storable object included. The removal methods below
// rely on this, so they suit keys that hold cachers, not finished storables.
bool holdsNothing(const Id& value) {
  auto cacher = platform::cast<QMMutableStorableCacher>(value);
  return !cacher || cacher->count() == 0;
}

const std::string* typeNameOf(const tessel::Node& node) {
  const tessel::FieldPtr& field = node.findField("__typename");
  return field ? tessel::fieldStringValue(*field) : nullptr;
}

bool isStorableNode(const tessel::Node& node) {
  const std::string* typeName = typeNameOf(node);
  return typeName != nullptr && QMIsStorableTypeName(*typeName);
}

// Reuses the scope, so descending to a child does not build another store.
tessel::TreePtr treeOverScope(const tessel::NodeKey& key, const tessel::TreeScopePtr& scope) {
  return tessel::Tree::create(key, scope);
}

// The flat map of one tree under a fetcher dictionary; entries are added to `out`.
void flatMapInto(const Ref<platform::Dictionary>& fetcherMap, const tessel::Tree& tree,
                 platform::MutableDictionary& out) {
  // Adds one entry for this root, holding its direct storable fields, and recurses into
  // non-storable children, which add entries of their own to the same `out`. The fetcher map
  // drives the walk: a field of the node that the map does not name is not looked at.
  const tessel::NodePtr& root = tree.root();
  const tessel::NodeStore& store = tree.scope()->store();
  auto entries = platform::MutableDictionary::make();
  if (fetcherMap) {
    fetcherMap->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
      auto name = platform::cast<platform::String>(key);
      if (!name || !nonNull(value)) return;
      const tessel::FieldPtr& field = root->findField(name->utf8());
      if (!field) return;
      if (const tessel::NodeKey* child = tessel::fieldNodeKey(*field)) {
        tessel::NodePtr node = store.get(*child);
        if (!node) return;
        if (isStorableNode(*node)) {
          entries->setObject(value, key);
        } else if (auto fetcher = std::dynamic_pointer_cast<QMSafeStorableFetcher>(value)) {
          if (auto childTree = treeOverScope(*child, tree.scope())) flatMapInto(fetcher->map(), *childTree, out);
        }
        return;
      }
      const std::vector<tessel::NodeKey>* children = tessel::fieldNodeKeys(*field);
      if (children == nullptr || children->empty()) return;
      // The first element decides how the whole list is treated, and a list whose first node is
      // absent is skipped.
      tessel::NodePtr first = store.get(children->front());
      if (!first) return;
      if (isStorableNode(*first)) {
        entries->setObject(value, key);
        return;
      }
      auto fetchers = platform::cast<platform::Array>(value);
      // Fetchers and children are paired by index, so lists of different length cannot be matched
      // and are left out.
      if (!fetchers || fetchers->count() != children->size()) return;
      for (size_t i = 0; i < children->size(); ++i) {
        auto fetcher = std::dynamic_pointer_cast<QMSafeStorableFetcher>(fetchers->objects()[i]);
        if (!fetcher) continue;
        if (auto childTree = treeOverScope((*children)[i], tree.scope())) flatMapInto(fetcher->map(), *childTree, out);
      }
    });
  }
  // Written even when no field matched, so a visited node has an entry, if an empty one. The id is
  // printed as a signed number: one above the signed 64-bit maximum reads as negative.
  out.setObject(entries->copy(), std::to_string(static_cast<long long>(root->id())));
}

Ref<platform::Dictionary> flatMap(const Ref<platform::Dictionary>& fetcherMap, const Id& tree) {
  auto wrapper = platform::cast<XQTesselTree>(tree);
  auto out = platform::MutableDictionary::make();
  // Without a tree the result is an empty dictionary, not null.
  if (wrapper && wrapper->tree()) flatMapInto(fetcherMap, *wrapper->tree(), *out);
  return platform::cast<platform::Dictionary>(out->copy());
}

}  // namespace

// ---- QMSafeStorableFetcher --------------------------------------------------------------------

Id QMSafeStorableFetcher::valueForKey(const Ref<platform::String>& key) const {
  if (!map_ || !key) return nullptr;
  return nonNull(map_->objectForKey(key));
}

Id QMSafeStorableFetcher::storableForKey(const Ref<platform::String>& key) { return valueForKey(key); }

Ref<platform::Array> QMSafeStorableFetcher::storablesForKey(const Ref<platform::String>& key) {
  return platform::cast<platform::Array>(valueForKey(key));
}

std::shared_ptr<QMStorableMapFetching> QMSafeStorableFetcher::storableFetcherWithKey(const Ref<platform::String>& key) {
  return asFetcher(valueForKey(key));
}

std::vector<std::shared_ptr<QMStorableMapFetching>> QMSafeStorableFetcher::storableFetchersWithCount(
    std::size_t /*count*/, const Ref<platform::String>& key) {
  // The count is ignored; the result is as long as the stored array, or empty when the key holds
  // no array.
  return asFetchers(valueForKey(key));
}

Ref<platform::Dictionary> QMSafeStorableFetcher::valueObjectStorableMapWithTree(const Id& tree) {
  return flatMap(map_, tree);
}

// ---- QMMutableStorableCacher ------------------------------------------------------------------

QMMutableStorableCacher::QMMutableStorableCacher()
    : QMSafeStorableFetcher(nullptr), mutableMap_(platform::MutableDictionary::make()) {
  // Both members point to one dictionary, so what is written through `mutableMap_` is seen by the
  // inherited reads, which use `map_`.
  map_ = mutableMap_;
}

Ref<platform::MutableDictionary> QMMutableStorableCacher::mutableMap() const {
  // Writes must go where reads look, so once `map_` has been replaced the dictionary is taken from
  // there.
  if (map_.get() == mutableMap_.get()) return mutableMap_;
  return std::dynamic_pointer_cast<platform::MutableDictionary>(map_);  // replaced through `setMap`
}

// Returns the cacher under `key`, making one if needed; a value of another kind under that key is
// replaced.
std::shared_ptr<QMMutableStorableCacher> QMMutableStorableCacher::cacherForKey(const Ref<platform::String>& key) {
  if (auto existing = platform::cast<QMMutableStorableCacher>(mutableMap()->objectForKey(key))) return existing;
  auto made = std::make_shared<QMMutableStorableCacher>();
  mutableMap()->setObject(made, key);
  return made;
}

Ref<platform::Array> QMMutableStorableCacher::cachersWithCount(long long count, const Ref<platform::String>& key) {
  // An existing array is returned at whatever length it has; `count` matters only when a new one
  // is made. Callers must check their index.
  if (auto existing = platform::cast<platform::Array>(mutableMap()->objectForKey(key))) return existing;
  std::vector<Id> cachers;
  for (long long i = 0; i < count; ++i) cachers.push_back(std::make_shared<QMMutableStorableCacher>());
  auto made = std::make_shared<platform::Array>(std::move(cachers));
  mutableMap()->setObject(made, key);
  return made;
}

void QMMutableStorableCacher::setStorable(const Id& value, const Ref<platform::String>& key) {
  mutableMap()->setObject(value, key);
}

void QMMutableStorableCacher::removeCacherIfEmptyForKey(const Ref<platform::String>& key) {
  if (holdsNothing(mutableMap()->objectForKey(key))) mutableMap()->removeObjectForKey(key);
}

void QMMutableStorableCacher::removeCachersIfEmptyForKey(const Ref<platform::String>& key) {
  auto array = platform::cast<platform::Array>(mutableMap()->objectForKey(key));
  if (array) {
    for (const Id& element : *array) {
      // One element with content keeps the whole array, empty neighbours included, because
      // elements are found by position.
      if (!holdsNothing(element)) return;
    }
  }
  mutableMap()->removeObjectForKey(key);
}

// Shares the other cacher's dictionaries instead of copying them: later additions by either are
// seen by both, and what this one held before is let go.
void QMMutableStorableCacher::setCacher(const std::shared_ptr<QMMutableStorableCacher>& other) {
  if (other && other.get() != this) {
    map_ = other->map_;
    mutableMap_ = other->mutableMap_;
  }
}

std::shared_ptr<QMSafeStorableFetcher> QMMutableStorableCacher::fetcher() const {
  // The fetcher receives a copy of the dictionary, not the one this cacher goes on writing to.
  return std::make_shared<QMSafeStorableFetcher>(platform::cast<platform::Dictionary>(map_->copy()));
}

// Values of `other` win, except that two cachers under one key are merged in turn. Merging a: {y}
// and b into a: {x} gives a: {x, y} and b.
void QMMutableStorableCacher::mergeEagerMap(const Ref<platform::Dictionary>& other) {
  if (!other) return;
  auto mine = mutableMap();
  // Collected first: merging may add to the receiver while `other` is enumerated, and both may be
  // one dictionary.
  std::vector<std::pair<Id, Id>> entries;
  other->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) { entries.emplace_back(key, value); });
  for (auto& [key, value] : entries) {
    Id current = mine->objectForKey(key);
    if (!current) {
      mine->setObject(value, key);
      continue;
    }
    auto theirCacher = platform::cast<QMMutableStorableCacher>(value);
    auto myCacher = platform::cast<QMMutableStorableCacher>(current);
    if (theirCacher && myCacher) {
      // Cachers can be shared, and merging one into itself would add nothing.
      if (myCacher != theirCacher) myCacher->mergeEagerMap(theirCacher->map());
      continue;
    }
    mine->setObject(value, key);
  }
}

// ---- QMEagerStorableMap -----------------------------------------------------------------------

QMEagerStorableMap::QMEagerStorableMap() : root_(std::make_shared<QMMutableStorableCacher>()) {}

Ref<platform::Dictionary> QMEagerStorableMap::eagerMap() const {
  return platform::cast<platform::Dictionary>(root_->map()->copy());
}

Id QMEagerStorableMap::storableForKey(const Ref<platform::String>& key) { return root_->valueForKey(key); }

Ref<platform::Array> QMEagerStorableMap::storablesForKey(const Ref<platform::String>& key) {
  return platform::cast<platform::Array>(root_->valueForKey(key));
}

std::shared_ptr<QMStorableMapFetching> QMEagerStorableMap::storableFetcherWithKey(const Ref<platform::String>& key) {
  return asFetcher(root_->valueForKey(key));
}

std::vector<std::shared_ptr<QMStorableMapFetching>> QMEagerStorableMap::storableFetchersWithCount(
    std::size_t /*count*/, const Ref<platform::String>& key) {
  return asFetchers(root_->valueForKey(key));
}

Ref<platform::Dictionary> QMEagerStorableMap::valueObjectStorableMapWithTree(const Id& tree) {
  return root_->valueObjectStorableMapWithTree(tree);
}

void QMEagerStorableMap::setFetcher(const Id& value, const Ref<platform::String>& key) {
  root_->mutableMap()->setObject(value, key);
}

// ---- Storable map of a node -------------------------------------------------------------------

namespace {

// The state of one walk. It keeps references to the store and the callback, so it must not outlive
// the call that supplies them.
class MapWalk {
 public:
  MapWalk(const tessel::ReadonlyNodeStore& store, const QMStorableCreatorBlock& creator)
      : store_(store), creator_(creator) {}

  void walk(const tessel::Node& node, const std::shared_ptr<QMMutableStorableCacher>& cacher) {
    const tessel::FieldPtr& strongId = node.findField("strong_id__");
    if (strongId && strongId->type() != 'e') {
      // The first cacher met for a node id is registered, and a later one for that id adopts its
      // dictionaries. A node reached by two paths thus shows the same content on both, though its
      // fields are walked once.
      auto [at, inserted] = registry_.try_emplace(node.id(), cacher);
      if (!inserted) cacher->setCacher(at->second);
    }
    // Must follow the sharing step above, which a second arrival still needs. It also ends cycles
    // among non-storable nodes.
    if (!visited_.insert(node.key()).second) return;
    for (const tessel::FieldPtr& field : node.fields()) {
      if (const tessel::NodeKey* childKey = tessel::fieldNodeKey(*field)) {
        tessel::NodePtr child = store_.get(*childKey);
        if (!child) continue;
        auto key = platform::str(std::string(field->name()));
        if (isStorableNode(*child)) {
          // With no callback, or a null result from it, the field gets no entry.
          if (Id made = creator_ ? creator_(child) : nullptr) cacher->setStorable(made, key);
          continue;
        }
        // The nested cacher has to exist before the walk can fill it, so it is made first and
        // removed again if nothing storable was found below.
        walk(*child, cacher->cacherForKey(key));
        cacher->removeCacherIfEmptyForKey(key);
        continue;
      }
      const std::vector<tessel::NodeKey>* children = tessel::fieldNodeKeys(*field);
      if (children == nullptr) continue;
      auto key = platform::str(std::string(field->name()));
      Ref<platform::Array> cachers = cacher->cachersWithCount(static_cast<long long>(children->size()), key);
      auto objects = std::make_shared<platform::MutableArray>();
      for (size_t i = 0; i < children->size(); ++i) {
        tessel::NodePtr child = store_.get((*children)[i]);
        // An absent child leaves its cacher empty in place, so the later elements keep their
        // index.
        if (!child) continue;
        if (isStorableNode(*child)) {
          if (Id made = creator_ ? creator_(child) : nullptr) objects->addObject(made);
          continue;
        }
        // The array may have been there already, with fewer elements than this list.
        if (i < cachers->count()) {
          if (auto elementCacher = platform::cast<QMMutableStorableCacher>(cachers->objects()[i])) {
            walk(*child, elementCacher);
          }
        }
      }
      // The order matters: the storables are stored after the pruning, which would take an array
      // of them for empty and remove it. They replace any cachers under the key and are packed
      // without gaps: for A, B, C with B absent the array is A, C.
      cacher->removeCachersIfEmptyForKey(key);
      if (!objects->empty()) cacher->setStorable(objects->copy(), key);
    }
  }

 private:
  const tessel::ReadonlyNodeStore& store_;
  const QMStorableCreatorBlock& creator_;
  tessel::NodeKeySet visited_;
  std::unordered_map<uint64_t, std::shared_ptr<QMMutableStorableCacher>> registry_;
};

}  // namespace

// The callback runs during this call, once for each storable child met, so it may itself start
// further conversions. A null node gives an empty map.
std::shared_ptr<QMEagerStorableMap> QMStorableMapOfNode(const tessel::NodePtr& node,
                                                        const tessel::ReadonlyNodeStore& store,
                                                        const QMStorableCreatorBlock& creator) {
  auto map = std::make_shared<QMEagerStorableMap>();
  if (node) MapWalk(store, creator).walk(*node, map->root());
  return map;
}
