// XQGraphQLModel: the read-only object view of one GraphQL selection over a tree.
//
// A model has no accessors of its own. Every field accessor ("name", "nameValue",
// "nameIsNonNull"), conversion accessor ("as" + conversion), "to" accessor ("to" + name) and
// feature accessor is resolved at run time from the model info:
//
//   model->respondsTo("count");          // a field row answers the selector
//   model->signature("countValue");      // "q@:": return encoding, then "@:"
//   model->invoke("countValue");         // a platform::Number, 0 when the field is unfulfilled
//
// Generated code wraps these in typed accessors. invoke() throws platform::Exception
// (NSInvalidArgumentException, "... unrecognized selector ...") when no route answers.
//
// Values read from the tree are cached per model, keyed by field key, conversion name or "to"
// key, under the cache guard: a recursive lock by default, a plain lock once
// setEnableOSUnfairLock(true) is called (before the model is shared). Models may be read from any
// thread; they never change except for that cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "graphqlmodel/model/model_info.h"
#include "graphqlmodel/model/selector_cache.h"
#include "graphqlmodel/model/tree_wrappers.h"
#include "platform/base/mutex.h"
#include "platform/objects/object.h"

// Process-wide switches, all off unless a caller turns them on (nothing in the programs does).
// Models copy the last two when they are made.
struct XQGraphQLModelSettings {
  bool validateFulfilmentOnInit = false;
  bool enableFieldForSelectorCaching = false;
  bool enableHashedFieldAccessors = false;
};
XQGraphQLModelSettings& XQGraphQLModelSettingsShared();

// Enum classes by name: each turns a GraphQL enum string into its value (`fromGraphQLString`). A
// name that is not registered stands for a class that cannot decode strings.
class XQGraphQLEnumRegistry {
 public:
  using FromGraphQLString = std::function<platform::Id(const platform::String&)>;
  static void registerClass(std::string name, FromGraphQLString fromGraphQLString);
  // Null when the name is not registered.
  static FromGraphQLString converter(std::string_view name);
};

// Model JSON option bits.
enum : unsigned {
  kXQModelJSONSortedKeys = 1,
  kXQModelJSONLongsAsStrings = 2,  // 64-bit integers and dates as decimal strings
  kXQModelJSONTrellisWrapper = 4,  // {"type": type name or "UnknownType", "fields": ...}
};

