/*
 * Reads the typed fields of a value that is backed by a node tree. A getter name or field
 * description leads through the per-value cache to the read, which takes storable objects from a
 * map or a fetcher and converts other fields from the tree by way of a tagged visitor. Nested
 * values become new value objects over sub-trees in the same scope, and they inherit the cache
 * setting along with the parent's map or a fetcher for that field. The look-ups by JSON key and by
 * class name are binary searches and rely on sorted tables.
 */
#include "apimodels/runtime/value_object.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/storable_object.h"
#include "platform/base/mutex.h"
#include "registry/socket_records.h"
#include "tessel/field.h"

using platform::Id;
using platform::Number;
using platform::Ref;

namespace {

std::shared_ptr<QMAPIValueObject> makeBase(std::shared_ptr<XQTesselTree> tree, Ref<platform::Dictionary> map,
                                           std::shared_ptr<QMStorableMapFetching> fetcher, bool cache) {
  return std::make_shared<QMAPIValueObject>(QMAPIValueObjectBaseClass(), std::move(tree), std::move(map),
                                            std::move(fetcher), cache);
}

// Field values by tag, as the model layer's typed tree readers read them.
class ValueReader final : public tessel::Field::Visitor {
 public:
  // Stays 0 until a visit and then decides which member below holds the value. Lower-case letters
  // mark single values, upper-case ones lists.
  char tag = 0;
  bool boolValue = false;
  int64_t integer = 0;
  double real = 0;
  // This view and the pointers below borrow from the visited field, so the reader must not outlive
  // it.
  std::string_view text;
  const std::vector<bool>* bools = nullptr;
  const std::vector<int32_t>* ints = nullptr;
  const std::vector<int64_t>* longs = nullptr;
  const std::vector<double>* doubles = nullptr;
  const std::vector<std::string>* strings = nullptr;

  void visitNull(std::string_view) override { tag = 'e'; }
  void visitBool(std::string_view, bool value) override { tag = 'b', boolValue = value; }
  // Both integer widths land in the same member; the tag alone tells 'i' from 'l'.
  void visitInt(std::string_view, int32_t value) override { tag = 'i', integer = value; }
  void visitInt64(std::string_view, int64_t value) override { tag = 'l', integer = value; }
  void visitDouble(std::string_view, double value) override { tag = 'd', real = value; }
  void visitString(std::string_view, std::string_view value) override { tag = 's', text = value; }
  // Only the tag is kept for node references; readNested takes the keys from the stored field
  // itself.
  void visitNodeKey(std::string_view, const tessel::NodeKey&) override { tag = 'r'; }
  void visitBoolVector(std::string_view, const std::vector<bool>& value) override { tag = 'B', bools = &value; }
  void visitIntVector(std::string_view, const std::vector<int32_t>& value) override { tag = 'I', ints = &value; }
  void visitInt64Vector(std::string_view, const std::vector<int64_t>& value) override { tag = 'L', longs = &value; }
  void visitDoubleVector(std::string_view, const std::vector<double>& value) override { tag = 'D', doubles = &value; }
  void visitStringVector(std::string_view, const std::vector<std::string>& value) override {
    tag = 'S', strings = &value;
  }
  void visitNodeKeyVector(std::string_view, const std::vector<tessel::NodeKey>&) override { tag = 'R'; }
  // An empty list has no element type. Its tag matches none of the typed list tags, so the list
  // readers below return an empty array for it.
  void visitEmptyVector(std::string_view) override { tag = 'E'; }
};

}  // namespace

// Lets through only what the field's kind admits: one storable object, or an array of them. An
// array with other elements is copied without them, so two storable objects and a string give a
// new array of two; if none is left the result is null.
Id QMAPIValueObjectStorableMapEntry(const Id& entry, const QMAPIValueObjectField& field) {
  if (!entry) return nullptr;
  if (field.kind == QMAPIValueObjectFieldKindStorableObject) return platform::isKind<QMStorableObject>(entry) ? entry : nullptr;
  const auto list = platform::cast<platform::Array>(entry);
  if (!list) return nullptr;
  // This also holds for an empty array, which is therefore returned as it is and not turned into
  // null.
  const bool allStorable = std::all_of(list->begin(), list->end(),
                                       [](const Id& element) { return platform::isKind<QMStorableObject>(element); });
  if (allStorable) return entry;
  std::vector<Id> kept;
  for (const Id& element : *list) {
    if (platform::isKind<QMStorableObject>(element)) kept.push_back(element);
  }
  if (kept.empty()) return nullptr;
  return std::make_shared<platform::Array>(std::move(kept));
}

