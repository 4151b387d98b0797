// Storable objects: the mutable, subscribable records of the model layer (users, media). An
// object is identified by its type name and primary key; its fields live as one node of the tree
// store, in three layers that reads search newest first:
//
//   1. pending local writes: a builder for the object's own node, the stores of written child
//      subtrees and an eager map of written storable objects; cleared when the writes are
//      published;
//   2. the tree-cache queue: published (or freshly converted) trees the consistency service has
//      not confirmed yet, oldest first, each with the storable map that resolves its edges;
//   3. the latest snapshot the service confirmed.
//
// All three, the field cache and the pointers are read and written under one read-write mutex per object.
// The node key text is the type name's bytes, byte 0x1F and the key's bytes, copied as they are.
//
// Generated models read and write every field through the typed accessors below: getters take
// the cache key (the model's name for the field, also its key in the field cache) and the field
// key (the field's name in the node); writers take the value first.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/storable_object.h"
#include "graphqlmodel/model/storable_map_fetching.h"
#include "graphqlmodel/storable/field_cache.h"
#include "graphqlmodel/storable/tree_compatibility.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/base/mutex.h"
#include "platform/objects/object.h"
#include "tessel/layered_service.h"
#include "tessel/node.h"
#include "tessel/node_store.h"
#include "tessel/tree.h"

class QMAPIStore;
class QMAPIStoreProviding;
class QMAPIValueObject;
class QMBatchTesselUpdater;
class QMMutableStorableCacher;
struct QMAPIValueObjectSchema;
class QMEagerStorableMap;
class XQTesselGraphQLConsistency;
class XQTesselTree;
struct XQGraphQLModelFieldInfo;
struct XQGraphQLModelInfo;

namespace tessel {
class ActiveFields;
class ReadonlyNodeStore;
class AsyncExecutor;
}

/// What the owner of storable objects (the user map) hands to `subscribeToUpdates` and
/// `publishStaleUpdate`: the session's consistency facade and batch updater, and eight switches.
/// Read once per subscription.
class QMAPIStorableSubscriptionConfiguration {
 public:
  virtual ~QMAPIStorableSubscriptionConfiguration() = default;
  [[nodiscard]] virtual std::shared_ptr<XQTesselGraphQLConsistency> tesselConsistency() const = 0;
  [[nodiscard]] virtual std::shared_ptr<QMBatchTesselUpdater> batchUpdater() const = 0;
  [[nodiscard]] virtual bool ensurePublishAfterConversion() const = 0;
  [[nodiscard]] virtual bool resetOnConversionPublish() const = 0;
  [[nodiscard]] virtual bool mergeConversionTreeWithReadCache() const = 0;
  [[nodiscard]] virtual bool mergeFragmentTreeWithSquashedState() const = 0;
  [[nodiscard]] virtual bool sanitizeFragmentTreeBeforeConversion() const = 0;
  [[nodiscard]] virtual bool setUpEagerMapFromInitialTree() const = 0;
  [[nodiscard]] virtual bool enableTrackAnyUpdates() const = 0;
  [[nodiscard]] virtual bool batchUpdateWithCriticalPublish() const = 0;
};

/// The GraphQL type names whose nodes are storable objects: "XDTMediaDict", "XDTUserDict",
/// "XDTReelDict", "XDTUpcomingEventDict", "XDTLocalTestStorableObject".
[[nodiscard]] bool QMIsStorableTypeName(std::string_view typeName);
/// The storable class name of a type name: a leading "XDT" becomes "QMAPI".
[[nodiscard]] std::string QMStorableClassNameForTypeName(std::string_view typeName);

