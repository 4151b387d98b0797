// XQGraphQLModel (graphql_model.h).
#include "graphqlmodel/model/graphql_model.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <shared_mutex>

#include "foundation/collection_extensions.h"
#include "platform/base/mutex.h"
#include "platform/formats/json.h"
#include "registry/socket_records.h"

using platform::Array;
using platform::Id;
using platform::MutableArray;
using platform::MutableDictionary;
using platform::Number;
using platform::Ref;
using platform::String;

namespace {

// The name scan in fieldLookup uses these two for fields whose own names end like an accessor
// suffix.
constexpr std::string_view kValueSuffix = "Value";
constexpr std::string_view kIsNonNullSuffix = "IsNonNull";

// The connection factory of paginated fields.
constexpr uint32_t kConnectionFactorySocket = 0x0A32CE96;

// The count and pointer are used unchecked, so a row without attributes must carry a count of 0.
// The overload for conversions tests both.
std::span<const XQGraphQLModelFieldAttribute> attributesOf(const XQGraphQLModelFieldInfo& row) {
  return {row.attributes, static_cast<size_t>(row.attributeCount)};
}

std::span<const XQGraphQLModelFieldAttribute> attributesOf(const XQGraphQLModelConversionInfo& conversion) {
  if (conversion.attributeCount <= 0 || conversion.attributes == nullptr) return {};
  return {conversion.attributes, static_cast<size_t>(conversion.attributeCount)};
}

// A missing info or table reads as an empty one, so the loops over fields, conversions and
// features need no null checks of their own.
std::span<const XQGraphQLModelFieldInfo> fieldsOf(const XQGraphQLModelInfo* info) {
  if (info == nullptr || info->fields == nullptr) return {};
  return {info->fields, static_cast<size_t>(info->fieldCount)};
}

std::span<const XQGraphQLModelConversionInfo> conversionsOf(const XQGraphQLModelInfo* info) {
  if (info == nullptr || info->conversions == nullptr) return {};
  return {info->conversions, static_cast<size_t>(info->conversionCount)};
}

std::span<const XQGraphQLModelFeatureInfo> featuresOf(const XQGraphQLModelInfo* info) {
  if (info == nullptr || info->features == nullptr) return {};
  return {info->features, static_cast<size_t>(info->featureCount)};
}

uint8_t kindOf(const XQGraphQLModelFieldInfo& row) { return row.flags & kXQFieldKindMask; }
bool isList(const XQGraphQLModelFieldInfo& row) { return (row.flags & kXQFieldList) != 0; }
std::string_view textOf(const char* text) { return text ? std::string_view(text) : std::string_view(); }

// The first attribute of a kind wins, so the order of a row's attributes matters when a kind
// occurs twice.
const XQGraphQLModelFieldAttribute* firstAttribute(std::span<const XQGraphQLModelFieldAttribute> attributes,
                                                   uint8_t kind) {
  for (const auto& attribute : attributes) {
    if (attribute.kind == kind) return &attribute;
  }
  return nullptr;
}

// Include/skip conditions: the first condition attribute decides; none means included.
bool conditionsHold(const XQGraphQLTree& tree, std::span<const XQGraphQLModelFieldAttribute> attributes) {
  const XQGraphQLModelFieldAttribute* condition = firstAttribute(attributes, kXQAttributeCondition);
  if (condition == nullptr) return true;
  const std::string_view variable = textOf(condition->word1.text);
  // Only the low two bits choose the case.
  switch (condition->word2.number & 3) {
    case kXQConditionAlways:
      return true;
    case kXQConditionIncludeIf:
      // A tree that cannot hold query variables includes the field. One that can must have the
      // variable and have it true, so a missing variable excludes the field here.
      if (!tree.supportsQueryVariables()) return true;
      return tree.hasBooleanVariable(variable) && tree.booleanVariable(variable);
    case kXQConditionSkipIf:
      // The reverse of the case above: a missing variable does not skip the field, and only one
      // that is present and true does.
      if (tree.supportsQueryVariables() && tree.hasBooleanVariable(variable)) return !tree.booleanVariable(variable);
      return true;
    default:
      return false;
  }
}

// A null tree also gives null, since dynamic_cast passes a null pointer through.
const XQGraphQLTreeWithReaderFragment* fragmentTreeOf(const XQGraphQLTree* tree) {
  return dynamic_cast<const XQGraphQLTreeWithReaderFragment*>(tree);
}

// A fragment tree answers by key hash for itself; for other trees the row's own condition
// attributes are evaluated against the query variables.
bool fieldFulfilled(const XQGraphQLTree& tree, const XQGraphQLModelFieldInfo& row) {
  if (const auto* fragment = fragmentTreeOf(&tree)) return fragment->isFieldFulfilled(row.keyHash);
  return conditionsHold(tree, attributesOf(row));
}

// The three tests of a GraphQL type name against a tree: its "__typename", then the two marker
// fields a normaliser writes for fulfilled type conditions.
bool typeTestsPass(const XQGraphQLTree& tree, std::string_view type) {
  if (const auto name = tree.stringField("__typename"); name && name->utf8() == type) return true;
  const std::string quoted = "is_fulfilled__(name:\"" + std::string(type) + "\")";
  // For "User" the two markers are is_fulfilled__(name:"User") and __is_User. Their presence alone
  // counts; the value is not looked at.
  if (tree.field_UNTYPED(quoted)) return true;
  return tree.field_UNTYPED("__is_" + std::string(type)) != nullptr;
}

// The tests run from condition to defer to type, and the first that fails decides. A fragment tree
// skips them and answers by conversion hash.
bool conversionFulfilled(const XQGraphQLTree& tree, const XQGraphQLModelConversionInfo& conversion) {
  if (const auto* fragment = fragmentTreeOf(&tree)) return fragment->isConversionFulfilled(conversion.conversionHash);
  const auto attributes = attributesOf(conversion);
  if (!conditionsHold(tree, attributes)) return false;
  if (const XQGraphQLModelFieldAttribute* defer = firstAttribute(attributes, kXQAttributeDefer)) {
    bool check = true;
    // A defer without a variable is checked in any case. With one, the check is made only if the
    // variable is true as a query or transient variable; otherwise the conversion is treated as
    // not deferred.
    if (defer->word2.text != nullptr) {
      const std::string_view variable = defer->word2.text;
      check = tree.supportsQueryVariables() &&
              (tree.booleanVariable(variable) || tree.transientBooleanVariable(variable));
    }
    if (check) {
      const std::string key = "is_defer_fulfilled(fragment_name:\"" + std::string(textOf(defer->word1.text)) + "\")";
      const auto fulfilled = tree.numberField(key);
      // A missing marker counts as not fulfilled, so a deferred fragment stays hidden until the
      // tree has a true number under this key.
      if (!fulfilled || !fulfilled->boolValue()) return false;
    }
  }
  if (conversion.typeCondition == nullptr) return true;
  return typeTestsPass(tree, conversion.typeCondition);
}

// The pointer is borrowed from the object in `tree` and is valid only while some reference keeps
// that object alive.
const XQGraphQLTree* treeApiOf(const Id& tree) { return tree ? dynamic_cast<const XQGraphQLTree*>(tree.get()) : nullptr; }

// Declared ahead because fieldPasses and walk call each other, one level of nesting at a time.
bool walk(const Id& tree, const XQGraphQLModelInfo* modelInfo);

bool fieldPasses(const XQGraphQLTree& tree, const XQGraphQLModelFieldInfo& row) {
  const auto attributes = attributesOf(row);
  const auto* nullability = firstAttribute(attributes, kXQAttributeNullability);
  const bool nullable = nullability != nullptr && (nullability->word1.number & 0xFF) == 1;
  const auto* requirementAttribute = firstAttribute(attributes, kXQAttributeRequirement);
  const uint64_t requirement = requirementAttribute ? (requirementAttribute->word1.number & 0xFF) : 0;
  // A strict field must be present and its nested trees must pass. The nullability attribute
  // overrides the row's flag: a row flagged non-null but marked nullable is not strict, and with
  // requirement 0 it passes on the next line.
  const bool strict = !nullable && ((row.flags & kXQFieldNonNull) != 0 || requirement != 0);
  if (requirement != 2 && !strict) return true;
  // A field excluded by its conditions is not expected in the tree, so its absence is no failure.
  if (!fieldFulfilled(tree, row)) return true;
  const std::string_view key = textOf(row.key);
  // Presence is tested for each strict kind, scalars included; only models and connections go on
  // to a nested walk.
  if (!tree.hasFieldValue(key, row.keyHash) && strict) return false;
  const uint8_t kind = kindOf(row);
  if (kind != kXQFieldModel && kind != kXQFieldConnection) return true;
  if (!isList(row)) return walk(tree.field_UNTYPED(key, row.keyHash), row.modelInfo) || !strict;
  // The array is held for the loop: a range over a temporary's pointee would outlive it.
  const Ref<Array> elements = tree.arrayField_UNTYPED(key, row.keyHash);
  for (const Id& element : *elements) {
    if (!walk(element, row.modelInfo) && strict) return false;
  }
  return true;
}

// Validates a tree depth first against a model info and stops at the first failure. The same tree
// is checked against its own rows and then against the conversions that apply to it.
bool walk(const Id& tree, const XQGraphQLModelInfo* modelInfo) {
  // With the setting off everything passes, even a nil tree, and no required field is looked for.
  if (!XQGraphQLModelSettingsShared().validateFulfilmentOnInit) return true;
  const XQGraphQLTree* api = treeApiOf(tree);
  if (api == nullptr) return false;  // nothing to read the required fields from
  // A fragment tree answers for its whole selection, so modelInfo is not consulted from here down.
  if (const auto* fragment = fragmentTreeOf(api)) return fragment->areAllSelectionsOptionalOrNonnulll();
  for (const auto& row : fieldsOf(modelInfo)) {
    if (!fieldPasses(*api, row)) return false;
  }
  for (const auto& conversion : conversionsOf(modelInfo)) {
    // A conversion that does not apply, for instance one for another type, cannot make the tree
    // fail; nor can one marked nullable, which is passed over below.
    if (!conversionFulfilled(*api, conversion)) continue;
    const auto* nullability = firstAttribute(attributesOf(conversion), kXQAttributeNullability);
    if (nullability != nullptr && (nullability->word1.number & 0xFF) == 1) continue;
    // A conversion is another view of the same object, so `tree` itself is walked again under the
    // conversion's info.
    if (!walk(tree, conversion.modelInfo)) return false;
  }
  return true;
}

// Rows sorted by signed hash: the first whose hash is `hash`, or null.
template <class Row>
const Row* lowerBound(std::span<const Row> rows, int32_t hash) {
  // The order is that of signed numbers, so a row with hash -5 must stand before one with hash 3;
  // in a table sorted as unsigned the search would miss rows. It ends at the first hash not below
  // the wanted one, hence the test for equality.
  const auto found =
      std::lower_bound(rows.begin(), rows.end(), hash, [](const Row& row, int32_t key) { return row.selectorHash < key; });
  return found != rows.end() && found->selectorHash == hash ? &*found : nullptr;
}

// A nil value becomes false, 0 or 0.0, because a scalar accessor has no way to return nil. Int and
// long both travel as 64-bit numbers.
Ref<Number> scalarNumber(uint8_t kind, const Ref<Number>& value) {
  switch (kind) {
    case kXQFieldBool:
      return Number::withBool(value && value->boolValue());
    case kXQFieldInt:
    case kXQFieldLong:
      return Number::withLongLong(value ? value->longLongValue() : 0);
    default:
      return Number::withDouble(value ? value->doubleValue() : 0.0);
  }
}

Ref<Array> immutable(std::vector<Id> objects) { return std::make_shared<Array>(std::move(objects)); }

// Allocated once and never freed, so the lock and the registry below can still be used while
// static objects are being destroyed at exit.
platform::Mutex& enumRegistryLock() {
  static auto* lock = new platform::Mutex();
  return *lock;
}

// Callers hold enumRegistryLock. The transparent comparison lets find take a string_view without
// building a string.
std::map<std::string, XQGraphQLEnumRegistry::FromGraphQLString, std::less<>>& enumRegistry() {
  static auto* registry = new std::map<std::string, XQGraphQLEnumRegistry::FromGraphQLString, std::less<>>();
  return *registry;
}

}  // namespace

