// `QMDevirtualizedValueObject`: the base of small hand-written immutable records (assertion
// info, the Cairn attribution, networking requests, the gradient-layer configuration). A record
// lists its fields once in a class-info record (a `FieldTable` whose descriptors carry type codes
// and sizes, see value_object.h); the base derives the initialiser name, key-value access,
// keyed coding, equality, hashing and description from it.
//
//   class Pair final : public foundation::QMDevirtualizedValueObject {
//    public:
//     platform::Ref<platform::String> name;
//     int64_t count = 0;
//     static const foundation::FieldTable& internal_classInfo() {
//       static const auto table = foundation::FieldTable::of<Pair>({
//           foundation::field("name", &Pair::name), foundation::field("count", &Pair::count)});
//       return table;
//     }
//     const foundation::FieldTable& fieldTable() const override { return classInfo<Pair>(); }
//     std::string className() const override { return "Pair"; }
//   };
//
// Records are found through one process-wide cache behind a read-write lock: lookups take the
// read lock, the first lookup of a class stores its record under the write lock.
//
// Equality: the same object, or one of exactly the same class with the same record whose fields
// all compare equal (objects by `isEqual`, float and double fields nearly, everything else
// exactly, structures included); skipped fields
// (type code 127 and above) take no part.
// Hash: h starts at the record's address; each field's word v (an object's hash, 0 for nil; an
// integer's value) folds in as t = h + K, h = (K + (t << 6) + (t >> 2) + v) XOR t with
// K = 0x9e3779b97f4a7c15; a structure's word is its first member's. Float and double fields are
// left out: they compare nearly, so 0.1 + 0.2 equals 0.3, and any word of their bits would hash such
// equal records apart.
#pragma once

#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

#include "foundation/value_object.h"

namespace foundation {

/// The record of the class `type`: cached, `make` asked on the first lookup only.
[[nodiscard]] const FieldTable& QMDevirtualizedClassInfoForClass(std::type_index type,
                                                                const FieldTable& (*make)());

class QMDevirtualizedValueObject : public KVValueObject {
 public:
  /// The record of `T` (its `internal_classInfo()`), through the process-wide cache.
  template <class T>
  [[nodiscard]] static const FieldTable& classInfo() {
    return QMDevirtualizedClassInfoForClass(typeid(T), &T::internal_classInfo);
  }

  /// The initialiser selector of a record: "initWith", the first field name with its first
  /// letter raised, then every further field name, each followed by ":" ("initWithMessage:
  /// parameters:isQuickReport:"); empty for a record without fields.
  [[nodiscard]] static std::string initializerSelector(const FieldTable& table);
  /// Whether the record answers `selector`: a getter (a field's name) or its initialiser.
  [[nodiscard]] static bool resolveInstanceMethod(const FieldTable& table, std::string_view selector);

  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  /// "<Class: 0x…; name: value, …>".
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;

  /// The field named `key` as an object (numbers and structures boxed); null for unknown keys.
  [[nodiscard]] platform::Id valueForKey(std::string_view key) const;
  /// Stores `value` in the field named `key` (objects as a copy); false for unknown keys.
  bool setValueForKey(const platform::Id& value, std::string_view key);

  void encodeWithCoder(platform::Coder& coder) const override;
  /// Decodes a `T` (default-constructible); null when a non-nullable object is missing or a
  /// structure entry is not a boxed value of its structure.
  template <class T>
  [[nodiscard]] static platform::Ref<T> decode(const platform::Coder& coder) {
    auto object = std::make_shared<T>();
    return object->initWithCoderStrict(coder) ? object : nullptr;
  }
  /// Registers `T` for decoding under `name`; a malformed archive decodes to null.
  template <class T>
  static void registerForCoding(const std::string& name, const std::string& superclass = "NSObject") {
    platform::Value::registerForCoding();
    platform::CodingRegistry::registerClass(
        name, superclass, [](const platform::Coder& coder) -> platform::Id { return decode<T>(coder); });
  }

 protected:
  /// Ends an initialiser: every object field is replaced by a copy of itself, so a mutable
  /// argument changed later leaves the record as it was.
  void finishInit();

 private:
  bool initWithCoderStrict(const platform::Coder& coder);
};

}  // namespace foundation
