// The platform's object model: one polymorphic hierarchy for the Foundation-style values that
// payloads, property lists, JSON and user defaults carry (null, numbers, strings, data, dates,
// arrays, dictionaries, sets, errors), plus the platform exception type.
//
// Conventions that hold for every type here:
// - Objects live in `std::shared_ptr` (`Id` for any object, `Ref<T>` for a known type); nil is a
//   null pointer. `copy()` and `shared_from_this()` need the object to be owned by a shared_ptr,
//   so create objects with the helpers below (`str`, `num`, `dict`, ...) or `std::make_shared`.
// - Immutable objects never change after construction and may be shared between threads;
//   `copy()` of an immutable object is the object itself. Mutable collections are not
//   thread-safe; `copy()` of one is a new immutable shallow copy.
// - Collections never hold nil: adding a null pointer throws `Exception` named
//   `kInvalidArgumentException`; an index out of range throws `kRangeException`.
// - Equal objects have equal hashes. Numbers compare by value across kinds (1 == 1.0 == true),
//   while `Number::isBool()` still tells a boolean from an integer.
// JSON is in json.h, property lists in property_list.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/objects/utf8.h"

namespace platform {

class Object;
class Array;
class Dictionary;

using Id = std::shared_ptr<Object>;
template <class T>
using Ref = std::shared_ptr<T>;

/// Root of the hierarchy (`NSObject`). The default equality is identity.
class Object : public std::enable_shared_from_this<Object> {
 public:
  virtual ~Object() = default;
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  /// The class name used in descriptions and logs, e.g. "String", "MutableDictionary".
  [[nodiscard]] virtual std::string className() const = 0;
  [[nodiscard]] virtual bool isEqual(const Object& other) const { return this == &other; }
  [[nodiscard]] virtual size_t hash() const;
  [[nodiscard]] std::string description() const { return descriptionWithIndent(0); }
  /// Description nested `level` steps deep (four spaces a step), for collection output.
  [[nodiscard]] virtual std::string descriptionWithIndent(unsigned level) const;
  /// Immutable copy; immutable objects return themselves.
  [[nodiscard]] virtual Id copy() const;
  /// Mutable copy for types with a mutable form; others throw kInvalidArgumentException.
  [[nodiscard]] virtual Id mutableCopy() const;

  [[nodiscard]] Id self() const { return std::const_pointer_cast<Object>(shared_from_this()); }
};

/// The object as a `T`, or null when it is null or of another class (`isKindOfClass:`). A final
/// class has no subclasses, so its objects are told by their exact type, which costs less than a
/// cast that fails (the common case where values of several classes are told apart). Defined
/// after `Object`: `typeid` of an object needs its class complete.
template <class T>
[[nodiscard]] Ref<T> cast(const Id& object) {
  if constexpr (std::is_final_v<T>) {
    if (!object) return nullptr;
    const Object& value = *object;
    if (typeid(value) == typeid(T)) return std::static_pointer_cast<T>(object);
    return nullptr;
  } else {
    return std::dynamic_pointer_cast<T>(object);
  }
}
template <class T>
[[nodiscard]] bool isKind(const Id& object) {
  if constexpr (std::is_final_v<T>) {
    if (!object) return false;
    const Object& value = *object;
    return typeid(value) == typeid(T);
  } else {
    return dynamic_cast<const T*>(object.get()) != nullptr;
  }
}

/// Null-safe equality: both null, or both non-null and `isEqual`.
[[nodiscard]] bool isEqual(const Id& a, const Id& b);
/// Hash / equality functors for unordered containers keyed by objects (null hashes as 0).
struct IdHash {
  size_t operator()(const Id& object) const { return object ? object->hash() : 0; }
};
struct IdEqual {
  bool operator()(const Id& a, const Id& b) const { return isEqual(a, b); }
};
/// "(null)" for a null pointer, else the description.
[[nodiscard]] std::string describe(const Id& object);

// ---------------------------------------------------------------------------------------------
// Exceptions (`NSException`): thrown by the object model on programmer errors and by JSON /
// property-list writers on objects they cannot represent.

inline constexpr const char* kInvalidArgumentException = "NSInvalidArgumentException";
inline constexpr const char* kRangeException = "NSRangeException";
inline constexpr const char* kInternalInconsistencyException = "NSInternalInconsistencyException";
inline constexpr const char* kGenericException = "NSGenericException";

class Exception : public std::exception {
 public:
  Exception(std::string name, std::string reason, std::shared_ptr<Dictionary> userInfo = nullptr);
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& reason() const { return reason_; }
  [[nodiscard]] const std::shared_ptr<Dictionary>& userInfo() const { return userInfo_; }
  /// "<name>: <reason>".
  [[nodiscard]] const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string name_;
  std::string reason_;
  std::shared_ptr<Dictionary> userInfo_;
  std::string what_;
};

/// Throws kInvalidArgumentException "<what>: object cannot be nil" when `object` is null.
void requireObject(const Id& object, const char* what);
/// Throws kRangeException "<what>: index <i> beyond bounds [0 .. <count - 1>]" when `index` is not
/// below `count`.
void requireIndex(size_t index, size_t count, const char* what);

// ---------------------------------------------------------------------------------------------
// Scalars

/// The null singleton (`NSNull`): a placeholder that collections can hold.
class Null final : public Object {
 public:
  [[nodiscard]] static Ref<Null> null();
  [[nodiscard]] std::string className() const override { return "Null"; }
  [[nodiscard]] std::string descriptionWithIndent(unsigned) const override { return "<null>"; }

