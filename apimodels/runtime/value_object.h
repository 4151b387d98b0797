// Schema-driven API value objects: immutable records of server data whose values live in a tree
// of the tree store (plus a side map of storable objects kept outside the tree). Each generated
// class contributes only a constant schema; reading, construction and validation are done here,
// driven by that schema. Fields are converted when first read, never at construction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graphqlmodel/model/storable_map_fetching.h"
#include "graphqlmodel/model/tree_wrappers.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/base/mutex.h"
#include "platform/objects/object.h"

class QMAPIStore;
class QMAPIStoreProviding;
class QMAPIValueObject;

// The kind of a field: what its getter returns. The values are part of the schema records.
enum QMAPIValueObjectFieldKind : uint64_t {
  QMAPIValueObjectFieldKindStorableObject = 0,
  QMAPIValueObjectFieldKindValueObject = 1,
  QMAPIValueObjectFieldKindBool = 2,
  QMAPIValueObjectFieldKindID = 3,
  QMAPIValueObjectFieldKindInt = 4,
  QMAPIValueObjectFieldKindLong = 5,
  QMAPIValueObjectFieldKindDouble = 6,
  QMAPIValueObjectFieldKindString = 7,
  QMAPIValueObjectFieldKindEnum = 8,
  QMAPIValueObjectFieldKindStorableObjectList = 9,
  QMAPIValueObjectFieldKindValueObjectList = 10,
  QMAPIValueObjectFieldKindBoolList = 11,
  QMAPIValueObjectFieldKindIDList = 12,
  QMAPIValueObjectFieldKindIntList = 13,
  QMAPIValueObjectFieldKindLongList = 14,
  QMAPIValueObjectFieldKindDoubleList = 15,
  QMAPIValueObjectFieldKindStringList = 16,
  QMAPIValueObjectFieldKindEnumList = 17,
};

// Whether a kind holds nested objects (storable or value objects, one or a list).
[[nodiscard]] constexpr bool QMAPIValueObjectFieldKindIsObjectLike(uint64_t kind) {
  return kind == QMAPIValueObjectFieldKindStorableObject || kind == QMAPIValueObjectFieldKindValueObject ||
         kind == QMAPIValueObjectFieldKindStorableObjectList || kind == QMAPIValueObjectFieldKindValueObjectList;
}
[[nodiscard]] constexpr bool QMAPIValueObjectFieldKindIsList(uint64_t kind) { return kind >= 9 && kind <= 17; }

// The names of the generated schemas' fields (JSON keys, getter names and class names), each
// ended by a NUL. The generated library defines it and its field rows hold offsets into it, so the
// generated tables hold no pointers that the loader would have to relocate at every start of a
// position-independent program. A program without the generated classes gets the run time's
// empty stand-in (generated_names.cpp).
extern const char kQMAPIGeneratedNames[];

// One field of a schema. Its names are offsets into a text of NUL-ended names: the generated names
// above for a generated row (`text` null), else the row's own `text`.
struct QMAPIValueObjectField {
  static constexpr uint32_t kNoName = UINT32_MAX;  // the class-name offset of a field without one

  const char* text;           // where the offsets point; null: kQMAPIGeneratedNames
  uint32_t jsonKeyOffset;     // the server's key ("profile_pic_url", "strong_id__")
  uint32_t jsonKeyLength;     // its byte length
  uint32_t getterNameOffset;  // name of the generated getter
  uint32_t classNameOffset;   // nested model class of the object kinds, else kNoName
  uint64_t kind;              // QMAPIValueObjectFieldKind
  bool nullable;              // may be absent or null

