/*
 * Gives API value objects their value behaviour: structural equality and hashing, copies with
 * changed fields, conversion to JSON, and keyed archiving, all driven by the class's constant
 * schema. Equality and JSON conversion recurse into nested values and carry the root node ids they
 * have met, so a value that refers back to itself ends the walk. A changed copy leaves the
 * original alone: its fields are gathered into a map, the caller's changes are laid over them, and
 * the map goes through the ordinary constructor. Archives hold the tree's bytes and the storable
 * map, and decoding falls back to an older layout with one entry per field. A class has to be
 * registered before its archives are decoded; unarchiving through this code does that itself.
 */
#include "apimodels/runtime/value_semantics.h"

#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "apimodels/runtime/errors.h"
#include "platform/base/mutex.h"
#include "tessel/field.h"
#include "tessel/graphql/tree_scope.h"
#include "tessel/serialize/node_serializer.h"

using platform::Id;
using platform::Ref;

namespace {

// Root node ids already being compared higher up in one top-level comparison.
class Visited {
 public:
  Visited() { ids_.max_load_factor(1.0f); }
  // False when `id` was already there.
  bool insert(uint64_t id) { return ids_.insert(id).second; }

 private:
  // Holds ids from the receiver's side only. Nothing is taken out before the top-level comparison
  // ends.
  std::unordered_set<uint64_t> ids_;
};

// The wrapper, its tree and the tree's root may each be missing, so they are tested in that order
// before anything is dereferenced.
bool hasRoot(const QMAPIValueObject& value) {
  return value.tesselTree() && value.tesselTree()->tree() && value.tesselTree()->tree()->root();
}

// Gives 0 when there is no root; a caller that must tell that from a real id asks hasRoot first.
uint64_t rootId(const QMAPIValueObject& value) { return hasRoot(value) ? value.tesselTree()->tree()->root()->id() : 0; }

// Classes are told apart by address, not by name, so this relies on the base class being one
// single object.
bool isBaseClass(const QMAPIValueObjectClass& valueClass) { return &valueClass == &QMAPIValueObjectBaseClass(); }

// Declared ahead because this function and fieldValuesEqual call each other for nested values.
bool valuesEqual(const QMAPIValueObject& a, const platform::Object& other, Visited& visited);

// Two field reads. Lists of values are compared element by element under the same visited set,
// so a list that refers back to an ancestor ends like a single nested value does.
bool fieldValuesEqual(const Id& a, const Id& b, Visited& visited) {
  // Covers two nil reads as well as one shared object, so past this line at most one side can be
  // nil.
  if (a == b) return true;
  if (!a || !b) return false;
  // Only the left side is cast here; valuesEqual checks the type of the right side itself and
  // answers false for anything that is no value object.
  if (auto nested = platform::cast<QMAPIValueObject>(a)) return valuesEqual(*nested, *b, visited);
  auto listA = platform::cast<platform::Array>(a);
  auto listB = platform::cast<platform::Array>(b);
  if (listA && listB) {
    // Order matters in a list: elements are paired by index, and the equal counts checked here
    // keep both index reads in range.
    if (listA->count() != listB->count()) return false;
    for (size_t i = 0; i < listA->count(); ++i) {
      if (!fieldValuesEqual(listA->objectAtIndex(i), listB->objectAtIndex(i), visited)) return false;
    }
    return true;
  }
  return a->isEqual(*b);
}

// The stored field named `name` among `fields` (ascending names), searching forward from `pos`.
const tessel::FieldPtr* storedField(const std::vector<tessel::FieldPtr>& fields, size_t& pos, std::string_view name) {
  while (pos < fields.size() && fields[pos]->name() < name) ++pos;
  // The position stays on the first name not below the one asked for, so names must be asked for
  // in ascending order. With stored names a, c and d, asking for b gives null and leaves the
  // position at c, where a later request for c matches at once.
  return (pos < fields.size() && fields[pos]->name() == name) ? &fields[pos] : nullptr;
}

bool isEdge(const tessel::Field& field) { return field.type() == 'r' || field.type() == 'R'; }

// Tests run from cheap to costly: identity, class, strong id, visited set, then the fields one by
// one. The first difference ends the comparison.
bool valuesEqual(const QMAPIValueObject& a, const platform::Object& other, Visited& visited) {
  if (&a == &other) return true;
  const auto* b = dynamic_cast<const QMAPIValueObject*>(&other);
  // The other object must be of the receiver's class or derive from it; every value class
  // derives from the base class.
  if (b == nullptr || (&b->valueClass() != &a.valueClass() && !isBaseClass(a.valueClass()))) return false;
  const uint64_t idA = rootId(a);
  const QMAPIValueObjectSchema* schema = a.schema();
  // For types with a strong id, differing root ids settle the answer before any field is read.
  // Equal ids settle nothing: two versions of the same record still have their fields compared.
  if (schema != nullptr && schema->strongIdName != nullptr && idA != rootId(*b)) return false;
  // The id goes in before the fields are read, so a cycle meets it again and stops. Answering true
  // there is only provisional, as the comparison further up still has to finish its own fields.
  if (!visited.insert(idA)) return true;
  const bool bothHaveRoots = hasRoot(a) && hasRoot(*b);
  // Plain pointers are enough, since both values keep their trees alive during the call. If either
  // root is missing both stay null, and each field is compared through its reads.
  const tessel::Tree* treeA = bothHaveRoots ? a.tesselTree()->tree().get() : nullptr;
  const tessel::Tree* treeB = bothHaveRoots ? b->tesselTree()->tree().get() : nullptr;
  size_t posA = 0, posB = 0;
  Ref<platform::Dictionary> innerA, innerB;
  // A separate flag is needed because a null inner map is a valid result; testing the maps for
  // null would repeat the lookup for each storable field.
  bool innerLoaded = false;
  for (uint64_t i = 0; schema != nullptr && i < schema->fieldCount; ++i) {
    const QMAPIValueObjectField& field = schema->fields[i];
    // Cheap answers before the reads, each giving what the reads would:
    // - a scalar field reads as a function of its stored field alone, so equal stored fields (or
    //   both absent) read equal; edges (whose reads depend on the store) and stored fields that
    //   differ (int32 on one side, int64 on the other may still read equal) go through the reads;
    // - a nested value or list absent on both sides reads nil on both;
    // - storable fields of values with a storable map read from the map's entry of the root.
    // Schema fields and node fields both ascend in byte order, so one forward walk finds them.
    if (bothHaveRoots) {
      const bool storable = field.kind == QMAPIValueObjectFieldKindStorableObject ||
                            field.kind == QMAPIValueObjectFieldKindStorableObjectList;
      // Both sides need a map for this short cut. When only one has it, the field goes on to the
      // tree checks and the ordinary reads.
      if (storable && a.storableObjectMap() && b->storableObjectMap()) {
        if (!innerLoaded) {
          innerA = QMAPIValueObjectInnerStorableMap(a);
          innerB = QMAPIValueObjectInnerStorableMap(*b);
          innerLoaded = true;
        }
        // A value without an entry for its root reads nil for the field, so two values that both
        // lack one are equal here.
        if (!fieldValuesEqual(innerA ? QMAPIValueObjectStorableMapEntry(innerA->objectForKey(field.json()), field) : nullptr,
                              innerB ? QMAPIValueObjectStorableMapEntry(innerB->objectForKey(field.json()), field) : nullptr,
                              visited)) {
          return false;
        }
        // The walk positions are not moved for this field; the next storedField call steps over
        // its name.
        continue;
      }
      // The short cuts below can answer without a getter read, so the read is recorded with both
      // scopes before them.
      treeA->scope()->recordFieldRead(treeA->root()->key(), field.json());
      treeB->scope()->recordFieldRead(treeB->root()->key(), field.json());
      const tessel::FieldPtr* storedA = storedField(treeA->root()->fields(), posA, field.json());
      const tessel::FieldPtr* storedB = storedField(treeB->root()->fields(), posB, field.json());
      // A stored field of type 'e' counts as absent, just like a field the node does not have, so
      // one of each compares equal.
      const bool noneA = storedA == nullptr || (*storedA)->type() == 'e';
      const bool noneB = storedB == nullptr || (*storedB)->type() == 'e';
      if (noneA && noneB) continue;
      if (!QMAPIValueObjectFieldKindIsObjectLike(field.kind) && !noneA && !noneB && !isEdge(**storedA) &&
          tessel::fieldsEqual(**storedA, *storedB)) {
        continue;
      }
    }
    if (!fieldValuesEqual(QMAPIValueObjectCachedFieldValue(&a, field), QMAPIValueObjectCachedFieldValue(b, field),
                          visited)) {
      return false;
    }
  }
  return true;
}

// Relies on the scalar kinds being numbered without a gap, from Bool (2) to Enum (8): Int (4) is
// inside, StringList (16) is not. A new kind placed within that range would enter the hash.
bool isScalarKind(uint64_t kind) {
  return kind >= QMAPIValueObjectFieldKindBool && kind <= QMAPIValueObjectFieldKindEnum;
}

// The shifted seed makes the result depend on the order of the calls, so equal values must feed
// their parts in the same order; schema order ensures that.
void combine(size_t& seed, size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// How many scalar fields go into the hash of a value without strong id.
constexpr int kHashedScalarFields = 4;

}  // namespace

bool QMAPIValueObject::isEqual(const platform::Object& other) const {
  // Each top-level comparison starts with an empty set, so an id met in an earlier one cannot cut
  // this one short.
  Visited visited;
  return valuesEqual(*this, other, visited);
}

// Leaving fields out is allowed, since unequal values may share a hash; what must hold is that
// equal values feed in equal parts. A field whose reads can be equal while their hashes differ
// would break that.
size_t QMAPIValueObject::hash() const {
  size_t seed = std::hash<std::string_view>{}(class_->schema ? class_->schema->typeName : class_->name);
  const QMAPIValueObjectSchema* s = schema();
  if (s == nullptr) return seed;
  // The strong id stands for the whole record, so two versions of it with different fields get the
  // same hash and are told apart by isEqual. A missing strong id goes in as 0.
  if (s->strongIdName != nullptr) {
    const Ref<platform::String> strongId = strongIdValue();
    combine(seed, strongId ? strongId->hash() : 0);
    return seed;
  }
  int hashed = 0;
  for (uint64_t i = 0; i < s->fieldCount && hashed < kHashedScalarFields; ++i) {
    const QMAPIValueObjectField& field = s->fields[i];
    // Lists, nested values and storable objects are passed over without counting. The hash
    // therefore never recurses, and a value that refers back to itself can be hashed.
    if (!isScalarKind(field.kind)) continue;
    const Id read = QMAPIValueObjectCachedFieldValue(this, field);
    // A nil field goes in as 0 and uses up one of the four places. With scalar nil, a list, then
    // four scalars, the nil and the first three of those scalars are hashed.
    combine(seed, read ? read->hash() : 0);
    ++hashed;
  }
  return seed;
}

// The object must already be owned by a shared pointer. The const cast is there because Id points
// to a non-const object.
Id QMAPIValueObject::copy() const { return std::const_pointer_cast<platform::Object>(shared_from_this()); }

bool QMAPIValueObjectIsEqualToDiffableObject(const QMAPIValueObject& value, const Id& other) {
  return other && value.isEqual(*other);
}

// The id is printed as a signed number, so one above the signed 64-bit maximum comes out negative:
// 18446744073709551615 gives "-1". A value without a root gives an empty string, not "0".
std::string QMAPIValueObjectDiffIdentifier(const QMAPIValueObject& value) {
  if (!hasRoot(value)) return "";
  return std::to_string(static_cast<long long>(rootId(value)));
}

// ---- Copying with changes ----------------------------------------------------------------------

struct QMAPIValueObjectChangesCopier::SchemaNames {
  // Together with std::equal_to<> this lets find take a string_view without building a std::string
  // for each lookup. It works because the standard gives a string and a view of the same text the
  // same hash.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  // Setter name, colon included, to the field's row. The pointers lead into the schema's table,
  // which must outlive this map.
  std::unordered_map<std::string, const QMAPIValueObjectField*, TextHash, std::equal_to<>> fieldsBySetter;
  // In schema order: keys[i] belongs to fields[i]. keyOf and takeFieldsOf index it on that basis.
  std::vector<Id> keys;
};

const QMAPIValueObjectChangesCopier::SchemaNames& QMAPIValueObjectChangesCopier::namesOf(
    const QMAPIValueObjectSchema& schema) {
  // Schemas are static tables; their names are made once and kept for the process.
  static platform::Mutex mutex;
  // Never deleted, so copiers can keep pointers to the names even while the program's static
  // objects are being destroyed.
  static auto* const bySchema = new std::unordered_map<const QMAPIValueObjectSchema*, std::unique_ptr<SchemaNames>>();
  platform::MutexLock lock(mutex);
  // The first request for a schema inserts an empty pointer here, which is filled below under the
  // same lock. The names sit behind a unique_ptr, so they do not move when the map grows, and the
  // returned reference stays good after the lock is released.
  std::unique_ptr<SchemaNames>& names = (*bySchema)[&schema];
  if (!names) {
    names = std::make_unique<SchemaNames>();
    names->fieldsBySetter.reserve(schema.fieldCount);
    names->keys.reserve(schema.fieldCount);
    for (uint64_t i = 0; i < schema.fieldCount; ++i) {
      const QMAPIValueObjectField& field = schema.fields[i];
      // If two getters differ only in the case of their first letter, they give the same setter
      // name and the earlier row keeps it.
      names->fieldsBySetter.emplace(setterName(field.getterName()), &field);
      names->keys.push_back(field.key());
    }
  }
  return *names;
}

// Finds the ready-made key from the row's position in the table instead of building a string. With
// rows of 40 bytes, a field 80 bytes after the first has index 2.
Id QMAPIValueObjectChangesCopier::keyOf(const QMAPIValueObjectField& field) const {
  // Integers are used because the field may lie in another table, and subtracting pointers into
  // different arrays is undefined. For an address before the table the difference wraps around,
  // and the at >= first test turns it away.
  const auto at = reinterpret_cast<uintptr_t>(&field);
  const auto first = reinterpret_cast<uintptr_t>(schema_->fields);
  const size_t index = (at - first) / sizeof(QMAPIValueObjectField);
  if (at >= first && index < names_->keys.size() && &schema_->fields[index] == &field) return names_->keys[index];
  return field.key();  // a field of another schema
}

QMAPIValueObjectChangesCopier::QMAPIValueObjectChangesCopier(const QMAPIValueObjectSchema& schema)
    : schema_(&schema), names_(&namesOf(schema)), propertiesMap_(platform::MutableDictionary::make()) {
  // Every key starts with the unset sentinel, because QMAPIValueObjectWithPropertiesMap takes a
  // key that is not in the map as an explicit null. Without this, fields nobody touched would
  // become null instead of staying unset.
  for (const Id& key : names_->keys) propertiesMap_->setObject(QMAPITesselTreeUnsetNull::null(), key);
}

std::string QMAPIValueObjectChangesCopier::capitalizeString(std::string_view text) {
  std::string out(text);
  // Only the first byte changes. The cast to unsigned char is needed because std::toupper is
  // undefined for negative values, which bytes above 127 may be as plain char.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// A getter "profilePicUrl" gives "setProfilePicUrl:". Lookups compare the whole text, so the colon
// is part of the name.
std::string QMAPIValueObjectChangesCopier::setterName(std::string_view getterName) {
  return "set" + capitalizeString(getterName) + ":";
}

bool QMAPIValueObjectChangesCopier::respondsToSelector(std::string_view selectorName) const {
  return names_->fieldsBySetter.find(selectorName) != names_->fieldsBySetter.end();
}

std::string QMAPIValueObjectChangesCopier::methodSignatureForSelector(std::string_view selectorName) const {
  // The Objective-C type encoding of a method that returns nothing and takes one object. It is the
  // same for each field, whatever its kind; an empty string means there is no such setter.
  return respondsToSelector(selectorName) ? "v@:@" : "";
}

// An unknown setter name gives false and leaves the map as it was.
bool QMAPIValueObjectChangesCopier::setValueForSelector(std::string_view selectorName, Id value) {
  const auto found = names_->fieldsBySetter.find(selectorName);
  if (found == names_->fieldsBySetter.end()) return false;
  setValueForField(*found->second, std::move(value));
  return true;
}

void QMAPIValueObjectChangesCopier::setValueForField(const QMAPIValueObjectField& field, Id value) {
  // A null pointer is stored as an explicit null and does not unset the field. The unset sentinel,
  // passed as the value, is stored as it is.
  propertiesMap_->setObject(value ? std::move(value) : platform::null(), keyOf(field));
}

// Keeps three states apart: a value is copied, a nil read of a field the tree holds becomes an
// explicit null, and an unset field leaves the map's entry alone, which after construction is the
// sentinel.
void QMAPIValueObjectChangesCopier::takeFieldsOf(const QMAPIValueObject& value) {
  for (uint64_t i = 0; i < schema_->fieldCount; ++i) {
    const QMAPIValueObjectField& field = schema_->fields[i];
    Id read = value.valueForKey(field.getterName());
    if (read) {
      propertiesMap_->setObject(std::move(read), names_->keys[i]);
    } else if (value.isFieldSet(field.json())) {
      propertiesMap_->setObject(platform::null(), names_->keys[i]);
    }
  }
}

Ref<platform::MutableDictionary> QMAPIValueObjectPropertiesMapFromUpdates(const QMAPIValueObjectSchema& schema,
                                                                         const QMAPIValueObjectChanges& changes) {
  QMAPIValueObjectChangesCopier copier(schema);
  // An empty function means no changes, so the map comes back with all fields unset.
  if (changes) changes(copier);
  return copier.propertiesMap();
}

Ref<platform::MutableDictionary> QMAPIValueObjectPropertiesMapFromObject(const QMAPIValueObject& value,
                                                                        const QMAPIValueObjectChanges& changes) {
  if (value.schema() == nullptr) return nullptr;
  QMAPIValueObjectChangesCopier copier(*value.schema());
  // Must come before the changes; the other way round, the original's fields would overwrite what
  // the caller set.
  copier.takeFieldsOf(value);
  if (changes) changes(copier);
  return copier.propertiesMap();
}

std::shared_ptr<QMAPIValueObject> QMAPIValueObjectCopyWithChanges(const QMAPIValueObject& value,
                                                                  const QMAPIValueObjectChanges& changes) {
  const Ref<platform::MutableDictionary> map = QMAPIValueObjectPropertiesMapFromObject(value, changes);
  // There is no map for the base class, which has no schema, and then there is no copy either.
  return map ? QMAPIValueObjectWithPropertiesMap(value.valueClass(), *map) : nullptr;
}

std::shared_ptr<QMAPIValueObject> QMAPIValueObjectWithOptionalFields(const QMAPIValueObjectClass& valueClass,
                                                                     const QMAPIValueObjectChanges& changes) {
  if (valueClass.schema == nullptr) return nullptr;
  return QMAPIValueObjectWithPropertiesMap(valueClass,
                                           *QMAPIValueObjectPropertiesMapFromUpdates(*valueClass.schema, changes));
}

std::shared_ptr<QMAPIValueObject> QMAPIValueObjectCopyObject(const QMAPIValueObjectClass& valueClass,
                                                             const QMAPIValueObject* object,
                                                             const QMAPIValueObjectChanges& changes) {
  // An existing object is copied under its own class; valueClass matters only when there is no
  // object to start from.
  if (object != nullptr) return QMAPIValueObjectCopyWithChanges(*object, changes);
  return QMAPIValueObjectWithOptionalFields(valueClass, changes);
}

// ---- JSON ----------------------------------------------------------------------------------------

namespace {

// Declared ahead because it and nestedJSON call each other.
Ref<platform::MutableDictionary> toJSON(const QMAPIValueObject& value, std::vector<uint64_t>& ancestors,
                                       Ref<platform::Error>* error);

// A nested value's dictionary; null (with the error set) when it fails or refers back to an
// ancestor being converted.
Id nestedJSON(const Id& nested, const QMAPIValueObjectField& field, std::vector<uint64_t>& ancestors,
              Ref<platform::Error>* error) {
  auto value = platform::cast<QMAPIValueObject>(nested);
  if (!value) return QMAPIValueObjectMakeError(3, std::string(field.json()).c_str(), error);
  const uint64_t id = rootId(*value);
  // The list holds only the path from the outermost value down to here. The same value may
  // therefore appear twice side by side; only one found inside itself is an error.
  for (uint64_t ancestor : ancestors) {
    if (ancestor == id) return QMAPIValueObjectMakeError(3, std::string(field.json()).c_str(), error);
  }
  return toJSON(*value, ancestors, error);
}

Ref<platform::MutableDictionary> toJSON(const QMAPIValueObject& value, std::vector<uint64_t>& ancestors,
                                       Ref<platform::Error>* error) {
  const QMAPIValueObjectSchema* schema = value.schema();
  // The base class gives null without setting an error.
  if (schema == nullptr) return nullptr;
  ancestors.push_back(rootId(value));
  auto out = platform::MutableDictionary::make();
  for (uint64_t i = 0; i < schema->fieldCount; ++i) {
    const QMAPIValueObjectField& field = schema->fields[i];
    // Decided by the schema before any read, so a type with a storable field fails even when that
    // field is empty.
    if (field.kind == QMAPIValueObjectFieldKindStorableObject ||
        field.kind == QMAPIValueObjectFieldKindStorableObjectList) {
      return QMAPIValueObjectMakeError(22, std::string(field.json()).c_str(), error);
    }
    const Id read = QMAPIValueObjectCachedFieldValue(&value, field);
    Id converted;
    if (read && field.kind == QMAPIValueObjectFieldKindValueObject) {
      converted = nestedJSON(read, field, ancestors, error);
      if (!converted) return nullptr;
    } else if (read && field.kind == QMAPIValueObjectFieldKindValueObjectList) {
      auto list = platform::cast<platform::Array>(read);
      auto array = std::make_shared<platform::MutableArray>();
      // A list read that is not an array leaves the result an empty array. One failing element
      // fails the whole conversion, so no list comes out shortened.
      for (size_t e = 0; list && e < list->count(); ++e) {
        Id element = nestedJSON(list->objectAtIndex(e), field, ancestors, error);
        if (!element) return nullptr;
        array->addObject(std::move(element));
      }
      converted = array;
    } else {
      converted = read;
    }
    if (converted) {
      // Null and absent stay distinct in the output: a nullable field the tree holds as null is
      // written as null, while one that is unset has no key at all. A nil read of a field that is
      // not nullable is left out too.
      out->setObject(std::move(converted), field.key());
    } else if (field.nullable && value.isFieldSet(field.json())) {
      out->setObject(platform::null(), field.key());
    }
  }
  // The early returns above skip this without harm, because a failure at any depth abandons the
  // whole conversion together with this list.
  ancestors.pop_back();
  return out;
}

}  // namespace

Ref<platform::MutableDictionary> QMAPIValueObjectToJSON(const QMAPIValueObject& value, Ref<platform::Error>* error) {
  std::vector<uint64_t> ancestors;
  return toJSON(value, ancestors, error);
}

Id QMAPIValueObjectToJSONObject(const Id& value) {
  auto object = platform::cast<QMAPIValueObject>(value);
  // Gives null both for something that is no value object and for a failed conversion; the error
  // is dropped.
  return object ? QMAPIValueObjectToJSON(*object, nullptr) : nullptr;
}

// ---- Archiving -----------------------------------------------------------------------------------

std::string QMAPIValueObjectTreeArchiveBytes(const XQTesselTree& tree) {
  const tessel::TreePtr& t = tree.tree();
  // Without a tree, a root or a scope there is nothing to write, and the result is empty bytes
  // rather than a failure.
  if (!t || !t->root() || !t->scope()) return {};
  try {
    return tessel::serialize::writeArchiveBlob(t->scope()->store(), t->root()->key());
  } catch (const std::invalid_argument&) {
    // The root is not in the scope's store (a tree made over a detached node): it alone.
    tessel::NodeStore alone;
    alone.put(t->root());
    return tessel::serialize::writeArchiveBlob(alone, t->root()->key());
  }
}

Ref<XQTesselTree> QMAPIValueObjectTreeFromArchiveBytes(std::string_view bytes, Ref<platform::Error>* error) {
  tessel::TreePtr tree = tessel::graphql::readArchiveTree(bytes, error);
  return tree ? XQTesselTree::withTreePtr(std::move(tree)) : nullptr;
}

void QMAPIValueObject::encodeWithCoder(platform::Coder& coder) const {
  static const platform::CodingKey* const treeKey = new platform::CodingKey(kQMAPIValueObjectTreeArchiveKey);
  static const platform::CodingKey* const storableMapKey = new platform::CodingKey(kQMAPIValueObjectStorableMapArchiveKey);
  const std::string bytes = tree_ ? QMAPIValueObjectTreeArchiveBytes(*tree_) : std::string();
  // Written even without a tree, as empty data. The decoder takes this layout only when it finds
  // both entries.
  coder.encodeObject(std::make_shared<platform::Data>(bytes.data(), bytes.size()), *treeKey);
  Ref<platform::Dictionary> map = storableObjectMap_;
  // The value's own map comes first. A value that has only a fetcher asks it for the map now,
  // since the fetcher itself is not archived.
  if (!map && storableFetcher_) map = storableFetcher_->valueObjectStorableMapWithTree(tree_);
  // An empty map stands in for a missing one, so that the decoder still finds its entry.
  if (!map) map = platform::MutableDictionary::make();
  coder.encodeObject(map, *storableMapKey);
}

namespace {

platform::Mutex& registrationMutex() {
  // Made on the first call, so it is ready even if a class is registered while static objects are
  // still being set up.
  static platform::Mutex mutex;
  return mutex;
}

// What an entry of the older per-field layout may decode as, by the field's kind.
std::vector<std::string> allowedClassesForField(const QMAPIValueObjectField& field) {
  // NSNull is allowed for each kind because an explicit null is archived as an object of its own.
  switch (field.kind) {
    case QMAPIValueObjectFieldKindBool:
    case QMAPIValueObjectFieldKindInt:
    case QMAPIValueObjectFieldKindLong:
    case QMAPIValueObjectFieldKindDouble:
      return {"NSNumber", "NSNull"};
    case QMAPIValueObjectFieldKindID:
    case QMAPIValueObjectFieldKindString:
    case QMAPIValueObjectFieldKindEnum:
      return {"NSString", "NSNull"};
    case QMAPIValueObjectFieldKindValueObject:
      // A row of this kind must have a class name, as a std::string cannot be made from a null
      // pointer.
      return {field.className(), "NSNull"};
    case QMAPIValueObjectFieldKindValueObjectList:
      return {"NSArray", field.className(), "NSNull"};
    case QMAPIValueObjectFieldKindStorableObject:
      return {kQMStorableObjectCodingName, "NSNull"};
    case QMAPIValueObjectFieldKindStorableObjectList:
      return {"NSArray", kQMStorableObjectCodingName, "NSNull"};
    default:
      return {"NSArray", "NSNumber", "NSString", "NSNull"};
  }
}

std::shared_ptr<QMAPIValueObject> fromPerFieldLayout(const QMAPIValueObjectClass& valueClass,
                                                     const platform::Coder& coder) {
  const QMAPIValueObjectSchema* schema = valueClass.schema;
  if (schema == nullptr) return nullptr;
  std::vector<Id> values;
  for (uint64_t i = 0; i < schema->fieldCount; ++i) {
    const QMAPIValueObjectField& field = schema->fields[i];
    const std::string key(field.json());
    // A missing entry is not filled in; it leaves the list short, which the count check after the
    // loop turns into a failure.
    if (!coder.containsValueForKey(key)) continue;
    if (field.className() != nullptr) {
      const QMAPIValueObjectClass* nested = QMModelClassForName(field.className());
      if (nested == nullptr) {
        // The null holds the field's place. Without it the list would be one short and a single
        // unknown nested class would lose the whole value.
        values.push_back(platform::null());
        continue;
      }
      // The decoder makes nested values through the registry, so their class must be there before
      // the entry is decoded.
      QMAPIValueObjectRegisterForCoding(*nested);
    }
    Id decoded = coder.decodeObjectOfClassesOrNull(allowedClassesForField(field), key);
    if (decoded) values.push_back(std::move(decoded));
  }
  // Values are matched to fields by position alone, so a gap would shift those after it. With five
  // fields and four decoded values the result is null.
  if (values.size() != schema->fieldCount) return nullptr;
  return QMAPIValueObjectWithProperties(valueClass, platform::Array(std::move(values)), nullptr);
}

}  // namespace

void QMAPIValueObjectRegisterForCoding(const QMAPIValueObjectClass& valueClass) {
  // Held over both the checks and the registrations, so two threads cannot both find a class
  // missing and register it twice.
  platform::MutexLock lock(registrationMutex());
  if (!platform::CodingRegistry::isRegistered(QMAPIValueObjectBaseClass().name)) {
    // The base class and the root of storable objects are never decoded themselves.
    platform::CodingRegistry::registerClass(QMAPIValueObjectBaseClass().name, "NSObject",
                                            [](const platform::Coder&) -> Id { return nullptr; });
  }
  // Registered along with the base class because the storable map is decoded with this name among
  // its allowed classes.
  if (!platform::CodingRegistry::isRegistered(kQMStorableObjectCodingName)) {
    platform::CodingRegistry::registerClass(kQMStorableObjectCodingName, "NSObject",
                                            [](const platform::Coder&) -> Id { return nullptr; });
  }
  if (isBaseClass(valueClass) || platform::CodingRegistry::isRegistered(valueClass.name)) return;
  // The registered function keeps this pointer, so the class record must live as long as the
  // registration.
  const QMAPIValueObjectClass* target = &valueClass;
  platform::CodingRegistry::registerClass(valueClass.name, QMAPIValueObjectBaseClass().name,
                                          [target](const platform::Coder& coder) -> Id {
                                            return QMAPIValueObjectInitWithCoder(*target, coder);
                                          });
}

std::shared_ptr<QMAPIValueObject> QMAPIValueObjectInitWithCoder(const QMAPIValueObjectClass& valueClass,
                                                                const platform::Coder& coder) {
  // A wrong type under either key counts as absent; storable objects inside the map must be
  // registered as deriving from the storable root.
  const auto map = platform::cast<platform::Dictionary>(coder.decodeObjectOfClassesOrNull(
      {"NSDictionary", "NSArray", "NSString", "NSNumber", "NSNull", kQMStorableObjectCodingName},
      kQMAPIValueObjectStorableMapArchiveKey));
  const auto bytes =
      platform::cast<platform::Data>(coder.decodeObjectOfClassesOrNull({"NSData"}, kQMAPIValueObjectTreeArchiveKey));
  // Both entries are needed. If one is missing, or the tree's bytes cannot be read, the older
  // layout is tried instead.
  if (map && bytes) {
    // The view does not own the bytes; the data object held above keeps them alive while the tree
    // is read.
    const std::string_view view(reinterpret_cast<const char*>(bytes->bytes().data()), bytes->length());
    if (Ref<XQTesselTree> tree = QMAPIValueObjectTreeFromArchiveBytes(view, nullptr)) {
      // A decoded value has its map but no fetcher and no field cache, so its fields are converted
      // anew at each read.
      return valueClass.make(tree, map, nullptr, false);
    }
  }
  return fromPerFieldLayout(valueClass, coder);
}

Ref<platform::Data> QMAPIValueObjectArchivedData(const QMAPIValueObject& value, Ref<platform::Error>* error) {
  return platform::KeyedArchiver::archivedDataWithRootObject(
      std::const_pointer_cast<platform::Object>(value.shared_from_this()), error);
}

std::shared_ptr<QMAPIValueObject> QMAPIValueObjectUnarchived(const QMAPIValueObjectClass& valueClass,
                                                             const platform::Data& data, Ref<platform::Error>* error) {
  // The base class is registered with a function that gives null, so there is nothing to decode
  // for it.
  if (isBaseClass(valueClass)) return nullptr;
  // Must come before unarchiving, which looks the class up by its name.
  QMAPIValueObjectRegisterForCoding(valueClass);
  return platform::cast<QMAPIValueObject>(
      platform::KeyedUnarchiver::unarchivedObjectOfClass(valueClass.name, data, error));
}