 private:
  struct Private {};

 public:
  explicit Null(Private) {}
};

/// A number that remembers how it was made (`NSNumber`).
class Number final : public Object {
 public:
  enum class Kind : uint8_t { Bool, Signed, Unsigned, Double };

  [[nodiscard]] static Ref<Number> withBool(bool value);
  [[nodiscard]] static Ref<Number> withInt(int32_t value);
  [[nodiscard]] static Ref<Number> withLongLong(int64_t value);
  [[nodiscard]] static Ref<Number> withUnsignedLongLong(uint64_t value);
  [[nodiscard]] static Ref<Number> withFloat(float value);
  [[nodiscard]] static Ref<Number> withDouble(double value);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool isBool() const { return kind_ == Kind::Bool; }
  [[nodiscard]] bool isInteger() const { return kind_ == Kind::Signed || kind_ == Kind::Unsigned; }
  [[nodiscard]] bool isFloatingPoint() const { return kind_ == Kind::Double; }
  /// The type encoding it was made with: 'c' bool, 'i' int, 'q' long long, 'Q' unsigned long
  /// long, 'f' float, 'd' double.
  [[nodiscard]] char objCType() const { return type_; }

  // Accessors convert as C does; an out-of-range double saturates and NaN gives 0.
  [[nodiscard]] bool boolValue() const;
  [[nodiscard]] int intValue() const { return static_cast<int>(longLongValue()); }
  [[nodiscard]] long long longLongValue() const;
  [[nodiscard]] long long integerValue() const { return longLongValue(); }
  [[nodiscard]] unsigned long long unsignedLongLongValue() const;
  [[nodiscard]] double doubleValue() const;
  /// The same conversions for a value held elsewhere (`s` holds Bool and Signed values), for
  /// readers that need a number's value but no object for it.
  [[nodiscard]] static long long longLongValueOf(Kind kind, int64_t s, uint64_t u, double d);
  [[nodiscard]] static unsigned long long unsignedLongLongValueOf(Kind kind, int64_t s, uint64_t u, double d);
  [[nodiscard]] static double doubleValueOf(Kind kind, int64_t s, uint64_t u, double d);
  [[nodiscard]] float floatValue() const { return static_cast<float>(doubleValue()); }
  /// "1"/"0" for booleans, decimal integers, shortest round-trip text for reals ("0.1", "1",
  /// "nan", "inf").
  [[nodiscard]] std::string stringValue() const;
  /// -1, 0 or 1, exact across kinds; NaN equals NaN and orders below every other value.
  [[nodiscard]] int compare(const Number& other) const;

