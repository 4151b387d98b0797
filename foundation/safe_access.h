// Typed, forgiving readers for decoded payloads (JSON, property lists, push payloads), the
// `qm_` group: the Null placeholder reads as nothing, a value of the wrong class reads as nothing
// or as the caller's default, scalars come from any Number or String (text by the platform's
// prefix rules), and nested dictionaries are walked by dotted key paths. URLs from text go
// through QMURLFromString (url_from_string.h).
//
// Nothing here throws or fails loudly; only `qm_objectForKeyPath` reports an error, when the
// path runs through a value that is not a dictionary. A null key reads as absent.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/objects/object.h"
#include "platform/url/url.h"

namespace foundation {

/// A dictionary key: any object, or text (made into a String).
class SafeKey {
 public:
  SafeKey(platform::Id key) : key_(std::move(key)) {}  // NOLINT(google-explicit-constructor)
  template <class T, class = std::enable_if_t<std::is_base_of_v<platform::Object, T>>>
  SafeKey(platform::Ref<T> key) : key_(std::move(key)) {}                // NOLINT
  SafeKey(std::string_view key) : key_(platform::str(std::string(key))) {}  // NOLINT
  SafeKey(const char* key) : SafeKey(std::string_view(key)) {}            // NOLINT
  SafeKey(const std::string& key) : SafeKey(std::string_view(key)) {}     // NOLINT
  [[nodiscard]] const platform::Id& id() const { return key_; }

 private:
  platform::Id key_;
};

/// Domain and code of the error that `qm_objectForKeyPath` reports.
inline constexpr const char* kSafeDictionaryErrorDomain = "Safe Dictionary Domain";
inline constexpr long long kSafeDictionaryKeyPathError = 100;

/// The value, or null when absent or the Null singleton.
[[nodiscard]] platform::Id qm_objectForKeyOrNil(const platform::Dictionary& d, const SafeKey& key);
[[nodiscard]] platform::Ref<platform::String> qm_stringForKeyOrNil(const platform::Dictionary& d,
                                                                   const SafeKey& key);
[[nodiscard]] platform::Ref<platform::Array> qm_arrayForKeyOrNil(const platform::Dictionary& d,
                                                                 const SafeKey& key);
[[nodiscard]] platform::Ref<platform::Dictionary> qm_dictionaryForKeyOrNil(
    const platform::Dictionary& d, const SafeKey& key);
/// A URL value as it is; a String through `QMURLFromString` without encoding (may be null);
/// anything else null.
[[nodiscard]] platform::Ref<platform::URL> qm_urlForKeyOrNil(const platform::Dictionary& d,
                                                             const SafeKey& key);

[[nodiscard]] platform::Ref<platform::String> qm_stringForKey(
    const platform::Dictionary& d, const SafeKey& key,
    platform::Ref<platform::String> defaultValue);
[[nodiscard]] platform::Ref<platform::Dictionary> qm_dictionaryForKey(
    const platform::Dictionary& d, const SafeKey& key,
    platform::Ref<platform::Dictionary> defaultValue);

// Scalars: a Number or String answers its own accessor; anything else (and nothing) gives the
// default. Out-of-range text and numbers saturate; a float beyond its range is ±infinity.
[[nodiscard]] bool qm_boolForKey(const platform::Dictionary& d, const SafeKey& key,
                                 bool defaultValue = false);
[[nodiscard]] long long qm_integerForKey(const platform::Dictionary& d, const SafeKey& key,
                                         long long defaultValue);
[[nodiscard]] double qm_doubleForKey(const platform::Dictionary& d, const SafeKey& key,
                                     double defaultValue);
[[nodiscard]] float qm_floatForKey(const platform::Dictionary& d, const SafeKey& key,
                                   float defaultValue);

/// Walks `keyPath` split at every "." through nested dictionaries. A value that is not a
/// dictionary (or nothing) ends the walk when it is the last component; before the last
/// component it fails: null, and `error` (when given) receives an Error in
/// kSafeDictionaryErrorDomain with code kSafeDictionaryKeyPathError and no user info. A final
/// Null singleton reads as null.
[[nodiscard]] platform::Id qm_objectForKeyPath(const platform::Dictionary& d,
                                               std::string_view keyPath,
                                               platform::Ref<platform::Error>* error = nullptr);

/// Calls `perform` exactly once with the value (null for a Null value or a missing key), except
/// that a missing key with `ignoreIfMissing` set calls nothing.
void qm_withObjectForKeyOrNil(const platform::Dictionary& d, const SafeKey& key,
                              bool ignoreIfMissing,
                              const std::function<void(const platform::Id&)>& perform);

/// Stores `object` only when it is neither null nor the Null singleton (and the key is not
/// null); otherwise the dictionary, including an existing entry, is unchanged.
void qm_setIfNotNilObject(platform::MutableDictionary& d, const platform::Id& object,
                          const SafeKey& key);

}  // namespace foundation