// A lock for short holds: spins briefly, then yields; no fairness, no recursion.
class XQUnfairLock {
 public:
  void lock() {
    for (int spins = 0; locked_.exchange(true, std::memory_order_acquire); ++spins) {
      if (spins >= 64) std::this_thread::yield();
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// A matched field accessor: its row (null when nothing matched) and its form.
struct XQFieldMatch {
  const XQGraphQLModelFieldInfo* row = nullptr;
  int64_t form = kXQSelectorPlain;
};

class XQGraphQLModel final : public platform::Object {
  struct PrivateTag {};

 public:
  using PostProcessor =
      std::function<platform::Ref<platform::MutableDictionary>(platform::Ref<platform::MutableDictionary>, const platform::Id&)>;

  XQGraphQLModel(PrivateTag, platform::Id tree, const XQGraphQLTree* treeApi, const XQGraphQLModelInfo* modelInfo);

  // Nil for a null tree or one that answers no XQGraphQLTree, and when the validation walk (on
  // only with the settings' validateFulfilmentOnInit) rejects the tree. A model given as the tree
  // lends its tree. `fieldInfo` is the row through which a nested model is reached; its non-null
  // bit skips the walk.
  static platform::Ref<XQGraphQLModel> withTree(const platform::Id& tree, const XQGraphQLModelInfo* modelInfo,
                                                const XQGraphQLModelFieldInfo* fieldInfo = nullptr);

  const platform::Id& tree() const { return tree_; }
  const XQGraphQLModelInfo* modelInfo() const { return modelInfo_; }
  // Nil without a model info; else the tree's tree for the model info.
  platform::Id tesselTree() const;
  // tesselTree when that answers XQGraphQLTree, else the tree.
  platform::Id convertedTree() const;

  // Chooses the plain lock for the field-value cache; call before the model is shared.
  void setEnableOSUnfairLock(bool enable) { enableOSUnfairLock_ = enable; }

  // The dynamic accessors.
  bool respondsTo(std::string_view selector) const;
  // The type encoding ("@@:", "B@:", "q@:", "d@:", a feature's own); nullopt when nothing answers.
  std::optional<std::string> signature(std::string_view selector) const;
  platform::Id invoke(std::string_view selector, std::span<const platform::Id> arguments = {}) const;

  platform::Id graphQLTypeName() const;
  platform::Id graphQLStrongID() const;
  bool isInstanceOfConcreteGraphQLType(std::string_view type) const;
  bool isInstanceOfInterfaceOrUnionGraphQLType(std::string_view) const { return false; }
  bool isTypenameFulfilled(std::string_view type) const;
  bool hasFieldValue(std::string_view key) const;
  platform::Id field_UNTYPED(std::string_view key) const { return treeApi_->field_UNTYPED(key); }
  void maybeUpdateActiveFields() const { treeApi_->maybeUpdateActiveFields(); }
  bool isDeepEqualToFragmentModel(const platform::Id& other) const;

  platform::Id getCachedFieldForKey(std::string_view key) const;
  // Nil removes the entry.
  void setCachedField(const platform::Id& value, std::string_view key) const;

  // Hash information of a selector; form 0 with a zero word while hashed accessors are off.
  XQSelectorHashInfo selectorHashInfoForSelector(std::string_view selector) const;
  // Records the entry in the shared selector cache for this model's model info (none: nothing).
  void cacheFieldForSelector(std::string_view selector, std::shared_ptr<const FieldInfoForSelector> entry) const;

  // The model as JSON text; nil without a model info or when the result is no valid JSON object
  // (a non-finite number, or nesting deeper than the JSON writer takes).
  std::optional<std::string> jsonSerialize(unsigned options = 0, platform::Ref<platform::Error>* error = nullptr) const;
  // The model's JSON dictionary; null when its nested models (and conversions) go deeper than
  // JSONSerialization::kMaxDepth: a model info that names itself over data whose edges lead back
  // has no JSON form, and the walk stops there instead of recursing without end.
  platform::Ref<platform::MutableDictionary> jsonSerializeDict(unsigned options, const PostProcessor& postProcessor) const;
  static platform::Ref<platform::MutableDictionary> trellisJsonWrapper(const platform::Ref<platform::MutableDictionary>& dict,
                                                                       const platform::Id& tree);

  std::string className() const override { return "XQGraphQLModel"; }
  // "<XQGraphQLModel(NAME): 0x...>" when the model info has a name.
  std::string descriptionWithIndent(unsigned level) const override;
  platform::Id copy() const override { return self(); }

 private:
  platform::Ref<platform::MutableDictionary> jsonSerializeDict(unsigned options, const PostProcessor& postProcessor,
                                                               size_t depth) const;
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };

  // Lookups (by hash when hashed accessors are on, else by name).
  XQFieldMatch fieldLookup(std::string_view selector) const;
  const XQGraphQLModelConversionInfo* conversionLookup(std::string_view selector) const;
  const XQGraphQLModelFieldInfo* toLookup(std::string_view selector) const;
  const XQGraphQLModelFeatureInfo* featureLookup(std::string_view selector) const;
  std::optional<std::string> makeSignature(std::string_view selector) const;

  platform::Id objectValue(const XQGraphQLModelFieldInfo& row) const;
  platform::Id objectValueLocked(const XQGraphQLModelFieldInfo& row, std::optional<size_t> slot) const;
  platform::Id connectionValue(const XQGraphQLModelFieldInfo& row) const;
  platform::Id conversionValue(const XQGraphQLModelConversionInfo& conversion) const;
  platform::Id toValue(const XQGraphQLModelFieldInfo& row, std::string_view selector) const;
  bool toAttributeMatches(const XQGraphQLModelFieldAttribute& attribute, std::string_view selector) const;
  bool isFieldFulfilled(const XQGraphQLModelFieldInfo& row) const;
  bool isConversionFulfilled(const XQGraphQLModelConversionInfo& conversion) const;
  bool conditionsHold(std::span<const XQGraphQLModelFieldAttribute> attributes) const;

  template <class Body>
  auto withCacheGuard(Body&& body) const;

  platform::Id tree_;
  const XQGraphQLTree* treeApi_;
  const XQGraphQLTreeWithReaderFragment* fragmentApi_;
  const XQGraphQLModelInfo* modelInfo_;
  // The cache: field values in one slot per field row (by key, the first row with that key), conversion
  // and "to" values by name. A slot points to an immutable box that lives as long as the model, so
  // cached field values are read without the guard; every box ever stored is kept in slotBoxes_.
  std::optional<size_t> cacheSlot(std::string_view key) const;
  std::optional<size_t> slotOfRow(const XQGraphQLModelFieldInfo& row) const;
  platform::Id loadSlot(size_t slot) const;
  void storeSlot(size_t slot, const platform::Id& value) const;  // under the guard
  mutable std::unique_ptr<std::atomic<const platform::Id*>[]> fieldSlots_;
  mutable std::vector<std::unique_ptr<const platform::Id>> slotBoxes_;
  mutable std::unordered_map<std::string, platform::Id, KeyHash, std::equal_to<>> fieldValueCache_;
  bool enableOSUnfairLock_ = false;
  mutable platform::RecursiveMutex cacheMonitor_;
  mutable XQUnfairLock fieldValueCacheLock_;
  bool enableFieldForSelectorCaching_;
  bool enableHashedFieldAccessors_;
};

// The validation walk over a tree and a model info: YES at once unless the settings'
// validateFulfilmentOnInit is on.
bool XQGraphQLModelValidate(const platform::Id& tree, const XQGraphQLModelInfo* modelInfo);

// The fulfilment checks models apply before reading a field or a conversion: a tree read through a
// reader fragment answers them itself; otherwise the row's include/skip condition (and, for a
// conversion, its defer and type condition markers) decides.
bool XQGraphQLFieldIsFulfilled(const XQGraphQLTree& tree, const XQGraphQLModelFieldInfo& row);
bool XQGraphQLConversionIsFulfilled(const XQGraphQLTree& tree, const XQGraphQLModelConversionInfo& conversion);
