// Keyed JSON coding (the platform's `JSONEncoder` / `JSONDecoder` in their default
// configuration) for types that list their fields by key. Plain JSON values are in
// platform/formats/json.h; this layer adds the typed, keyed view and its decoding errors.
//
// What the default configuration writes, and what readers may rely on:
// - compact output (no spaces or line breaks), "/" inside strings escaped as "\/", key order
//   unspecified;
// - an absent optional field is omitted (never written as null);
// - bytes (`Data`) as padded standard Base64 (RFC 4648, "+" and "/", "=" padding, no line
//   breaks); URLs as their absolute string.
//
// Reading: every `decodeIfPresent` accepts an absent key and a JSON null as "absent"; a present
// value of the wrong type, Base64 that does not decode, text that is not a URL, or a top level of
// the wrong kind is a decoding error for the whole document. Decoding errors are thrown as
// `DecodingError` inside the `decode` functions of the coded types (that is how a nested failure
// unwinds the whole document) and reach the caller of `JSONDecoder` as an `Error` in
// "NSCocoaErrorDomain": 4864 for a type mismatch or corrupt data, 4865 for a missing key or
// value, with "NSDebugDescription" and "NSCodingPath" (keys and indexes joined by ".").
// Encoding fails (code 4866) only for values JSON cannot hold: text that is not UTF-8, reals
// that are not finite.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/formats/coder_errors.h"
#include "platform/formats/json.h"
#include "platform/objects/object.h"
#include "platform/url/url.h"

namespace platform {

/// Padded standard Base64 of `bytes`, without line breaks.
[[nodiscard]] std::string base64Encode(const std::vector<uint8_t>& bytes);
/// The bytes of padded standard Base64 text; nullopt for any other text (wrong length, a
/// character outside the alphabet, misplaced padding or non-zero bits after the last byte).
[[nodiscard]] std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

/// A decoding failure: its kind, the error code (4864 or 4865), the coding path and a description.
class DecodingError : public std::runtime_error {
 public:
  /// The decoding error's case: a value of the wrong JSON type, a null where a value is
  /// required, a required key that is absent, or a value that is well-typed but unusable.
  enum class Kind { TypeMismatch, ValueNotFound, KeyNotFound, DataCorrupted };

  /// The kind follows from the code: 4865 a missing key, anything else corrupt data.
  DecodingError(long long code, std::string codingPath, std::string description);
  DecodingError(Kind kind, std::string codingPath, std::string description);
  [[nodiscard]] Kind kind() const { return kind_; }
  /// "typeMismatch", "valueNotFound", "keyNotFound" or "dataCorrupted".
  [[nodiscard]] const char* kindName() const;
  [[nodiscard]] long long code() const { return code_; }
  [[nodiscard]] const std::string& codingPath() const { return codingPath_; }
  [[nodiscard]] const std::string& description() const { return description_; }
  /// The platform error the decoder hands its caller.
  [[nodiscard]] Ref<Error> toError() const;

 private:
  Kind kind_;
  long long code_;
  std::string codingPath_;
  std::string description_;
};

/// The keyed container of one JSON object being written (`KeyedEncodingContainer`): members are
/// appended as compact JSON text to the encoder's output as they are encoded, in call order; each
/// key is encoded at most once. Text that is not UTF-8 and non-finite reals throw `Exception`,
/// which `JSONEncoder` turns into its encoding error. Made by `JSONEncoder` only.
class KeyedEncoder {
 public:
  void encode(std::string_view key, std::string_view value);
  void encode(std::string_view key, const std::string& value) { encode(key, std::string_view(value)); }
  void encode(std::string_view key, bool value);
  void encode(std::string_view key, int64_t value);
  void encode(std::string_view key, double value);
  void encode(std::string_view key, const Data& value);
  void encode(std::string_view key, const URL& value);

  /// Writes the key only when the value is present.
  template <class T>
  void encodeIfPresent(std::string_view key, const std::optional<T>& value) {
    if (value) encode(key, *value);
  }
  template <class T>
  void encodeIfPresent(std::string_view key, const Ref<T>& value) {
    if (value) encode(key, *value);
  }
  void encodeIfPresent(std::string_view key, const Ref<String>& value) {
    if (value) encode(key, value->utf8());
  }

  /// A nested keyed container under `key` (`nestedContainer(keyedBy:forKey:)`): `write` gets its
  /// encoder and fills it; an object with no members is written "{}".
  template <class Write>
  void encodeNested(std::string_view key, Write&& write) {
    beginMember(key);
    out_.push_back('{');
    KeyedEncoder nested(out_);
    write(nested);
    out_.push_back('}');
  }

  KeyedEncoder(const KeyedEncoder&) = delete;
  KeyedEncoder& operator=(const KeyedEncoder&) = delete;

 private:
  friend class JSONEncoder;
  explicit KeyedEncoder(std::string& out) : out_(out) {}
  void beginMember(std::string_view key);
  std::string& out_;
  bool first_ = true;
};

/// The keyed container of one JSON object being read (`KeyedDecodingContainer`). Every method
/// throws `DecodingError` as described at the top of this file. Containers read the parsed text
/// directly; nested ones share it, so each is cheap to make and to copy.
class KeyedDecoder {
 public:
  /// The container of the top-level object of `bytes`, reporting failures at `codingPath`:
  /// corrupt data when the bytes are not JSON, a type mismatch when the top level is no object.
  [[nodiscard]] static KeyedDecoder forJSON(std::string_view bytes, std::string codingPath);