/// The key a typed write stores its field under. The text is copied into each field written,
/// unless the key is made with `constant` (text with static storage, such as the generated
/// models' key constants): then the fields view the text, which saves a copy per write.
class QMStorableFieldKey {
 public:
  // Implicit, so that any text can name a field.
  QMStorableFieldKey(std::string_view text) : text_(text) {}         // NOLINT(google-explicit-constructor)
  QMStorableFieldKey(const char* text) : text_(text) {}              // NOLINT(google-explicit-constructor)
  QMStorableFieldKey(const std::string& text) : text_(text) {}       // NOLINT(google-explicit-constructor)
  /// A key whose text lives as long as the program.
  [[nodiscard]] static QMStorableFieldKey constant(std::string_view text) {
    QMStorableFieldKey key(text);
    key.constant_ = true;
    return key;
  }
  [[nodiscard]] std::string_view text() const { return text_; }
  [[nodiscard]] bool isConstant() const { return constant_; }

 private:
  std::string_view text_;
  bool constant_ = false;
};

/// `QMAPIStorableObject`. Always held by a shared_ptr (callbacks keep it weakly).
class QMAPIStorableObject : public QMStorableObject, public platform::Coding, public QMAPIGraphQLTreeCompatibility {
 public:
  /// The node-key text of an object: type name, byte 0x1F, key (bytes as they are).
  [[nodiscard]] static std::string keyTextFor(std::string_view typeName, std::string_view pk);

  /// A fresh object (`initWithPk:`): no service, no snapshot, empty queues, every switch off.
  QMAPIStorableObject(std::string typeName, std::string pk);
  /// A decoded object (`initWithCoder:`): `pk` as `decodePk` read it; the API store is taken from
  /// the unarchiver's delegate when it is a `QMUnarchivingDelegate` with a store.
  QMAPIStorableObject(std::string typeName, std::string pk, const platform::Coder& coder);
  /// Ends the subscription.
  ~QMAPIStorableObject() override;

  // ---- Identity ---------------------------------------------------------------------------
  /// The GraphQL type name ("XDTUserDict").
  [[nodiscard]] const std::string& GraphQLName() const { return typeName_; }
  [[nodiscard]] std::string pk() const override { return pk_; }
  [[nodiscard]] const std::string& pkRef() const { return pk_; }
  /// `strongIdValue`, `strongId__` and `graphQLID`: the key.
  [[nodiscard]] const std::string& strongIdValue() const { return pk_; }
  /// The node-key text (`_unhashedPrimaryKeyValue`).
  [[nodiscard]] const std::string& keyText() const { return keyText_; }
  /// The object's node key: kind 0, id = hash of the key text.
  [[nodiscard]] tessel::NodeKey nodeKey() const { return nodeKey_; }
  /// The schema of the object's class (its fields are what a subscription observes); none in the
  /// base class.
  [[nodiscard]] virtual const QMAPIValueObjectSchema* APIValueObjectSchema() const;
  /// Applies a JSON dictionary of the object's type; subclasses override it (the base throws
  /// kInternalInconsistencyException "You must override ... in the subclass ...").
  virtual void updateStorableObjectWithDictionary(const platform::Ref<platform::Dictionary>& dictionary);

  // ---- API store ----------------------------------------------------------------------------
  /// The provider, or null when none was set or it has ended.
  [[nodiscard]] std::shared_ptr<QMAPIStoreProviding> APIStoreProviding() const;
  /// The provider's API store, or null.
  [[nodiscard]] std::shared_ptr<QMAPIStore> APIStore() const;
  /// Sets the provider (the caller sets it once, before the object is shared). The object holds
  /// it weakly: whoever owns the store keeps it alive (it usually owns the object too).
  void setQMAPIStoreProvidingOnce(std::shared_ptr<QMAPIStoreProviding> provider);
  /// Lets go of every storable object this one holds: the pending storable map, the maps of the
  /// queued trees, the latest snapshot's map and the converted values of the field cache. The
  /// owner of the objects calls it when its session or store ends, so that objects referring to
  /// each other (a user whose field holds another user holding the first) are freed with their
  /// last outside holder instead of keeping each other, and the session's engine, alive. Fields
  /// and nodes stay: plain values read as before; storable fields read as they do once the store
  /// has ended (nil). Updates delivered afterwards (work the service still had under way when the
  /// session ended) resolve no storable objects either, so that they cannot tie the objects
  /// together again; a later write holds what it writes until the service confirms it.
  void dropStorableReferences();

