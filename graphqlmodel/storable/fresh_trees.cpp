// Fresh trees: a newer view of a storable taken at once, without a publish round trip.
#include <memory>
#include <random>

#include "apimodels/api_store.h"
#include "graphqlmodel/model/tree_wrappers.h"
#include "graphqlmodel/storable/edge_update.h"
#include "graphqlmodel/storable/storable_internal.h"
#include "graphqlmodel/storable/storable_maps.h"
#include "graphqlmodel/storable/storable_object.h"
#include "perfmarkers/mrk.h"

using qm_storable_internal::emptyStore;
using qm_storable_internal::mergeStoreCollectingChanges;
using qm_storable_internal::mergeStoreInto;
using qm_storable_internal::mergeUnder;
using qm_storable_internal::storableCounter;
using qm_storable_internal::treeOver;

using platform::Id;

namespace {

constexpr int32_t kConversionMarker = 997330494;
constexpr int16_t kMarkerSuccess = 2;

int32_t drawInstanceKey() {
  // Made on a thread's first draw, not inside the thread's own storage: a 5 KB engine there is
  // cleared for every thread the process starts, drawing or not.
  // Per thread: an engine is not safe to share, and one per thread draws without a lock.
  thread_local std::unique_ptr<std::mt19937> engine;
  if (!engine) engine = std::make_unique<std::mt19937>(std::random_device{}());
  // The engine yields an unsigned 32-bit number and the cast keeps its bits, so keys can be
  // negative: a draw of 4294967295 becomes -1.
  return static_cast<int32_t>((*engine)());
}

// Null both when the node lacks the field and when the field gives no string, so callers need one
// test.
const std::string* stringField(const tessel::Node& node, std::string_view name) {
  const tessel::FieldPtr& field = node.findField(name);
  return field ? tessel::fieldStringValue(*field) : nullptr;
}

// "type:strong id" of a node; a missing part reads "(null)".
std::string identifierOf(const tessel::Node& node) {
  // Type "User" with strong id "42" reads "User:42". The visited set of a conversion is keyed by
  // this text, so nodes lacking both parts count as one.
  const std::string* type = stringField(node, "__typename");
  const std::string* id = stringField(node, "strong_id__");
  std::string out = type ? *type : "(null)";
  out.push_back(':');
  out.append(id ? *id : "(null)");
  return out;
}

bool isStorableFreshNode(const tessel::Node& node) {
  const std::string* type = QMNodeTypeName(node);
  return type != nullptr && QMIsStorableTypeName(*type);
}

// The store of `tree` with every node that has an edge to a missing node rebuilt without that
// field (an edge list loses the whole field when any element is missing).
tessel::NodeStorePtr sanitised(const tessel::NodeStore& store) {
  // One pass is enough: the nodes of the input all stay and only fields go, so dropping a field
  // cannot leave another edge without its target.
  tessel::NodeStore out;
  for (const auto& entry : store) {
    const tessel::NodePtr& node = entry.second;
    auto dangling = [&](const tessel::FieldPtr& field) {
      if (const tessel::NodeKey* key = tessel::fieldNodeKey(*field)) return !store.contains(*key);
      if (const std::vector<tessel::NodeKey>* keys = tessel::fieldNodeKeys(*field)) {
        for (const tessel::NodeKey& key : *keys) {
          if (!store.contains(key)) return true;
        }
      }
      return false;
    };
    bool clean = true;
    for (const tessel::FieldPtr& field : node->fields()) clean = clean && !dangling(field);
    if (clean) {
      out.put(node);
      continue;
    }
    tessel::Node::Builder builder = tessel::Node::Builder::keyOnly(*node);
    for (const tessel::FieldPtr& field : node->fields()) {
      if (!dangling(field)) builder.setField(field);
    }
    out.put(builder.build());
  }
  return tessel::makeSharedNodeStoreMoved(std::move(out));
}

// An 'r' field to a present non-storable node, or an 'R' field whose targets are all present and
// none storable.
bool isWeakEdge(const tessel::Field& field, const tessel::NodeStore& store) {
  if (const tessel::NodeKey* key = tessel::fieldNodeKey(field)) {
    tessel::NodePtr target = store.get(*key);
    return target && !isStorableFreshNode(*target);
  }
  if (const std::vector<tessel::NodeKey>* keys = tessel::fieldNodeKeys(field)) {
    for (const tessel::NodeKey& key : *keys) {
      tessel::NodePtr target = store.get(key);
      if (!target || isStorableFreshNode(*target)) return false;
    }
    // Also reached for a key list with no elements, which therefore counts as weak.
    return true;
  }
  return false;
}

}  // namespace

