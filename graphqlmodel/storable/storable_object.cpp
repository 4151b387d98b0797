/*
 * Keeps one storable object's fields readable and writable while its writes travel to the
 * consistency service and back. Reads look through layers from newest to oldest: the pending
 * builder, the queue of trees already written, then the latest snapshot; converted results are
 * kept in a field cache. A write clears its cached value and goes into the pending layer, which
 * publishing moves to the queue under a rising counter. Received updates replace the snapshot, and
 * those that stem from the object's own publishes also drain queued trees they have caught up
 * with. Beside the fields of each layer travels a map of the storable objects its edges point to.
 * The layers, cache and maps share stateMutex_, and subscribing is what supplies the service, so
 * earlier writes stay pending until then.
 */
#include "graphqlmodel/storable/storable_object.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "apimodels/api_store.h"
#include "apimodels/runtime/value_object.h"
#include "graphqlmodel/model/model_values.h"
#include "graphqlmodel/model/tree_wrappers.h"
#include "graphqlmodel/session_consistency.h"
#include "graphqlmodel/storable/edge_update.h"
#include "graphqlmodel/storable/storable_internal.h"
#include "graphqlmodel/storable/storable_maps.h"
#include "platform/base/mutex.h"
#include "tessel/consistency/executor.h"
#include "tessel/graphql/tree_scope.h"

using qm_storable_internal::emptyStore;
using qm_storable_internal::int64Of;
using qm_storable_internal::kStorableUpdate;
using qm_storable_internal::mergeInto;
using qm_storable_internal::mergeStoreCollectingChanges;
using qm_storable_internal::mergeStoreInto;
using qm_storable_internal::treeOver;

using platform::Id;
using platform::Ref;

namespace {

// Lets the long getters choose the boxed width: 2147483647 passes and becomes an int number, while
// 2147483648 does not and becomes a long long.
bool fitsInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// Every typed list a field can hold, for the list getters' conversions.
struct ListReader final : tessel::Field::Visitor {
  // The list pointers borrow from the visited field, so they may be used only while that field is
  // alive. At most one is set, and all stay null when the field is of another kind.
  const std::vector<bool>* bools = nullptr;
  const std::vector<int32_t>* ints = nullptr;
  const std::vector<int64_t>* longs = nullptr;
  const std::vector<double>* doubles = nullptr;
  const std::vector<std::string>* strings = nullptr;
  // Filled by int, 64-bit and double fields alike, which lets the float getter read any of them. A
  // 64-bit value beyond 2^53 may be rounded here.
  std::optional<double> doubleValue;
  bool boolValue = false;
  // Tells a stored false from a field that is no boolean at all, as boolValue is false in both
  // cases.
  bool isBool = false;
  void visitNull(std::string_view) override {}
  void visitBool(std::string_view, bool v) override {
    boolValue = v;
    isBool = true;
  }
  void visitInt(std::string_view, int32_t v) override { doubleValue = v; }
  void visitInt64(std::string_view, int64_t v) override { doubleValue = static_cast<double>(v); }
  void visitDouble(std::string_view, double v) override { doubleValue = v; }
  void visitString(std::string_view, std::string_view) override {}
  void visitNodeKey(std::string_view, const tessel::NodeKey&) override {}
  void visitBoolVector(std::string_view, const std::vector<bool>& v) override { bools = &v; }
  void visitIntVector(std::string_view, const std::vector<int32_t>& v) override { ints = &v; }
  void visitInt64Vector(std::string_view, const std::vector<int64_t>& v) override { longs = &v; }
  void visitDoubleVector(std::string_view, const std::vector<double>& v) override { doubles = &v; }
  void visitStringVector(std::string_view, const std::vector<std::string>& v) override { strings = &v; }
  void visitNodeKeyVector(std::string_view, const std::vector<tessel::NodeKey>&) override {}
  void visitEmptyVector(std::string_view) override {}
};

ListReader readList(const tessel::Field& field) {
  ListReader reader;
  tessel::visitField(field, reader);
  return reader;
}

// The 64-bit list: 'L', or 'I' widened; otherwise empty.
std::vector<int64_t> longList(const ListReader& r) {
  // Returns a copy in both cases, because a 32-bit list has to be widened element by element and
  // so cannot be handed out by reference.
  if (r.longs) return *r.longs;
  if (r.ints) return {r.ints->begin(), r.ints->end()};
  return {};
}

Ref<platform::Array> arrayOf(std::vector<Id> objects) { return std::make_shared<platform::Array>(std::move(objects)); }

// Fields named by a write's key: viewing a constant key's text, else holding a copy of it.
tessel::FieldPtr nullField(const QMStorableFieldKey& key) {
  return key.isConstant() ? tessel::makeNullField(key.text()) : tessel::makeNullFieldForName(std::string(key.text()));
}
tessel::FieldPtr boolField(const QMStorableFieldKey& key, bool value) {
  return key.isConstant() ? tessel::makeBoolField(key.text(), value)
                          : tessel::makeBoolFieldForName(std::string(key.text()), value);
}
tessel::FieldPtr int64Field(const QMStorableFieldKey& key, int64_t value) {
  return key.isConstant() ? tessel::makeInt64Field(key.text(), value)
                          : tessel::makeInt64FieldForName(std::string(key.text()), value);
}
tessel::FieldPtr doubleField(const QMStorableFieldKey& key, double value) {
  return key.isConstant() ? tessel::makeDoubleField(key.text(), value)
                          : tessel::makeDoubleFieldForName(std::string(key.text()), value);
}
tessel::FieldPtr makeStringField(const QMStorableFieldKey& key, std::string value) {
  return key.isConstant() ? tessel::makeStringField(key.text(), std::move(value))
                          : tessel::makeStringFieldForName(std::string(key.text()), std::move(value));
}
tessel::FieldPtr edgeField(const QMStorableFieldKey& key, tessel::NodeKey value) {
  return key.isConstant() ? tessel::makeNodeKeyField(key.text(), value)
                          : tessel::makeNodeKeyFieldForName(std::string(key.text()), value);
}
template <class T>
tessel::FieldPtr listField(const QMStorableFieldKey& key, std::vector<T> value,
                           tessel::FieldPtr (*viewing)(std::string_view, std::vector<T>),
                           tessel::FieldPtr (*owning)(std::string, std::vector<T>)) {
  // The caller passes both factories for its element type, and the key decides which one runs. The
  // viewing factory gets a string_view of the key's text, so it is used for constant keys alone;
  // the owning one gets its own string.
  return key.isConstant() ? viewing(key.text(), std::move(value)) : owning(std::string(key.text()), std::move(value));
}

Ref<platform::String> toString(const Id& value) { return platform::cast<platform::String>(value); }
Ref<platform::Number> toNumber(const Id& value) { return platform::cast<platform::Number>(value); }
Ref<platform::Array> toArray(const Id& value) { return platform::cast<platform::Array>(value); }

}  // namespace

// ---- Storable type names ----------------------------------------------------------------------

bool QMIsStorableTypeName(std::string_view typeName) {
  // The match is exact. A node whose type is listed here is a boundary for updateActiveFields: it
  // observes two identifying fields of that node and does not follow its edges.
  return typeName == "XDTUserDict" || typeName == "XDTMediaDict" || typeName == "XDTReelDict" ||
         typeName == "XDTUpcomingEventDict" || typeName == "XDTLocalTestStorableObject";
}

std::string QMStorableClassNameForTypeName(std::string_view typeName) {
  // For example "XDTUserDict" becomes "QMAPIUserDict". A name without the prefix, or shorter than
  // three characters, comes back unchanged.
  if (typeName.substr(0, 3) == "XDT") return "QMAPI" + std::string(typeName.substr(3));
  return std::string(typeName);
}

// ---- Construction -----------------------------------------------------------------------------

std::string QMAPIStorableObject::keyTextFor(std::string_view typeName, std::string_view pk) {
  std::string text;
  // Room for both parts and the separator, so the appends need no second allocation: "XDTUserDict"
  // with pk "42" reserves 11 + 2 + 1 = 14 characters.
  text.reserve(typeName.size() + pk.size() + 1);
  text.append(typeName);
  text.push_back(tessel::kKeyTextSeparator);
  text.append(pk);
  return text;
}

// The base receives a copy of pk before the parameter is moved from. keyText_ is built from the
// members typeName_ and pk_, and nodeKey_ from keyText_, so the members must be declared in that
// order: C++ initializes them in declaration order, whatever this list says.
QMAPIStorableObject::QMAPIStorableObject(std::string typeName, std::string pk)
    : QMStorableObject(pk, InitReasonPk),
      typeName_(std::move(typeName)),
      pk_(std::move(pk)),
      keyText_(keyTextFor(typeName_, pk_)),
      nodeKey_{*tessel::emptyNodeKind(), tessel::keyTextId(keyText_)} {}

QMAPIStorableObject::QMAPIStorableObject(std::string typeName, std::string pk, const platform::Coder& coder)
    : QMStorableObject(pk, InitReasonDecoded),
      typeName_(std::move(typeName)),
      pk_(std::move(pk)),
      keyText_(keyTextFor(typeName_, pk_)),
      nodeKey_{*tessel::emptyNodeKind(), tessel::keyTextId(keyText_)} {
  // The coder itself carries no store. It is reached through the unarchiver's delegate, and when
  // the coder is of another kind, the delegate is of another type or it has no store, the decoded
  // object simply starts without a provider.
  if (auto unarchiver = dynamic_cast<const platform::KeyedUnarchiver*>(&coder)) {
    if (auto delegate = std::dynamic_pointer_cast<QMUnarchivingDelegate>(unarchiver->delegate())) {
      if (auto store = delegate->APIStore()) setQMAPIStoreProvidingOnce(std::move(store));
    }
  }
}

