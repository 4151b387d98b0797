// Value semantics of API value objects: diffing identity, copying with changes, conversion to a
// JSON-compatible dictionary and keyed archiving. Equality, hash and copy are the members that
// QMAPIValueObject overrides; what is here builds on them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "apimodels/runtime/value_object.h"

// Archive keys of a value object.
inline constexpr const char* kQMAPIValueObjectTreeArchiveKey = "__Tessel_Tree__";
inline constexpr const char* kQMAPIValueObjectStorableMapArchiveKey = "__Storable_Object_Map__";
// The class name archived storable objects must derive from (in the coding registry) to be read
// back from a storable map.
inline constexpr const char* kQMStorableObjectCodingName = "QMStorableObject";

// `isEqualToDiffableObject:`: the same as isEqual.
[[nodiscard]] bool QMAPIValueObjectIsEqualToDiffableObject(const QMAPIValueObject& value, const platform::Id& other);
// The root node's id in decimal; "" for a value without a tree.
[[nodiscard]] std::string QMAPIValueObjectDiffIdentifier(const QMAPIValueObject& value);

// Records the changes of a copy: field key → value to build with. Every field starts unset (the
// unset sentinel); a setter stores its argument, platform Null for nil (an explicit null).
class QMAPIValueObjectChangesCopier {
 public:
  explicit QMAPIValueObjectChangesCopier(const QMAPIValueObjectSchema& schema);

  // "set" + the getter name with its first character upper-cased + ":".
  [[nodiscard]] static std::string setterName(std::string_view getterName);
  // Upper-cases the first character and leaves the rest; "" stays "".
  [[nodiscard]] static std::string capitalizeString(std::string_view text);

  // Whether `selectorName` ("setCaption:") is the setter of a field.
  [[nodiscard]] bool respondsToSelector(std::string_view selectorName) const;
  // "v@:@" for a setter, "" for anything else.
  [[nodiscard]] std::string methodSignatureForSelector(std::string_view selectorName) const;
  // Set-by-name for key-value callers: stores `value` under the setter's field. False, and
  // nothing stored, for a name that is no setter of the schema.
  bool setValueForSelector(std::string_view selectorName, platform::Id value);
  // What the generated typed setters call.
  void setValueForField(const QMAPIValueObjectField& field, platform::Id value);

  // Starts from the value's own fields: a nil read stays unset unless the value's tree holds
  // the field, where it becomes an explicit null.
  void takeFieldsOf(const QMAPIValueObject& value);

  [[nodiscard]] const QMAPIValueObjectSchema& schema() const { return *schema_; }
  [[nodiscard]] const platform::Ref<platform::MutableDictionary>& propertiesMap() const { return propertiesMap_; }

 private:
  // What every copier of one schema shares, made once per schema: the fields by setter name and
  // each field's key as a platform string (by field index).
  struct SchemaNames;
  [[nodiscard]] static const SchemaNames& namesOf(const QMAPIValueObjectSchema& schema);
  [[nodiscard]] platform::Id keyOf(const QMAPIValueObjectField& field) const;

  const QMAPIValueObjectSchema* schema_;
  const SchemaNames* names_;
  platform::Ref<platform::MutableDictionary> propertiesMap_;
};

using QMAPIValueObjectChanges = std::function<void(QMAPIValueObjectChangesCopier&)>;

// The properties map a block of changes gives, from all-unset or from `value`'s fields.
[[nodiscard]] platform::Ref<platform::MutableDictionary> QMAPIValueObjectPropertiesMapFromUpdates(
    const QMAPIValueObjectSchema& schema, const QMAPIValueObjectChanges& changes);
[[nodiscard]] platform::Ref<platform::MutableDictionary> QMAPIValueObjectPropertiesMapFromObject(
    const QMAPIValueObject& value, const QMAPIValueObjectChanges& changes);

// A new value of `value`'s class with its fields changed by `changes`; null when the changed
// fields do not validate.
[[nodiscard]] std::shared_ptr<QMAPIValueObject> QMAPIValueObjectCopyWithChanges(const QMAPIValueObject& value,
                                                                                const QMAPIValueObjectChanges& changes);
// A new value whose fields are unset except those `changes` sets.
[[nodiscard]] std::shared_ptr<QMAPIValueObject> QMAPIValueObjectWithOptionalFields(
    const QMAPIValueObjectClass& valueClass, const QMAPIValueObjectChanges& changes);
// copyWithChanges on `object`, or valueWithOptionalFields of `valueClass` when it is null.
[[nodiscard]] std::shared_ptr<QMAPIValueObject> QMAPIValueObjectCopyObject(const QMAPIValueObjectClass& valueClass,
                                                                           const QMAPIValueObject* object,
                                                                           const QMAPIValueObjectChanges& changes);

// The value as a JSON-compatible dictionary keyed by the fields' JSON keys: nested values
// converted, set nullable fields without value as platform Null, unset ones left out. Null with
// error 22 naming the first storable field in schema order; null with the nested error when a
// nested value fails; null with error 3 naming the field where a nested value refers back to one
// of its ancestors (that has no JSON form).
[[nodiscard]] platform::Ref<platform::MutableDictionary> QMAPIValueObjectToJSON(const QMAPIValueObject& value,
                                                                               platform::Ref<platform::Error>* error);
// For callers that map arrays of values: toJSON without an error.
[[nodiscard]] platform::Id QMAPIValueObjectToJSONObject(const platform::Id& value);

// The tree bytes of a value: its root and the nodes reachable from it, format version 4; "" when
// the value has no tree.
[[nodiscard]] std::string QMAPIValueObjectTreeArchiveBytes(const XQTesselTree& tree);
// The tree of archived tree bytes (versions 3 and 4); null and an error of the domain
// "Tessel_tree_deserialization_Failed", code 1, with the reader's text under "message" otherwise.
[[nodiscard]] platform::Ref<XQTesselTree> QMAPIValueObjectTreeFromArchiveBytes(std::string_view bytes,
                                                                             platform::Ref<platform::Error>* error);

// Makes `valueClass` decodable by keyed unarchivers (idempotent, thread-safe).
void QMAPIValueObjectRegisterForCoding(const QMAPIValueObjectClass& valueClass);
// Decodes a value of `valueClass` from a coder positioned on its keys: the tree bytes with the
// storable map, else the older one-entry-per-field layout; null when neither gives a value.
[[nodiscard]] std::shared_ptr<QMAPIValueObject> QMAPIValueObjectInitWithCoder(const QMAPIValueObjectClass& valueClass,
                                                                              const platform::Coder& coder);
// A keyed archive whose root is `value`; null (with `error`) when something in it cannot be
// archived.
[[nodiscard]] platform::Ref<platform::Data> QMAPIValueObjectArchivedData(const QMAPIValueObject& value,
                                                                        platform::Ref<platform::Error>* error = nullptr);
// The value of `valueClass` archived in `data`; null for an archive that is damaged or holds
// something else (never throws).
[[nodiscard]] std::shared_ptr<QMAPIValueObject> QMAPIValueObjectUnarchived(const QMAPIValueObjectClass& valueClass,
                                                                           const platform::Data& data,
                                                                           platform::Ref<platform::Error>* error = nullptr);