// Wraps the conversion in a performance marker: samples the flags, drops dangling edges if asked
// to, then calls the overload that takes a visited set. The set starts empty here and is shared
// with the storable children converted on the way.
bool QMAPIStorableObject::updateWithTreeIfFresh(const std::shared_ptr<XQTesselTree>& tree) {
  const int32_t instanceKey = drawInstanceKey();
  mrkMarkerStartOnSharedLogger(kMRKSharedLoggerSelector, kConversionMarker, instanceKey);
  const tessel::TreePtr given = tree ? tree->tree() : nullptr;
  bool squashing = false;
  bool sanitise = false;
  bool stitching = false;
  {
    // The scope ends before the conversion starts, because that overload takes the same mutex
    // itself, later exclusively.
    platform::SharedLock lock(stateMutex_);
    squashing = mergeFragmentTreeWithSquashedState_;
    sanitise = sanitizeFragmentTreeBeforeConversion_;
    // Squashing wins when both flags are set, as it does in the conversion, so the annotation
    // names the branch that will run.
    stitching = !squashing && mergeConversionTreeWithLatestStorableState_;
  }
  if (auto logger = halvern::perflogger::mrkSharedLogger(kMRKSharedLoggerSelector)) {
    logger->markerAnnotate(kConversionMarker, "type", typeName_, instanceKey);
    const int64_t size = given ? static_cast<int64_t>(given->scope()->store().size()) : 0;
    logger->markerAnnotate(kConversionMarker, "tree_size", size, instanceKey);
    logger->markerAnnotate(kConversionMarker, "is_squashing", squashing, instanceKey);
    logger->markerAnnotate(kConversionMarker, "is_subtree_stitching", stitching, instanceKey);
  }
  std::shared_ptr<XQTesselTree> converted = tree;
  if (given && given->root() && sanitise && !squashing) {
    converted = XQTesselTree::withTreePtr(treeOver(given->root()->key(), sanitised(given->scope()->store())));
  }
  std::unordered_set<std::string> visited;
  const bool result = updateWithTreeIfFresh(converted, visited);
  // The marker ends with the same action for an accepted and a refused tree; only the return value
  // tells them apart.
  mrkMarkerEndOnSharedLogger(kMRKSharedLoggerSelector, kConversionMarker, instanceKey, kMarkerSuccess);
  return result;
}

// An object of another type becomes a null tree here; the call still records its marker and then
// returns false.
bool QMAPIStorableObject::updateWithTreeIfFresh(const platform::Id& tree) {
  return updateWithTreeIfFresh(std::dynamic_pointer_cast<XQTesselTree>(tree));
}

