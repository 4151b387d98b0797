// The `qm_` dictionary readers.
#include "foundation/safe_access.h"

#include "foundation/checked_numbers.h"
#include "foundation/url_from_string.h"

namespace foundation {

using platform::cast;
using platform::Dictionary;
using platform::Id;
using platform::Number;
using platform::Ref;
using platform::String;

namespace {

bool isNull(const Id& value) { return value == nullptr || platform::isKind<platform::Null>(value); }

// Returns the stored value as it is, Null placeholder included, so that qm_withObjectForKeyOrNil
// can still tell a stored Null from a missing key.
Id lookup(const Dictionary& d, const Id& key) { return key ? d.objectForKey(key) : nullptr; }

/// Calls `read` with the value when it is a Number or a String; else the default.
template <class T, class NumberRead, class StringRead>
T scalar(const Dictionary& d, const SafeKey& key, T defaultValue, NumberRead numberRead,
         StringRead stringRead) {
  // A stored Null has become null by this point, so it matches neither class below and ends at the
  // default like a missing key.
  Id value = qm_objectForKeyOrNil(d, key);
  // The class of the value decides, not its content: text that is no number still goes to the
  // string accessor, whose answer is returned instead of the default.
  if (auto n = cast<Number>(value)) return numberRead(*n);
  if (auto s = cast<String>(value)) return stringRead(*s);
  return defaultValue;
}

}  // namespace

Id qm_objectForKeyOrNil(const Dictionary& d, const SafeKey& key) {
  Id value = lookup(d, key.id());
  return isNull(value) ? nullptr : value;
}

Ref<String> qm_stringForKeyOrNil(const Dictionary& d, const SafeKey& key) {
  return cast<String>(qm_objectForKeyOrNil(d, key));
}

Ref<platform::Array> qm_arrayForKeyOrNil(const Dictionary& d, const SafeKey& key) {
  return cast<platform::Array>(qm_objectForKeyOrNil(d, key));
}

Ref<Dictionary> qm_dictionaryForKeyOrNil(const Dictionary& d, const SafeKey& key) {
  return cast<Dictionary>(qm_objectForKeyOrNil(d, key));
}

Ref<platform::URL> qm_urlForKeyOrNil(const Dictionary& d, const SafeKey& key) {
  Id value = qm_objectForKeyOrNil(d, key);
  if (auto url = cast<platform::URL>(value)) return url;
  if (auto text = cast<String>(value)) return QMURLFromString(text, false);
  return nullptr;
}

// A value of another class counts as missing too: a Number stored under the key gives the default,
// without conversion to text.
Ref<String> qm_stringForKey(const Dictionary& d, const SafeKey& key, Ref<String> defaultValue) {
  auto value = qm_stringForKeyOrNil(d, key);
  return value ? value : defaultValue;
}

Ref<Dictionary> qm_dictionaryForKey(const Dictionary& d, const SafeKey& key,
                                    Ref<Dictionary> defaultValue) {
  auto value = qm_dictionaryForKeyOrNil(d, key);
  return value ? value : defaultValue;
}

bool qm_boolForKey(const Dictionary& d, const SafeKey& key, bool defaultValue) {
  return scalar<bool>(
      d, key, defaultValue, [](const Number& n) { return n.boolValue(); },
      [](const String& s) { return s.boolValue(); });
}

long long qm_integerForKey(const Dictionary& d, const SafeKey& key, long long defaultValue) {
  return scalar<long long>(
      d, key, defaultValue, [](const Number& n) { return n.integerValue(); },
      [](const String& s) { return s.integerValue(); });
}

double qm_doubleForKey(const Dictionary& d, const SafeKey& key, double defaultValue) {
  return scalar<double>(
      d, key, defaultValue, [](const Number& n) { return n.doubleValue(); },
      [](const String& s) { return s.doubleValue(); });
}

float qm_floatForKey(const Dictionary& d, const SafeKey& key, float defaultValue) {
  // Through double: the narrowing is defined for every value.
  return scalar<float>(
      d, key, defaultValue, [](const Number& n) { return narrowToFloat(n.doubleValue()); },
      [](const String& s) { return narrowToFloat(s.doubleValue()); });
}

// Each round looks up one component and, unless it is the last, steps into the dictionary found.
// For "a.b" the first dot is at 1, so "a" is read and start becomes 2; no further dot is found, so
// "b" is the last. Empty components are looked up as empty keys: "a." reads "a", then "", and an
// empty path reads "" in d itself.
Id qm_objectForKeyPath(const Dictionary& d, std::string_view keyPath, Ref<platform::Error>* error) {
  Id current;
  const Dictionary* dictionary = &d;
  size_t start = 0;
  while (true) {
    size_t dot = keyPath.find('.', start);
    bool last = dot == std::string_view::npos;
    std::string_view component = keyPath.substr(start, last ? std::string_view::npos : dot - start);
    current = dictionary->objectForKey(component);
    if (last) break;
    // The cast gives null for a null pointer as well as for another class, so a missing middle
    // component fails like a wrong one. The raw pointer refers to the object that current holds.
    dictionary = dynamic_cast<const Dictionary*>(current.get());
    if (dictionary == nullptr) {
      // The error is written only here. A missing last component returns null without one, and
      // success leaves the caller's variable as it was.
      if (error) *error = platform::Error::make(kSafeDictionaryErrorDomain, kSafeDictionaryKeyPathError);
      return nullptr;
    }
    start = dot + 1;
  }
  return isNull(current) ? nullptr : current;
}

void qm_withObjectForKeyOrNil(const Dictionary& d, const SafeKey& key, bool ignoreIfMissing,
                              const std::function<void(const Id&)>& perform) {
  Id value = lookup(d, key.id());
  // Tested on the raw value, before Null is turned into null: a stored Null is not missing and
  // still reaches perform, even with ignoreIfMissing set.
  if (!value && ignoreIfMissing) return;
  // Calling an empty std::function would throw std::bad_function_call.
  if (!perform) return;
  perform(isNull(value) ? nullptr : value);
}

void qm_setIfNotNilObject(platform::MutableDictionary& d, const Id& object, const SafeKey& key) {
  // Passing null therefore cannot clear an entry; the old value stays.
  if (isNull(object) || !key.id()) return;
  d.setObject(object, key.id());
}

}  // namespace foundation
