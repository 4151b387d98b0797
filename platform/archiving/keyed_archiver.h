// Keyed archiving (`NSKeyedArchiver` / `NSKeyedUnarchiver`): object graphs to and from the
// platform's keyed-archive property list, with the secure-coding class checks, the keyed `Coder`
// interface that objects write themselves to, and the class-name registry that decoding
// instantiates through.
//
// Archive format (a property list; any reader of the platform's keyed archives reads it):
//
//   { "$archiver": "NSKeyedArchiver", "$version": 100000,
//     "$top":     { "root": UID, ... },          top-level objects by key
//     "$objects": [ "$null", ... ] }             every object once; index 0 is nil
//
// A UID is held as {"CF$UID": n} (its XML spelling; the binary writer turns it into a binary UID
// and the binary reader maps binary UIDs back to the same form). Strings, numbers and immutable data are stored directly in "$objects"; every other
// object is a dictionary of its coded keys plus "$class" → UID of a class description
// {"$classname": name, "$classes": [name, superclass, ..., "NSObject"]}. Built-in values use the
// platform's names and keys: arrays and sets "NS.objects", dictionaries "NS.keys"/"NS.objects",
// dates "NS.time", mutable strings "NS.string", mutable data "NS.data", errors "NSDomain",
// "NSCode", "NSUserInfo", URLs "NS.base"/"NS.relative". A coded key starting with "$" is stored with one more "$" in front.
// Objects are uniqued by identity: an object encoded twice is stored once.
//
// Archives are written as binary property lists with real UIDs, as the platform writes them, so
// any text (NUL and control characters included) is archived. Both XML and binary archives are
// read.
//
// Reading is hardened for outside input: every UID is bounds-checked, reference cycles and
// graphs nested deeper than kMaxDepth are refused, classes are instantiated only through the
// registry, and under secure coding (the default) only classes the caller allowed are decoded.
// Failures never throw: they set the unarchiver's error and further decoding yields null / 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/formats/coder_errors.h"
#include "platform/objects/object.h"

namespace platform {

/// A coded key that a class encodes every time (its archive's fixed key set), made once and kept
/// for the process (a function-local static or a table built once): the key as the archive
/// stores it, its hash and its property-list bytes are worked out when it is made, so an archiver
/// writes it by its number instead of hashing and copying its text for every archive.
class CodingKey {
 public:
  explicit CodingKey(std::string_view key);
  CodingKey(const CodingKey&) = delete;
  CodingKey& operator=(const CodingKey&) = delete;
  CodingKey(CodingKey&&) = default;  // for tables of keys, built once
  CodingKey& operator=(CodingKey&&) = default;

  /// The key as the class passes it.
  [[nodiscard]] std::string_view text() const { return text_; }
  /// The key as the archive stores it (a key starting with "$" gets one more "$").
  [[nodiscard]] std::string_view stored() const { return std::string_view(stored_).substr(storedAt_); }
  [[nodiscard]] size_t storedHash() const { return storedHash_; }
  /// Its text leaf (marker and characters), or empty when the stored key is not ASCII.
  [[nodiscard]] std::string_view encoded() const { return leaf_ ? std::string_view(stored_) : std::string_view(); }
  /// Numbers the keys of the process from 0, in the order they were made.
  [[nodiscard]] uint32_t id() const { return id_; }
  /// How many keys have been made so far.
  [[nodiscard]] static uint32_t count();

 private:
  std::string text_;
  std::string stored_;  // the marker, then the stored key
  size_t storedAt_ = 0;
  size_t storedHash_ = 0;
  bool leaf_ = false;  // whether `stored_` is the key's text leaf
  uint32_t id_ = 0;
};

/// The keyed encoder/decoder an object writes itself to and reads itself from (`NSCoder`, keyed
/// methods). An archiver only encodes and an unarchiver only decodes: the other half answers
/// null / false / 0 and does nothing.
class Coder {
 public:
  virtual ~Coder() = default;

  virtual void encodeObject(const Id& object, std::string_view key);
  virtual void encodeBool(bool value, std::string_view key);
  virtual void encodeInt32(int32_t value, std::string_view key);
  virtual void encodeInt64(int64_t value, std::string_view key);
  virtual void encodeFloat(float value, std::string_view key);
  virtual void encodeDouble(double value, std::string_view key);
  // The same by a `CodingKey`; unless a coder does better, as by the key's text.
  virtual void encodeObject(const Id& object, const CodingKey& key) { encodeObject(object, key.text()); }
  virtual void encodeBool(bool value, const CodingKey& key) { encodeBool(value, key.text()); }
  virtual void encodeInt32(int32_t value, const CodingKey& key) { encodeInt32(value, key.text()); }
  virtual void encodeInt64(int64_t value, const CodingKey& key) { encodeInt64(value, key.text()); }
  virtual void encodeDouble(double value, const CodingKey& key) { encodeDouble(value, key.text()); }

