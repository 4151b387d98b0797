// What the generated base user (qm_base_user.h, made from apimodels/generated/api_types.table)
// is built of besides its accessors: the key view handed to the storable base with every access,
// the field table's record, and the record of prepared storable fields that the dictionary
// update passes from its first phase to its second.
#pragma once

#include <cstdint>
#include <string_view>
#include <typeinfo>

#include "apimodels/generated/api_types.h"
#include "graphqlmodel/storable/storable_object.h"
#include "platform/objects/object.h"

class QMBaseUser;

// The field table holds no addresses: its texts are offsets into one block of characters, and
// its accessors are row numbers that a generated switch dispatches on. A table of addresses in a
// position-independent program is relocated (every page of it written) at each start; this one
// stays read-only, shared, and is read only where a lookup touches it.
extern const char QMBaseUserFieldStrings[];

// A field's key as the storable base reads it: where the key's characters (no terminator) start
// in QMBaseUserFieldStrings, and their length in bytes.
struct QMBaseUserKeyView {
  uint32_t offset;
  uint32_t length;

  [[nodiscard]] std::string_view view() const { return {QMBaseUserFieldStrings + offset, length}; }
};

// One text of the field table (a nul-terminated offset into QMBaseUserFieldStrings); reads as a
// C string, null where the row has none.
struct QMBaseUserText {
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t offset;

  // NOLINTNEXTLINE(google-explicit-constructor): rows read as the C strings they name.
  operator const char*() const { return offset == kNone ? nullptr : QMBaseUserFieldStrings + offset; }
};

// A row's getter and setter: calls the generated accessor of row `row`.
struct QMBaseUserFieldGetter {
  uint16_t row;
  platform::Id operator()(QMBaseUser& user) const;
};
struct QMBaseUserFieldSetter {
  uint16_t row;
  // Hands `value` to the setter when it has the setter's type, else nil (an explicit null).
  void operator()(QMBaseUser& user, const platform::Id& value) const;
};

// How a field is read and written (and how the dictionary update converts its value).
enum class QMBaseUserFieldType : uint8_t {
  Bool,          // a number holding a boolean
  String,        // a string (IDs and enumeration strings included)
  Int,           // a number holding a 32-bit integer
  Long,          // a number holding a 32-bit or a 64-bit integer
  Float,         // a number holding a double
  Value,         // a value object of `className`
  ValueList,     // an array of value objects of `className`
  StringList,    // an array of strings
  IntList,       // an array of numbers
  StorableList,  // an array of storable objects
};

// One row of the user's field table.
struct QMBaseUserField {
  QMBaseUserText key;        // "channels_info"
  QMBaseUserKeyView keyView;
  QMBaseUserText className;  // value and value-list fields: the (element) value class; else null
  QMBaseUserFieldType type;
  bool isPrivate;            // the accessors carry "_private_": the user model wraps the field
  QMBaseUserText getterName;
  QMBaseUserFieldGetter get;
  QMBaseUserFieldSetter set;
};

// The row of the user's field table for a server key; null for a key the table lacks.
[[nodiscard]] const QMBaseUserField* QMBaseUserFieldForKey(std::string_view key);

// `value` as a `T`, null when it is no `T`. An object of exactly the class `T` is taken without a
// dynamic cast: the dictionary update hands each setter an object of the setter's own type.
template <class T>
[[nodiscard]] platform::Ref<T> QMBaseUserFieldValueAs(const platform::Id& value) {
  if (!value) return platform::cast<T>(value);
  const platform::Object& object = *value;
  if (typeid(object) == typeid(T)) return std::static_pointer_cast<T>(value);
  return platform::cast<T>(value);
}

// One prepared field: whether the second phase writes it, and the value it writes (nil included).
struct QMBaseUser_StorableObjectsPair {
  bool present = false;
  platform::Id value;
};

// The storable-bearing fields that the first phase prepares, in this order. A clear flag leaves
// the field alone; the references are strong, so the record keeps the prepared objects alive
// until the second phase has written them.
struct QMBaseUser_StorableObjects {
  QMBaseUser_StorableObjectsPair expiringDiscount;             // "expiring_discount"
  QMBaseUser_StorableObjectsPair upcomingEvents;               // "upcoming_events"
  QMBaseUser_StorableObjectsPair chainingSuggestions;          // "chaining_suggestions"
  QMBaseUser_StorableObjectsPair profileContextFacepileUsers;  // "profile_context_facepile_users"
  QMBaseUser_StorableObjectsPair creatorShoppingInfo;          // "creator_shopping_info"
  QMBaseUser_StorableObjectsPair chainingUpsellCards;          // "chaining_upsell_cards"
};