  [[nodiscard]] std::string className() const override { return "Number"; }
  [[nodiscard]] bool isEqual(const Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  [[nodiscard]] std::string descriptionWithIndent(unsigned) const override { return stringValue(); }

 private:
  struct Private {};
  union Storage {
    int64_t s;
    uint64_t u;
    double d;
  };

 public:
  Number(Private, Kind kind, char type, Storage value) : kind_(kind), type_(type), value_(value) {}

 private:
  Kind kind_;
  char type_;
  Storage value_;
};

/// Text (`NSString`): UTF-8 storage; lengths and indexes count UTF-16 code units as the
/// platform does. Bytes that are not valid UTF-8 are kept and count one unit each.
class String : public Object {
 public:
  String() = default;
  explicit String(std::string utf8);

  [[nodiscard]] const std::string& utf8() const { return text_; }
  /// Number of UTF-16 code units.
  [[nodiscard]] size_t length() const { return length_; }
  [[nodiscard]] bool empty() const { return text_.empty(); }
  [[nodiscard]] std::u16string utf16() const;

  // Numeric accessors with the platform's prefix rules: leading white space is skipped, the
  // longest numeric prefix is read, anything after it is ignored, no number gives 0. Integer
  // overflow saturates. boolValue is true for a prefix of Y, y, T, t or a non-zero digit (after
  // optional sign and zeros).
  [[nodiscard]] int intValue() const;
  [[nodiscard]] long long longLongValue() const;
  [[nodiscard]] long long integerValue() const { return longLongValue(); }
  [[nodiscard]] double doubleValue() const;
  [[nodiscard]] float floatValue() const { return static_cast<float>(doubleValue()); }
  [[nodiscard]] bool boolValue() const;

  /// Literal comparison by UTF-16 code units: -1, 0, 1.
  [[nodiscard]] int compare(const String& other) const;