QMAPIStorableObject::~QMAPIStorableObject() {
  if (latestUpdate_) {
    // The update refers to its subscriber weakly, so one that has already gone is skipped.
    // Otherwise the subscription is cancelled along with the object it was made for.
    if (auto subscriber = latestUpdate_->subscriber.lock()) subscriber->cancel();
  }
}

// Lets go of the cached values and of the maps in all three layers, while the fields themselves
// (builder, queued trees, snapshot) stay. Afterwards a storable read that hits a queued tree or
// the snapshot finds the edge but no fetcher, and gives null.
void QMAPIStorableObject::dropStorableReferences() {
  // Released after the lock: freeing a held object may run its own teardown.
  decltype(fieldCache_) oldCache;
  std::shared_ptr<QMEagerStorableMap> oldUpdateMap;
  std::deque<std::shared_ptr<QMStorableMapFetching>> oldMaps;
  std::shared_ptr<QMStorableMapFetching> oldLatestMap;
  {
    platform::MutexLock lock(stateMutex_);
    oldCache.swap(fieldCache_);
    // An open read-ahead on this thread holds its own copies of cached values and would go on
    // handing them out after the swap.
    endReadAheadOnThisThread();
    // A pending layer keeps a map (now empty), as the layer's invariant asks.
    if (updateMap_) oldUpdateMap = std::exchange(updateMap_, std::make_shared<QMEagerStorableMap>());
    // One (empty) entry per queued tree, so that both queues keep their common length.
    oldMaps.swap(mapQueue_);
    // fieldAndSnapshotForKey indexes mapQueue_ with the position of the tree, and draining pops
    // both fronts together. With three queued trees this leaves three null maps rather than an
    // empty queue.
    mapQueue_.resize(cacheQueue_.size());
    oldLatestMap = std::exchange(latestMap_, nullptr);
    // applyUpdate tests this flag before it installs a map, so a later update does not bring the
    // references back.
    storableReferencesDropped_ = true;
  }
}

void QMAPIStorableObject::updateStorableObjectWithDictionary(const Ref<platform::Dictionary>& /*dictionary*/) {
  throw platform::Exception(platform::kInternalInconsistencyException,
                            "You must override updateStorableObjectWithDictionary: in the subclass " + className());
}

// Field values are not encoded. The decoding constructor likewise works from a type name, a pk and
// whatever store the coder's delegate offers.
void QMAPIStorableObject::encodeWithCoder(platform::Coder& coder) const { encodePk(coder); }

// The provider is held weakly, so this is null once its owner has let it go, and callers must test
// the result.
std::shared_ptr<QMAPIStoreProviding> QMAPIStorableObject::APIStoreProviding() const { return APIStore_.lock(); }

std::shared_ptr<QMAPIStore> QMAPIStorableObject::APIStore() const {
  const std::shared_ptr<QMAPIStoreProviding> provider = APIStore_.lock();
  return provider ? provider->APIStore() : nullptr;
}

void QMAPIStorableObject::setQMAPIStoreProvidingOnce(std::shared_ptr<QMAPIStoreProviding> provider) {
  APIStore_ = std::move(provider);
}

// Runs under stateMutex_ and before initialStoreFromInitialTree, which already depends on
// setUpEagerMapFromInitialTree_.
void QMAPIStorableObject::applyConfiguration(const QMAPIStorableSubscriptionConfiguration& configuration) {
  ensurePublishAfterConversion_ = configuration.ensurePublishAfterConversion();
  resetOnConversionPublish_ = configuration.resetOnConversionPublish();
  mergeConversionTreeWithLatestStorableState_ = configuration.mergeConversionTreeWithReadCache();
  mergeFragmentTreeWithSquashedState_ = configuration.mergeFragmentTreeWithSquashedState();
  sanitizeFragmentTreeBeforeConversion_ = configuration.sanitizeFragmentTreeBeforeConversion();
  setUpEagerMapFromInitialTree_ = configuration.setUpEagerMapFromInitialTree();
  batchUpdateWithCriticalPublish_ = configuration.batchUpdateWithCriticalPublish();
}

size_t QMAPIStorableObject::cacheCount() const {
  platform::SharedLock lock(stateMutex_);
  return cacheQueue_.size();
}

void QMAPIStorableObject::updateWithExternalTree(const std::shared_ptr<XQTesselTree>& /*tree*/,
                                                 const std::function<void()>& block) {
  // The block is what installs the update (see replaceLatestUpdate). An override may do work
  // around it but has to run it, or the new snapshot never arrives.
  block();
}

// ---- Initial store ----------------------------------------------------------------------------

std::shared_ptr<tessel::NodeStore> QMAPIStorableObject::initialStoreFromInitialTree(
    const std::shared_ptr<XQTesselTree>& tree) {
  // Builds the store a subscription or stale publish starts from and ends the pending layer. If
  // writes were made before, their builder and store are reused, so those writes travel in the
  // initial store; if not, an empty pair is made for this call. updateMap_ is left in place,
  // because subscribeToUpdates takes it as the map of the first snapshot.
  platform::MutexLock lock(stateMutex_);
  if (!updateBuilder_) {
    updateBuilder_ = tessel::makeSharedNodeBuilder(tessel::emptyNodeKind(), keyText_);
    updateStore_ = tessel::makeEmptyNodeStore();
  }
  updateBuilder_->setField(tessel::makeStringField("strong_id__", pk_));
  updateBuilder_->setField(tessel::makeStringField("__typename", typeName_));
  const tessel::TreePtr root = tree ? tree->tree() : nullptr;
  // A tree is used only when its root has this object's id. With null, an empty tree or another
  // object's tree, the store holds just the identity fields and the earlier writes.
  if (root && root->root() && root->root()->id() == nodeKey_.id) {
    const tessel::NodeStore& source = root->scope()->store();
    // Copies what belongs to this object out of the tree's store, which may hold nodes of other
    // objects too.
    tessel::NodeStore own = QMStorableSubgraph(*root->root(), source, APIStore().get());
    for (const auto& entry : own) mergeInto(*updateStore_, entry.second);
    // Gives the first snapshot the current counter, so currentStorableUpdate and updateCounter
    // agree at the start and nothing seems outstanding.
    updateBuilder_->setField(tessel::makeInt64Field(kStorableUpdate, updateCounter()));
    if (setUpEagerMapFromInitialTree_) {
      auto map = QMStorableMapOfNode(root->root(), source, QMStorableCreatorForAPIStore(APIStore()));
      // Writes made earlier may already have created a map. The tree's entries are then merged
      // into it instead of replacing it.
      if (!updateMap_) updateMap_ = std::make_shared<QMEagerStorableMap>();
      updateMap_->mergeEagerMap(map->eagerMap());
    }
  }
  // The object's own node goes in last, after the tree's nodes, with the identity fields and all
  // earlier writes in the builder.
  mergeInto(*updateStore_, updateBuilder_->build());
  std::shared_ptr<tessel::NodeStore> out = std::move(updateStore_);
  updateBuilder_.reset();
  updateStore_.reset();
  return out;
}

// ---- Reads ------------------------------------------------------------------------------------

QMAPIStorableObject::FieldHit QMAPIStorableObject::fieldAndSnapshotForKey(
    std::string_view key, std::shared_ptr<QMStorableMapFetching>* fetcher) const {
  // Finds the newest layer that has the field and returns it together with the store and the
  // fetcher of that same layer, since an edge can be resolved only in the store it was written
  // with. A field of type 'e' counts as a hit, so a value set to null hides older values. The
  // caller holds stateMutex_.
  if (updateBuilder_) {
    if (tessel::FieldPtr field = updateBuilder_->findField(key)) {
      if (fetcher) *fetcher = updateMap_ ? updateMap_->fetcher() : nullptr;
      // Copied because later writes go on changing the pending store, while trees built over the
      // result must stay as they are.
      return {std::move(field),
              mergedUpdateStore_ ? tessel::makeSharedNodeStoreCopy(*mergedUpdateStore_) : emptyStore()};
    }
  }
  // Walks from the back, where the newest tree is: with three entries i takes 2, 1, 0. The
  // decrement in the condition keeps the unsigned index from passing zero inside the body.
  for (size_t i = cacheQueue_.size(); i-- > 0;) {
    const tessel::TreePtr& tree = cacheQueue_[i];
    if (!tree || !tree->root()) continue;
    if (const tessel::FieldPtr& field = tree->root()->findField(key)) {
      if (fetcher) *fetcher = mapQueue_[i];
      return {field, tree->scope()->update()->store};
    }
  }
  if (latestSnapshotNode_) {
    if (const tessel::FieldPtr& field = latestSnapshotNode_->findField(key)) {
      if (fetcher) *fetcher = latestMap_;
      return {field, latestSnapshot_};
    }
  }
  return {};
}

// The same search order as fieldAndSnapshotForKey, without its copy of the pending store, for
// callers that need no edges resolved. The two must be changed together, or plain and tree getters
// would disagree about which value is current.
tessel::FieldPtr QMAPIStorableObject::fieldForKey(std::string_view key) const {
  if (updateBuilder_) {
    if (tessel::FieldPtr field = updateBuilder_->findField(key)) return field;
  }
  for (size_t i = cacheQueue_.size(); i-- > 0;) {
    const tessel::TreePtr& tree = cacheQueue_[i];
    if (!tree || !tree->root()) continue;
    if (const tessel::FieldPtr& field = tree->root()->findField(key)) return field;
  }
  if (latestSnapshotNode_) return latestSnapshotNode_->findField(key);
  return nullptr;
}

tessel::TreePtr QMAPIStorableObject::treeForKey(std::string_view key,
                                                std::shared_ptr<QMStorableMapFetching>* fetcher) const {
  FieldHit hit = fieldAndSnapshotForKey(key, fetcher);
  // Null stands for several cases alike: no layer has the field, it is of type 'e', or there is no
  // store to resolve it in. The line after next adds a field that is not a single edge.
  if (!hit.field || hit.field->type() == 'e' || !hit.snapshot) return nullptr;
  const tessel::NodeKey* child = tessel::fieldNodeKey(*hit.field);
  return child ? treeOver(*child, hit.snapshot) : nullptr;
}