  // A generated row: offsets into kQMAPIGeneratedNames.
  constexpr QMAPIValueObjectField(uint32_t jsonKeyOffset, uint32_t jsonKeyLength, uint32_t getterNameOffset,
                                  uint32_t classNameOffset, uint64_t kind, bool nullable)
      : QMAPIValueObjectField(nullptr, jsonKeyOffset, jsonKeyLength, getterNameOffset, classNameOffset, kind,
                              nullable) {}
  // A row over a text of its own, which must outlive it.
  constexpr QMAPIValueObjectField(const char* text, uint32_t jsonKeyOffset, uint32_t jsonKeyLength,
                                  uint32_t getterNameOffset, uint32_t classNameOffset, uint64_t kind, bool nullable)
      : text(text),
        jsonKeyOffset(jsonKeyOffset),
        jsonKeyLength(jsonKeyLength),
        getterNameOffset(getterNameOffset),
        classNameOffset(classNameOffset),
        kind(kind),
        nullable(nullable) {}
  // A row written out by hand, over a literal "<json key>\0<getter name>[\0<class name>]" (a
  // getter or class name never starts with a digit, which would make the "\0" an octal escape).
  template <size_t N>
  constexpr QMAPIValueObjectField(const char (&literal)[N], uint64_t kind, bool nullable)
      : QMAPIValueObjectField(literal, 0, nameLength(literal), nameLength(literal) + 1, classNameOffsetIn(literal, N),
                              kind, nullable) {}

  [[nodiscard]] constexpr const char* jsonKey() const { return names() + jsonKeyOffset; }
  [[nodiscard]] constexpr const char* getterName() const { return names() + getterNameOffset; }
  [[nodiscard]] constexpr const char* className() const {
    return classNameOffset == kNoName ? nullptr : names() + classNameOffset;
  }
  [[nodiscard]] constexpr std::string_view json() const { return {jsonKey(), jsonKeyLength}; }
  // The key as a string object (dictionary key of properties and of the storable map).
  [[nodiscard]] platform::Ref<platform::String> key() const { return platform::str(std::string(json())); }

 private:
  [[nodiscard]] constexpr const char* names() const { return text != nullptr ? text : kQMAPIGeneratedNames; }
  static constexpr uint32_t nameLength(const char* name) {
    return static_cast<uint32_t>(std::char_traits<char>::length(name));
  }
  // After the getter name's NUL: the class name, when the literal goes on.
  static constexpr uint32_t classNameOffsetIn(const char* literal, size_t size) {
    const uint32_t getterEnd = nameLength(literal) + 1 + nameLength(literal + nameLength(literal) + 1);
    return getterEnd + 1 < size ? getterEnd + 1 : kNoName;
  }
};

// The constant schema of one generated class. `fields` are sorted by JSON key in byte order.
struct QMAPIValueObjectSchema {
  const char* typeName;          // "XDT" + type name; what GraphQLName answers
  const char* strongIdName;      // "id" for the storable types, else null
  bool requiresStrongId;         // building without a strong id fails (error 8)
  uint64_t fieldCount;
  const QMAPIValueObjectField* fields;
  bool containsStorableObjects;  // the type or a value type nested in it has storable fields
};

// A model class: its name, schema and how to make an instance over a tree. What the model-class
// table's functions return.
struct QMAPIValueObjectClass {
  using Maker = std::shared_ptr<QMAPIValueObject> (*)(std::shared_ptr<XQTesselTree> tree,
                                                       platform::Ref<platform::Dictionary> storableObjectMap,
                                                       std::shared_ptr<QMStorableMapFetching> storableFetcher,
                                                       bool shouldUseFieldCache);
  const char* name;
  const QMAPIValueObjectSchema* schema;  // null for the base class
  Maker make;
};

// The base class: has no schema; every instance of it reads nothing and GraphQLName raises.
[[nodiscard]] const QMAPIValueObjectClass& QMAPIValueObjectBaseClass();

class QMAPIValueObject : public platform::Object, public platform::Coding {
 public:
  // Keeps the fetcher when given, else an immutable copy of the map when given; a field cache
  // exists only when `shouldUseFieldCache` is set.
  QMAPIValueObject(const QMAPIValueObjectClass& valueClass, std::shared_ptr<XQTesselTree> tree,
                   platform::Ref<platform::Dictionary> storableObjectMap,
                   std::shared_ptr<QMStorableMapFetching> storableFetcher, bool shouldUseFieldCache);

  [[nodiscard]] const QMAPIValueObjectClass& valueClass() const { return *class_; }
  [[nodiscard]] const QMAPIValueObjectSchema* schema() const { return class_->schema; }
  [[nodiscard]] const std::shared_ptr<XQTesselTree>& tesselTree() const { return tree_; }
  [[nodiscard]] const platform::Ref<platform::Dictionary>& storableObjectMap() const { return storableObjectMap_; }
  [[nodiscard]] const std::shared_ptr<QMStorableMapFetching>& storableFetcher() const { return storableFetcher_; }
  [[nodiscard]] bool shouldUseFieldCache() const { return shouldUseFieldCache_; }