  [[nodiscard]] std::string className() const override { return "String"; }
  [[nodiscard]] bool isEqual(const Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  [[nodiscard]] std::string descriptionWithIndent(unsigned) const override { return text_; }
  [[nodiscard]] Id mutableCopy() const override;

 protected:
  void assign(std::string utf8);

 private:
  std::string text_;
  size_t length_ = 0;
};

/// The object as a text, or null when it is none. A plain `String` (most texts, every key a JSON
/// reader or an archive makes) is told by its exact class, before the cast a subclass needs: a
/// cast that fails walks the class tree.
[[nodiscard]] inline const String* asText(const Object& object) {
  if (typeid(object) == typeid(String)) return static_cast<const String*>(&object);
  return dynamic_cast<const String*>(&object);
}

/// Mutable text (`NSMutableString`).
class MutableString final : public String {
 public:
  using String::String;
  void setString(std::string utf8) { assign(std::move(utf8)); }
  void append(std::string_view text) { assign(utf8() + std::string(text)); }
  [[nodiscard]] std::string className() const override { return "MutableString"; }
  [[nodiscard]] Id copy() const override;
};

/// Bytes (`NSData`).
class Data : public Object {
 public:
  Data() = default;
  explicit Data(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  Data(const void* bytes, size_t length);

  [[nodiscard]] const std::vector<uint8_t>& bytes() const { return bytes_; }
  [[nodiscard]] size_t length() const { return bytes_.size(); }

  [[nodiscard]] std::string className() const override { return "Data"; }
  [[nodiscard]] bool isEqual(const Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  /// "{length = 3, bytes = 0x010203}" (long data shows its first and last 12 bytes).
  [[nodiscard]] std::string descriptionWithIndent(unsigned) const override;
  [[nodiscard]] Id mutableCopy() const override;

 protected:
  std::vector<uint8_t> bytes_;
};

/// Mutable bytes (`NSMutableData`).
class MutableData final : public Data {
 public:
  using Data::Data;
  [[nodiscard]] std::vector<uint8_t>& mutableBytes() { return bytes_; }
  void append(const void* bytes, size_t length);
  [[nodiscard]] std::string className() const override { return "MutableData"; }
  [[nodiscard]] Id copy() const override;
};

/// A point in time (`NSDate`): seconds since 2001-01-01 00:00:00 UTC.
class Date final : public Object {
 public:
  /// Seconds between 1970-01-01 and 2001-01-01.
  static constexpr double kTimeIntervalSince1970 = 978307200.0;

  explicit Date(double timeIntervalSinceReferenceDate) : seconds_(timeIntervalSinceReferenceDate) {}
  [[nodiscard]] static Ref<Date> now();
  [[nodiscard]] static Ref<Date> withTimeIntervalSince1970(double seconds);
  [[nodiscard]] static Ref<Date> withTimeIntervalSinceReferenceDate(double seconds);

  [[nodiscard]] double timeIntervalSinceReferenceDate() const { return seconds_; }
  [[nodiscard]] double timeIntervalSince1970() const { return seconds_ + kTimeIntervalSince1970; }

  [[nodiscard]] std::string className() const override { return "Date"; }
  [[nodiscard]] bool isEqual(const Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  /// "2001-01-01 00:00:00 +0000" (whole seconds, UTC).
  [[nodiscard]] std::string descriptionWithIndent(unsigned) const override;

 private:
  double seconds_;
};

// ---------------------------------------------------------------------------------------------
// Collections

/// An ordered list (`NSArray`). Equality is element-wise `isEqual`; the hash is the count.
class Array : public Object {
 public:
  Array() = default;
  /// Throws kInvalidArgumentException when an element is null.
  explicit Array(std::vector<Id> objects);

  [[nodiscard]] size_t count() const { return objects_.size(); }
  [[nodiscard]] bool empty() const { return objects_.empty(); }
  /// Throws kRangeException beyond the end.
  [[nodiscard]] const Id& objectAtIndex(size_t index) const;
  [[nodiscard]] Id firstObject() const { return objects_.empty() ? nullptr : objects_.front(); }
  [[nodiscard]] Id lastObject() const { return objects_.empty() ? nullptr : objects_.back(); }
  [[nodiscard]] bool containsObject(const Id& object) const;
  /// Index of the first `isEqual` element, or kNotFound.
  [[nodiscard]] size_t indexOfObject(const Id& object) const;
  [[nodiscard]] const std::vector<Id>& objects() const { return objects_; }
  [[nodiscard]] std::vector<Id>::const_iterator begin() const { return objects_.begin(); }
  [[nodiscard]] std::vector<Id>::const_iterator end() const { return objects_.end(); }

  static constexpr size_t kNotFound = static_cast<size_t>(INT64_MAX);  // NSNotFound

  [[nodiscard]] std::string className() const override { return "Array"; }
  [[nodiscard]] bool isEqual(const Object& other) const override;
  [[nodiscard]] size_t hash() const override { return objects_.size(); }
  /// "(\n    a,\n    b\n)".
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;
  [[nodiscard]] Id mutableCopy() const override;

 protected:
  std::vector<Id> objects_;
};

/// `NSMutableArray`.
class MutableArray final : public Array {
 public:
  using Array::Array;
  void addObject(Id object);
  void insertObject(Id object, size_t index);
  void removeObjectAtIndex(size_t index);
  void removeLastObject();
  void removeObject(const Id& object);  // every isEqual element
  void removeAllObjects() { objects_.clear(); }
  void replaceObjectAtIndex(size_t index, Id object);
  void addObjectsFromArray(const Array& other);
  void setArray(const Array& other) { objects_ = other.objects(); }

  [[nodiscard]] std::string className() const override { return "MutableArray"; }
  [[nodiscard]] Id copy() const override;
};

/// A key → value map (`NSDictionary`). Abstract: subclasses supply `count`, `objectForKey` and
/// `enumerateKeysAndObjects` (which also sets the key order of every derived operation);
/// `Dictionary::make` gives the default hash-table dictionary, whose order is unspecified.
/// Keys and values are any non-null objects; keys are copied on insertion.
/// Subclasses derive from `virtual Dictionary` (MutableDictionary does, so a mutable subclass
/// can derive from both) and add `using Dictionary::objectForKey;` to keep the text-key overload.
class Dictionary : public Object {
 public:
  using Entries = std::vector<std::pair<Id, Id>>;
  using Block = std::function<void(const Id& key, const Id& value, bool& stop)>;

  [[nodiscard]] static Ref<Dictionary> make(const Entries& entries = {});

  [[nodiscard]] virtual size_t count() const = 0;
  /// The value for an `isEqual` key, or null.
  [[nodiscard]] virtual Id objectForKey(const Id& key) const = 0;
  /// Calls `block` for each entry in the dictionary's order until it sets `stop`.
  virtual void enumerateKeysAndObjects(const Block& block) const = 0;

  [[nodiscard]] Id objectForKey(std::string_view key) const;
  [[nodiscard]] bool empty() const { return count() == 0; }
  [[nodiscard]] Entries entries() const;
  [[nodiscard]] Ref<Array> allKeys() const;
  [[nodiscard]] Ref<Array> allValues() const;

  [[nodiscard]] std::string className() const override { return "Dictionary"; }
  /// Same count and every key maps to an `isEqual` value (any two dictionary classes).
  [[nodiscard]] bool isEqual(const Object& other) const override;
  [[nodiscard]] size_t hash() const override { return count(); }
  /// "{\n    key = value;\n}", string keys sorted.
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;
  [[nodiscard]] Id mutableCopy() const override;

 protected:
  Dictionary() = default;
};

/// Whether `object` is one of the dictionaries `Dictionary::make` gives: immutable, of no subclass.
[[nodiscard]] bool isPlainImmutableDictionary(const Object& object);

/// `NSMutableDictionary`. Abstract like `Dictionary`; `MutableDictionary::make` gives the hash
/// implementation. `copy()` of the hash implementation is an immutable hash dictionary.
class MutableDictionary : public virtual Dictionary {
 public:
  [[nodiscard]] static Ref<MutableDictionary> make(const Entries& entries = {});

  /// Stores `value` under a copy of `key`; a null key or value throws kInvalidArgumentException.
  virtual void setObject(Id value, const Id& key) = 0;
  virtual void removeObjectForKey(const Id& key) = 0;
  virtual void removeAllObjects() = 0;

  void setObject(Id value, std::string_view key);
  void removeObjectForKey(std::string_view key);
  /// A value sets it, null removes it (`setObject:forKeyedSubscript:`).
  void setOrRemove(Id value, const Id& key);
  void addEntriesFromDictionary(const Dictionary& other);
  void setDictionary(const Dictionary& other);
  /// Makes room for `count` entries in all, so that adding up to that many allocates nothing
  /// more; a kind of dictionary that keeps no room ahead ignores it.
  virtual void reserve(size_t count) { (void)count; }

  [[nodiscard]] std::string className() const override { return "MutableDictionary"; }

 protected:
  MutableDictionary() = default;
};

/// An unordered collection of distinct objects (`NSSet`). Hash is the count.
class Set : public Object {
 public:
  using Storage = std::unordered_set<Id, IdHash, IdEqual>;
  Set() = default;
  /// Throws kInvalidArgumentException when an element is null; repeats are dropped.
  explicit Set(const std::vector<Id>& objects);

  [[nodiscard]] size_t count() const { return objects_.size(); }
  [[nodiscard]] bool containsObject(const Id& object) const { return objects_.count(object) != 0; }
  /// The stored object `isEqual` to `object`, or null.
  [[nodiscard]] Id member(const Id& object) const;
  [[nodiscard]] Id anyObject() const { return objects_.empty() ? nullptr : *objects_.begin(); }
  [[nodiscard]] std::vector<Id> allObjects() const { return {objects_.begin(), objects_.end()}; }
  [[nodiscard]] Storage::const_iterator begin() const { return objects_.begin(); }
  [[nodiscard]] Storage::const_iterator end() const { return objects_.end(); }

  [[nodiscard]] std::string className() const override { return "Set"; }
  [[nodiscard]] bool isEqual(const Object& other) const override;
  [[nodiscard]] size_t hash() const override { return objects_.size(); }
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;
  [[nodiscard]] Id mutableCopy() const override;

 protected:
  Storage objects_;
};

/// `NSMutableSet`.
class MutableSet final : public Set {
 public:
  using Set::Set;
  void addObject(Id object);
  void removeObject(const Id& object) { objects_.erase(object); }
  void removeAllObjects() { objects_.clear(); }
  void unionSet(const Set& other);

  [[nodiscard]] std::string className() const override { return "MutableSet"; }
  [[nodiscard]] Id copy() const override;
};

// ---------------------------------------------------------------------------------------------
// Errors

/// A recoverable failure (`NSError`): domain, code and an optional user-info dictionary.
class Error final : public Object {
 public:
  static constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
  static constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";
  static constexpr const char* kDebugDescriptionKey = "NSDebugDescription";

  Error(std::string domain, long long code, Ref<Dictionary> userInfo = nullptr);
  [[nodiscard]] static Ref<Error> make(std::string domain, long long code,
                                       Ref<Dictionary> userInfo = nullptr);
  /// Shorthand for an error whose user info holds only a localized description.
  [[nodiscard]] static Ref<Error> withDescription(std::string domain, long long code,
                                                  std::string description);

  [[nodiscard]] const std::string& domain() const { return domain_; }
  [[nodiscard]] long long code() const { return code_; }
  /// Never null (empty when none was given).
  [[nodiscard]] const Ref<Dictionary>& userInfo() const { return userInfo_; }
  /// The user info's "NSLocalizedDescription" string, else
  /// "The operation couldn’t be completed. (<domain> error <code>.)".
  [[nodiscard]] std::string localizedDescription() const;

  [[nodiscard]] std::string className() const override { return "Error"; }
  [[nodiscard]] bool isEqual(const Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  /// `Error Domain=<domain> Code=<code> "<localized description>" UserInfo={...}`.
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;

 private:
  std::string domain_;
  long long code_;
  Ref<Dictionary> userInfo_;
};

// ---------------------------------------------------------------------------------------------
// Convenience constructors

[[nodiscard]] Ref<Null> null();
[[nodiscard]] Ref<String> str(std::string utf8);
[[nodiscard]] Ref<Number> boolean(bool value);
[[nodiscard]] Ref<Number> num(int value);
[[nodiscard]] Ref<Number> num(long value);
[[nodiscard]] Ref<Number> num(long long value);
[[nodiscard]] Ref<Number> num(unsigned value);
[[nodiscard]] Ref<Number> num(unsigned long value);
[[nodiscard]] Ref<Number> num(unsigned long long value);
[[nodiscard]] Ref<Number> num(float value);
[[nodiscard]] Ref<Number> num(double value);
Ref<Number> num(bool) = delete;  // use boolean(): keeps the bool kind explicit
[[nodiscard]] Ref<Data> dataOf(std::vector<uint8_t> bytes);
[[nodiscard]] Ref<Data> dataOf(std::string_view bytes);
[[nodiscard]] Ref<Date> date(double timeIntervalSinceReferenceDate);

/// A value written inline in `arr`/`dict`: text becomes String, bool a boolean Number, other
/// arithmetic values a Number, objects pass through.
class Lit {
 public:
  Lit(const char* text);                // NOLINT(google-explicit-constructor)
  Lit(std::string text);                // NOLINT
  Lit(std::string_view text);           // NOLINT
  Lit(bool value) : id_(boolean(value)) {}  // NOLINT
  Lit(int value) : id_(num(value)) {}       // NOLINT
  Lit(long value) : id_(num(value)) {}      // NOLINT
  Lit(long long value) : id_(num(value)) {}           // NOLINT
  Lit(unsigned value) : id_(num(value)) {}            // NOLINT
  Lit(unsigned long value) : id_(num(value)) {}       // NOLINT
  Lit(unsigned long long value) : id_(num(value)) {}  // NOLINT
  Lit(double value) : id_(num(value)) {}              // NOLINT
  template <class T, class = std::enable_if_t<std::is_base_of_v<Object, T>>>
  Lit(Ref<T> object) : id_(std::move(object)) {}  // NOLINT
  [[nodiscard]] const Id& id() const { return id_; }

 private:
  Id id_;
};

/// `arr({1, "two", boolean(true)})`.
[[nodiscard]] Ref<Array> arr(std::initializer_list<Lit> items = {});
[[nodiscard]] Ref<MutableArray> marr(std::initializer_list<Lit> items = {});
/// `dict({{"key", 1}, {"other", arr({...})}})`; a repeated key keeps its last value.
[[nodiscard]] Ref<Dictionary> dict(std::initializer_list<std::pair<Lit, Lit>> entries = {});
[[nodiscard]] Ref<MutableDictionary> mdict(std::initializer_list<std::pair<Lit, Lit>> entries = {});
[[nodiscard]] Ref<Set> set(std::initializer_list<Lit> items = {});

}  // namespace platform