bool XQGraphQLFieldIsFulfilled(const XQGraphQLTree& tree, const XQGraphQLModelFieldInfo& row) {
  return fieldFulfilled(tree, row);
}

bool XQGraphQLConversionIsFulfilled(const XQGraphQLTree& tree, const XQGraphQLModelConversionInfo& conversion) {
  return conversionFulfilled(tree, conversion);
}

// One object for the whole process. A model copies the two accessor flags when it is made, so
// changing those affects later models only, while validateFulfilmentOnInit is read afresh in each
// walk.
XQGraphQLModelSettings& XQGraphQLModelSettingsShared() {
  static XQGraphQLModelSettings settings;
  return settings;
}

void XQGraphQLEnumRegistry::registerClass(std::string name, FromGraphQLString fromGraphQLString) {
  platform::MutexLock guard(enumRegistryLock());
  // Registering a name again replaces the earlier converter.
  enumRegistry()[std::move(name)] = std::move(fromGraphQLString);
}

XQGraphQLEnumRegistry::FromGraphQLString XQGraphQLEnumRegistry::converter(std::string_view name) {
  platform::MutexLock guard(enumRegistryLock());
  const auto found = enumRegistry().find(name);
  // The converter is returned by value, so the caller runs it after the lock has been released. An
  // unknown name gives an empty one, which callers test before use.
  return found == enumRegistry().end() ? nullptr : found->second;
}