  // The schema's type name. On the base class it throws kInternalInconsistencyException.
  [[nodiscard]] std::string GraphQLName() const;
  // The same object as the field's getter gives (through the cache).
  [[nodiscard]] platform::Id objectForField(const QMAPIValueObjectField& field) const;
  // Whether the tree holds the field (a null counts as set).
  [[nodiscard]] bool isFieldSet(std::string_view name) const;
  // The strong id string, for schemas with a strong-id designation; else null.
  [[nodiscard]] platform::Ref<platform::String> strongIdValue() const;
  // Key-value access by getter name; null for a name that is no getter of the class.
  [[nodiscard]] platform::Id valueForKey(std::string_view getterName) const;

  [[nodiscard]] std::string className() const override { return class_->name; }

  // Value semantics (value_semantics.cpp). Equality is structural over the schema's fields; the
  // hash agrees with it (type name with the strong id, else with the first scalar fields); a copy
  // is the receiver itself, as values never change.
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  [[nodiscard]] platform::Id copy() const override;
  // Keyed archiving: the tree's bytes and the storable map.
  [[nodiscard]] std::string classForCoder() const override { return class_->name; }
  void encodeWithCoder(platform::Coder& coder) const override;

 private:
  friend platform::Id QMAPIValueObjectCachedFieldValue(const QMAPIValueObject*, const QMAPIValueObjectField&);

  const QMAPIValueObjectClass* class_;
  std::shared_ptr<XQTesselTree> tree_;
  platform::Ref<platform::Dictionary> storableObjectMap_;
  std::shared_ptr<QMStorableMapFetching> storableFetcher_;
  bool shouldUseFieldCache_;
  mutable platform::Mutex cacheMutex_;
  // jsonKey → converted object; nil results are not stored.
  mutable std::unordered_map<std::string_view, platform::Id> fieldCache_ KV_GUARDED_BY(cacheMutex_);
};

// The field read through the instance's cache when it has one; null for a null instance.
[[nodiscard]] platform::Id QMAPIValueObjectCachedFieldValue(const QMAPIValueObject* value,
                                                            const QMAPIValueObjectField& field);
// The uncached read: converts the tree's field (or the storable map's entry) by the field's kind.
[[nodiscard]] platform::Id QMAPIValueObjectReadField(const QMAPIValueObject* value, const QMAPIValueObjectField& field);

// The value's own entry of its storable map (storable objects by JSON key, under the root node's
// id in decimal), or null: where storable fields are read from when the value has a map.
[[nodiscard]] platform::Ref<platform::Dictionary> QMAPIValueObjectInnerStorableMap(const QMAPIValueObject& value);
// What a storable field reads from its entry of that map: a storable object for a single field,
// an array of them for a list field. The map may come from an archive, so nothing else is handed
// out: a single field of another class reads as nil, a list keeps its storable elements and reads
// as nil when it had elements and none of them was one.
[[nodiscard]] platform::Id QMAPIValueObjectStorableMapEntry(const platform::Id& entry, const QMAPIValueObjectField& field);

// The field whose getter is `getterName`, or null.
[[nodiscard]] const QMAPIValueObjectField* QMAPIValueObjectFieldForGetter(const QMAPIValueObjectSchema& schema,
                                                                          std::string_view getterName);
// The field whose JSON key is `jsonKey` (bisection over the sorted fields), or null.
[[nodiscard]] const QMAPIValueObjectField* QMAPIValueObjectFieldForJSONKey(const QMAPIValueObjectSchema& schema,
                                                                           std::string_view jsonKey);

// The model class named `name` through the registry's model-class table (socket 0x30627313), or
// null when the table has no such row. The table's function runs as a plug-in call.
[[nodiscard]] const QMAPIValueObjectClass* QMModelClassForName(const char* name);

// ---- Construction -----------------------------------------------------------------------------
// Every constructor returns null on failure and, when `error` is given, an error of the domain
// "QMAPIValueObjectErrorDomain" whose underlying error is the failure before it.