  // ---- Typed reads (cached per cache key) ---------------------------------------------------
  [[nodiscard]] platform::Ref<platform::String> stringForTesselKey(std::string_view cacheKey, std::string_view cppKey);
  [[nodiscard]] platform::Ref<platform::Array> stringListForTesselKey(std::string_view cacheKey,
                                                                      std::string_view cppKey);
  [[nodiscard]] platform::Ref<platform::Number> booleanForTesselKey(std::string_view cacheKey, std::string_view cppKey);
  [[nodiscard]] platform::Ref<platform::Array> booleanListForTesselKey(std::string_view cacheKey,
                                                                       std::string_view cppKey);
  [[nodiscard]] platform::Ref<platform::Number> intForTesselKey(std::string_view cacheKey, std::string_view cppKey);
  [[nodiscard]] platform::Ref<platform::Array> intListForTesselKey(std::string_view cacheKey, std::string_view cppKey);
  [[nodiscard]] platform::Ref<platform::Number> longForTesselKey(std::string_view cacheKey, std::string_view cppKey);
  [[nodiscard]] platform::Ref<platform::Array> longListForTesselKey(std::string_view cacheKey, std::string_view cppKey);
  [[nodiscard]] platform::Ref<platform::Number> floatForTesselKey(std::string_view cacheKey, std::string_view cppKey);
  [[nodiscard]] platform::Ref<platform::Array> floatListForTesselKey(std::string_view cacheKey,
                                                                     std::string_view cppKey);
  /// A storable object (a `QMAPIStorableObject`), through the layer's storable fetcher.
  [[nodiscard]] platform::Id storableForTesselKey(std::string_view cacheKey, std::string_view cppKey);
  [[nodiscard]] platform::Ref<platform::Array> storableListForTesselKey(std::string_view cacheKey,
                                                                        std::string_view cppKey);
  /// A value object of the model class `typeName` (a class name, "QMAPI..."); null when no class
  /// has that name.
  [[nodiscard]] std::shared_ptr<QMAPIValueObject> valueForTesselKey(std::string_view cacheKey, std::string_view cppKey,
                                                                    const char* typeName);
  [[nodiscard]] platform::Ref<platform::Array> valueListForTesselKey(std::string_view cacheKey,
                                                                     std::string_view cppKey, const char* typeName);
  /// A cache key with its hash (`platform::hashBytes` of the text), for a caller that reads the
  /// same keys again and again and works their hashes out once.
  struct CacheKey {
    std::string_view text;
    size_t hash = 0;
  };
  /// What the cache holds for `keys`, read under one lock (instead of one for each typed read):
  /// `found[i]` whether `keys[i]` is cached and then `out[i]` the cached value (null for a field
  /// cached as having none), which the typed read of the key gives after its cast. A key with an
  /// empty text is skipped. A key not cached is left for its typed read, which fills the cache.
  void cachedValues(std::span<const CacheKey> keys, platform::Id* out, bool* found) const;

  /// Cache keys that a run of typed reads will ask for, known by the address of their text: the
  /// generated accessors pass their key constants, so a read of one of these keys is found by its
  /// address without hashing the text. Made once for a fixed list of keys.
  class ReadAheadKeys {
   public:
    explicit ReadAheadKeys(std::vector<CacheKey> keys);
    [[nodiscard]] std::span<const CacheKey> keys() const { return keys_; }
    /// The index of the key whose text is at `text` (the same address and length), or -1.
    [[nodiscard]] int indexOf(std::string_view text) const;

   private:
    static size_t slotHash(const char* address) {
      return static_cast<size_t>((reinterpret_cast<uintptr_t>(address) * 0x9E3779B97F4A7C15ULL) >> 32);
    }
    std::vector<CacheKey> keys_;
    std::vector<uint16_t> slots_;  // key index + 1; 0 empty
  };