bool XQGraphQLModelValidate(const Id& tree, const XQGraphQLModelInfo* modelInfo) { return walk(tree, modelInfo); }

// --- making -----------------------------------------------------------------------------------

XQGraphQLModel::XQGraphQLModel(PrivateTag, Id tree, const XQGraphQLTree* treeApi, const XQGraphQLModelInfo* modelInfo)
    : tree_(std::move(tree)),
      treeApi_(treeApi),
      fragmentApi_(fragmentTreeOf(treeApi)),
      modelInfo_(modelInfo),
      enableFieldForSelectorCaching_(XQGraphQLModelSettingsShared().enableFieldForSelectorCaching),
      enableHashedFieldAccessors_(XQGraphQLModelSettingsShared().enableHashedFieldAccessors) {
  // One atomic pointer per field row, each starting as null, which means nothing is cached yet.
  // Slot i belongs to row i, so the table of rows must not change while the model lives.
  if (const auto fields = fieldsOf(modelInfo); !fields.empty()) {
    fieldSlots_ = std::make_unique<std::atomic<const Id*>[]>(fields.size());
  }
}

Ref<XQGraphQLModel> XQGraphQLModel::withTree(const Id& tree, const XQGraphQLModelInfo* modelInfo,
                                             const XQGraphQLModelFieldInfo* fieldInfo) {
  Id source = tree;
  // A model may be passed in place of a tree; it is unwrapped first, so models do not nest around
  // the same data.
  if (const auto model = platform::cast<XQGraphQLModel>(tree)) source = model->tree();
  const XQGraphQLTree* api = treeApiOf(source);
  if (api == nullptr) return nullptr;
  // Without a model info, or under a field flagged non-null, there is no walk and the tree is
  // taken as it is. Elsewhere a tree that fails the walk gives nil instead of a model that lacks
  // required fields.
  if (modelInfo != nullptr && (fieldInfo == nullptr || (fieldInfo->flags & kXQFieldNonNull) == 0) &&
      !walk(source, modelInfo)) {
    return nullptr;
  }
  // `api` points into the object held by `source`. The model keeps that object in tree_, so its
  // raw pointers last as long as it does.
  return std::make_shared<XQGraphQLModel>(PrivateTag{}, std::move(source), api, modelInfo);
}

Id XQGraphQLModel::tesselTree() const { return modelInfo_ ? treeApi_->tesselTreeWithModelInfo(modelInfo_) : nullptr; }

Id XQGraphQLModel::convertedTree() const {
  Id converted = tesselTree();
  // Falls back to the model's own tree when there is no model info or the result cannot be read as
  // a tree.
  return treeApiOf(converted) ? converted : tree_;
}

// --- identity ---------------------------------------------------------------------------------

Id XQGraphQLModel::graphQLTypeName() const { return treeApi_->field_UNTYPED("__typename"); }
Id XQGraphQLModel::graphQLStrongID() const { return treeApi_->field_UNTYPED("strong_id__"); }

bool XQGraphQLModel::isInstanceOfConcreteGraphQLType(std::string_view type) const {
  const auto name = platform::cast<String>(graphQLTypeName());
  // Compares only the concrete type name, so a fulfilled interface that isTypenameFulfilled would
  // accept through a marker field is not matched here.
  return name && name->utf8() == type;
}

bool XQGraphQLModel::isTypenameFulfilled(std::string_view type) const { return typeTestsPass(*treeApi_, type); }

bool XQGraphQLModel::hasFieldValue(std::string_view key) const { return treeApi_->field_UNTYPED(key) != nullptr; }

bool XQGraphQLModel::isDeepEqualToFragmentModel(const Id& other) const {
  // Identity is tested first, so a model equals itself even without a model info, which the
  // comparison below needs on both sides.
  if (other.get() == this) return true;
  const auto model = platform::cast<XQGraphQLModel>(other);
  if (!model || !model->tree_ || modelInfo_ == nullptr || model->modelInfo_ == nullptr) return false;
  return treeApi_->isDeepEqualTo(model->tree_, modelInfo_, model->modelInfo_);
}

std::string XQGraphQLModel::descriptionWithIndent(unsigned level) const {
  if (modelInfo_ == nullptr || modelInfo_->name == nullptr) return Object::descriptionWithIndent(level);
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<" + className() + "(" + modelInfo_->name + "): " + address + ">";
}

// --- cache ------------------------------------------------------------------------------------

template <class Body>
auto XQGraphQLModel::withCacheGuard(Body&& body) const {
  // A model must stay with one of the two mutexes while it is in use, because threads holding
  // different ones would not exclude each other. The bodies passed in this file use unguarded
  // helpers such as loadSlot and storeSlot, so they do not take the same guard twice.
  if (enableOSUnfairLock_) {
    platform::MutexLock guard(fieldValueCacheLock_);
    return body();
  }
  platform::MutexLock guard(cacheMonitor_);
  return body();
}