std::shared_ptr<std::vector<tessel::TreePtr>> QMAPIStorableObject::treesForKey(
    std::string_view key, std::shared_ptr<QMStorableMapFetching>* fetcher) const {
  FieldHit hit = fieldAndSnapshotForKey(key, fetcher);
  if (!hit.field || hit.field->type() == 'e' || !hit.snapshot) return nullptr;
  // From here on the result is not null: a field that holds no edge list gives an empty vector.
  // The list getters therefore turn it into an empty result and not into null.
  auto trees = std::make_shared<std::vector<tessel::TreePtr>>();
  if (const std::vector<tessel::NodeKey>* keys = tessel::fieldNodeKeys(*hit.field)) {
    trees->reserve(keys->size());
    for (const tessel::NodeKey& child : *keys) trees->push_back(treeOver(child, hit.snapshot));
  }
  return trees;
}

namespace {
// Per thread: the innermost read-ahead scope open on the calling thread (scopes nest, one per encode).
thread_local QMAPIStorableObject::ReadAhead* tReadAhead = nullptr;
}  // namespace

QMAPIStorableObject::ReadAheadKeys::ReadAheadKeys(std::vector<CacheKey> keys) : keys_(std::move(keys)) {
  // The table size is a power of two, so a mask can replace the remainder, and at least four times
  // the number of keys. Ten keys ask for 40 and get 64 slots. As at least three quarters of the
  // slots stay empty, each probe sequence meets an empty one and ends.
  size_t size = 16;
  while (size < 4 * keys_.size()) size *= 2;
  slots_.assign(size, 0);
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (indexOf(keys_[i].text) >= 0) continue;  // listed twice
    // The hash is taken from the address of the text, not from its characters, to match the
    // comparison in indexOf.
    size_t at = slotHash(keys_[i].text.data()) & (size - 1);
    while (slots_[at] != 0) at = (at + 1) & (size - 1);
    // Slots store the index plus one because zero marks an empty slot. With 16-bit slots a key
    // list may hold at most 65,535 entries.
    slots_[at] = static_cast<uint16_t>(i + 1);
  }
}

// Returns the key's index, or -1 at the first empty slot.
int QMAPIStorableObject::ReadAheadKeys::indexOf(std::string_view text) const {
  const size_t mask = slots_.size() - 1;
  for (size_t at = slotHash(text.data()) & mask;; at = (at + 1) & mask) {
    const uint16_t slot = slots_[at];
    if (slot == 0) return -1;
    const std::string_view known = keys_[slot - 1].text;
    // Compares address and length, never characters. Equal text stored at another address is
    // therefore not found, and cachedValue then falls back to the field cache, which costs time
    // but gives the same answer.
    if (known.data() == text.data() && known.size() == text.size()) return slot - 1;
  }
}

QMAPIStorableObject::ReadAhead::ReadAhead(const QMAPIStorableObject& object, const ReadAheadKeys& keys)
    : object_(&object),
      keys_(keys),
      values_(new Id[keys.keys().size()]),
      found_(new bool[keys.keys().size()]),
      outer_(tReadAhead) {
  // Fetches all listed values under one shared lock. The found_ array is uninitialized until this
  // call, which writes each of its entries.
  object.cachedValues(keys.keys(), values_.get(), found_.get());
  tReadAhead = this;
}

// Restores the enclosing scope, so scopes must close in the reverse order of opening and on the
// thread that opened them.
QMAPIStorableObject::ReadAhead::~ReadAhead() { tReadAhead = outer_; }

// Detaches this object from each read-ahead open on the calling thread, inner and outer, so that
// the next read goes to the field cache. Scopes of other objects, and those open on other threads,
// are left as they are. To be called whenever cached values are dropped.
void QMAPIStorableObject::endReadAheadOnThisThread() const {
  for (ReadAhead* ahead = tReadAhead; ahead != nullptr; ahead = ahead->outer_) {
    if (ahead->object_ == this) ahead->object_ = nullptr;
  }
}

// Returns whether an answer is cached, not whether it is a value: true with a null *out means the
// field was already found to have none.
bool QMAPIStorableObject::cachedValue(std::string_view cacheKey, Id* out) const {
  if (const ReadAhead* ahead = tReadAhead; ahead != nullptr && ahead->object_ == this) {
    const int at = ahead->keys_.indexOf(cacheKey);
    // A key the read-ahead did not find may have been cached since the scope opened, so a miss
    // here goes on to the field cache instead of reporting that nothing is cached.
    if (at >= 0 && ahead->found_[at]) {
      *out = ahead->values_[at];
      return true;
    }
  }
  // The pointer find returns is into the cache, so the value is copied out before this lock is
  // released.
  platform::SharedLock lock(stateMutex_);
  const Id* cached = fieldCache_.find(cacheKey);
  if (cached == nullptr) return false;
  // Null is a single object: comparing addresses spares a type test per read.
  static const platform::Object* const kNull = platform::null().get();
  *out = cached->get() == kNull ? nullptr : *cached;
  return true;
}

// Reads many keys under a single shared lock, using hashes worked out by the caller. A key with
// empty text counts as not found.
void QMAPIStorableObject::cachedValues(std::span<const CacheKey> keys, Id* out, bool* found) const {
  static const platform::Object* const kNull = platform::null().get();
  platform::SharedLock lock(stateMutex_);
  for (size_t i = 0; i < keys.size(); ++i) {
    const Id* cached = keys[i].text.empty() ? nullptr : fieldCache_.find(keys[i].text, keys[i].hash);
    found[i] = cached != nullptr;
    // A missing value and a cached Null both leave out[i] untouched, so the caller must pass an
    // array of nulls and use found to tell the two apart.
    if (cached != nullptr && cached->get() != kNull) out[i] = *cached;
  }
}

void QMAPIStorableObject::storeCachedValueLocked(std::string_view cacheKey, const Id& value) {
  // Null is stored as the platform Null object, so that a field without a value is looked up once
  // and then answered from the cache. The caller holds stateMutex_ for writing.
  fieldCache_.set(cacheKey, value ? value : Id(platform::null()));
}

// Tries the cache first under a shared lock, then looks up and converts the field under the
// exclusive one. The block runs with stateMutex_ held, so it must not call methods that take that
// lock. Two readers that miss at the same time each run the conversion.
Id QMAPIStorableObject::fieldCacheWrapperForKey(std::string_view key, std::string_view cacheKey,
                                                const FieldConversion& block) {
  Id value;
  if (cachedValue(cacheKey, &value)) return value;
  platform::MutexLock lock(stateMutex_);
  tessel::FieldPtr field = fieldForKey(key);
  // A missing field and one of type 'e' skip the block, and null is what gets cached.
  if (field && field->type() != 'e') value = block(*field);
  storeCachedValueLocked(cacheKey, value);
  return value;
}

Id QMAPIStorableObject::fieldCacheWrapperForTreeKey(std::string_view key, std::string_view cacheKey,
                                                    const TreeConversion& block) {
  Id value;
  if (cachedValue(cacheKey, &value)) return value;
  platform::MutexLock lock(stateMutex_);
  std::shared_ptr<QMStorableMapFetching> fetcher;
  // The fetcher comes from the same layer as the tree, so the block pairs the edge with the
  // storable objects recorded for it. Without a tree the block does not run and null is cached.
  if (tessel::TreePtr tree = treeForKey(key, &fetcher)) value = block(tree, fetcher);
  storeCachedValueLocked(cacheKey, value);
  return value;
}

Id QMAPIStorableObject::fieldCacheWrapperForTreesKey(std::string_view key, std::string_view cacheKey,
                                                     const TreesConversion& block) {
  Id value;
  if (cachedValue(cacheKey, &value)) return value;
  platform::MutexLock lock(stateMutex_);
  std::shared_ptr<QMStorableMapFetching> fetcher;
  // An empty edge list still runs the block, as treesForKey gives null only for a missing field, a
  // field of type 'e' or a missing store.
  if (auto trees = treesForKey(key, &fetcher)) value = block(*trees, fetcher);
  storeCachedValueLocked(cacheKey, value);
  return value;
}

Ref<platform::String> QMAPIStorableObject::stringForTesselKey(std::string_view cacheKey, std::string_view cppKey) {
  return toString(fieldCacheWrapperForKey(cppKey, cacheKey, [](const tessel::Field& field) -> Id {
    const std::string* text = tessel::fieldStringValue(field);
    // A field of another type reads as an empty string; null is kept for a missing or null field.
    return platform::str(text ? *text : std::string());
  }));
}

Ref<platform::Array> QMAPIStorableObject::stringListForTesselKey(std::string_view cacheKey, std::string_view cppKey) {
  return toArray(fieldCacheWrapperForKey(cppKey, cacheKey, [](const tessel::Field& field) -> Id {
    std::vector<Id> out;
    // A field that is no string list leaves the pointer null and gives an empty array, so callers
    // can tell it apart from the null of a missing field.
    if (const auto* strings = readList(field).strings) {
      out.reserve(strings->size());
      for (const std::string& s : *strings) out.push_back(platform::str(s));
    }
    return arrayOf(std::move(out));
  }));
}

Ref<platform::Number> QMAPIStorableObject::booleanForTesselKey(std::string_view cacheKey, std::string_view cppKey) {
  return toNumber(fieldCacheWrapperForKey(cppKey, cacheKey, [](const tessel::Field& field) -> Id {
    ListReader r = readList(field);
    // A present field that is not a boolean reads as false, not as null.
    return platform::boolean(r.isBool && r.boolValue);
  }));
}