  /// What the cache holds for `keys`, read under one lock when made: until it is destroyed, this
  /// thread's typed reads of `object` under one of these keys that was cached take the value from
  /// here instead of taking the lock and hashing the key again (a key not cached is read the usual
  /// way). A write to the object on this thread ends it. One at a time per thread.
  class ReadAhead {
   public:
    ReadAhead(const QMAPIStorableObject& object, const ReadAheadKeys& keys);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

   private:
    friend class QMAPIStorableObject;
    const QMAPIStorableObject* object_;
    const ReadAheadKeys& keys_;
    std::unique_ptr<platform::Id[]> values_;
    std::unique_ptr<bool[]> found_;
    ReadAhead* outer_;
  };

  // ---- Typed writes (a null value writes a null field) ---------------------------------------
  void updateString(const platform::Ref<platform::String>& value, std::string_view cacheKey, QMStorableFieldKey cppKey);
  void updateBoolean(const platform::Ref<platform::Number>& value, std::string_view cacheKey, QMStorableFieldKey cppKey);
  /// `updateInt` and `updateLong` write the same 64-bit field.
  void updateInt(const platform::Ref<platform::Number>& value, std::string_view cacheKey, QMStorableFieldKey cppKey);
  void updateLong(const platform::Ref<platform::Number>& value, std::string_view cacheKey, QMStorableFieldKey cppKey);
  void updateFloat(const platform::Ref<platform::Number>& value, std::string_view cacheKey, QMStorableFieldKey cppKey);
  void updateStringList(const platform::Ref<platform::Array>& value, std::string_view cacheKey,
                        QMStorableFieldKey cppKey);
  void updateBooleanList(const platform::Ref<platform::Array>& value, std::string_view cacheKey,
                         QMStorableFieldKey cppKey);
  void updateIntList(const platform::Ref<platform::Array>& value, std::string_view cacheKey, QMStorableFieldKey cppKey);
  void updateLongList(const platform::Ref<platform::Array>& value, std::string_view cacheKey,
                      QMStorableFieldKey cppKey);
  void updateFloatList(const platform::Ref<platform::Array>& value, std::string_view cacheKey,
                       QMStorableFieldKey cppKey);
  void updateStorable(const std::shared_ptr<QMAPIStorableObject>& value, std::string_view cacheKey,
                      QMStorableFieldKey cppKey);
  /// An array of `QMAPIStorableObject`s.
  void updateStorableList(const platform::Ref<platform::Array>& value, std::string_view cacheKey,
                          QMStorableFieldKey cppKey);
  void updateValue(const std::shared_ptr<QMAPIValueObject>& value, std::string_view cacheKey, QMStorableFieldKey cppKey);
  /// An array of `QMAPIValueObject`s.
  void updateValueList(const platform::Ref<platform::Array>& value, std::string_view cacheKey,
                       QMStorableFieldKey cppKey);

  /// The fields the scalar writes above store (a null field for a null value), for `updateFields`.
  [[nodiscard]] static tessel::FieldPtr stringFieldFor(const platform::Ref<platform::String>& value,
                                                       QMStorableFieldKey cppKey);
  [[nodiscard]] static tessel::FieldPtr booleanFieldFor(const platform::Ref<platform::Number>& value,
                                                        QMStorableFieldKey cppKey);
  [[nodiscard]] static tessel::FieldPtr intFieldFor(const platform::Ref<platform::Number>& value,
                                                    QMStorableFieldKey cppKey);
  [[nodiscard]] static tessel::FieldPtr floatFieldFor(const platform::Ref<platform::Number>& value,
                                                      QMStorableFieldKey cppKey);
  [[nodiscard]] static tessel::FieldPtr nullFieldFor(QMStorableFieldKey cppKey);

