// Read-only wrappers around parsed JSON (`QMJSONObject`, `QMJSONArray`) with forgiving typed
// accessors, the tagged JSON value (`QMJSONValue`), and the conversions behind them. Values may
// also arrive as JSON text inside a string ("[1, 2]", "{\"a\": 1}"), which the object and array
// accessors parse through the guarded serialization (json_serialization.h).
//
// The accessors never report errors or throw: a missing key, a value of the wrong type,
// unparsable text or the text "null" give null. Only an index beyond the end of a `QMJSONArray`
// throws (kRangeException), as the underlying array does.
//
// Wrappers and values are immutable once made and may be read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/value_object.h"
#include "platform/objects/object.h"

namespace support::json {

class QMJSONArray;
class QMJSONValue;

/// An immutable dictionary from parsed JSON.
class QMJSONObject final : public platform::Object {
 public:
  /// Wraps the empty dictionary.
  QMJSONObject();
  /// Keeps an immutable copy of `dictionary` (null wraps the empty dictionary).
  explicit QMJSONObject(const platform::Ref<platform::Dictionary>& dictionary);

  [[nodiscard]] size_t count() const { return dict_->count(); }
  [[nodiscard]] platform::Ref<platform::Array> allKeys() const { return dict_->allKeys(); }
  [[nodiscard]] const platform::Ref<platform::Dictionary>& dictionary() const { return dict_; }

  /// The value's text (`QMJSONTextForValue`).
  [[nodiscard]] platform::Ref<platform::String> stringForKey(std::string_view key) const;
  /// The value as an object wrapper (`QMJSONObjectFromValue`).
  [[nodiscard]] platform::Ref<QMJSONObject> objectForKey(std::string_view key) const;
  /// The value as an array wrapper (`QMJSONArrayFromValue`).
  [[nodiscard]] platform::Ref<QMJSONArray> arrayForKey(std::string_view key) const;
  /// Null when the key is absent, else the value as a `QMJSONValue` (null for a value that is
  /// not JSON).
  [[nodiscard]] platform::Ref<QMJSONValue> objectForKeyedSubscript(std::string_view key) const;

  [[nodiscard]] std::string className() const override { return "QMJSONObject"; }
  /// Equal only to another `QMJSONObject` with an equal dictionary.
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override { return dict_->hash(); }
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override {
    return dict_->descriptionWithIndent(level);
  }
  [[nodiscard]] std::string debugDescription() const { return dict_->description(); }

 private:
  platform::Ref<platform::Dictionary> dict_;
};

/// An immutable array from parsed JSON.
class QMJSONArray final : public platform::Object {
 public:
  QMJSONArray();
  explicit QMJSONArray(const platform::Ref<platform::Array>& array);

  [[nodiscard]] size_t count() const { return array_->count(); }
  [[nodiscard]] const platform::Ref<platform::Array>& array() const { return array_; }

  /// The element as an object wrapper; throws kRangeException beyond the end.
  [[nodiscard]] platform::Ref<QMJSONObject> objectAtIndex(size_t index) const;
  /// The element as a `QMJSONValue`; throws kRangeException beyond the end.
  [[nodiscard]] platform::Ref<QMJSONValue> objectAtIndexedSubscript(size_t index) const;

  [[nodiscard]] std::string className() const override { return "QMJSONArray"; }
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override { return array_->hash(); }
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override {
    return array_->descriptionWithIndent(level);
  }
  [[nodiscard]] std::string debugDescription() const { return array_->description(); }

 private:
  platform::Ref<platform::Array> array_;
};

/// One JSON value, tagged by `subtype`; only the field of its subtype is set. Equality and hash
/// come from the fields (foundation/value_object.h).
class QMJSONValue final : public foundation::KVIvarBasedEqualityObject {
 public:
  enum Subtype : uint64_t { kNull = 0, kBoolean = 1, kNumber = 2, kString = 3, kArray = 4, kObject = 5 };

  [[nodiscard]] uint64_t subtype() const { return subtype_; }
  [[nodiscard]] bool boolean() const { return boolean_; }
  [[nodiscard]] const platform::Ref<platform::Number>& number() const { return number_; }
  [[nodiscard]] const platform::Ref<platform::String>& string() const { return string_; }
  [[nodiscard]] const platform::Ref<QMJSONArray>& jsonArray() const { return jsonArray_; }
  [[nodiscard]] const platform::Ref<QMJSONObject>& jsonObject() const { return jsonObject_; }

  [[nodiscard]] const foundation::FieldTable& fieldTable() const override;
  [[nodiscard]] std::string className() const override { return "QMJSONValue"; }

 private:
  friend platform::Ref<QMJSONValue> QMJSONValueFromObject(const platform::Id& value);

  uint64_t subtype_ = kNull;
  bool boolean_ = false;
  platform::Ref<platform::Number> number_;
  platform::Ref<platform::String> string_;
  platform::Ref<QMJSONArray> jsonArray_;
  platform::Ref<QMJSONObject> jsonObject_;
};

/// A type with no state and no operations of its own; other layers may name it.
class QMJSONValueMatcher {};

/// A new wrapper holding an immutable copy of the collection.
[[nodiscard]] platform::Ref<QMJSONArray> QMJSONArrayWrap(const platform::Ref<platform::Array>& array);
[[nodiscard]] platform::Ref<QMJSONObject> QMJSONObjectWrap(const platform::Ref<platform::Dictionary>& dictionary);

/// An Array wrapped; a String holding JSON array text (after trimming white space and newlines)
/// parsed and wrapped; everything else, "null" in any case, and unparsable text: null.
[[nodiscard]] platform::Ref<QMJSONArray> QMJSONArrayFromValue(const platform::Id& value);
/// The same for dictionaries and JSON object text.
[[nodiscard]] platform::Ref<QMJSONObject> QMJSONObjectFromValue(const platform::Id& value);
/// "true"/"false" for booleans, a number's description, a string itself; null otherwise (JSON
/// text inside strings is not parsed).
[[nodiscard]] platform::Ref<platform::String> QMJSONTextForValue(const platform::Id& value);
/// Null → subtype 0, boolean → 1, other Number → 2, String → 3, Array → 4 (wrapped),
/// Dictionary → 5 (wrapped); anything else (null included) → null.
[[nodiscard]] platform::Ref<QMJSONValue> QMJSONValueFromObject(const platform::Id& value);
/// Null for null and for the Null singleton, else the value.
[[nodiscard]] platform::Id QMNilIfNull(const platform::Id& value);
/// A String itself; a URL's absolute string; a Number's string value; otherwise null.
[[nodiscard]] platform::Ref<platform::String> QMStringFromJSONValue(const platform::Id& value);

}  // namespace support::json