  [[nodiscard]] virtual bool containsValueForKey(std::string_view key) const;
  /// Whether the key holds an object (a reference into "$objects", as encodeObject writes), as
  /// opposed to a scalar stored inline (encodeInt64 and friends). Lets a class read both forms
  /// when its archive form changed from one to the other.
  [[nodiscard]] virtual bool containsObjectForKey(std::string_view key) const;
  /// Without class check; refused (null and an error) while `requiresSecureCoding`.
  [[nodiscard]] virtual Id decodeObject(std::string_view key) const;
  /// The object if its class is one of `classNames` or a subclass of one (by the local
  /// registry, not by what the archive claims); else null and an error.
  [[nodiscard]] virtual Id decodeObjectOfClasses(const std::vector<std::string>& classNames,
                                                 std::string_view key) const;
  [[nodiscard]] Id decodeObjectOfClass(const std::string& className, std::string_view key) const {
    return decodeObjectOfClasses({className}, key);
  }
  /// As `decodeObjectOfClasses`, except that an object whose own class is not allowed reads as
  /// absent (null, the coding goes on) and is never instantiated. For fields whose wrong class
  /// should cost only that field; anything malformed, or a disallowed class deeper inside the
  /// object, still fails the coding.
  [[nodiscard]] virtual Id decodeObjectOfClassesOrNull(const std::vector<std::string>& classNames,
                                                       std::string_view key) const;
  /// The array under `key` with only its elements whose own class is one of `elementClassNames`
  /// (or a subclass); the others are dropped and never instantiated. Null when the key holds no
  /// array; `dropped` (when given) receives how many elements were left out. For list fields
  /// whose stray elements should cost only those elements; anything malformed (a nil element, a
  /// reference out of range) still fails the coding.
  [[nodiscard]] virtual Ref<Array> decodeArrayOfObjectsOfClassesOrNull(const std::vector<std::string>& elementClassNames,
                                                                       std::string_view key,
                                                                       size_t* dropped = nullptr) const;
  // Scalars: a missing key or an entry of another type gives false / 0; integers saturate to
  // the requested width, reals read as integers truncate toward zero.
  [[nodiscard]] virtual bool decodeBool(std::string_view key) const;
  [[nodiscard]] virtual int32_t decodeInt32(std::string_view key) const;
  [[nodiscard]] virtual int64_t decodeInt64(std::string_view key) const;
  [[nodiscard]] virtual float decodeFloat(std::string_view key) const;
  [[nodiscard]] virtual double decodeDouble(std::string_view key) const;
  // The same by a `CodingKey`; unless a coder does better, as by the key's text. (A keyed
  // unarchiver remembers where a record's keys are by the key's number.)
  [[nodiscard]] virtual bool containsValueForKey(const CodingKey& key) const { return containsValueForKey(key.text()); }
  [[nodiscard]] virtual bool containsObjectForKey(const CodingKey& key) const { return containsObjectForKey(key.text()); }
  [[nodiscard]] virtual Id decodeObjectOfClassesOrNull(const std::vector<std::string>& classNames,
                                                       const CodingKey& key) const {
    return decodeObjectOfClassesOrNull(classNames, key.text());
  }
  [[nodiscard]] virtual Ref<Array> decodeArrayOfObjectsOfClassesOrNull(const std::vector<std::string>& elementClassNames,
                                                                       const CodingKey& key) const {
    return decodeArrayOfObjectsOfClassesOrNull(elementClassNames, key.text());
  }
  [[nodiscard]] virtual bool decodeBool(const CodingKey& key) const { return decodeBool(key.text()); }
  [[nodiscard]] virtual int64_t decodeInt64(const CodingKey& key) const { return decodeInt64(key.text()); }

  [[nodiscard]] virtual bool requiresSecureCoding() const { return true; }
  /// Marks the coding as failed (`failWithError:`); the first error is kept.
  virtual void failWithError(Ref<Error> error) const;
  [[nodiscard]] const Ref<Error>& error() const { return error_; }