  /// One write of `updateFields`: the field as a typed write makes it, the cache key that write
  /// names, and whether it is the nil write of a value, list or storable field (which the pending
  /// map records as nil, as those writes do with a null value).
  struct FieldWrite {
    tessel::FieldPtr field;
    std::string_view cacheKey;
    bool nilInMap = false;
    /// The cache key as the pending map's key, when the writer keeps one made (else made here).
    platform::Ref<platform::String> mapKey;
  };
  /// Writes many fields into the pending node in one step, under one lock: the same as the typed
  /// writes that make them, one after another inside one batch (of two writes of a name the later
  /// wins). Commits as a batch does (source "batch_update") unless a batch is open. The fields
  /// are moved out of `writes`.
  void updateFields(std::span<FieldWrite> writes);
  /// Makes room in the pending node for `fields` fields in all and in the pending map for
  /// `mapEntries` more entries, for a writer about to write about that many (so that neither
  /// grows from empty a step at a time).
  void reservePending(size_t fields, size_t mapEntries);

  /// Runs `block` with commits suspended, then commits the writes once (source "batch_update").
  /// Nested batches commit when the outermost ends. Open and close the batches of one object on
  /// one thread.
  void batchUpdates(bool isCritical, const std::function<void()>& block);

  // ---- Subscription, publish, conversion ----------------------------------------------------
  /// Subscribes on a new serial executor "qm.consistency.storable.updater".
  void subscribeToUpdates(const std::shared_ptr<QMAPIStorableSubscriptionConfiguration>& configuration,
                          const std::shared_ptr<XQTesselTree>& initialTree);
  void subscribeToUpdates(const std::shared_ptr<QMAPIStorableSubscriptionConfiguration>& configuration,
                          const std::shared_ptr<XQTesselTree>& initialTree,
                          std::shared_ptr<tessel::AsyncExecutor> executor);
  /// Sends the identity fields and the writes made since decoding as a supplement (update kind 2).
  void publishStaleUpdate(const std::shared_ptr<QMAPIStorableSubscriptionConfiguration>& configuration);
  /// Takes a newer view of the object at once: `tree` (rooted at this object) is queued at the
  /// place its "_storable_update" counter gives, so reads see it until the service confirms a newer
  /// state; storable objects met in the tree are updated the same way, each once. False for a tree
  /// of another object, a stale tree, or a tree without a root.
  bool updateWithTreeIfFresh(const std::shared_ptr<XQTesselTree>& tree);
  /// The same for a tree given as any object (the storable object's entry point): an
  /// `XQTesselTree` is taken as above; any other object is no tree (false).
  bool updateWithTreeIfFresh(const platform::Id& tree) override;
  /// No tree: false, as above (named so that a null argument picks one of the two).
  bool updateWithTreeIfFresh(std::nullptr_t) { return updateWithTreeIfFresh(std::shared_ptr<XQTesselTree>()); }
  /// The same within one conversion; `visited` holds "type:strong id" of the objects converted.
  bool updateWithTreeIfFresh(const std::shared_ptr<XQTesselTree>& tree, std::unordered_set<std::string>& visited);
  /// The one point where an external update is applied; an override must run `block` exactly once.
  virtual void updateWithExternalTree(const std::shared_ptr<XQTesselTree>& tree, const std::function<void()>& block);

  // ---- State --------------------------------------------------------------------------------
  /// Entries of the tree-cache queue.
  [[nodiscard]] size_t cacheCount() const;
  [[nodiscard]] int64_t activeUpdates() const { return activeUpdates_.load(std::memory_order_relaxed); }
  void setActiveUpdates(int64_t value) { activeUpdates_.store(value, std::memory_order_relaxed); }
  [[nodiscard]] int64_t updateCounter() const { return updateCounter_.load(std::memory_order_relaxed); }
  void setUpdateCounter(int64_t value) { updateCounter_.store(value, std::memory_order_relaxed); }