std::optional<size_t> XQGraphQLModel::cacheSlot(std::string_view key) const {
  const auto fields = fieldsOf(modelInfo_);
  // Keys are compared one by one and the first match wins. A key that is no field, such as a
  // conversion name, gives no slot and sends the caller to fieldValueCache_.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (textOf(fields[i].key) == key) return i;
  }
  return std::nullopt;
}

Id XQGraphQLModel::loadSlot(size_t slot) const {
  // The acquire pairs with the release in storeSlot, so a thread that sees the pointer also sees
  // the finished value behind it.
  const Id* box = fieldSlots_[slot].load(std::memory_order_acquire);
  return box ? *box : nullptr;
}

// The caller holds the cache guard: slotBoxes_ is a plain vector, and only the slot itself is
// atomic.
void XQGraphQLModel::storeSlot(size_t slot, const Id& value) const {
  // Nil empties the slot, but the old box stays in slotBoxes_ for readers that have already loaded
  // it.
  if (!value) {
    fieldSlots_[slot].store(nullptr, std::memory_order_release);
    return;
  }
  // Boxes are never changed or freed while the model lives, so a reader that loaded one may copy
  // its value without the guard.
  slotBoxes_.push_back(std::make_unique<const Id>(value));
  // The box has its owner before its address is published. When slotBoxes_ grows it moves the
  // owning pointers, not the boxes, so earlier addresses stay valid.
  fieldSlots_[slot].store(slotBoxes_.back().get(), std::memory_order_release);
}

Id XQGraphQLModel::getCachedFieldForKey(std::string_view key) const {
  return withCacheGuard([&]() -> Id {
    if (const auto slot = cacheSlot(key)) return loadSlot(*slot);
    const auto found = fieldValueCache_.find(key);
    return found == fieldValueCache_.end() ? nullptr : found->second;
  });
}

void XQGraphQLModel::setCachedField(const Id& value, std::string_view key) const {
  withCacheGuard([&] {
    if (const auto slot = cacheSlot(key)) {
      storeSlot(*slot, value);
      return 0;
    }
    // Nil is not stored: it removes the entry, so a later read sees the key as not cached.
    if (!value) {
      if (const auto found = fieldValueCache_.find(key); found != fieldValueCache_.end()) fieldValueCache_.erase(found);
      return 0;
    }
    if (const auto found = fieldValueCache_.find(key); found != fieldValueCache_.end()) {
      found->second = value;
    } else {
      fieldValueCache_.emplace(std::string(key), value);
    }
    return 0;
  });
}

XQSelectorHashInfo XQGraphQLModel::selectorHashInfoForSelector(std::string_view selector) const {
  if (!enableHashedFieldAccessors_) return {};
  return XQSelectorHashInfoForName(selector);
}

void XQGraphQLModel::cacheFieldForSelector(std::string_view selector,
                                           std::shared_ptr<const FieldInfoForSelector> entry) const {
  if (modelInfo_ == nullptr) return;
  // The cache is shared by the models of one info, so an entry may describe only the row and form,
  // never a value of this model.
  XQGraphQLModelInfoFieldSelectorCache::sharedInstance().addEntry(modelInfo_, selector, std::move(entry));
}

// --- lookups ----------------------------------------------------------------------------------

XQFieldMatch XQGraphQLModel::fieldLookup(std::string_view selector) const {
  // Resolves a selector to a row and a form, by hash or by name according to the flag copied at
  // construction. A result whose row is null means no match.
  const auto fields = fieldsOf(modelInfo_);
  if (fields.empty()) return {};
  if (enableHashedFieldAccessors_) {
    const XQSelectorHashInfo info = XQSelectorHashInfoForName(selector);
    if (info.form != kXQSelectorPlain) {
      // The name without its suffix is tried first: "countValue" finds the row "count" in its
      // value form. If there is none, the full name is looked up as plain, which finds a field
      // really called "countValue".
      if (const auto* row = lowerBound(fields, info.baseHash())) return {row, info.form};
    }
    return {lowerBound(fields, info.fullHash()), kXQSelectorPlain};
  }
  const size_t n = selector.size();
  const auto [form, baseLength] = XQSelectorSuffixOfName(selector);
  // Here table order decides: the first row that matches either the base name or the full name is
  // taken. For "countValue" the base length is 5, which the row "count" meets.
  for (const auto& row : fields) {
    const std::string_view name = textOf(row.selectorName);
    if (!selector.starts_with(name)) continue;
    if (name.size() == baseLength) return {&row, form};
    // A field whose own name ends with one of the suffixes is reached by that name.
    if (form != kXQSelectorPlain && name.size() == n &&
        (name.ends_with(kIsNonNullSuffix) || name.ends_with(kValueSuffix))) {
      return {&row, kXQSelectorPlain};
    }
  }
  return {};
}

const XQGraphQLModelConversionInfo* XQGraphQLModel::conversionLookup(std::string_view selector) const {
  const auto conversions = conversionsOf(modelInfo_);
  // The hash covers the whole selector, "asUser", whereas the scan by name below drops "as" and
  // compares "User".
  if (enableHashedFieldAccessors_) return lowerBound(conversions, XQSelectorNameHash(selector));
  if (selector.size() <= 2 || !selector.starts_with("as")) return nullptr;
  const std::string_view name = selector.substr(2);
  for (const auto& conversion : conversions) {
    if (textOf(conversion.name) == name) return &conversion;
  }
  return nullptr;
}

bool XQGraphQLModel::toAttributeMatches(const XQGraphQLModelFieldAttribute& attribute, std::string_view selector) const {
  if (attribute.kind != kXQAttributeTo) return false;
  if (enableHashedFieldAccessors_) {
    // The word holds the hash of the whole selector in its low 32 bits. It is read back as signed
    // to compare with XQSelectorNameHash.
    return static_cast<int32_t>(static_cast<uint32_t>(attribute.word1.number)) == XQSelectorNameHash(selector);
  }
  return selector.size() > 2 && selector.starts_with("to") && textOf(attribute.word2.text) == selector.substr(2);
}