 protected:
  mutable Ref<Error> error_;
};

/// An object that can be archived (`NSSecureCoding`). Decoding goes through the factory
/// registered for its class name in `CodingRegistry`.
class Coding {
 public:
  virtual ~Coding() = default;
  /// The class name recorded in the archive (`classForCoder`).
  [[nodiscard]] virtual std::string classForCoder() const = 0;
  virtual void encodeWithCoder(Coder& coder) const = 0;
};

/// Class name → how to decode it and what it derives from. The platform's value classes
/// ("NSString", "NSArray", "NSMutableDictionary", ...) are always present. Thread-safe.
class CodingRegistry {
 public:
  /// Builds an object from the coder positioned on its coded keys; null (optionally after
  /// `coder.failWithError`) refuses it.
  using Factory = std::function<Id(const Coder& coder)>;
  /// What a factory's null result means when it did not call `failWithError`: by default the
  /// object is refused and the coding fails (4864); `Absent` lets a class decline to decode as the
  /// platform's `initWithCoder:` returning nil does: the entry reads as nil and the coding goes
  /// on without an error.
  enum class NullResult : uint8_t { Fails, Absent };

  /// Adds or replaces a class. `superclass` is "NSObject" for a root class.
  static void registerClass(const std::string& name, const std::string& superclass, Factory factory,
                            NullResult nullResult = NullResult::Fails);
  [[nodiscard]] static bool isRegistered(const std::string& name);
  /// `name`, its superclass, ..., "NSObject"; just `name` and "NSObject" when unknown.
  [[nodiscard]] static std::vector<std::string> classHierarchy(const std::string& name);
  /// Whether `name` is `ancestor` or derives from it.
  [[nodiscard]] static bool isSubclass(const std::string& name, const std::string& ancestor);
};

/// Error domain and codes of archiving (the platform's coder errors).
inline constexpr const char* kCoderErrorDomain = "NSCocoaErrorDomain";

/// Writes objects into a keyed archive. Use once: encode, then `encodedData`.
class KeyedArchiver final : public Coder {
 public:
  /// Graphs nested deeper than this fail (the unarchiver would refuse them).
  static constexpr size_t kMaxDepth = 512;

  KeyedArchiver();
  ~KeyedArchiver() override;

  /// The archive of `root` under "root" in "$top", or null with `error` when some object in the
  /// graph cannot be archived (not a platform value and not `Coding`).
  [[nodiscard]] static Ref<Data> archivedDataWithRootObject(const Id& root, Ref<Error>* error = nullptr);

  void encodeObject(const Id& object, std::string_view key) override;
  void encodeBool(bool value, std::string_view key) override;
  void encodeInt32(int32_t value, std::string_view key) override;
  void encodeInt64(int64_t value, std::string_view key) override;
  void encodeFloat(float value, std::string_view key) override;
  void encodeDouble(double value, std::string_view key) override;
  void encodeObject(const Id& object, const CodingKey& key) override;
  void encodeBool(bool value, const CodingKey& key) override;
  void encodeInt32(int32_t value, const CodingKey& key) override;
  void encodeInt64(int64_t value, const CodingKey& key) override;
  void encodeDouble(double value, const CodingKey& key) override;

  /// Finishes the archive (`finishEncoding` + `encodedData`); null with `error()` set after a
  /// failure.
  [[nodiscard]] Ref<Data> encodedData();

 private:
  struct Records;  // the archive's objects and their entries, written out by `encodedData`
  struct Value;    // one entry's value: a reference, a scalar, text or a list

  void encodeEntry(std::string_view key, const Value& value);
  void encodeEntry(const CodingKey& key, const Value& value);
  [[nodiscard]] uint32_t uidFor(const Id& object);
  [[nodiscard]] uint32_t classUid(const std::string& name);
  void encodeContents(const Id& object, uint32_t record);

  std::unique_ptr<Records> records_;
  size_t depth_ = 0;
};

/// Reads a keyed archive.
class KeyedUnarchiver final : public Coder {
 public:
  /// Graphs nested deeper than this are refused (they would exhaust the stack).
  static constexpr size_t kMaxDepth = 512;

  /// Parses the archive; on a malformed one `error()` is set and every decode gives null.
  explicit KeyedUnarchiver(const Data& data);
  ~KeyedUnarchiver() override;

  /// The "root" object when its class is one of `classNames` (or a subclass); else null and
  /// `error`. Secure coding is on.
  [[nodiscard]] static Id unarchivedObjectOfClasses(const std::vector<std::string>& classNames, const Data& data,
                                                    Ref<Error>* error = nullptr);
  [[nodiscard]] static Id unarchivedObjectOfClass(const std::string& className, const Data& data,
                                                  Ref<Error>* error = nullptr) {
    return unarchivedObjectOfClasses({className}, data, error);
  }