  /// The store that seeds a subscription and the stale publish: the object's node with
  /// "strong_id__", "__typename" and the pending writes; with `tree` rooted at this object (ids
  /// compared), also its own subgraph and "_storable_update". Clears the builder it used.
  [[nodiscard]] std::shared_ptr<tessel::NodeStore> initialStoreFromInitialTree(
      const std::shared_ptr<XQTesselTree>& tree);

  /// The squashed view of all layers: the object's own subgraph of the latest snapshot with the
  /// queued trees' stores and the pending stores laid over it, later ones winning.
  [[nodiscard]] std::shared_ptr<tessel::NodeStore> squashedNodeStore() const;
  /// The stores the squashed view is made of, oldest first (the latest snapshot may be null).
  [[nodiscard]] std::vector<tessel::NodeStorePtr> collectStoresForSquashing() const;

  /// The stub node of a storable child: its key with "__typename" and "strong_id__" alone.
  [[nodiscard]] static tessel::NodePtr justStorableNode(const QMAPIStorableObject& storable);
  [[nodiscard]] static tessel::TreePtr treeWithJustStorableNode(const QMAPIStorableObject& storable);

  // ---- Snapshots ------------------------------------------------------------------------------
  /// The root node and the merged store of a snapshot; both null when there is none.
  struct Snapshot {
    tessel::NodePtr root;
    tessel::NodeStorePtr store;
  };
  /// The latest published store with the storables reached from it (through `modelInfo`'s object
  /// fields, or every storable node of the store without one), the queued trees and the pending
  /// writes merged in, rooted at this object. Empty when `visited` already holds the object.
  [[nodiscard]] Snapshot snapshotWithVisited(tessel::NodeKeySet& visited, const XQGraphQLModelInfo* modelInfo,
                                             bool traverseCppTree);
  /// The conversion algorithm's name: the string parameter 0x00830513001A0244 of the API store's
  /// user launcher set (exposure logged; empty without a configuration context); none without a
  /// launcher set.
  [[nodiscard]] std::optional<std::string> tmToFmConversionAlgorithm() const;
  [[nodiscard]] std::string graphQLType() const override { return typeName_; }
  [[nodiscard]] platform::Id graphQLField_UNTYPED(std::string_view name) override;
  using QMAPIGraphQLTreeCompatibility::getXQTesselTreeWithModelInfo;
  [[nodiscard]] std::shared_ptr<XQTesselTree> getXQTesselTreeWithModelInfo(const XQGraphQLModelInfo* modelInfo,
                                                                          tessel::NodeKeySet& visited,
                                                                          bool traverseCppTree) override;

  // ---- Object and coding --------------------------------------------------------------------
  [[nodiscard]] std::string className() const override { return QMStorableClassNameForTypeName(typeName_); }
  [[nodiscard]] std::string classForCoder() const override { return className(); }
  /// Writes "pk" alone.
  void encodeWithCoder(platform::Coder& coder) const override;

 protected:
  /// Copies the stored switches of `configuration`.
  void applyConfiguration(const QMAPIStorableSubscriptionConfiguration& configuration);

 private:
  struct FieldHit {
    tessel::FieldPtr field;
    tessel::NodeStorePtr snapshot;
  };
  using FieldConversion = std::function<platform::Id(const tessel::Field&)>;
  using TreeConversion =
      std::function<platform::Id(const tessel::TreePtr&, const std::shared_ptr<QMStorableMapFetching>&)>;
  using TreesConversion = std::function<platform::Id(const std::vector<tessel::TreePtr>&,
                                                     const std::shared_ptr<QMStorableMapFetching>&)>;