Ref<platform::Array> QMAPIStorableObject::booleanListForTesselKey(std::string_view cacheKey, std::string_view cppKey) {
  return toArray(fieldCacheWrapperForKey(cppKey, cacheKey, [](const tessel::Field& field) -> Id {
    std::vector<Id> out;
    if (const auto* bools = readList(field).bools) {
      out.reserve(bools->size());
      // The element is taken by value because std::vector<bool> yields proxies, not references to
      // bool.
      for (bool b : *bools) out.push_back(platform::boolean(b));
    }
    return arrayOf(std::move(out));
  }));
}

Ref<platform::Number> QMAPIStorableObject::intForTesselKey(std::string_view cacheKey, std::string_view cppKey) {
  return toNumber(fieldCacheWrapperForKey(cppKey, cacheKey, [](const tessel::Field& field) -> Id {
    return platform::Number::withInt(tessel::fieldIntValue(field));
  }));
}

Ref<platform::Array> QMAPIStorableObject::intListForTesselKey(std::string_view cacheKey, std::string_view cppKey) {
  return toArray(fieldCacheWrapperForKey(cppKey, cacheKey, [](const tessel::Field& field) -> Id {
    std::vector<Id> out;
    // 32-bit lists are widened first, so each element is boxed as a long long however small it is.
    for (int64_t v : longList(readList(field))) out.push_back(platform::Number::withLongLong(v));
    return arrayOf(std::move(out));
  }));
}

Ref<platform::Number> QMAPIStorableObject::longForTesselKey(std::string_view cacheKey, std::string_view cppKey) {
  return toNumber(fieldCacheWrapperForKey(cppKey, cacheKey, [](const tessel::Field& field) -> Id {
    const int64_t v = int64Of(field);
    // The number's width follows its value: 5 is boxed as an int, 3000000000 as a long long.
    if (fitsInt32(v)) return platform::Number::withInt(static_cast<int32_t>(v));
    return platform::Number::withLongLong(v);
  }));
}

Ref<platform::Array> QMAPIStorableObject::longListForTesselKey(std::string_view cacheKey, std::string_view cppKey) {
  return toArray(fieldCacheWrapperForKey(cppKey, cacheKey, [](const tessel::Field& field) -> Id {
    const std::vector<int64_t> values = longList(readList(field));
    // The width is chosen for the whole list, so its elements are boxed alike: {1, 2} gives ints,
    // while {1, 3000000000} gives long longs for both.
    const bool allFit = std::all_of(values.begin(), values.end(), fitsInt32);
    std::vector<Id> out;
    out.reserve(values.size());
    for (int64_t v : values) {
      out.push_back(allFit ? platform::Number::withInt(static_cast<int32_t>(v)) : platform::Number::withLongLong(v));
    }
    return arrayOf(std::move(out));
  }));
}

Ref<platform::Number> QMAPIStorableObject::floatForTesselKey(std::string_view cacheKey, std::string_view cppKey) {
  return toNumber(fieldCacheWrapperForKey(cppKey, cacheKey, [](const tessel::Field& field) -> Id {
    // Accepts int and 64-bit fields as well as doubles; any other kind of field reads as 0.0.
    return platform::Number::withDouble(readList(field).doubleValue.value_or(0.0));
  }));
}

Ref<platform::Array> QMAPIStorableObject::floatListForTesselKey(std::string_view cacheKey, std::string_view cppKey) {
  return toArray(fieldCacheWrapperForKey(cppKey, cacheKey, [](const tessel::Field& field) -> Id {
    ListReader r = readList(field);
    std::vector<Id> out;
    if (r.doubles) {
      for (double d : *r.doubles) out.push_back(platform::Number::withDouble(d));
    } else {
      // A list of whole numbers is accepted too and converted element by element. Any other list,
      // having neither form, gives an empty array.
      for (int64_t v : longList(r)) out.push_back(platform::Number::withDouble(static_cast<double>(v)));
    }
    return arrayOf(std::move(out));
  }));
}

Id QMAPIStorableObject::storableForTesselKey(std::string_view cacheKey, std::string_view cppKey) {
  // The tree is not used, but it has to exist: the edge decides whether there is a value, and the
  // map supplies the object. The field is searched by cppKey, while the map is asked by cacheKey,
  // the key updateStorable files the object under.
  return fieldCacheWrapperForTreeKey(
      cppKey, cacheKey, [&](const tessel::TreePtr&, const std::shared_ptr<QMStorableMapFetching>& fetcher) -> Id {
        return fetcher ? fetcher->storableForKey(platform::str(std::string(cacheKey))) : nullptr;
      });
}

Ref<platform::Array> QMAPIStorableObject::storableListForTesselKey(std::string_view cacheKey,
                                                                   std::string_view cppKey) {
  // Returns the array recorded in the layer's map as it stands; the edge list serves only to find
  // the layer and to show that the field is not null.
  return toArray(fieldCacheWrapperForTreesKey(
      cppKey, cacheKey,
      [&](const std::vector<tessel::TreePtr>&, const std::shared_ptr<QMStorableMapFetching>& fetcher) -> Id {
        return fetcher ? fetcher->storablesForKey(platform::str(std::string(cacheKey))) : nullptr;
      }));
}

std::shared_ptr<QMAPIValueObject> QMAPIStorableObject::valueForTesselKey(std::string_view cacheKey,
                                                                         std::string_view cppKey,
                                                                         const char* typeName) {
  return std::dynamic_pointer_cast<QMAPIValueObject>(fieldCacheWrapperForTreeKey(
      cppKey, cacheKey,
      [&](const tessel::TreePtr& tree, const std::shared_ptr<QMStorableMapFetching>& fetcher) -> Id {
        // Without a type name, or when its class is unknown or cannot make objects, the getter
        // caches null.
        const QMAPIValueObjectClass* valueClass = typeName ? QMModelClassForName(typeName) : nullptr;
        if (valueClass == nullptr || valueClass->make == nullptr) return nullptr;
        // Passes on the nested part of the map, so that storable objects inside the value can be
        // found by the value's own getters.
        auto nested = fetcher ? fetcher->storableFetcherWithKey(platform::str(std::string(cacheKey))) : nullptr;
        return valueClass->make(XQTesselTree::withTreePtr(tree), nullptr, std::move(nested), false);
      }));
}

Ref<platform::Array> QMAPIStorableObject::valueListForTesselKey(std::string_view cacheKey, std::string_view cppKey,
                                                                const char* typeName) {
  return toArray(fieldCacheWrapperForTreesKey(
      cppKey, cacheKey,
      [&](const std::vector<tessel::TreePtr>& trees, const std::shared_ptr<QMStorableMapFetching>& fetcher) -> Id {
        const QMAPIValueObjectClass* valueClass = typeName ? QMModelClassForName(typeName) : nullptr;
        if (valueClass == nullptr || valueClass->make == nullptr) return nullptr;
        std::vector<std::shared_ptr<QMStorableMapFetching>> fetchers;
        // The fetchers line up with the trees by position, as updateValueList recorded them.
        if (fetcher) fetchers = fetcher->storableFetchersWithCount(trees.size(), platform::str(std::string(cacheKey)));
        std::vector<Id> out;
        for (size_t i = 0; i < trees.size(); ++i) {
          if (!trees[i]) continue;
          // The index follows the trees, including skipped ones, to keep the pairs matched. Trees
          // beyond the end of the fetcher list get none.
          auto element = i < fetchers.size() ? fetchers[i] : nullptr;
          if (Id made = valueClass->make(XQTesselTree::withTreePtr(trees[i]), nullptr, element, false)) {
            out.push_back(std::move(made));
          }
        }
        return arrayOf(std::move(out));
      }));
}

// ---- Writes -----------------------------------------------------------------------------------

void QMAPIStorableObject::createBuilderIfEmptyLocked() {
  // updateBuilder_ marks whether a pending layer exists, and the other three parts are made with
  // it, so code that finds a builder may use them without a test. updateStore_ collects what will
  // be published; mergedUpdateStore_ also holds the older nodes behind written edges, which reads
  // need.
  if (updateBuilder_) return;
  updateBuilder_ = tessel::makeSharedNodeBuilder(tessel::emptyNodeKind(), keyText_);
  updateStore_ = tessel::makeEmptyNodeStore();
  mergedUpdateStore_ = tessel::makeEmptyNodeStore();
  updateMap_ = std::make_shared<QMEagerStorableMap>();
}

// Returns true when this call made the layer and false when one was already pending.
bool QMAPIStorableObject::createBuilderIfEmpty() {
  platform::MutexLock lock(stateMutex_);
  if (updateBuilder_) return false;
  createBuilderIfEmptyLocked();
  return true;
}

void QMAPIStorableObject::addFieldToBuilder(tessel::FieldPtr field, const Ref<platform::Dictionary>& eagerMap,
                                            std::string_view cacheKey, bool nilInMap) {
  platform::MutexLock lock(stateMutex_);
  addFieldToBuilderLocked(std::move(field), eagerMap, cacheKey, nilInMap);
}

void QMAPIStorableObject::addFieldToBuilderLocked(tessel::FieldPtr field, const Ref<platform::Dictionary>& eagerMap,
                                                  std::string_view cacheKey, bool nilInMap,
                                                  const Ref<platform::String>& mapKey) {
  // Compares only once there is a service, since before that nothing is published that could be
  // spared. fieldForKey looks through all layers, so the comparison is with the value a reader
  // would see now. It comes before the builder is created, so an unchanged write leaves no empty
  // pending layer behind.
  if (tesselService_) {
    // An unchanged value neither clears the cache nor causes a publish.
    if (tessel::FieldPtr current = fieldForKey(field->name()); current && tessel::fieldsEqual(*field, current)) return;
  }
  // A fresh object writing its fields has nothing cached: erasing then hashes nothing.
  fieldCache_.erase(cacheKey);
  // The value just erased may also sit in a read-ahead open on this thread, which would go on
  // returning it after the write.
  endReadAheadOnThisThread();
  createBuilderIfEmptyLocked();
  updateBuilder_->setField(std::move(field));
  if (eagerMap) updateMap_->mergeEagerMap(eagerMap);
  // What merging {cacheKey: Null} does, without building that map.
  if (nilInMap) updateMap_->setStorable(platform::null(), mapKey ? mapKey : platform::str(std::string(cacheKey)));
}