  [[nodiscard]] std::optional<std::string> decodeStringIfPresent(std::string_view key) const;
  [[nodiscard]] std::optional<bool> decodeBoolIfPresent(std::string_view key) const;
  [[nodiscard]] std::optional<int64_t> decodeIntegerIfPresent(std::string_view key) const;
  [[nodiscard]] std::optional<double> decodeDoubleIfPresent(std::string_view key) const;
  [[nodiscard]] Ref<Data> decodeDataIfPresent(std::string_view key) const;
  [[nodiscard]] Ref<URL> decodeURLIfPresent(std::string_view key) const;

  /// The same, for a key that must be present (4865 when it is absent or null).
  [[nodiscard]] std::string decodeString(std::string_view key) const;
  [[nodiscard]] bool decodeBool(std::string_view key) const;
  [[nodiscard]] int64_t decodeInteger(std::string_view key) const;
  [[nodiscard]] double decodeDouble(std::string_view key) const;

  [[nodiscard]] bool contains(std::string_view key) const;
  /// The keys (and "Index N" for array elements) from the top of the document to this container,
  /// joined by "." after the path the document was read at. Worked out when asked, which is
  /// when a failure is reported: making a nested container costs no text.
  [[nodiscard]] std::string codingPath() const;

  /// Every key of the container, in the text's order (`allKeys`); a repeated key once.
  [[nodiscard]] std::vector<std::string> allKeys() const;
  /// Calls `visit(key)` for each key in the text's order, a repeated key each time it stands
  /// there: for readers that look for several keys in one pass, without copying any.
  template <class Visit>
  void forEachKey(Visit&& visit) const {
    tree_->forEachMember(object_, [&](uint32_t key, uint32_t) { visit(tree_->text(key)); });
  }

  /// The keyed container under `key` (`nestedContainer(keyedBy:forKey:)`): key not found when
  /// absent, value not found for null, type mismatch for anything but an object.
  [[nodiscard]] KeyedDecoder nestedContainer(std::string_view key) const;

 private:
  friend class JSONDecoder;
  KeyedDecoder(Ref<const JSONTree> tree, uint32_t object, Ref<const std::string> documentPath)
      : tree_(std::move(tree)), object_(object), documentPath_(std::move(documentPath)) {}

  /// The node under `key`; null when absent or JSON null.
  [[nodiscard]] const JSONTree::Node* value(std::string_view key) const;
  /// The text under `key` when present and not null; a type mismatch for any other value.
  [[nodiscard]] std::optional<std::string_view> textIfPresent(std::string_view key) const;
  [[nodiscard]] std::string pathTo(std::string_view key) const;
  [[noreturn]] void typeMismatch(std::string_view key, std::string_view expected) const;
  [[noreturn]] void missing(std::string_view key) const;
  template <class T>
  T require(std::string_view key, std::optional<T> value) const {
    if (!value) missing(key);
    return std::move(*value);
  }

  Ref<const JSONTree> tree_;
  uint32_t object_;
  Ref<const std::string> documentPath_;  // where the whole document was read; null for the top
};

/// A type that writes itself into one keyed container.
class Encodable {
 public:
  virtual ~Encodable() = default;
  virtual void encode(KeyedEncoder& encoder) const = 0;
};

/// `JSONEncoder` in its default configuration.
class JSONEncoder {
 public:
  /// One value as a JSON object; nullopt with `error` (4866) when JSON cannot hold a value.
  [[nodiscard]] static std::optional<std::string> encode(const Encodable& value, Ref<Error>* error = nullptr) {
    return encodeAll({&value}, false, error);
  }

  /// A list of values as a JSON array of objects ("[]" when empty). `T` derives from Encodable.
  template <class T>
  [[nodiscard]] static std::optional<std::string> encodeArray(const std::vector<Ref<T>>& values,
                                                              Ref<Error>* error = nullptr) {
    std::vector<const Encodable*> all;
    all.reserve(values.size());
    for (const Ref<T>& value : values) all.push_back(value.get());
    return encodeAll(all, true, error);
  }

 private:
  [[nodiscard]] static std::optional<std::string> encodeAll(const std::vector<const Encodable*>& values, bool asArray,
                                                            Ref<Error>* error);
};

/// `JSONDecoder` in its default configuration. `T` provides
/// `static Ref<T> decode(const KeyedDecoder&)`, which may throw `DecodingError`.
class JSONDecoder {
 public:
  template <class T>
  [[nodiscard]] static Ref<T> decode(std::string_view bytes, Ref<Error>* error = nullptr) {
    try {
      return T::decode(KeyedDecoder::forJSON(bytes, ""));
    } catch (const DecodingError& e) {
      return fail<Ref<T>>(e, error);
    }
  }

  /// A JSON array of objects; nullopt with `error` when any element fails.
  template <class T>
  [[nodiscard]] static std::optional<std::vector<Ref<T>>> decodeArray(std::string_view bytes,
                                                                      Ref<Error>* error = nullptr) {
    try {
      std::vector<KeyedDecoder> elements = topLevelArray(bytes);
      std::vector<Ref<T>> values;
      values.reserve(elements.size());
      for (const KeyedDecoder& element : elements) values.push_back(T::decode(element));
      return values;
    } catch (const DecodingError& e) {
      return fail<std::optional<std::vector<Ref<T>>>>(e, error);
    }
  }

 private:
  /// The containers of a top-level array's elements ("Index N"); an element that is no object is
  /// a type mismatch at its index.
  [[nodiscard]] static std::vector<KeyedDecoder> topLevelArray(std::string_view bytes);
  template <class R>
  static R fail(const DecodingError& e, Ref<Error>* error) {
    if (error != nullptr) *error = e.toError();
    return R{};
  }
};

}  // namespace platform