  // Reads; the caller holds stateMutex_.
  FieldHit fieldAndSnapshotForKey(std::string_view key, std::shared_ptr<QMStorableMapFetching>* fetcher) const
      KV_REQUIRES_SHARED(stateMutex_);
  tessel::FieldPtr fieldForKey(std::string_view key) const KV_REQUIRES_SHARED(stateMutex_);
  tessel::TreePtr treeForKey(std::string_view key, std::shared_ptr<QMStorableMapFetching>* fetcher) const
      KV_REQUIRES_SHARED(stateMutex_);
  std::shared_ptr<std::vector<tessel::TreePtr>> treesForKey(std::string_view key,
                                                            std::shared_ptr<QMStorableMapFetching>* fetcher) const
      KV_REQUIRES_SHARED(stateMutex_);
  // The three cached read paths.
  platform::Id fieldCacheWrapperForKey(std::string_view key, std::string_view cacheKey, const FieldConversion& block);
  platform::Id fieldCacheWrapperForTreeKey(std::string_view key, std::string_view cacheKey,
                                           const TreeConversion& block);
  platform::Id fieldCacheWrapperForTreesKey(std::string_view key, std::string_view cacheKey,
                                            const TreesConversion& block);
  bool cachedValue(std::string_view cacheKey, platform::Id* out) const;
  // Ends this thread's read-ahead of this object (a write changes what it read).
  void endReadAheadOnThisThread() const KV_REQUIRES(stateMutex_);
  void storeCachedValueLocked(std::string_view cacheKey, const platform::Id& value) KV_REQUIRES(stateMutex_);

  // Writes.
  void createBuilderIfEmptyLocked() KV_REQUIRES(stateMutex_);
  bool createBuilderIfEmpty();
  void updateField(tessel::FieldPtr field, std::string_view cacheKey);
  // Writes `field` into the pending layer, merging `eagerMap` into the pending map; `nilInMap`
  // records the field's storable as nil there instead.
  void addFieldToBuilder(tessel::FieldPtr field, const platform::Ref<platform::Dictionary>& eagerMap,
                         std::string_view cacheKey, bool nilInMap = false);
  void addFieldToBuilderLocked(tessel::FieldPtr field, const platform::Ref<platform::Dictionary>& eagerMap,
                               std::string_view cacheKey, bool nilInMap,
                               const platform::Ref<platform::String>& mapKey = nullptr) KV_REQUIRES(stateMutex_);
  // Edge writes: merge the trees' stores into the pending layer (dropped when they change
  // nothing), then commit with the field key as source.
  bool mergeTreesToUpdateStoreLocked(const std::vector<tessel::TreePtr>& trees, QMStorableFieldKey fieldKey, bool list,
                                     const platform::Ref<platform::Dictionary>& eagerMap, std::string_view cacheKey)
      KV_REQUIRES(stateMutex_);
  void updateTrees(const std::vector<tessel::TreePtr>& trees, QMStorableFieldKey fieldKey, bool list,
                   const platform::Ref<platform::Dictionary>& eagerMap, std::string_view cacheKey);
  void updateNilField(std::string_view cacheKey, QMStorableFieldKey cppKey);
  // A value without a fetcher of its own as a tree of new nodes keyed under `keyText`.
  tessel::TreePtr convertedValueTree(const QMAPIValueObject& value, const std::string& keyText,
                                     const std::shared_ptr<QMMutableStorableCacher>& cacher);
  // Commits the pending layer unless a batch of this object is open; the request is named
  // key text + "_storable_update_" + source.
  void commitBuilderIfReadyWithSource(std::string_view source, bool isCritical = false);
  void publishUpdateToTesselEngineWithSource(std::string_view source, bool isCritical);

  // Snapshots and traversal.
  void traverseAndMergeToStore(tessel::NodeStore& store, const XQGraphQLModelInfo& modelInfo,
                               tessel::NodeKeySet& visited, bool traverseCppTree);
  void traverseFieldAndMergeToStore(tessel::NodeStore& store, const XQGraphQLModelFieldInfo& field,
                                    tessel::NodeKeySet& visited);
  void traverseNonStorableTreeAndMergeToStore(tessel::NodeStore& store, const tessel::TreePtr& tree,
                                              const XQGraphQLModelInfo* modelInfo, tessel::NodeKeySet& visited);
  platform::Id storableFromProvider(const tessel::Node& node) const;