// From field values in schema order: platform Null for an explicit null, the unset sentinel
// (QMAPITesselTreeUnsetNull) for a field that is not set.
[[nodiscard]] std::shared_ptr<QMAPIValueObject> QMAPIValueObjectWithProperties(const QMAPIValueObjectClass& valueClass,
                                                                               const platform::Array& properties,
                                                                               platform::Ref<platform::Error>* error);
// From key → value; a key the map lacks becomes an explicit null.
[[nodiscard]] std::shared_ptr<QMAPIValueObject> QMAPIValueObjectWithPropertiesMap(
    const QMAPIValueObjectClass& valueClass, const platform::Dictionary& properties);
// From a JSON object; `objectMaps` (may be null) gives the API store.
[[nodiscard]] std::shared_ptr<QMAPIValueObject> QMAPIValueObjectWithJSONDictionary(
    const QMAPIValueObjectClass& valueClass, const platform::Id& json, const QMAPIStoreProviding* objectMaps,
    platform::Ref<platform::Error>* error);
// From JSON text: the same value as parsing the text and calling the above, without making objects
// for the document first. Text that is not JSON fails with the reader's error under error 7.
[[nodiscard]] std::shared_ptr<QMAPIValueObject> QMAPIValueObjectWithJSONText(const QMAPIValueObjectClass& valueClass,
                                                                             std::string_view text,
                                                                             const QMAPIStoreProviding* objectMaps,
                                                                             platform::Ref<platform::Error>* error);
// The strict tree of a JSON object (no API store), not a value.
[[nodiscard]] std::shared_ptr<XQTesselTree> QMAPIValueObjectStrictTreeWithJSON(const QMAPIValueObjectClass& valueClass,
                                                                               const platform::Id& json,
                                                                               platform::Ref<platform::Error>* error);
// From a tree, validated against the schema; storable fields are converted into the map.
[[nodiscard]] std::shared_ptr<QMAPIValueObject> QMAPIValueObjectWithTree(
    const QMAPIValueObjectClass& valueClass, const std::shared_ptr<XQTesselTree>& tree,
    const platform::Ref<platform::Dictionary>& storableObjectMap, const std::shared_ptr<QMAPIStore>& store,
    bool shouldOnlyVerifyStorableProperties, platform::Ref<platform::Error>* error);

// Typed constructors of a generated class.
template <class Derived>
class QMAPITypedValueObject : public QMAPIValueObject {
 public:
  using QMAPIValueObject::QMAPIValueObject;

  [[nodiscard]] static platform::Ref<Derived> valueWithJSONDictionary(const platform::Id& json,
                                                                      const QMAPIStoreProviding* objectMaps = nullptr,
                                                                      platform::Ref<platform::Error>* error = nullptr) {
    return std::static_pointer_cast<Derived>(
        QMAPIValueObjectWithJSONDictionary(Derived::modelClass(), json, objectMaps, error));
  }
  [[nodiscard]] static platform::Ref<Derived> valueWithJSONText(std::string_view text,
                                                                const QMAPIStoreProviding* objectMaps = nullptr,
                                                                platform::Ref<platform::Error>* error = nullptr) {
    return std::static_pointer_cast<Derived>(QMAPIValueObjectWithJSONText(Derived::modelClass(), text, objectMaps, error));
  }
  [[nodiscard]] static platform::Ref<Derived> valueWithProperties(const platform::Array& properties,
                                                                  platform::Ref<platform::Error>* error = nullptr) {
    return std::static_pointer_cast<Derived>(QMAPIValueObjectWithProperties(Derived::modelClass(), properties, error));
  }
  [[nodiscard]] static platform::Ref<Derived> valueWithPropertiesMap(const platform::Dictionary& properties) {
    return std::static_pointer_cast<Derived>(QMAPIValueObjectWithPropertiesMap(Derived::modelClass(), properties));
  }
  [[nodiscard]] static platform::Ref<Derived> valueWithTree(const std::shared_ptr<XQTesselTree>& tree,
                                                            const std::shared_ptr<QMAPIStore>& store,
                                                            platform::Ref<platform::Error>* error = nullptr) {
    return std::static_pointer_cast<Derived>(
        QMAPIValueObjectWithTree(Derived::modelClass(), tree, nullptr, store, false, error));
  }
};