const XQGraphQLModelFieldInfo* XQGraphQLModel::toLookup(std::string_view selector) const {
  // Only the comparison by name can rule a selector out by its prefix; with hashes the "to"
  // attributes of the rows are compared until one matches.
  if (!enableHashedFieldAccessors_ && (selector.size() <= 2 || !selector.starts_with("to"))) return nullptr;
  for (const auto& row : fieldsOf(modelInfo_)) {
    for (const auto& attribute : attributesOf(row)) {
      if (toAttributeMatches(attribute, selector)) return &row;
    }
  }
  return nullptr;
}

const XQGraphQLModelFeatureInfo* XQGraphQLModel::featureLookup(std::string_view selector) const {
  // Features are matched by full name in both modes, since this lookup uses no hash.
  for (const auto& feature : featuresOf(modelInfo_)) {
    if (textOf(feature.name) == selector) return &feature;
  }
  return nullptr;
}

// --- the dynamic accessors --------------------------------------------------------------------

bool XQGraphQLModel::respondsTo(std::string_view selector) const {
  // Only field accessors count here, with or without a suffix. Conversions, "to" accessors and
  // features are reached through signature and invoke.
  return modelInfo_ != nullptr && fieldLookup(selector).row != nullptr;
}

// Tries field, conversion, "to" accessor and feature in the same order as invoke, so a selector
// that fits two of them gets the signature of the one that will run. Each hit can be cached with
// its signature.
std::optional<std::string> XQGraphQLModel::makeSignature(std::string_view selector) const {
  if (const XQFieldMatch match = fieldLookup(selector); match.row) {
    // Indexed by field kind, so the order must follow the kinds and a new kind needs its own
    // entry. The letters are Objective-C type encodings: B is a bool, q a 64-bit integer, d a
    // double and @ an object.
    static constexpr const char* kValueEncodings[] = {"B", "@", "q", "q", "d", "@", "@", "@"};
    const char* encoding = "@";
    if (isList(*match.row)) {
      encoding = "@";
    } else if (match.form == kXQSelectorIsNonNull) {
      encoding = "B";
    } else if (match.form == kXQSelectorValue) {
      encoding = kValueEncodings[kindOf(*match.row)];
    }
    // The return type is followed by the two implicit arguments, receiver and selector, so the
    // value form of an integer field gives "q@:".
    std::string text = std::string(encoding) + "@:";
    if (enableFieldForSelectorCaching_) {
      cacheFieldForSelector(selector, std::make_shared<const FieldInfoForSelector>(match.row, match.form, text));
    }
    return text;
  }
  if (const auto* conversion = conversionLookup(selector)) {
    if (enableFieldForSelectorCaching_) {
      cacheFieldForSelector(selector, FieldInfoForSelector::withConversionInfo(conversion, "@@:"));
    }
    return "@@:";
  }
  if (const auto* row = toLookup(selector)) {
    if (enableFieldForSelectorCaching_) cacheFieldForSelector(selector, FieldInfoForSelector::withToFieldInfo(row, "@@:"));
    return "@@:";
  }
  if (const auto* feature = featureLookup(selector)) {
    // A feature brings its full encoding from the table, because its block may take arguments that
    // the fixed "@@:" has no place for.
    std::string text(textOf(feature->typeEncoding));
    if (enableFieldForSelectorCaching_) cacheFieldForSelector(selector, FieldInfoForSelector::withFeatureInfo(feature, text));
    return text;
  }
  return std::nullopt;
}

std::optional<std::string> XQGraphQLModel::signature(std::string_view selector) const {
  if (modelInfo_ == nullptr) return std::nullopt;
  if (enableFieldForSelectorCaching_) {
    // A hit skips the lookups. Nothing is cached for an unknown selector, so it goes through all
    // of them on each call.
    if (const auto entry = XQGraphQLModelInfoFieldSelectorCache::sharedInstance().fieldInfoForSelector(modelInfo_, selector)) {
      return entry->methodSignature();
    }
  }
  return makeSignature(selector);
}

Id XQGraphQLModel::invoke(std::string_view selector, std::span<const Id> arguments) const {
  std::shared_ptr<const FieldInfoForSelector> entry;
  if (modelInfo_ != nullptr && enableFieldForSelectorCaching_) {
    // The entry, when there is one, replaces each lookup below, including those for conversions
    // and features. It is held in a shared_ptr, so it outlives a change to the cache during the
    // call.
    entry = XQGraphQLModelInfoFieldSelectorCache::sharedInstance().fieldInfoForSelector(modelInfo_, selector);
  }
  XQFieldMatch match;
  if (entry) {
    match = {entry->fieldInfo(), entry->selectorType()};
  } else if (modelInfo_ != nullptr) {
    match = fieldLookup(selector);
  }
  if (match.row) {
    const XQGraphQLModelFieldInfo& row = *match.row;
    const uint8_t kind = kindOf(row);
    if (match.form == kXQSelectorPlain) return objectValue(row);
    if (match.form == kXQSelectorIsNonNull) {
      // True only when the field's conditions hold and the tree has a value, so an excluded field
      // answers false even if data is there.
      return Number::withBool(isFieldFulfilled(row) && treeApi_->field_UNTYPED(textOf(row.key), row.keyHash) != nullptr);
    }
    // A list answers its object in every form (its signature is "@" whatever the form).
    if (isList(row)) return objectValue(row);
    // These four kinds are read straight from the tree on each call and are not put in the cache.
    // Any other kind in its value form goes on to the lookups below.
    if (kind == kXQFieldBool || kind == kXQFieldInt || kind == kXQFieldLong || kind == kXQFieldDouble) {
      const Ref<Number> number = treeApi_->numberField(textOf(row.key), row.keyHash);
      // A missing number and an unfulfilled field both become the zero of the kind.
      return scalarNumber(kind, number && isFieldFulfilled(row) ? number : nullptr);
    }
  }
  if (modelInfo_ != nullptr) {
    const XQGraphQLModelConversionInfo* conversion = entry ? entry->conversionInfo() : conversionLookup(selector);
    if (conversion) return conversionValue(*conversion);
    const XQGraphQLModelFieldInfo* toRow = entry ? entry->toFieldInfo() : toLookup(selector);
    if (toRow) return toValue(*toRow, selector);
    const XQGraphQLModelFeatureInfo* feature = entry ? entry->featureInfo() : featureLookup(selector);
    if (feature && feature->block) {
      // The span only borrows the caller's arguments; the copy holds a reference to each one while
      // the block runs.
      const std::vector<Id> retained(arguments.begin(), arguments.end());
      return feature->block(*this, retained);
    }
  }
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  // Reached when no lookup matched or the feature has no block. A model without a model info ends
  // here for any selector.
  throw platform::Exception(platform::kInvalidArgumentException,
                            "-[" + className() + " " + std::string(selector) + "]: unrecognized selector sent to instance " +
                                address);
}