  // Fresh trees.
  tessel::TreePtr mergedAndFilteredFragmentTree(const tessel::TreePtr& tree) const;
  tessel::TreePtr mergedConversionTree(const tessel::TreePtr& tree) const;

  // Reception.
  void updateInitialActiveFields(tessel::ActiveFields& fields, bool enableTrackAnyUpdates) const;
  // What the object's edges reach in `store`: storable children by their identity fields, other
  // nodes by every field (whole with `enableTrackAnyUpdates`), followed through their own edges.
  void updateActiveFields(tessel::ActiveFields& fields, const tessel::ReadonlyNodeStore& store,
                          bool enableTrackAnyUpdates) const;
  void receivedTesselUpdate(const std::shared_ptr<tessel::consistency::Update>& update, const std::string& sourceName);
  void replaceLatestUpdate(const std::shared_ptr<tessel::consistency::Update>& update, bool applySideEffects,
                           bool clearFieldCache, bool drainTreeQueue);
  void applyUpdate(const std::shared_ptr<tessel::consistency::Update>& update, bool clearFieldCache,
                   bool drainTreeQueue);
  int64_t currentStorableUpdate() const;
  void drainTreeCacheQueue();

  std::string typeName_;
  std::string pk_;
  std::string keyText_;
  tessel::NodeKey nodeKey_;

  bool ensurePublishAfterConversion_ = false;
  bool resetOnConversionPublish_ = false;
  bool mergeConversionTreeWithLatestStorableState_ = false;
  bool mergeFragmentTreeWithSquashedState_ = false;
  bool sanitizeFragmentTreeBeforeConversion_ = false;
  bool setUpEagerMapFromInitialTree_ = false;
  bool batchUpdateWithCriticalPublish_ = false;
  // Weak: the store's owner (the user map, the session) keeps the objects it makes, so a strong
  // reference back would keep both alive for ever. An object that outlives its store reads its
  // storable fields as nil, as one decoded without a store does.
  std::weak_ptr<QMAPIStoreProviding> APIStore_;
  std::shared_ptr<tessel::consistency::LayeredService> tesselService_;
  std::shared_ptr<QMBatchTesselUpdater> batchUpdater_;

  mutable platform::SharedMutex stateMutex_;
  QMStorableFieldCache fieldCache_ KV_GUARDED_BY(stateMutex_);
  std::shared_ptr<tessel::Node::Builder> updateBuilder_ KV_GUARDED_BY(stateMutex_);
  std::shared_ptr<tessel::NodeStore> updateStore_ KV_GUARDED_BY(stateMutex_);
  std::shared_ptr<tessel::NodeStore> mergedUpdateStore_ KV_GUARDED_BY(stateMutex_);
  std::shared_ptr<QMEagerStorableMap> updateMap_ KV_GUARDED_BY(stateMutex_);
  std::deque<tessel::TreePtr> cacheQueue_ KV_GUARDED_BY(stateMutex_);
  std::deque<std::shared_ptr<QMStorableMapFetching>> mapQueue_ KV_GUARDED_BY(stateMutex_);
  std::shared_ptr<tessel::consistency::Update> latestUpdate_ KV_GUARDED_BY(stateMutex_);
  tessel::NodePtr latestSnapshotNode_ KV_GUARDED_BY(stateMutex_);
  tessel::NodeStorePtr latestSnapshot_ KV_GUARDED_BY(stateMutex_);
  std::shared_ptr<QMStorableMapFetching> latestMap_ KV_GUARDED_BY(stateMutex_);
  // Set by dropStorableReferences: updates resolve no storable objects from then on.
  bool storableReferencesDropped_ KV_GUARDED_BY(stateMutex_) = false;

  // Read across threads (a publish on one, a batch on another): atomics.
  std::atomic<int64_t> activeUpdates_{0};
  std::atomic<int64_t> updateCounter_{0};
};