void QMAPIStorableObject::updateField(tessel::FieldPtr field, std::string_view cacheKey) {
  // The field outlives the commit (its name is the request's source), whatever other writers do to
  // the builder meanwhile.
  const tessel::FieldPtr written = field;
  addFieldToBuilder(std::move(field), nullptr, cacheKey);
  commitBuilderIfReadyWithSource(written->name());
}

void QMAPIStorableObject::commitBuilderIfReadyWithSource(std::string_view source, bool isCritical) {
  // Inside a batch nothing is published here; the fields stay in the pending layer until the last
  // open batch ends.
  if (activeUpdates() != 0) return;
  publishUpdateToTesselEngineWithSource(source, isCritical);
}

// Turns the pending layer into a queued tree and sends its nodes out. The queued tree keeps the
// written values readable until an update carrying this counter, or a later one, comes back and
// drainTreeCacheQueue drops it.
void QMAPIStorableObject::publishUpdateToTesselEngineWithSource(std::string_view source, bool isCritical) {
  platform::MutexLock lock(stateMutex_);
  // Before subscription the pending layer is left as it is and goes on collecting writes, which
  // initialStoreFromInitialTree later picks up.
  if (!tesselService_ || !updateBuilder_) return;
  // fetch_add returns the old value, hence the + 1: the first publish after counter 4 carries 5.
  // The number goes into the node itself, so it comes back in the snapshot and shows how far the
  // service has got.
  const int64_t counter = updateCounter_.fetch_add(1, std::memory_order_relaxed) + 1;
  updateBuilder_->setField(tessel::makeInt64Field(kStorableUpdate, counter));
  tessel::NodePtr node = updateBuilder_->build();
  // Both stores need the object's own node: one to tell subscribers, the other so that the queued
  // tree has a root to read from.
  mergeInto(*updateStore_, node);
  mergeInto(*mergedUpdateStore_, node);
  // The queued tree takes over the merged store; the pending layer starts afresh below.
  cacheQueue_.push_back(treeOver(nodeKey_, std::move(mergedUpdateStore_)));
  // Each queued tree gets exactly one map entry, null if need be, because the two queues are
  // indexed and drained together.
  mapQueue_.push_back(updateMap_ ? updateMap_->fetcher() : nullptr);
  tessel::NodeStorePtr published = std::move(updateStore_);
  // An open batch takes the store; the request (and its name) exists only for a lone publish.
  if (!batchUpdater_ || !batchUpdater_->mergeSnapshot(published)) {
    tessel::consistency::LayeredService::Request request;
    // The name is the key text, the update marker, an underscore and the source.
    // receivedTesselUpdate recognizes the object's own publishes by the part before the underscore
    // and conversions by the ending, so a change of format has to be made in both places.
    request.sourceName.reserve(keyText_.size() + kStorableUpdate.size() + 1 + source.size());
    request.sourceName.append(keyText_).append(kStorableUpdate).append(1, '_').append(source);
    request.updateKind = 0;
    // A critical publish needs both the caller's request and the setting from the subscription
    // configuration.
    request.critical = isCritical && batchUpdateWithCriticalPublish_;
    request.filterOption = 1;
    request.nodeKey = nodeKey_;
    // Sent while stateMutex_ is still held, so that concurrent writers publish in the same order
    // as their counters and queued trees.
    tesselService_->publish(std::move(published), request);
  }
  // Ends the pending layer. The next write finds no builder and makes all four parts anew, while
  // readers already find these values in the queued tree.
  updateBuilder_.reset();
  updateStore_.reset();
  mergedUpdateStore_.reset();
  updateMap_.reset();
}

// A null value becomes a null field instead of no field, so that it overrides the value in older
// layers. The other field makers below do the same.
tessel::FieldPtr QMAPIStorableObject::stringFieldFor(const Ref<platform::String>& value, QMStorableFieldKey cppKey) {
  return value ? makeStringField(cppKey, value->utf8()) : nullField(cppKey);
}
tessel::FieldPtr QMAPIStorableObject::booleanFieldFor(const Ref<platform::Number>& value, QMStorableFieldKey cppKey) {
  return value ? boolField(cppKey, value->boolValue()) : nullField(cppKey);
}
tessel::FieldPtr QMAPIStorableObject::intFieldFor(const Ref<platform::Number>& value, QMStorableFieldKey cppKey) {
  return value ? int64Field(cppKey, value->integerValue()) : nullField(cppKey);
}
tessel::FieldPtr QMAPIStorableObject::floatFieldFor(const Ref<platform::Number>& value, QMStorableFieldKey cppKey) {
  return value ? doubleField(cppKey, value->doubleValue()) : nullField(cppKey);
}
tessel::FieldPtr QMAPIStorableObject::nullFieldFor(QMStorableFieldKey cppKey) { return nullField(cppKey); }

// Writes several fields and publishes them together. The fields are moved out of the given span,
// so its entries cannot be used again.
void QMAPIStorableObject::updateFields(std::span<FieldWrite> writes) {
  if (writes.empty()) return;
  // Raised before the fields are written, so that a single-field write on another thread does not
  // publish half of them.
  activeUpdates_.fetch_add(1, std::memory_order_relaxed);
  {
    platform::MutexLock lock(stateMutex_);
    // Either condition asks for the full path: a service means values must be compared, and a
    // filled cache means entries must be cleared.
    if (tesselService_ || !fieldCache_.empty()) {
      for (FieldWrite& write : writes) {
        addFieldToBuilderLocked(std::move(write.field), nullptr, write.cacheKey, write.nilInMap, write.mapKey);
      }
    } else {
      // Nothing published to compare with and nothing cached to clear (an object being filled
      // before it is published, as a decode does): the fields go straight into the builder.
      createBuilderIfEmptyLocked();
      tessel::Node::Builder& builder = *updateBuilder_;
      for (FieldWrite& write : writes) {
        builder.setField(std::move(write.field));
        if (write.nilInMap) {
          updateMap_->setStorable(platform::null(), write.mapKey ? write.mapKey : platform::str(std::string(write.cacheKey)));
        }
      }
    }
  }
  // fetch_sub returns the count before the subtraction, so 1 means this was the last open batch.
  // Called inside batchUpdates it sees 2 and leaves the publish to the outer one. The lock is
  // released by now, as the commit takes it again.
  if (activeUpdates_.fetch_sub(1, std::memory_order_relaxed) == 1) commitBuilderIfReadyWithSource("batch_update");
}

void QMAPIStorableObject::reservePending(size_t fields, size_t mapEntries) {
  platform::MutexLock lock(stateMutex_);
  createBuilderIfEmptyLocked();
  updateBuilder_->reserve(fields);  // never less than it holds
  const Ref<platform::MutableDictionary> map = updateMap_->root()->mutableMap();
  // mapEntries is what will be added, so the present count goes on top: with 3 entries held and 5
  // expected, room is made for 8. The layer created above guarantees that there is a map.
  map->reserve(map->count() + mapEntries);
}

// Runs the block without holding stateMutex_, so it may call the update methods, and publishes
// once at its end. Batches may nest or overlap between threads; the one that ends last publishes,
// and its isCritical is the one that counts.
void QMAPIStorableObject::batchUpdates(bool isCritical, const std::function<void()>& block) {
  activeUpdates_.fetch_add(1, std::memory_order_relaxed);
  block();
  if (activeUpdates_.fetch_sub(1, std::memory_order_relaxed) == 1) {
    commitBuilderIfReadyWithSource("batch_update", isCritical);
  }
}

void QMAPIStorableObject::updateString(const Ref<platform::String>& value, std::string_view cacheKey,
                                       QMStorableFieldKey cppKey) {
  updateField(stringFieldFor(value, cppKey), cacheKey);
}

void QMAPIStorableObject::updateBoolean(const Ref<platform::Number>& value, std::string_view cacheKey,
                                        QMStorableFieldKey cppKey) {
  updateField(booleanFieldFor(value, cppKey), cacheKey);
}

void QMAPIStorableObject::updateInt(const Ref<platform::Number>& value, std::string_view cacheKey,
                                    QMStorableFieldKey cppKey) {
  updateField(intFieldFor(value, cppKey), cacheKey);
}

void QMAPIStorableObject::updateLong(const Ref<platform::Number>& value, std::string_view cacheKey,
                                     QMStorableFieldKey cppKey) {
  // Both kinds are stored as a 64-bit field. The difference shows only on reading, where
  // longForTesselKey picks the width from the value.
  updateInt(value, cacheKey, cppKey);
}

void QMAPIStorableObject::updateFloat(const Ref<platform::Number>& value, std::string_view cacheKey,
                                      QMStorableFieldKey cppKey) {
  updateField(floatFieldFor(value, cppKey), cacheKey);
}

void QMAPIStorableObject::updateStringList(const Ref<platform::Array>& value, std::string_view cacheKey,
                                           QMStorableFieldKey cppKey) {
  if (!value) return updateField(nullField(cppKey), cacheKey);
  std::vector<std::string> out;
  for (const Id& element : *value) {
    auto text = platform::cast<platform::String>(element);
    // An element that is no string becomes an empty one instead of being left out, so length and
    // positions stay as given. The other list writers put false, 0 or 0.0 in the same way.
    out.push_back(text ? text->utf8() : std::string());
  }
  updateField(listField(cppKey, std::move(out), tessel::makeStringVectorField, tessel::makeStringVectorFieldForName), cacheKey);
}