  void setRequiresSecureCoding(bool value) { secure_ = value; }
  /// The unarchiver's delegate (any object; decoding classes ask it for what they need, e.g. the
  /// store that makes the objects they refer to). Null by default.
  void setDelegate(Id delegate) { delegate_ = std::move(delegate); }
  [[nodiscard]] const Id& delegate() const { return delegate_; }
  [[nodiscard]] bool requiresSecureCoding() const override { return secure_; }

  [[nodiscard]] bool containsValueForKey(std::string_view key) const override;
  [[nodiscard]] bool containsObjectForKey(std::string_view key) const override;
  [[nodiscard]] Id decodeObject(std::string_view key) const override;
  [[nodiscard]] Id decodeObjectOfClasses(const std::vector<std::string>& classNames,
                                         std::string_view key) const override;
  [[nodiscard]] Id decodeObjectOfClassesOrNull(const std::vector<std::string>& classNames,
                                               std::string_view key) const override;
  [[nodiscard]] Ref<Array> decodeArrayOfObjectsOfClassesOrNull(const std::vector<std::string>& elementClassNames,
                                                               std::string_view key,
                                                               size_t* dropped = nullptr) const override;
  [[nodiscard]] bool decodeBool(std::string_view key) const override;
  [[nodiscard]] int32_t decodeInt32(std::string_view key) const override;
  [[nodiscard]] int64_t decodeInt64(std::string_view key) const override;
  [[nodiscard]] float decodeFloat(std::string_view key) const override;
  [[nodiscard]] double decodeDouble(std::string_view key) const override;
  [[nodiscard]] bool containsValueForKey(const CodingKey& key) const override;
  [[nodiscard]] bool containsObjectForKey(const CodingKey& key) const override;
  [[nodiscard]] Id decodeObjectOfClassesOrNull(const std::vector<std::string>& classNames,
                                               const CodingKey& key) const override;
  [[nodiscard]] Ref<Array> decodeArrayOfObjectsOfClassesOrNull(const std::vector<std::string>& elementClassNames,
                                                               const CodingKey& key) const override;
  [[nodiscard]] bool decodeBool(const CodingKey& key) const override;
  [[nodiscard]] int64_t decodeInt64(const CodingKey& key) const override;

 private:
  // `inPlace`: reads the bytes where `data` keeps them (it outlives the unarchiver) instead of a copy.
  KeyedUnarchiver(const Data& data, bool inPlace);

  // Allowed class names; null = any registered class (secure coding off).
  using Allowed = const std::vector<std::string>*;
  struct Archive;  // the archive's bytes and what reading them has found out so far
  struct KeyIndex;  // a large record's keys by hash
  struct Frame;
  struct Scalar;  // a number stored inline

  /// The reference to the value stored under `key` in the object being decoded, or none.
  [[nodiscard]] std::optional<uint64_t> entry(std::string_view key) const;
  /// The same by a coding key, kNoEntry for none (a plain number: the reads by coding key are
  /// the many reads of a record's fields).
  static constexpr uint64_t kNoEntry = ~uint64_t{0};
  [[nodiscard]] uint64_t codedEntry(const CodingKey& key) const;
  [[nodiscard]] static std::optional<uint64_t> optionalEntry(uint64_t ref) {
    return ref == kNoEntry ? std::nullopt : std::optional<uint64_t>(ref);
  }
  /// The class an entry of "$objects" is recorded as; "" when it has none.
  [[nodiscard]] std::string storedClassName(size_t uid) const;
  [[nodiscard]] bool scalar(uint64_t ref, Scalar& out) const;  // kNoEntry: none
  [[nodiscard]] Id decodeEntry(uint64_t reference, Allowed allowed) const;
  [[nodiscard]] Id decodeEntryOrNull(std::optional<uint64_t> reference, const std::vector<std::string>& classNames) const;
  [[nodiscard]] Ref<Array> decodeArrayEntryOrNull(std::optional<uint64_t> reference,
                                                  const std::vector<std::string>& elementClassNames,
                                                  size_t* dropped) const;
  [[nodiscard]] bool boolOf(uint64_t reference) const;  // kNoEntry: none
  [[nodiscard]] Id decodeUid(size_t uid, Allowed allowed) const;
  [[nodiscard]] Id instantiate(size_t uid, uint64_t fields, Allowed allowed) const;
  [[nodiscard]] Id decodeBuiltIn(const std::string& className, Allowed allowed, bool& handled) const;
  [[nodiscard]] std::vector<Id> decodeList(std::optional<uint64_t> list, Allowed allowed) const;
  [[nodiscard]] bool allowedClass(const std::string& className, Allowed allowed) const;
  void fail(long long code, const std::string& description) const;

  bool secure_ = true;
  Id delegate_;
  std::unique_ptr<Archive> archive_;
};

}  // namespace platform