// --- values -----------------------------------------------------------------------------------

bool XQGraphQLModel::isFieldFulfilled(const XQGraphQLModelFieldInfo& row) const { return fieldFulfilled(*treeApi_, row); }

bool XQGraphQLModel::isConversionFulfilled(const XQGraphQLModelConversionInfo& conversion) const {
  return conversionFulfilled(*treeApi_, conversion);
}

// Rows come from this model's own info (lookups and selector-cache entries are per model info),
// so each has its slot; a row from elsewhere is cached under its key.
std::optional<size_t> XQGraphQLModel::slotOfRow(const XQGraphQLModelFieldInfo& row) const {
  // A row inside the table gives its slot by subtraction, with no search over keys. modelInfo_
  // must not be null here, which holds for rows found through the lookups.
  if (&row >= modelInfo_->fields && &row < modelInfo_->fields + modelInfo_->fieldCount) {
    return static_cast<size_t>(&row - modelInfo_->fields);
  }
  return cacheSlot(textOf(row.key));
}

Id XQGraphQLModel::objectValue(const XQGraphQLModelFieldInfo& row) const {
  // A value already cached is read without the guard; filling takes it.
  const std::optional<size_t> slot = slotOfRow(row);
  if (slot) {
    // An empty slot and a cached nil look the same, so a field whose value is nil is worked out
    // again on each read.
    if (Id cached = loadSlot(*slot)) return cached;
  }
  return withCacheGuard([&] { return objectValueLocked(row, slot); });
}

// Runs with the cache guard held, so one thread fills a slot while others wait. It decides by kind
// how the raw tree value turns into an object, then stores the result.
Id XQGraphQLModel::objectValueLocked(const XQGraphQLModelFieldInfo& row, std::optional<size_t> slot) const {
  const std::string_view key = textOf(row.key);
  if (slot) {
    // Checked again under the guard, because another thread may have filled the slot since
    // objectValue looked. Callers then share one object instead of each making its own.
    if (Id cached = loadSlot(*slot)) return cached;
  } else {
    if (const auto found = fieldValueCache_.find(key); found != fieldValueCache_.end()) return found->second;
  }
  // Returns before anything is stored, so the conditions are tested anew on the next read.
  if (!isFieldFulfilled(row)) return nullptr;
  const uint8_t kind = kindOf(row);
  const bool list = isList(row);
  Id value;
  if (kind == kXQFieldConnection) {
    value = connectionValue(row);
  } else if (kind == kXQFieldDate) {
    const auto toDate = [](const Id& seconds) -> Id {
      const auto number = platform::cast<Number>(seconds);
      // The tree holds seconds since 1970, read as a whole number. Anything but a number gives
      // nil, which in a list drops the element.
      return number ? platform::Date::withTimeIntervalSince1970(static_cast<double>(number->longLongValue())) : nullptr;
    };
    if (!list) {
      value = toDate(treeApi_->field_UNTYPED(key, row.keyHash));
    } else if (const auto numbers = treeApi_->numberArrayField(key, row.keyHash)) {
      std::vector<Id> dates;
      for (const Id& element : *numbers) {
        if (Id date = toDate(element)) dates.push_back(std::move(date));
      }
      value = immutable(std::move(dates));
    }
  } else if (kind == kXQFieldModel) {
    if (!list) {
      // The row goes along so that withTree can see the non-null flag and leave out the walk.
      if (Id nested = treeApi_->field_UNTYPED(key, row.keyHash)) value = withTree(nested, row.modelInfo, &row);
    } else if (const auto elements = treeApi_->arrayField_UNTYPED(key, row.keyHash)) {
      std::vector<Id> models;
      for (const Id& element : *elements) {
        // An element whose model cannot be made is left out rather than leaving a hole.
        if (Id model = withTree(element, row.modelInfo, &row)) models.push_back(std::move(model));
      }
      value = immutable(std::move(models));
    }
  } else if (row.enumClassName != nullptr) {
    const auto fromGraphQLString = XQGraphQLEnumRegistry::converter(row.enumClassName);
    if (!list) {
      value = treeApi_->field_UNTYPED(key, row.keyHash);
      // A string goes through the converter and becomes nil if none is registered. A value that is
      // not a string is kept as it came from the tree.
      if (const auto text = platform::cast<String>(value)) value = fromGraphQLString ? fromGraphQLString(*text) : nullptr;
    } else if (const auto elements = treeApi_->arrayField_UNTYPED(key, row.keyHash)) {
      std::vector<Id> converted;
      for (const Id& element : *elements) {
        if (const auto text = platform::cast<String>(element)) {
          // In a list, a string that the converter cannot turn into a value is left out, so the
          // result can be shorter than the tree's list.
          if (Id decoded = fromGraphQLString ? fromGraphQLString(*text) : nullptr) converted.push_back(std::move(decoded));
        } else {
          converted.push_back(element);
        }
      }
      value = immutable(std::move(converted));
    }
  } else if (!list) {
    value = treeApi_->field_UNTYPED(key, row.keyHash);
  } else if (kind == kXQFieldString) {
    value = treeApi_->arrayField_UNTYPED(key, row.keyHash);
  } else {
    // Lists of the remaining kinds are read as number arrays, whereas the string list above comes
    // back with its elements as they are.
    value = treeApi_->numberArrayField(key, row.keyHash);
  }
  if (slot) {
    // A nil value clears the slot; the branches below do the same for a row without one by erasing
    // its key.
    storeSlot(*slot, value);
  } else if (value) {
    fieldValueCache_.insert_or_assign(std::string(key), value);
  } else if (const auto found = fieldValueCache_.find(key); found != fieldValueCache_.end()) {
    fieldValueCache_.erase(found);
  }
  return value;
}