void QMAPIStorableObject::updateBooleanList(const Ref<platform::Array>& value, std::string_view cacheKey,
                                            QMStorableFieldKey cppKey) {
  if (!value) return updateField(nullField(cppKey), cacheKey);
  std::vector<bool> out;
  for (const Id& element : *value) {
    auto number = platform::cast<platform::Number>(element);
    out.push_back(number && number->boolValue());
  }
  updateField(listField(cppKey, std::move(out), tessel::makeBoolVectorField, tessel::makeBoolVectorFieldForName), cacheKey);
}

void QMAPIStorableObject::updateIntList(const Ref<platform::Array>& value, std::string_view cacheKey,
                                        QMStorableFieldKey cppKey) {
  if (!value) return updateField(nullField(cppKey), cacheKey);
  std::vector<int64_t> out;
  for (const Id& element : *value) {
    auto number = platform::cast<platform::Number>(element);
    out.push_back(number ? number->integerValue() : 0);
  }
  updateField(listField(cppKey, std::move(out), tessel::makeInt64VectorField, tessel::makeInt64VectorFieldForName), cacheKey);
}

void QMAPIStorableObject::updateLongList(const Ref<platform::Array>& value, std::string_view cacheKey,
                                         QMStorableFieldKey cppKey) {
  updateIntList(value, cacheKey, cppKey);
}

void QMAPIStorableObject::updateFloatList(const Ref<platform::Array>& value, std::string_view cacheKey,
                                          QMStorableFieldKey cppKey) {
  if (!value) return updateField(nullField(cppKey), cacheKey);
  std::vector<double> out;
  for (const Id& element : *value) {
    auto number = platform::cast<platform::Number>(element);
    out.push_back(number ? number->doubleValue() : 0.0);
  }
  updateField(listField(cppKey, std::move(out), tessel::makeDoubleVectorField, tessel::makeDoubleVectorFieldForName), cacheKey);
}

// ---- Edge writes ------------------------------------------------------------------------------

tessel::NodePtr QMAPIStorableObject::justStorableNode(const QMAPIStorableObject& storable) {
  return QMStorableIdentityNode(storable);
}

// Makes a store with one node, enough for an edge to point at. The object itself reaches readers
// through the eager map, as updateStorable shows.
tessel::TreePtr QMAPIStorableObject::treeWithJustStorableNode(const QMAPIStorableObject& storable) {
  tessel::NodeStore store;
  tessel::NodePtr node = justStorableNode(storable);
  store.put(node);
  return treeOver(node->key(), tessel::makeSharedNodeStoreMoved(std::move(store)));
}

bool QMAPIStorableObject::mergeTreesToUpdateStoreLocked(const std::vector<tessel::TreePtr>& trees,
                                                        QMStorableFieldKey fieldKey, bool list,
                                                        const Ref<platform::Dictionary>& eagerMap,
                                                        std::string_view cacheKey) {
  // A single edge needs a tree, but an empty list is a value of its own and must still be written.
  if (trees.empty() && !list) return false;
  std::shared_ptr<QMStorableMapFetching> previousFetcher;
  // Takes the present value from the newest layer that has it, along with its fetcher, before
  // anything in the pending layer changes.
  FieldHit hit = fieldAndSnapshotForKey(fieldKey.text(), &previousFetcher);
  std::vector<tessel::NodeKey> roots;
  roots.reserve(trees.size());
  // Each tree must have a root; the callers drop trees without one before they get here.
  for (const tessel::TreePtr& tree : trees) roots.push_back(tree->root()->key());
  tessel::NodeStore merged;
  if (hit.field && hit.field->type() != 'e' && hit.snapshot) {
    // Starts from the nodes behind the present edge and lays the new ones over them. This shows
    // whether the write changes any node, and gives reads a store in which the whole edge can be
    // resolved.
    merged = QMEdgeSubgraph(*hit.field, *hit.snapshot, APIStore().get());
    bool changed = false;
    for (const tessel::TreePtr& tree : trees) changed |= mergeStoreCollectingChanges(merged, tree->scope()->store());
    const std::vector<tessel::NodeKey>* current = tessel::fieldNodeKeys(*hit.field);
    const tessel::NodeKey* currentKey = tessel::fieldNodeKey(*hit.field);
    // Lists are compared in order. Rewriting {A, B} as {B, A} changes no node, but the edges
    // differ, so the write goes ahead.
    const bool sameEdges = list ? (current != nullptr && *current == roots)
                                : (currentKey != nullptr && roots.size() == 1 && *currentKey == roots[0]);
    // Unchanged: the edges point where they did and no node behind them changed.
    if (!changed && (sameEdges || !list)) return false;
  } else {
    // With no earlier value there is nothing to compare with, so the write counts as a change and
    // the store holds the new trees alone.
    for (const tessel::TreePtr& tree : trees) mergeStoreInto(merged, tree->scope()->store());
  }
  // Reached only when something changed, so an unchanged write keeps its cached value.
  fieldCache_.erase(cacheKey);
  endReadAheadOnThisThread();
  if (updateBuilder_) {
    // The store to be published takes just the new trees, while the store for reads takes the
    // merged nodes as well. fieldAndSnapshotForKey pairs the field with that second store alone,
    // so nodes known only from older layers have to be in it.
    for (const tessel::TreePtr& tree : trees) mergeStoreInto(*updateStore_, tree->scope()->store());
    mergeStoreInto(*mergedUpdateStore_, merged);
  } else {
    updateBuilder_ = tessel::makeSharedNodeBuilder(tessel::emptyNodeKind(), keyText_);
    updateStore_ = tessel::makeEmptyNodeStore();
    for (const tessel::TreePtr& tree : trees) mergeStoreInto(*updateStore_, tree->scope()->store());
    // A new layer is built here instead of through createBuilderIfEmptyLocked, because the merged
    // nodes can seed its read store directly.
    mergedUpdateStore_ = tessel::makeSharedNodeStoreFrom(merged);
    updateMap_ = std::make_shared<QMEagerStorableMap>();
  }
  auto fieldName = platform::str(std::string(fieldKey.text()));
  // For a single edge the nested map of the earlier value is carried over first. The new entries
  // are then merged into it, so storable objects of fields the write does not mention stay
  // reachable. The order of these two steps matters.
  if (!list && previousFetcher) {
    if (auto fetcher = std::dynamic_pointer_cast<platform::Object>(previousFetcher->storableFetcherWithKey(fieldName))) {
      updateMap_->setFetcher(fetcher, fieldName);
    }
  }
  if (eagerMap) updateMap_->mergeEagerMap(eagerMap);
  // front() is valid because a single edge without trees has already returned at the top.
  updateBuilder_->setField(list ? listField(fieldKey, std::move(roots), tessel::makeNodeKeyVectorField,
                                           tessel::makeNodeKeyVectorFieldForName)
                                : edgeField(fieldKey, roots.front()));
  return true;
}

void QMAPIStorableObject::updateTrees(const std::vector<tessel::TreePtr>& trees, QMStorableFieldKey fieldKey, bool list,
                                      const Ref<platform::Dictionary>& eagerMap, std::string_view cacheKey) {
  {
    platform::MutexLock lock(stateMutex_);
    mergeTreesToUpdateStoreLocked(trees, fieldKey, list, eagerMap, cacheKey);
  }
  // Called outside the lock, which it takes itself, and also when the merge found no change: it
  // then publishes only if other writes are pending.
  commitBuilderIfReadyWithSource(fieldKey.text());
}

void QMAPIStorableObject::updateNilField(std::string_view cacheKey, QMStorableFieldKey cppKey) {
  // The pending map records the field as nil.
  addFieldToBuilder(nullField(cppKey), nullptr, cacheKey, /*nilInMap=*/true);
  commitBuilderIfReadyWithSource(cppKey.text());
}

void QMAPIStorableObject::updateStorable(const std::shared_ptr<QMAPIStorableObject>& value, std::string_view cacheKey,
                                         QMStorableFieldKey cppKey) {
  if (!value) return updateNilField(cacheKey, cppKey);
  auto eager = platform::MutableDictionary::make();
  // Filed under cacheKey, the key storableForTesselKey asks the map with. The tree passed along
  // gives the edge, the map gives the object.
  eager->setObject(value, cacheKey);
  updateTrees({treeWithJustStorableNode(*value)}, cppKey, false, eager, cacheKey);
}

void QMAPIStorableObject::updateStorableList(const Ref<platform::Array>& value, std::string_view cacheKey,
                                             QMStorableFieldKey cppKey) {
  if (!value) return updateNilField(cacheKey, cppKey);
  auto eager = platform::MutableDictionary::make();
  // The map takes the array as given, while an edge is made for each element that is a storable
  // object.
  eager->setObject(value, cacheKey);
  std::vector<tessel::TreePtr> trees;
  for (const Id& element : *value) {
    if (auto storable = platform::cast<QMAPIStorableObject>(element)) trees.push_back(treeWithJustStorableNode(*storable));
  }
  updateTrees(trees, cppKey, true, eager, cacheKey);
}

// Copies the value's tree into a store of its own, with its root under keyText, and collects the
// storable objects it meets in cacher. Returns null when the value has no tree or the conversion
// makes no root.
tessel::TreePtr QMAPIStorableObject::convertedValueTree(const QMAPIValueObject& value, const std::string& keyText,
                                                        const std::shared_ptr<QMMutableStorableCacher>& cacher) {
  const tessel::TreePtr source = value.tesselTree() ? value.tesselTree()->tree() : nullptr;
  if (!source || !source->root()) return nullptr;
  tessel::NodeStore store;
  QMStorableFetcherRegistry registry;
  // Held in a local for the whole call, because QMEdgeUpdate gets a raw pointer and this object
  // refers to its provider only weakly.
  std::shared_ptr<QMAPIStore> apiStore = APIStore();
  tessel::NodePtr root = QMEdgeUpdate(store, keyText, source->root(), source->scope()->store(),
                                      value.storableObjectMap(), apiStore.get(), &registry, cacher);
  if (!root) return nullptr;
  return treeOver(root->key(), tessel::makeSharedNodeStoreMoved(std::move(store)));
}