// Builds the tree to queue and its storable map without this object's lock, places both in the
// queues under the exclusive lock, then publishes if configured. False means the tree was not
// taken: absent, rooted at another id, already visited, or too old to find a place in the queue.
bool QMAPIStorableObject::updateWithTreeIfFresh(const std::shared_ptr<XQTesselTree>& tree,
                                                std::unordered_set<std::string>& visited) {
  const tessel::TreePtr given = tree ? tree->tree() : nullptr;
  if (!given || !given->root() || given->root()->id() != nodeKey_.id) return false;
  // Ends cycles: when A holds B and B holds A, the second arrival at A stops here.
  if (!visited.insert(identifierOf(*given->root())).second) return false;

  bool squashing = false;
  bool stitching = false;
  {
    // Read here rather than passed in, since the recursion also enters here for children, which
    // have flags of their own.
    platform::SharedLock lock(stateMutex_);
    squashing = mergeFragmentTreeWithSquashedState_;
    stitching = mergeConversionTreeWithLatestStorableState_;
  }
  // Storable children are made through the API store; those the fresh tree holds are converted
  // too (no lock of this object is held while they are).
  const std::shared_ptr<QMAPIStore> apiStore = APIStore();
  const tessel::NodeStore& freshStore = given->scope()->store();
  QMStorableCreatorBlock creator = [&](const tessel::NodePtr& node) -> Id {
    if (!apiStore || !node) return nullptr;
    const std::string* type = QMNodeTypeName(*node);
    const std::string* pk = stringField(*node, "strong_id__");
    if (type == nullptr || pk == nullptr) return nullptr;
    auto creating = apiStore->storableObjectCreatorWithTypeName(QMStorableClassNameForTypeName(*type).c_str());
    if (!creating) return nullptr;
    std::shared_ptr<XQTesselTree> initial;
    // While stitching, the map is built over a merged store, so a child may come from an older
    // layer only. Such a child gets its object without an initial tree and is not converted.
    if (freshStore.contains(node->key())) {
      initial = XQTesselTree::withTreePtr(tessel::Tree::create(node->key(), given->scope()));
    }
    Id object = creating->objectWithPk(*pk, initial);
    // A child already met in this pass is still returned for the map, but its tree is not applied
    // a second time.
    if (initial && !visited.contains(identifierOf(*node))) {
      if (auto child = std::dynamic_pointer_cast<QMAPIStorableObject>(object)) {
        child->updateWithTreeIfFresh(initial, visited);
      }
    }
    return object;
  };

  tessel::TreePtr conversion;
  std::shared_ptr<QMStorableMapFetching> map;
  if (squashing) {
    conversion = mergedAndFilteredFragmentTree(given);
    if (!conversion) {
      // Nothing changes for this object; its storable children still take their trees.
      (void)QMStorableMapOfNode(given->root(), freshStore, creator);
      // Leaves before the field cache is dropped; nothing is queued or published.
      return true;
    }
    map = QMStorableMapOfNode(conversion->root(), conversion->scope()->store(), creator);
  } else if (stitching) {
    tessel::TreePtr merged = mergedConversionTree(given);
    // A reference into the scope of `merged`, which must therefore live until both the map and the
    // queued tree are built.
    const tessel::NodeStore& mergedStore = merged->scope()->store();
    map = QMStorableMapOfNode(merged->root(), mergedStore, creator);
    conversion = treeOver(merged->root()->key(),
                          tessel::makeSharedNodeStoreMoved(QMStorableSubgraph(*merged->root(), mergedStore,
                                                                              apiStore.get())));
  } else {
    conversion = given;
    map = QMStorableMapOfNode(given->root(), freshStore, creator);
  }

  // Read from the given root, not from the conversion: a tree merged with older state could carry
  // that state's counter although the given tree has none.
  const std::optional<int64_t> counter = storableCounter(given->root());
  bool result = false;
  // Declared outside the locked block, so the cached values are released at the end of the method,
  // when `stateMutex_` is no longer held.
  decltype(fieldCache_) oldCache;
  {
    platform::MutexLock lock(stateMutex_);
    // The cache is emptied even if the tree is refused below; later reads then convert their
    // values again.
    oldCache.swap(fieldCache_);
    endReadAheadOnThisThread();
    // A tree without a counter is taken as the newest, as is one whose counter equals the current
    // one.
    if (!counter || *counter >= updateCounter()) {
      // The two queues run in parallel: the map at an index belongs to the tree at the same index,
      // so each insertion is made in both.
      cacheQueue_.push_back(conversion);
      mapQueue_.push_back(map);
      result = true;
    } else if (std::optional<int64_t> latest = storableCounter(latestSnapshotNode_); latest && *latest > *counter) {
      result = false;  // stale: the service already confirmed a newer state
    } else {
      // Older than the local counter but not than the confirmed state: the tree goes before the
      // first queued one with a higher counter. With 3, 5, 7 queued, a tree of 4 lands at index 1.
      // Queued trees without a counter are passed over, and if none is higher the tree is dropped.
      for (size_t i = 0; i < cacheQueue_.size(); ++i) {
        const tessel::TreePtr& queued = cacheQueue_[i];
        std::optional<int64_t> queuedCounter = storableCounter(queued ? queued->root() : nullptr);
        if (queuedCounter && *queuedCounter > *counter) {
          cacheQueue_.insert(cacheQueue_.begin() + static_cast<std::ptrdiff_t>(i), conversion);
          mapQueue_.insert(mapQueue_.begin() + static_cast<std::ptrdiff_t>(i), map);
          result = true;
          // Leaving at once matters: the insertion has invalidated `queued`.
          break;
        }
      }
    }
  }
  bool publish = false;
  {
    platform::SharedLock lock(stateMutex_);
    publish = result && ensurePublishAfterConversion_;
  }
  // The publish comes back to the subscription and drains the queue up to its counter.
  if (publish && createBuilderIfEmpty()) commitBuilderIfReadyWithSource("type_conversion");
  return result;
}