Id XQGraphQLModel::connectionValue(const XQGraphQLModelFieldInfo& row) const {
  const auto records = socketRecordsIfDeclared<FunctionRecord>(kConnectionFactorySocket);
  // Without a registered factory, or with -1 in place of its function index, the connection is nil
  // and the tree is not read.
  if (records.empty() || records.front().function == -1) return nullptr;
  const std::string_view key = textOf(row.key);
  const Ref<Array> edges = treeApi_->arrayField_UNTYPED(key, row.keyHash);
  const auto flag = [&](std::string_view name) {
    // A flag that is missing or not a number reads as false.
    const auto number = platform::cast<Number>(treeApi_->field_UNTYPED(name));
    return number && number->boolValue();
  };
  // The paging state is read by name from this model's own tree, beside the edges, not from the
  // edges themselves.
  const Id state = treeApi_->field_UNTYPED("*connection_state_key");
  const bool pendingNext = flag("*pending_next_edge");
  const bool pendingPrevious = flag("*pending_prev_edge");
  const Id nextPage = treeApi_->field_UNTYPED("*next_page_uuid");
  const Id previousPage = treeApi_->field_UNTYPED("*prev_page_uuid");
  const Id querySchema = treeApi_->field_UNTYPED("*query_schema");
  const bool hadError = flag("*had_error");
  const Id errorMessage = treeApi_->field_UNTYPED("*error_message");
  bool hasNext = false, hasPrevious = false;
  const Id pageInfoObject = treeApi_->field_UNTYPED("page_info");  // keeps the page info alive while read
  if (const auto* pageInfo = treeApiOf(pageInfoObject)) {
    const auto pageFlag = [&](std::string_view name) {
      const auto number = platform::cast<Number>(pageInfo->field_UNTYPED(name));
      return number && number->boolValue();
    };
    // Both flags stay false when the tree has no readable page info, so the connection then
    // reports no further pages.
    hasNext = pageFlag("has_next_page");
    hasPrevious = pageFlag("has_previous_page");
  }
  auto models = std::make_shared<MutableArray>();
  if (edges) {
    for (const Id& edge : *edges) {
      // An edge that gives no model is left out. With no edges at all the factory still gets an
      // empty array, not nil.
      if (Id model = withTree(edge, row.modelInfo, &row)) models->addObject(std::move(model));
    }
  }
  const Ref<Array> modelArray = models;
  // The function type is spelled out because the call goes through an index, so it must agree with
  // the registered factory. The four bools in a row are next, previous, pending next and pending
  // previous; swapping two would still compile.
  return XPluginsInvokeFunctionIndex<Id(const Ref<Array>&, const Id&, bool, bool, bool, bool, const Id&, const Id&,
                                        const Id&, bool, const Id&)>(records.front().function, modelArray, state,
                                                                     hasNext, hasPrevious, pendingNext, pendingPrevious,
                                                                     nextPage, previousPage, querySchema, hadError,
                                                                     errorMessage);
}

Id XQGraphQLModel::conversionValue(const XQGraphQLModelConversionInfo& conversion) const {
  const std::string_view name = textOf(conversion.name);
  return withCacheGuard([&]() -> Id {
    // Stored under the bare conversion name, "User" for "asUser", in the same map that holds
    // "toUser" for a "to" accessor; the prefix keeps the two apart.
    if (const auto found = fieldValueCache_.find(name); found != fieldValueCache_.end()) return found->second;
    if (!isConversionFulfilled(conversion)) return nullptr;
    // A fragment tree has a separate tree for each conversion, while a plain tree serves as its
    // own source under the conversion's info.
    const Id source = fragmentApi_ ? fragmentApi_->conversionTree(conversion.conversionHash) : tree_;
    Id value = source ? withTree(source, conversion.modelInfo) : nullptr;
    // Only a model is cached. A conversion that is unfulfilled or fails validation is tried again
    // on the next call.
    if (value) fieldValueCache_.insert_or_assign(std::string(name), value);
    return value;
  });
}

Id XQGraphQLModel::toValue(const XQGraphQLModelFieldInfo& row, std::string_view selector) const {
  for (const auto& attribute : attributesOf(row)) {
    // Only the accessor's own attributes: another "to" accessor of the same field converts to
    // another type, which this accessor's callers do not expect.
    if (!toAttributeMatches(attribute, selector)) continue;
    const std::string cacheKey = "to" + std::string(textOf(attribute.word2.text));
    // The guard is taken inside each call and not held across the method, since objectValue takes
    // it too. Two threads may both work the value out, and the later one is stored.
    if (Id cached = getCachedFieldForKey(cacheKey)) return cached;
    const Id fieldValue = objectValue(row);
    if (!fieldValue) continue;
    if (row.modelInfo == nullptr) return nullptr;
    // When the attribute names no conversion of the nested info, the field's own value is the
    // answer.
    Id value = fieldValue;
    const std::string_view conversionName = textOf(attribute.word3.text);
    for (const auto& conversion : conversionsOf(row.modelInfo)) {
      if (textOf(conversion.name) != conversionName) continue;
      const auto nested = platform::cast<XQGraphQLModel>(fieldValue);
      // A list is not a model, so a named conversion on a list field gives nil, and the loop moves
      // on to the next matching attribute.
      value = nested ? nested->conversionValue(conversion) : nullptr;
      break;
    }
    if (value) {
      setCachedField(value, cacheKey);
      return value;
    }
  }
  return nullptr;
}

// --- JSON -------------------------------------------------------------------------------------

Ref<MutableDictionary> XQGraphQLModel::jsonSerializeDict(unsigned options, const PostProcessor& postProcessor) const {
  return jsonSerializeDict(options, postProcessor, 0);
}