void QMAPIStorableObject::updateValue(const std::shared_ptr<QMAPIValueObject>& value, std::string_view cacheKey,
                                      QMStorableFieldKey cppKey) {
  if (!value) return updateNilField(cacheKey, cppKey);
  auto map = std::make_shared<QMEagerStorableMap>();
  auto key = platform::str(std::string(cacheKey));
  tessel::TreePtr tree;
  // A value that already has a fetcher keeps its tree and its map. The cast is needed since the
  // map holds platform objects; a fetcher that is not one takes the conversion path instead.
  if (auto fetcher = std::dynamic_pointer_cast<platform::Object>(value->storableFetcher())) {
    map->setFetcher(fetcher, key);
    tree = value->tesselTree() ? value->tesselTree()->tree() : nullptr;
  } else {
    std::string text = keyText_;
    // The new root's key text is the owner's key text, a separator and the cache key, so the same
    // field of the same object gets the same key on each write.
    text.push_back(tessel::kKeyTextSeparator);
    text.append(cacheKey);
    tree = convertedValueTree(*value, text, map->cacherForKey(key));
    // cacherForKey has put an empty cacher into the map. When the conversion found no storable
    // objects it is taken out again, so no empty entry is merged into the pending map.
    map->removeCacherIfEmptyForKey(key);
  }
  // A value without a usable tree writes nothing, and the field keeps its present value.
  if (!tree || !tree->root()) return;
  updateTrees({tree}, cppKey, false, map->eagerMap(), cacheKey);
}

void QMAPIStorableObject::updateValueList(const Ref<platform::Array>& value, std::string_view cacheKey,
                                          QMStorableFieldKey cppKey) {
  if (!value) return updateNilField(cacheKey, cppKey);
  std::vector<tessel::TreePtr> trees;
  std::vector<Id> fetchers;
  for (size_t i = 0; i < value->count(); ++i) {
    auto element = platform::cast<QMAPIValueObject>(value->objects()[i]);
    // Elements that are no value objects, or have no usable tree, are left out of both lists
    // together. That keeps trees and fetchers paired by position, as valueListForTesselKey reads
    // them.
    if (!element) continue;
    if (auto fetcher = std::dynamic_pointer_cast<platform::Object>(element->storableFetcher())) {
      tessel::TreePtr tree = element->tesselTree() ? element->tesselTree()->tree() : nullptr;
      if (!tree || !tree->root()) continue;
      trees.push_back(std::move(tree));
      fetchers.push_back(std::move(fetcher));
      continue;
    }
    std::string text = keyText_;
    text.push_back(tessel::kKeyTextSeparator);
    text.append(cacheKey);
    text.push_back(tessel::kKeyTextSeparator);
    // The index is the position in the given array, counting elements that are left out, so keys
    // within one list differ. The third element's key text ends in 2.
    text.append(std::to_string(i));
    auto cacher = std::make_shared<QMMutableStorableCacher>();
    tessel::TreePtr tree = convertedValueTree(*element, text, cacher);
    if (!tree) continue;
    trees.push_back(std::move(tree));
    // Kept even when empty, unlike in updateValue: removing it would shift the fetchers of the
    // elements after it.
    fetchers.push_back(cacher);
  }
  auto map = std::make_shared<QMEagerStorableMap>();
  map->setFetcher(std::make_shared<platform::Array>(std::move(fetchers)), platform::str(std::string(cacheKey)));
  updateTrees(trees, cppKey, true, map->eagerMap(), cacheKey);
}

// ---- Squashed view ----------------------------------------------------------------------------

std::vector<tessel::NodeStorePtr> QMAPIStorableObject::collectStoresForSquashing() const {
  // Gathers the stores from oldest to newest, so that merging them in order lets later writes
  // follow earlier ones. Only pointers are taken under the lock; the merging happens outside it.
  platform::SharedLock lock(stateMutex_);
  std::vector<tessel::NodeStorePtr> stores;
  stores.reserve(cacheQueue_.size() + 2);
  // Pushed even when null, so the list has a first entry that squashedNodeStore can take without a
  // test.
  stores.push_back(latestSnapshot_);
  for (const tessel::TreePtr& tree : cacheQueue_) {
    stores.push_back(tree ? tree->scope()->update()->store : nullptr);
  }
  // The pending store goes on changing after the lock is released, so a copy is handed out, in
  // contrast to the published stores.
  if (mergedUpdateStore_) stores.push_back(tessel::makeSharedNodeStoreCopy(*mergedUpdateStore_));
  return stores;
}

std::shared_ptr<tessel::NodeStore> QMAPIStorableObject::squashedNodeStore() const {
  std::vector<tessel::NodeStorePtr> stores = collectStoresForSquashing();
  auto out = tessel::makeEmptyNodeStore();
  const tessel::NodeStorePtr& first = stores.front();
  if (first) {
    // The snapshot is cut down to what belongs to this object. The stores after it hold its own
    // writes and are merged whole.
    if (tessel::NodePtr node = first->get(nodeKey_)) *out = QMStorableSubgraph(*node, *first, APIStore().get());
  }
  for (size_t i = 1; i < stores.size(); ++i) {
    if (stores[i]) mergeStoreInto(*out, *stores[i]);
  }
  return out;
}

// ---- Subscription and reception ---------------------------------------------------------------

const QMAPIValueObjectSchema* QMAPIStorableObject::APIValueObjectSchema() const { return nullptr; }

void QMAPIStorableObject::updateInitialActiveFields(tessel::ActiveFields& fields, bool enableTrackAnyUpdates) const {
  if (enableTrackAnyUpdates) {
    fields.addAllFields(nodeKey_);
    return;
  }
  const QMAPIValueObjectSchema* schema = APIValueObjectSchema();
  // One more than the schema has, for the update counter added at the end: 30 schema fields
  // reserve 31.
  fields.reserveFields(nodeKey_, (schema ? schema->fieldCount : 0) + 1);
  if (schema) {
    for (uint64_t i = 0; i < schema->fieldCount; ++i) fields.addField(nodeKey_, schema->fields[i].json());
  }
  // The counter must be observed whatever the schema says, because drainTreeCacheQueue reads it
  // from the snapshot to learn which publishes have arrived.
  fields.addField(nodeKey_, kStorableUpdate);
}

void QMAPIStorableObject::subscribeToUpdates(
    const std::shared_ptr<QMAPIStorableSubscriptionConfiguration>& configuration,
    const std::shared_ptr<XQTesselTree>& initialTree) {
  // Without an executor from the caller, each subscription gets a serial one of its own to receive
  // updates on.
  subscribeToUpdates(configuration, initialTree,
                     std::make_shared<tessel::SerialAsyncExecutor>("qm.consistency.storable.updater"));
}

namespace {

// The string pool every subscription's active fields intern their names in: one per process,
// made on first use and never freed.
std::shared_ptr<tessel::StringPool> sharedActiveFieldsPool() {
  static const XQStringPool* holder = new XQStringPool();
  return holder->stringPool();
}

// Adds the targets of `field`'s edge or edge list to `keys`.
void addEdgeTargets(const tessel::Field& field, tessel::NodeKeySet& keys) {
  if (const tessel::NodeKey* key = tessel::fieldNodeKey(field)) keys.insert(*key);
  if (const std::vector<tessel::NodeKey>* list = tessel::fieldNodeKeys(field)) keys.insert(list->begin(), list->end());
}

}  // namespace

void QMAPIStorableObject::updateActiveFields(tessel::ActiveFields& fields, const tessel::ReadonlyNodeStore& store,
                                             bool enableTrackAnyUpdates) const {
  // Walks from this object's edges through the value nodes they reach, and adds the fields of
  // each. The object's own fields are not added here; updateInitialActiveFields does that and is
  // called first.
  const tessel::NodePtr node = store.get(nodeKey_);
  if (!node) return;
  tessel::NodeKeySet toVisit;
  tessel::NodeKeySet visited;
  for (const tessel::FieldPtr& field : node->fields()) addEdgeTargets(*field, toVisit);
  while (!toVisit.empty()) {
    // Copied before the erase, which would leave a reference into the set dangling.
    const tessel::NodeKey key = *toVisit.begin();
    toVisit.erase(toVisit.begin());
    // Nodes may point back at each other, as in A to B to A; without this test the walk would not
    // end.
    if (!visited.insert(key).second) continue;
    const tessel::NodePtr child = store.get(key);
    if (!child) continue;
    const std::string* type = QMNodeTypeName(*child);
    if (type != nullptr && QMIsStorableTypeName(*type)) {
      // A storable child observes its own fields through its own subscription.
      fields.addField(key, std::string("__typename"));
      fields.addField(key, std::string("strong_id__"));
      continue;
    }
    if (enableTrackAnyUpdates) fields.addAllFields(key);
    for (const tessel::FieldPtr& field : child->fields()) {
      // Names are copied: the set may outlive the node they come from.
      if (!enableTrackAnyUpdates) fields.addField(key, std::string(field->name()));
      // Edges are followed also when all fields are tracked, since addAllFields covers just the
      // one node.
      addEdgeTargets(*field, toVisit);
    }
  }
}