// Lays the storable part of the tree over the squashed store and roots the result at the same key.
// Null tells the caller that no node changed; a node the squashed store lacked counts as a change.
tessel::TreePtr QMAPIStorableObject::mergedAndFilteredFragmentTree(const tessel::TreePtr& tree) const {
  std::shared_ptr<tessel::NodeStore> squashed = squashedNodeStore();
  const tessel::NodeStore fragment = QMStorableSubgraph(*tree->root(), tree->scope()->store(), APIStore().get());
  if (!mergeStoreCollectingChanges(*squashed, fragment)) return nullptr;
  return treeOver(tree->root()->key(), squashed);
}

// Completes the given tree with this object's older state for its weak edges: pending update
// first, then the queue from newest to oldest, then the latest snapshot. The given tree is laid
// over everything at the end, so its own values win.
tessel::TreePtr QMAPIStorableObject::mergedConversionTree(const tessel::TreePtr& tree) const {
  // The layers are copied under the shared lock; the extractions run outside it.
  std::vector<tessel::FieldPtr> pendingFields;
  tessel::NodeStorePtr pendingStore;
  std::deque<tessel::TreePtr> queued;
  tessel::NodePtr latestNode;
  tessel::NodeStorePtr latestStore;
  {
    platform::SharedLock lock(stateMutex_);
    if (updateBuilder_) {
      pendingFields = updateBuilder_->fields();
      // Copied, so that a write to the pending update after the lock is released cannot alter what
      // the extraction reads.
      pendingStore = mergedUpdateStore_ ? tessel::makeSharedNodeStoreCopy(*mergedUpdateStore_) : emptyStore();
    }
    queued = cacheQueue_;
    latestNode = latestSnapshotNode_;
    latestStore = latestSnapshot_;
  }
  const std::shared_ptr<QMAPIStore> apiStore = APIStore();
  std::optional<tessel::NodeStore> pendingSlot;
  // One slot per queued tree keeps the layers apart until they are combined by age, whatever order
  // the fields are met in.
  std::vector<std::optional<tessel::NodeStore>> queuedSlots(queued.size());
  std::optional<tessel::NodeStore> latestSlot;
  // The extraction of one field from `source`, laid over what the slot holds.
  auto mergeField = [&](const tessel::Field& field, const tessel::NodeStore& source, std::optional<tessel::NodeStore>& slot) {
    tessel::NodeStore extracted = QMEdgeSubgraph(field, source, apiStore.get());
    if (slot) {
      mergeStoreInto(*slot, extracted);
    } else {
      slot = std::move(extracted);
    }
  };
  const tessel::NodeStore& given = tree->scope()->store();
  for (const tessel::FieldPtr& field : tree->root()->fields()) {
    // Other root fields take nothing from older layers; the given tree alone supplies them.
    if (!isWeakEdge(*field, given)) continue;
    const std::string_view name = field->name();
    // The field is taken from the newest layer that has it, and only from that one.
    auto pending = std::find_if(pendingFields.begin(), pendingFields.end(),
                                [&](const tessel::FieldPtr& f) { return f->name() == name; });
    if (pending != pendingFields.end()) {
      // `pendingStore` is set whenever a builder supplied fields, so a hit here implies a store.
      mergeField(**pending, *pendingStore, pendingSlot);
      continue;
    }
    bool found = false;
    // New trees go to the back, so the search runs from the back; the test before the decrement
    // also copes with an empty queue and an unsigned index.
    for (size_t i = queued.size(); i-- > 0;) {
      const tessel::TreePtr& entry = queued[i];
      const tessel::FieldPtr* hit = entry && entry->root() ? &entry->root()->findField(name) : nullptr;
      if (hit && *hit) {
        mergeField(**hit, entry->scope()->store(), queuedSlots[i]);
        found = true;
        break;
      }
    }
    if (found) continue;
    if (latestNode && latestStore) {
      if (const tessel::FieldPtr& hit = latestNode->findField(name)) mergeField(*hit, *latestStore, latestSlot);
    }
  }
  // From here each older layer only fills gaps. If the pending slot has a node with name "a" and a
  // queued slot has the same node with name "b" and age 5, the result keeps "a" and gains the age.
  tessel::NodeStore result = pendingSlot ? std::move(*pendingSlot) : tessel::NodeStore();
  for (size_t i = queuedSlots.size(); i-- > 0;) {
    if (!queuedSlots[i]) continue;
    for (const auto& entry : *queuedSlots[i]) mergeUnder(result, entry.second);
  }
  if (latestSlot) {
    for (const auto& entry : *latestSlot) mergeUnder(result, entry.second);
  }
  mergeStoreInto(result, given);
  return treeOver(tree->root()->key(), tessel::makeSharedNodeStoreMoved(std::move(result)));
}
