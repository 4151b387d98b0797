// The JSON wrappers, the JSON value and the conversions between them.
#include "support/json/json_wrappers.h"

#include "platform/objects/text_trim.h"
#include "platform/url/url.h"
#include "support/json/json_serialization.h"

namespace support::json {

using platform::cast;
using platform::Id;
using platform::Ref;
using platform::String;

namespace {

// Treats a null pointer and the Null singleton alike as absent. QMJSONValueFromObject tests the
// two separately instead, because there an explicit Null is a value of its own.
bool isNull(const Id& value) { return !value || platform::isKind<platform::Null>(value); }

bool equalsNullIgnoringCase(std::string_view s) { return platform::equalsIgnoringASCIICase(s, "null"); }

/// The JSON collection in `text` when it is delimited by `open` … `close`, else null.
Id parseDelimited(const Ref<String>& text, char open, char close) {
  std::string_view trimmed = platform::trimWhitespace(text->utf8());
  if (equalsNullIgnoringCase(trimmed)) return nullptr;
  // The size test comes first because front() and back() are undefined on an empty view. The
  // delimiters screen out ordinary strings before any parsing: " [1, 2]\n" is trimmed to "[1, 2]"
  // and goes on, while "[1, 2" stops here.
  if (trimmed.size() < 2 || trimmed.front() != open || trimmed.back() != close) return nullptr;
  Ref<platform::Error> error;
  Id parsed = QMNilIfNull(QMJSONSerialization::JSONObjectWithData(trimmed, 0, &error));
  // Text can have the right delimiters and still be malformed, such as "[1 2]". The parse error is
  // dropped here, so callers see only null.
  return error ? nullptr : parsed;
}

}  // namespace

// --- QMJSONObject ----------------------------------------------------------------------------

QMJSONObject::QMJSONObject() : dict_(platform::Dictionary::make()) {}

// The copy keeps later changes to a mutable argument out of this wrapper. Null becomes an empty
// dictionary so that the accessors can use dict_ without a check.
QMJSONObject::QMJSONObject(const Ref<platform::Dictionary>& dictionary)
    : dict_(dictionary ? cast<platform::Dictionary>(dictionary->copy()) : platform::Dictionary::make()) {}

Ref<String> QMJSONObject::stringForKey(std::string_view key) const {
  return QMJSONTextForValue(dict_->objectForKey(key));
}

// Nothing is cached: each call builds a new wrapper, and a value held as JSON text is parsed again
// each time. Keep the result when reading several keys from it.
Ref<QMJSONObject> QMJSONObject::objectForKey(std::string_view key) const {
  return QMJSONObjectFromValue(dict_->objectForKey(key));
}

Ref<QMJSONArray> QMJSONObject::arrayForKey(std::string_view key) const {
  return QMJSONArrayFromValue(dict_->objectForKey(key));
}

Ref<QMJSONValue> QMJSONObject::objectForKeyedSubscript(std::string_view key) const {
  Id value = dict_->objectForKey(key);
  // A stored Null yields a value of subtype kNull, so this accessor can tell an explicit null from
  // a missing key, which the typed accessors cannot.
  return value ? QMJSONValueFromObject(value) : nullptr;
}

bool QMJSONObject::isEqual(const platform::Object& other) const {
  if (this == &other) return true;
  const auto* o = dynamic_cast<const QMJSONObject*>(&other);
  return o != nullptr && dict_->isEqual(*o->dict_);
}

// --- QMJSONArray -----------------------------------------------------------------------------

QMJSONArray::QMJSONArray() : array_(std::make_shared<platform::Array>()) {}

QMJSONArray::QMJSONArray(const Ref<platform::Array>& array)
    : array_(array ? cast<platform::Array>(array->copy()) : std::make_shared<platform::Array>()) {}

Ref<QMJSONObject> QMJSONArray::objectAtIndex(size_t index) const {
  return QMJSONObjectFromValue(array_->objectAtIndex(index));
}

Ref<QMJSONValue> QMJSONArray::objectAtIndexedSubscript(size_t index) const {
  return QMJSONValueFromObject(array_->objectAtIndex(index));
}

bool QMJSONArray::isEqual(const platform::Object& other) const {
  if (this == &other) return true;
  // The cast gives null for any other class, so a plain platform::Array with the same elements is
  // not equal to this wrapper.
  const auto* o = dynamic_cast<const QMJSONArray*>(&other);
  return o != nullptr && array_->isEqual(*o->array_);
}

// --- QMJSONValue -----------------------------------------------------------------------------

const foundation::FieldTable& QMJSONValue::fieldTable() const {
  using foundation::field;
  // Built once, on the first call, and shared by all instances. A field added to the class must be
  // listed here too, or equality and hash will not see it.
  static const auto table = foundation::FieldTable::of<QMJSONValue>({
      field("subtype", &QMJSONValue::subtype_),
      field("boolean", &QMJSONValue::boolean_),
      field("number", &QMJSONValue::number_),
      field("string", &QMJSONValue::string_),
      field("jsonArray", &QMJSONValue::jsonArray_),
      field("jsonObject", &QMJSONValue::jsonObject_),
  });
  return table;
}

// --- Conversions -----------------------------------------------------------------------------

Ref<QMJSONArray> QMJSONArrayWrap(const Ref<platform::Array>& array) {
  return std::make_shared<QMJSONArray>(array);
}

Ref<QMJSONObject> QMJSONObjectWrap(const Ref<platform::Dictionary>& dictionary) {
  return std::make_shared<QMJSONObject>(dictionary);
}

Ref<QMJSONArray> QMJSONArrayFromValue(const Id& value) {
  if (isNull(value)) return nullptr;
  if (auto array = cast<platform::Array>(value)) return QMJSONArrayWrap(array);
  if (auto text = cast<String>(value)) {
    Id parsed = parseDelimited(text, '[', ']');
    // The recursion goes one level deep, since the parsed value is a collection and no longer
    // text. Strings inside it stay as they are: "[\"[1]\"]" gives an array whose single element is
    // still the string "[1]".
    return parsed ? QMJSONArrayFromValue(parsed) : nullptr;
  }
  return nullptr;
}

Ref<QMJSONObject> QMJSONObjectFromValue(const Id& value) {
  if (isNull(value)) return nullptr;
  if (auto dictionary = cast<platform::Dictionary>(value)) return QMJSONObjectWrap(dictionary);
  if (auto text = cast<String>(value)) {
    Id parsed = parseDelimited(text, '{', '}');
    return parsed ? QMJSONObjectFromValue(parsed) : nullptr;
  }
  return nullptr;
}

Ref<String> QMJSONTextForValue(const Id& value) {
  if (isNull(value)) return nullptr;
  if (auto n = cast<platform::Number>(value)) {
    // Booleans are Numbers too, so they are picked out before the general number text below.
    if (n->isBool()) return platform::str(n->boolValue() ? "true" : "false");
    return platform::str(n->description());
  }
  return cast<String>(value);
}

Ref<QMJSONValue> QMJSONValueFromObject(const Id& value) {
  if (!value) return nullptr;
  auto v = std::make_shared<QMJSONValue>();
  if (platform::isKind<platform::Null>(value)) {
    v->subtype_ = QMJSONValue::kNull;
  } else if (auto n = cast<platform::Number>(value)) {
    // Without this test true would be tagged kNumber, and boolean_ would stay false.
    if (n->isBool()) {
      v->subtype_ = QMJSONValue::kBoolean;
      v->boolean_ = n->boolValue();
    } else {
      v->subtype_ = QMJSONValue::kNumber;
      v->number_ = n;
    }
  } else if (auto s = cast<String>(value)) {
    v->subtype_ = QMJSONValue::kString;
    v->string_ = s;
  } else if (auto a = cast<platform::Array>(value)) {
    v->subtype_ = QMJSONValue::kArray;
    v->jsonArray_ = QMJSONArrayWrap(a);
  } else if (auto d = cast<platform::Dictionary>(value)) {
    v->subtype_ = QMJSONValue::kObject;
    v->jsonObject_ = QMJSONObjectWrap(d);
  } else {
    return nullptr;
  }
  return v;
}

Id QMNilIfNull(const Id& value) { return isNull(value) ? nullptr : value; }

// Unlike QMJSONTextForValue, this accepts URLs and has no separate case for booleans, which take
// the number's stringValue() like any other Number.
Ref<String> QMStringFromJSONValue(const Id& value) {
  if (auto s = cast<String>(value)) return s;
  if (auto url = cast<platform::URL>(value)) return platform::str(url->absoluteString());
  if (auto n = cast<platform::Number>(value)) return platform::str(n->stringValue());
  return nullptr;
}

}  // namespace support::json