void QMAPIStorableObject::subscribeToUpdates(
    const std::shared_ptr<QMAPIStorableSubscriptionConfiguration>& configuration,
    const std::shared_ptr<XQTesselTree>& initialTree, std::shared_ptr<tessel::AsyncExecutor> executor) {
  if (!configuration) return;
  {
    // The settings have to be in place before the initial store is built. The lock is let go in
    // between because initialStoreFromInitialTree takes it itself.
    platform::MutexLock lock(stateMutex_);
    applyConfiguration(*configuration);
    batchUpdater_ = configuration->batchUpdater();
  }
  auto facade = configuration->tesselConsistency();
  std::shared_ptr<tessel::NodeStore> initial = initialStoreFromInitialTree(initialTree);
  const bool trackAny = configuration->enableTrackAnyUpdates();
  std::shared_ptr<tessel::ActiveFields> fields = tessel::newStringPooledActiveFields(sharedActiveFieldsPool());
  updateInitialActiveFields(*fields, trackAny);
  // Both callbacks hold the object weakly, so the subscription does not keep it alive, and they do
  // nothing once it has gone.
  std::weak_ptr<platform::Object> weak = weak_from_this();
  // The service recomputes what the subscription observes into a set of its own: the object's own
  // fields go in first, then what its edges reach. Only immutable state is read (no lock taken on
  // the service's queue).
  auto updater = [weak, trackAny](const std::shared_ptr<tessel::ActiveFields>& recomputed,
                                  const tessel::ReadonlyNodeStore& store) {
    auto self = std::dynamic_pointer_cast<QMAPIStorableObject>(weak.lock());
    if (!self || !recomputed) return;
    self->updateInitialActiveFields(*recomputed, trackAny);
    self->updateActiveFields(*recomputed, store, trackAny);
  };
  tessel::consistency::LayeredService::Request request;
  request.sourceName = keyText_ + "_storable_subscription";
  request.updateKind = 2;
  request.filterOption = 1;
  request.nodeKey = nodeKey_;

  platform::MutexLock lock(stateMutex_);
  // A repeated subscription cancels the one before it, so the object does not receive updates from
  // both.
  if (latestUpdate_) {
    if (auto subscriber = latestUpdate_->subscriber.lock()) subscriber->cancel();
  }
  tesselService_ = facade ? facade->consistency() : nullptr;
  // Without a service the object stays unsubscribed: later writes collect in the pending layer and
  // are not published.
  if (!tesselService_) return;
  auto provider = std::make_shared<tessel::ActiveFieldsProvider>(fields, std::move(updater), nullptr);
  auto callback = [weak](std::unique_ptr<tessel::consistency::Update> update,
                         tessel::consistency::LayeredService::UpdateSummary&& summary) {
    auto self = std::dynamic_pointer_cast<QMAPIStorableObject>(weak.lock());
    if (!self || !update) return;
    // A delivery may sum up several requests, and the last one's source name decides how the
    // update is treated. Without entries the name is empty, which counts as a change from
    // elsewhere.
    const std::string source = summary.entries.empty() ? std::string() : summary.entries.back().request.sourceName;
    self->receivedTesselUpdate(std::shared_ptr<tessel::consistency::Update>(std::move(update)), source);
  };
  // Subscribing and taking over the first snapshot happen under one lock, so no reader or writer
  // sees the service set while the snapshot is still the old one.
  std::unique_ptr<tessel::consistency::Update> handle =
      tesselService_->subscribe(std::move(initial), provider, std::move(callback), std::move(executor), request);
  latestUpdate_ = std::move(handle);
  latestSnapshot_ = latestUpdate_ ? latestUpdate_->store : nullptr;
  latestSnapshotNode_ = latestSnapshot_ ? latestSnapshot_->get(nodeKey_) : nullptr;
  // The map built up by earlier writes and the initial tree now belongs to the snapshot. The next
  // write makes a fresh pending map, so it does not add to this one.
  latestMap_ = updateMap_;
}

// Sorts updates by the source name. One of the object's own publishes keeps the field cache, since
// each write already cleared its own entry, and drains the queue. Any other update may change any
// field, so it clears the cache and leaves the queue alone; it also runs the side effects unless
// it is the initial lookup.
void QMAPIStorableObject::receivedTesselUpdate(const std::shared_ptr<tessel::consistency::Update>& update,
                                               const std::string& sourceName) {
  const std::string prefix = keyText_ + std::string(kStorableUpdate);
  if (sourceName.size() < prefix.size() || sourceName.compare(0, prefix.size(), prefix) != 0) {
    replaceLatestUpdate(update, sourceName != "InitialLookup", true, false);
    return;
  }
  constexpr std::string_view kConversion = "type_conversion";
  // With the setting on, a publish whose source ends in "type_conversion" is treated as both: it
  // runs the side effects and clears the cache, and still drains the queue, being one of the
  // object's own.
  const bool conversion = resetOnConversionPublish_ && sourceName.size() >= kConversion.size() &&
                          sourceName.compare(sourceName.size() - kConversion.size(), kConversion.size(), kConversion) == 0;
  replaceLatestUpdate(update, conversion, conversion, true);
}

void QMAPIStorableObject::replaceLatestUpdate(const std::shared_ptr<tessel::consistency::Update>& update,
                                              bool applySideEffects, bool clearFieldCache, bool drainTreeQueue) {
  // The hook gets a tree rooted at this object, so it is passed over when the update's store has
  // no such node. The update is applied either way.
  if (applySideEffects && update->store && update->store->contains(nodeKey_)) {
    auto tree = XQTesselTree::withTreePtr(treeOver(nodeKey_, update->store));
    updateWithExternalTree(tree, [&] { applyUpdate(update, clearFieldCache, drainTreeQueue); });
    return;
  }
  applyUpdate(update, clearFieldCache, drainTreeQueue);
}

// Builds the new storable map first, without the lock, as that may create objects, and then swaps
// the whole snapshot in under it. An update without this object's node leaves the snapshot without
// a node or map, and reads then rely on the newer layers.
void QMAPIStorableObject::applyUpdate(const std::shared_ptr<tessel::consistency::Update>& update, bool clearFieldCache,
                                      bool drainTreeQueue) {
  tessel::NodePtr node = update->store ? update->store->get(nodeKey_) : nullptr;
  bool dropped = false;
  {
    platform::SharedLock lock(stateMutex_);
    dropped = storableReferencesDropped_;
  }
  std::shared_ptr<QMStorableMapFetching> map;
  if (node && !dropped) map = QMStorableMapOfNode(node, *update->store, QMStorableCreatorForAPIStore(APIStore()));
  // Replaced pointers are released after the lock, and so is a map made while the references
  // were being dropped.
  std::shared_ptr<tessel::consistency::Update> oldUpdate;
  tessel::NodePtr oldNode;
  tessel::NodeStorePtr oldSnapshot;
  std::shared_ptr<QMStorableMapFetching> oldMap;
  std::shared_ptr<QMStorableMapFetching> unusedMap;
  decltype(fieldCache_) oldCache;
  {
    platform::MutexLock lock(stateMutex_);
    // Checked a second time because the references may have been dropped while the map was being
    // built.
    if (storableReferencesDropped_) unusedMap = std::move(map);
    if (clearFieldCache) {
      oldCache.swap(fieldCache_);
      endReadAheadOnThisThread();
    }
    // Update, node, store and map change under one lock, so a reader cannot pair a field from one
    // snapshot with the store or fetcher of another.
    oldUpdate = std::exchange(latestUpdate_, update);
    oldNode = std::exchange(latestSnapshotNode_, node);
    oldSnapshot = std::exchange(latestSnapshot_, update->store);
    oldMap = std::exchange(latestMap_, std::move(map));
  }
  // Must come after the swap: the counter that decides what to drop is read from the new snapshot,
  // and a queued tree may go only once that snapshot stands in for it.
  if (drainTreeQueue) drainTreeCacheQueue();
}

int64_t QMAPIStorableObject::currentStorableUpdate() const {
  platform::SharedLock lock(stateMutex_);
  // Zero means that no publish is known to have arrived, either because there is no snapshot or
  // because its node has no counter.
  if (!latestSnapshotNode_) return 0;
  const tessel::FieldPtr& field = latestSnapshotNode_->findField(kStorableUpdate);
  return field ? int64Of(*field) : 0;
}

// Drops queued trees the snapshot has caught up with. Suppose the counter is 5, the snapshot has 3
// and trees 2, 3, 4 and 5 are queued. Two are outstanding, so trees are dropped while more than
// two remain: 2 goes, then 3, which matches the snapshot and ends the loop. Trees 4 and 5 stay
// readable.
void QMAPIStorableObject::drainTreeCacheQueue() {
  const int64_t latest = currentStorableUpdate();
  const int64_t outstanding = updateCounter() - latest;
  std::vector<tessel::TreePtr> drained;
  std::vector<std::shared_ptr<QMStorableMapFetching>> drainedMaps;
  {  // the dropped trees are freed after the lock is let go
    platform::MutexLock lock(stateMutex_);
    while (!cacheQueue_.empty() && static_cast<int64_t>(cacheQueue_.size()) > outstanding) {
      tessel::TreePtr tree = std::move(cacheQueue_.front());
      cacheQueue_.pop_front();
      drainedMaps.push_back(std::move(mapQueue_.front()));
      mapQueue_.pop_front();
      const tessel::FieldPtr* counter = nullptr;
      if (tree && tree->root()) counter = &tree->root()->findField(kStorableUpdate);
      // Worked out before the tree is moved into the list of dropped ones, since the counter
      // pointer leads into that tree.
      const bool confirmed = counter && *counter && int64Of(**counter) == latest;
      drained.push_back(std::move(tree));
      // Stops at the tree that matches the snapshot, whatever the count says. A publish between
      // the reading of the counters and the lock makes the queue one longer than expected, and
      // without this stop a tree not yet confirmed would be dropped as well.
      if (confirmed) break;
    }
  }
}

void QMAPIStorableObject::publishStaleUpdate(
    const std::shared_ptr<QMAPIStorableSubscriptionConfiguration>& configuration) {
  // With no tree given, the store holds the identity fields and whatever was written before. It is
  // published once through the configuration's service, without subscribing and without touching
  // tesselService_.
  std::shared_ptr<tessel::NodeStore> store = initialStoreFromInitialTree(nullptr);
  auto facade = configuration ? configuration->tesselConsistency() : nullptr;
  auto service = facade ? facade->consistency() : nullptr;
  if (!service) return;
  tessel::consistency::LayeredService::Request request;
  request.sourceName = keyText_ + "_stale_coder_update";
  request.updateKind = 2;
  service->publish(std::move(store), request);
}