namespace {

bool fitsInt32(int64_t value) {
  return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

Ref<Number> longNumber(const ValueReader& r) {
  // Other tags are not converted: a stored double of 3.5 read as a long gives 0, not 3.
  if (r.tag == 'l' || r.tag == 'i') return Number::withLongLong(r.integer);
  return Number::withLongLong(0);
}

// Text that is not UTF-8 (only trees read from bytes can hold it) reads as "", as an element of
// a string list is dropped: no reader downstream has to cope with broken text.
Ref<platform::String> stringOf(const ValueReader& r) {
  return platform::str(r.tag == 's' && platform::isValidUTF8(r.text) ? std::string(r.text) : std::string());
}

Ref<platform::Array> stringList(const ValueReader& r) {
  std::vector<Id> out;
  if (r.tag == 'S') {
    out.reserve(r.strings->size());
    for (const std::string& s : *r.strings) {
      if (platform::isValidUTF8(s)) out.push_back(platform::str(s));
    }
  }
  return std::make_shared<platform::Array>(std::move(out));
}

// Integer lists come back in one width throughout. With `preferInt`, [1, 2] stored as 64-bit
// values becomes two ints, but [1, 3000000000] becomes two long longs, because the second element
// exceeds 2147483647.
Ref<platform::Array> integerList(const ValueReader& r, bool preferInt) {
  std::vector<Id> out;
  if (r.tag == 'I') {
    out.reserve(r.ints->size());
    for (int32_t v : *r.ints) out.push_back(preferInt ? Number::withInt(v) : Number::withLongLong(v));
  } else if (r.tag == 'L') {
    const bool allFit = preferInt && std::all_of(r.longs->begin(), r.longs->end(), fitsInt32);
    out.reserve(r.longs->size());
    for (int64_t v : *r.longs) {
      out.push_back(allFit ? Number::withInt(static_cast<int32_t>(v)) : Number::withLongLong(v));
    }
  }
  return std::make_shared<platform::Array>(std::move(out));
}


// The tree rooted at `key` over the same store and scope as `tree`; null when the store lacks it.
std::shared_ptr<XQTesselTree> subTree(const tessel::NodeKey& key, const tessel::Tree& tree) {
  return XQTesselTree::withTreePtr(tessel::Tree::create(key, tree.scope()));
}

// Returns null when the class name is unknown or the stored field holds no node reference of the
// expected shape. A child is given either a fetcher or the map, not both, matching how the
// constructor stores them.
Id readNested(const QMAPIValueObject& value, const QMAPIValueObjectField& field, const tessel::Field& stored) {
  const QMAPIValueObjectClass* nested = QMModelClassForName(field.className());
  if (nested == nullptr) return nullptr;
  const tessel::Tree& tree = *value.tesselTree()->tree();
  if (field.kind == QMAPIValueObjectFieldKindValueObject) {
    const tessel::NodeKey* key = tessel::fieldNodeKey(stored);
    if (key == nullptr) return nullptr;
    auto sub = subTree(*key, tree);
    if (!sub) return nullptr;
    if (value.storableFetcher()) {
      return nested->make(sub, nullptr, value.storableFetcher()->storableFetcherWithKey(field.key()),
                          value.shouldUseFieldCache());
    }
    // The whole map can be handed down unchanged because its entries are keyed by node id: the
    // child finds its own part through its own root node.
    return nested->make(sub, value.storableObjectMap(), nullptr, value.shouldUseFieldCache());
  }
  // A list of nested values: one per referenced node that the store holds, in key order.
  const std::vector<tessel::NodeKey>* keys = tessel::fieldNodeKeys(stored);
  // A field of type 'E' passes even without keys and ends as an empty array, so a list that is set
  // but empty stays distinct from one that is not set.
  if (keys == nullptr && stored.type() != 'E') return nullptr;
  std::vector<std::shared_ptr<XQTesselTree>> subs;
  if (keys != nullptr) {
    for (const tessel::NodeKey& key : *keys) {
      // Nodes the store lacks are skipped and later ones move up: keys a, b, c with b absent give
      // sub-trees for a and c at positions 0 and 1.
      if (auto sub = subTree(key, tree)) subs.push_back(std::move(sub));
    }
  }
  auto out = std::make_shared<platform::MutableArray>();
  std::vector<std::shared_ptr<QMStorableMapFetching>> fetchers;
  // Asked for by the number of sub-trees found, not of keys stored, since the loop below pairs
  // fetcher i with sub-tree i.
  if (value.storableFetcher()) fetchers = value.storableFetcher()->storableFetchersWithCount(subs.size(), field.key());
  for (size_t i = 0; i < subs.size(); ++i) {
    std::shared_ptr<QMAPIValueObject> element;
    if (value.storableFetcher()) {
      // If fewer fetchers come back than were asked for, the remaining elements are made with
      // neither fetcher nor map.
      element = nested->make(subs[i], nullptr, i < fetchers.size() ? fetchers[i] : nullptr, value.shouldUseFieldCache());
    } else {
      element = nested->make(subs[i], value.storableObjectMap(), nullptr, value.shouldUseFieldCache());
    }
    if (element) out->addObject(element);
  }
  return out;
}

}  // namespace

const QMAPIValueObjectClass& QMAPIValueObjectBaseClass() {
  // The null schema marks the base class: GraphQLName throws for it, and the look-ups by getter
  // name return null. Being a static, the record keeps its address for the values that point to
  // it.
  static const QMAPIValueObjectClass base{"QMAPIValueObject", nullptr, &makeBase};
  return base;
}

// Only the address of `valueClass` is kept, so the class record must outlive the value. A fetcher
// takes precedence: when both sources are passed, the map is dropped, and the read path can tell
// from the member that is set where storable objects come from.
QMAPIValueObject::QMAPIValueObject(const QMAPIValueObjectClass& valueClass, std::shared_ptr<XQTesselTree> tree,
                                   Ref<platform::Dictionary> storableObjectMap,
                                   std::shared_ptr<QMStorableMapFetching> storableFetcher, bool shouldUseFieldCache)
    : class_(&valueClass), tree_(std::move(tree)), shouldUseFieldCache_(shouldUseFieldCache) {
  if (storableFetcher) {
    storableFetcher_ = std::move(storableFetcher);
  } else if (storableObjectMap) {
    storableObjectMap_ = platform::cast<platform::Dictionary>(storableObjectMap->copy());
  }
}

std::string QMAPIValueObject::GraphQLName() const {
  if (class_->schema == nullptr) {
    throw platform::Exception(platform::kInternalInconsistencyException,
                              std::string("You must override GraphQLName in the subclass ") + class_->name +
                                  ". This should be done automatically");
  }
  return class_->schema->typeName;
}

Id QMAPIValueObject::objectForField(const QMAPIValueObjectField& field) const {
  return QMAPIValueObjectCachedFieldValue(this, field);
}

bool QMAPIValueObject::isFieldSet(std::string_view name) const { return tree_ && tree_->isSet(name); }

// Works in two steps: the schema's "strong_id__" entry supplies the getter name, and valueForKey
// reads by that name, using the cache if it is on. The result is null if the schema designates no
// strong id, the field is not set or its value is not a string.
Ref<platform::String> QMAPIValueObject::strongIdValue() const {
  const QMAPIValueObjectSchema* s = schema();
  if (s == nullptr || s->strongIdName == nullptr) return nullptr;
  const QMAPIValueObjectField* field = QMAPIValueObjectFieldForJSONKey(*s, "strong_id__");
  if (field == nullptr) return nullptr;
  return platform::cast<platform::String>(valueForKey(field->getterName()));
}

Id QMAPIValueObject::valueForKey(std::string_view getterName) const {
  const QMAPIValueObjectSchema* s = schema();
  if (s == nullptr) return nullptr;
  const QMAPIValueObjectField* field = QMAPIValueObjectFieldForGetter(*s, getterName);
  return field != nullptr ? QMAPIValueObjectCachedFieldValue(this, *field) : nullptr;
}

Ref<platform::Dictionary> QMAPIValueObjectInnerStorableMap(const QMAPIValueObject& value) {
  const auto& map = value.storableObjectMap();
  if (!map || !value.tesselTree() || !value.tesselTree()->tree()) return nullptr;
  // The outer map is keyed by the decimal text of the root's node id, so node 42 is found under
  // "42". The id is printed as a signed number; whatever fills the map has to format it the same
  // way, or ids with the top bit set would not match.
  const std::string nodeId = std::to_string(static_cast<long long>(value.tesselTree()->tree()->root()->id()));
  return platform::cast<platform::Dictionary>(map->objectForKey(nodeId));
}

// With the cache on, repeated reads of a nested field return the same object; with it off, each
// read builds a new one.
Id QMAPIValueObjectCachedFieldValue(const QMAPIValueObject* value, const QMAPIValueObjectField& field) {
  if (value == nullptr) return nullptr;
  if (!value->shouldUseFieldCache_) return QMAPIValueObjectReadField(value, field);
  // Held across the read as well, so two threads asking at once do not each build the value. The
  // read must not come back here for the same value unless the mutex can be re-entered.
  platform::MutexLock lock(value->cacheMutex_);
  const auto found = value->fieldCache_.find(field.json());
  if (found != value->fieldCache_.end()) return found->second;
  Id read = QMAPIValueObjectReadField(value, field);
  // Null results are not stored, so a field that is not set is looked up again on every call.
  if (read) value->fieldCache_.emplace(field.json(), read);
  return read;
}

// Null means not set, explicitly null or unreadable. A scalar field that is set but holds another
// type gives its kind's default (false, 0, 0.0 or ""), and a list of plain values gives an empty
// array.
Id QMAPIValueObjectReadField(const QMAPIValueObject* value, const QMAPIValueObjectField& field) {
  if (value == nullptr || !value->tesselTree() || !value->tesselTree()->tree()) return nullptr;
  const tessel::Tree& tree = *value->tesselTree()->tree();
  const bool storable = field.kind == QMAPIValueObjectFieldKindStorableObject ||
                        field.kind == QMAPIValueObjectFieldKindStorableObjectList;
  // Comes before the tree look-up because the map alone decides here: no entry for this node or
  // field means null, whatever the tree holds.
  if (storable && value->storableObjectMap()) {
    Ref<platform::Dictionary> inner = QMAPIValueObjectInnerStorableMap(*value);
    return inner ? QMAPIValueObjectStorableMapEntry(inner->objectForKey(field.json()), field) : nullptr;
  }
  const tessel::FieldPtr& stored = tessel::lookupFieldWithPositionHint(tree, field.json(), true, nullptr);
  if (!stored || stored->type() == 'e') return nullptr;
  ValueReader r;
  tessel::visitField(*stored, r);
  switch (field.kind) {
    case QMAPIValueObjectFieldKindStorableObject:
      // The tree must hold a node reference before the fetcher is asked. The fetcher goes by the
      // field's key(), whereas the map above goes by its JSON name.
      if (value->storableFetcher() && r.tag == 'r') return value->storableFetcher()->storableForKey(field.key());
      return nullptr;
    case QMAPIValueObjectFieldKindStorableObjectList:
      // 'E' is accepted next to 'R', so an empty list is also answered by the fetcher and does not
      // read as null.
      if (value->storableFetcher() && (r.tag == 'R' || r.tag == 'E')) {
        return value->storableFetcher()->storablesForKey(field.key());
      }
      return nullptr;
    case QMAPIValueObjectFieldKindValueObject:
    case QMAPIValueObjectFieldKindValueObjectList:
      return readNested(*value, field, *stored);
    case QMAPIValueObjectFieldKindBool:
      // Only a stored bool can give true; an integer 1 reads as false.
      return Number::withBool(r.tag == 'b' && r.boolValue);
    case QMAPIValueObjectFieldKindID:
    case QMAPIValueObjectFieldKindString:
    case QMAPIValueObjectFieldKindEnum:
      return stringOf(r);
    case QMAPIValueObjectFieldKindInt:
      // A value beyond 32 bits is not cut down: 3000000000 falls through to longNumber and comes
      // back whole as a long long.
      if ((r.tag == 'i' || r.tag == 'l') && fitsInt32(r.integer)) return Number::withInt(static_cast<int32_t>(r.integer));
      return longNumber(r);
    case QMAPIValueObjectFieldKindLong:
      return longNumber(r);
    case QMAPIValueObjectFieldKindDouble:
      if (r.tag == 'd') return Number::withDouble(r.real);
      // Whole numbers count as doubles here, so a stored 3 reads as 3.0. Integers beyond 2^53 may
      // be rounded.
      if (r.tag == 'i' || r.tag == 'l') return Number::withDouble(static_cast<double>(r.integer));
      return Number::withDouble(0.0);
    case QMAPIValueObjectFieldKindBoolList: {
      std::vector<Id> out;
      if (r.tag == 'B') {
        for (bool b : *r.bools) out.push_back(Number::withBool(b));
      }
      return std::make_shared<platform::Array>(std::move(out));
    }
    case QMAPIValueObjectFieldKindIntList:
      return integerList(r, true);
    case QMAPIValueObjectFieldKindLongList:
      return integerList(r, false);
    case QMAPIValueObjectFieldKindDoubleList: {
      std::vector<Id> out;
      if (r.tag == 'D') {
        for (double d : *r.doubles) out.push_back(Number::withDouble(d));
      }
      return std::make_shared<platform::Array>(std::move(out));
    }
    case QMAPIValueObjectFieldKindIDList:
    case QMAPIValueObjectFieldKindStringList:
    case QMAPIValueObjectFieldKindEnumList:
      return stringList(r);
    default:
      return nullptr;
  }
}

// Goes through the fields one by one, because the table is ordered by JSON key and not by getter
// name. If two fields shared a getter name, the first would win.
const QMAPIValueObjectField* QMAPIValueObjectFieldForGetter(const QMAPIValueObjectSchema& schema,
                                                            std::string_view getterName) {
  for (uint64_t i = 0; i < schema.fieldCount; ++i) {
    if (getterName == schema.fields[i].getterName()) return &schema.fields[i];
  }
  return nullptr;
}

// Needs the fields in ascending byte order of their JSON keys, where "Z" sorts before "a". In a
// table out of order, a key that is present could be reported as missing.
const QMAPIValueObjectField* QMAPIValueObjectFieldForJSONKey(const QMAPIValueObjectSchema& schema,
                                                             std::string_view jsonKey) {
  const QMAPIValueObjectField* begin = schema.fields;
  const QMAPIValueObjectField* end = schema.fields + schema.fieldCount;
  const QMAPIValueObjectField* found = std::lower_bound(
      begin, end, jsonKey, [](const QMAPIValueObjectField& f, std::string_view key) { return f.json() < key; });
  return (found != end && found->json() == jsonKey) ? found : nullptr;
}

// Needs the records in strcmp order of their names. A record holds a function index rather than
// the class itself, so each successful look-up invokes that function to get the class.
const QMAPIValueObjectClass* QMModelClassForName(const char* name) {
  if (name == nullptr) return nullptr;
  const auto records = socketRecords<ModelClassRecord>(0x30627313);
  const auto found = std::lower_bound(records.begin(), records.end(), name, [](const ModelClassRecord& r, const char* n) {
    return std::strcmp(r.name, n) < 0;
  });
  // The search stops at the first name that is not smaller, which may be a different one: looking
  // for "B" among "A" and "C" lands on "C". Hence the second comparison.
  if (found == records.end() || std::strcmp(found->name, name) != 0) return nullptr;
  return XPluginsInvokeFunctionIndex<const QMAPIValueObjectClass*()>(found->function);
}