Ref<MutableDictionary> XQGraphQLModel::jsonSerializeDict(unsigned options, const PostProcessor& postProcessor,
                                                         size_t depth) const {
  // Every nested model is one more level of the JSON; past the writer's limit there is no JSON
  // form, and a model info that names itself over edges leading back would never end.
  if (depth >= platform::JSONSerialization::kMaxDepth) return nullptr;
  auto dict = MutableDictionary::make();
  const bool longsAsStrings = (options & kXQModelJSONLongsAsStrings) != 0;
  const auto asText = [](const Id& value) -> Id {
    const auto number = platform::cast<Number>(value);
    return number ? platform::str(number->stringValue()) : value;
  };
  for (const auto& row : fieldsOf(modelInfo_)) {
    const std::string_view key = textOf(row.key);
    // A field that was never set is left out of the output, while one that is set without a value
    // is written as null further down.
    if (!treeApi_->isSet(key, row.keyHash)) continue;
    if (fragmentApi_ && !fragmentApi_->isFieldFulfilled(row.keyHash)) continue;
    const Ref<String> resolved = treeApi_->resolveField(key);
    // The tree may answer with another name for the key; the JSON then uses that name, while reads
    // go on with the row's own key.
    const std::string outputKey = resolved ? resolved->utf8() : std::string(key);
    const uint8_t kind = kindOf(row);
    const bool list = isList(row);
    Id value;
    if (!hasFieldValue(key)) {
      value = platform::Null::null();
    } else if (kind == kXQFieldString) {
      value = list ? Id(treeApi_->arrayField_UNTYPED(key, row.keyHash)) : treeApi_->field_UNTYPED(key, row.keyHash);
    } else if (kind == kXQFieldModel || kind == kXQFieldConnection) {
      // Null for a tree that gives no model; `tooDeep` when the nested model has no JSON form.
      bool tooDeep = false;
      const auto nestedDict = [&](const Id& tree) -> Id {
        // Nested trees are wrapped anew instead of being taken from objectValue, so serializing
        // neither uses nor fills this model's cache.
        const auto nested = withTree(tree, row.modelInfo, &row);
        if (!nested) return nullptr;
        Ref<MutableDictionary> nestedJSON = nested->jsonSerializeDict(options, postProcessor, depth + 1);
        if (!nestedJSON) tooDeep = true;
        return nestedJSON;
      };
      if (!list) {
        value = nestedDict(treeApi_->field_UNTYPED(key, row.keyHash));
      } else if (const auto elements = treeApi_->arrayField_UNTYPED(key, row.keyHash)) {
        auto dicts = std::make_shared<MutableArray>();
        for (const Id& element : *elements) {
          if (Id nested = nestedDict(element)) dicts->addObject(std::move(nested));
          if (tooDeep) break;
        }
        value = dicts;
      }
      if (tooDeep) return nullptr;
    } else {
      // Dates also come this way, so they are written as the tree's raw numbers and not as date
      // objects.
      value = list ? Id(treeApi_->numberArrayField(key, row.keyHash)) : Id(treeApi_->numberField(key, row.keyHash));
      // A reader that keeps numbers as doubles would turn 9007199254740993 into 9007199254740992;
      // as text the digits survive.
      if (value && longsAsStrings && (kind == kXQFieldLong || kind == kXQFieldDate)) {
        if (const auto numbers = platform::cast<Array>(value)) {
          std::vector<Id> texts;
          for (const Id& element : *numbers) texts.push_back(asText(element));
          value = immutable(std::move(texts));
        } else {
          value = asText(value);
        }
      }
    }
    // Nil leaves the key out, for instance when a single nested tree gives no model. This differs
    // from the null object, which is written.
    if (value) dict->setObject(value, outputKey);
  }

  // Conversions are collected apart from the fields, because the post-processor must see only this
  // model's own fields before the two are merged.
  auto conversions = MutableDictionary::make();
  for (const auto& conversion : conversionsOf(modelInfo_)) {
    // Only the type condition is tested here; a conversion without one goes straight on to the
    // choice of its tree.
    if (conversion.typeCondition != nullptr && !isTypenameFulfilled(conversion.typeCondition)) continue;
    const Id source = fragmentApi_ ? fragmentApi_->conversionTree(conversion.conversionHash) : tree_;
    if (source) {
      if (const auto converted = withTree(source, conversion.modelInfo)) {
        const Ref<MutableDictionary> convertedJSON = converted->jsonSerializeDict(options, postProcessor, depth + 1);
        if (!convertedJSON) return nullptr;
        foundation::deepMergeWith(*conversions, *convertedJSON);
      }
    }
    if (conversion.typeCondition != nullptr && isInstanceOfConcreteGraphQLType(conversion.typeCondition)) {
      // The type name is written even if no row selects it, but only when the condition names the
      // concrete type and not an interface.
      dict->setObject(platform::str(conversion.typeCondition), std::string_view("__typename"));
    }
  }
  // The processor is also passed to nested models and conversions, so with the wrapper both sides
  // of the merge have "type" and "fields" at the top and their fields meet under "fields".
  // Wrapping after the merge would put one wrapper inside another.
  if (postProcessor) dict = postProcessor(dict, tree_);
  foundation::deepMergeWith(*dict, *conversions);
  return dict;
}

Ref<MutableDictionary> XQGraphQLModel::trellisJsonWrapper(const Ref<MutableDictionary>& dict, const Id& tree) {
  const XQGraphQLTree* api = treeApiOf(tree);
  Id type = api ? api->field_UNTYPED("__typename") : nullptr;
  auto wrapper = MutableDictionary::make();
  // A tree with the type name "User" gives an object with "type" set to "User" and its JSON under
  // "fields"; without a type name the type is "UnknownType".
  wrapper->setObject(type ? type : platform::str("UnknownType"), std::string_view("type"));
  wrapper->setObject(dict, std::string_view("fields"));
  return wrapper;
}

std::optional<std::string> XQGraphQLModel::jsonSerialize(unsigned options, Ref<platform::Error>* error) const {
  // This case returns without touching `error`, so a caller cannot tell failure from the error
  // object alone.
  if (modelInfo_ == nullptr) return std::nullopt;
  PostProcessor postProcessor;
  if ((options & kXQModelJSONTrellisWrapper) != 0) postProcessor = &XQGraphQLModel::trellisJsonWrapper;
  const Ref<MutableDictionary> dict = jsonSerializeDict(options, postProcessor);
  // JSON that is nested too deeply and a value that JSON cannot hold both end here and report the
  // same error.
  if (!dict || !platform::JSONSerialization::isValidJSONObject(dict)) {
    if (error) {
      *error = platform::Error::make(platform::JSONSerialization::kErrorDomain, platform::JSONSerialization::kReadCorruptError,
                                     nullptr);
    }
    return std::nullopt;
  }
  const unsigned writing = (options & kXQModelJSONSortedKeys) ? platform::JSONSerialization::kWritingSortedKeys : 0;
  return platform::JSONSerialization::stringWithJSONObject(dict, writing);
}
