// brindle::dynamic: a JSON-like dynamically typed value (null, bool, int64, double, string, array,
// object) with value semantics, ordering, equality, a stable 64-bit hash and scalar conversions.
//
// The JSON reader that produces it is in json.h. Errors: a wrong kind throws TypeError
// ("TypeError: expected dynamic type '<expected>', but had type '<actual>'"), a missing key or
// index std::out_of_range, a failed conversion ConversionError; the value operated on is unchanged
// by any of them. A kind number outside 0..6 is a fatal check. There is no internal locking:
// concurrent reads are fine, any write needs exclusion from all other access to that value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brindle {

class dynamic {
 public:
  // The numbers are fixed: ordering between different kinds follows them.
  enum Kind : int32_t {
    kNull = 0,
    kArray = 1,
    kBool = 2,
    kDouble = 3,
    kInt64 = 4,
    kObject = 5,
    kString = 6,
  };

  // The object map's hasher and key equality. Both are transparent: a key given as text hashes
  // and compares exactly like a string-kind value with the same bytes, and an int64 key like an
  // int64-kind value, so lookups need not build a dynamic.
  struct ObjectHasher {
    using is_transparent = void;
    std::size_t operator()(const dynamic& key) const { return key.hash(); }
    std::size_t operator()(std::string_view key) const;
    std::size_t operator()(int64_t key) const { return hashInt64Key(key); }
  };
  struct ObjectKeyEqual {
    using is_transparent = void;
    bool operator()(const dynamic& a, const dynamic& b) const { return a == b; }
    bool operator()(std::string_view a, const dynamic& b) const {
      return b.kind_ == kString && b.str() == a;
    }
    bool operator()(const dynamic& a, std::string_view b) const { return (*this)(b, a); }
    bool operator()(int64_t a, const dynamic& b) const { return b == dynamic(a); }
    bool operator()(const dynamic& a, int64_t b) const { return a == dynamic(b); }
  };

  using Array = std::vector<dynamic>;
  using Object = std::unordered_map<dynamic, dynamic, ObjectHasher, ObjectKeyEqual>;

  // Null.
  dynamic() noexcept : kind_(kNull) {}
  dynamic(std::nullptr_t) noexcept : kind_(kNull) {}  // NOLINT: implicit by design
  dynamic(bool value) noexcept : kind_(kBool) { u_.b = value; }  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  dynamic(I value) noexcept : kind_(kInt64) {  // NOLINT
    u_.i = static_cast<int64_t>(value);
  }
  dynamic(double value) noexcept : kind_(kDouble) { u_.d = value; }  // NOLINT
  dynamic(float value) noexcept : kind_(kDouble) { u_.d = value; }   // NOLINT
  // A C string: the characters up to the terminating zero.
  dynamic(const char* text) { constructFromCString(text); }  // NOLINT
  dynamic(std::string text) : kind_(kString) { new (payload()) std::string(std::move(text)); }  // NOLINT
  dynamic(std::string_view text) : kind_(kString) { new (payload()) std::string(text); }  // NOLINT
  dynamic(Array items) : kind_(kArray) { new (payload()) Array(std::move(items)); }  // NOLINT
  dynamic(Object entries) : kind_(kObject) { u_.o = new Object(std::move(entries)); }  // NOLINT

  // An array of the given items / an empty object.
  template <class... T>
  static dynamic array(T&&... items) {
    Array a;
    a.reserve(sizeof...(T));
    (a.emplace_back(std::forward<T>(items)), ...);
    return dynamic(std::move(a));
  }
  static dynamic object();

  dynamic(const dynamic& other) { copyConstruct(other); }
  // Array, object and string payloads are taken over; the source keeps its kind with an empty
  // payload.
  dynamic(dynamic&& other) noexcept;
  dynamic& operator=(const dynamic& other) {
    copyAssign(other);
    return *this;
  }
  dynamic& operator=(dynamic&& other) noexcept {
    moveAssign(std::move(other));
    return *this;
  }
  ~dynamic();

  Kind kind() const noexcept { return kind_; }
  // "null", "array", "boolean", "double", "int64", "object", "string".
  static std::string_view kindName(Kind kind);
  std::string_view kindName() const { return kindName(kind_); }

  bool isNull() const noexcept { return kind_ == kNull; }
  bool isArray() const noexcept { return kind_ == kArray; }
  bool isBool() const noexcept { return kind_ == kBool; }
  bool isDouble() const noexcept { return kind_ == kDouble; }
  bool isInt() const noexcept { return kind_ == kInt64; }
  bool isObject() const noexcept { return kind_ == kObject; }
  bool isString() const noexcept { return kind_ == kString; }
  bool isNumber() const noexcept { return kind_ == kInt64 || kind_ == kDouble; }

  // The payload of the given kind; TypeError when the value has another kind.
  bool getBool() const;
  int64_t getInt() const;
  double getDouble() const;
  const std::string& getString() const;
  const Array& arrayItems() const;
  Array& arrayItems();
  const Object& objectItems() const;
  Object& objectItems();

  // Array: element count; object: entry count; string: byte length; else TypeError
  // ("array/object/string").
  std::size_t size() const;

  // Object: the value under `key` (std::out_of_range "couldn't find key <key> in dynamic object"
  // when absent). Array: the element at the int64 `key` (TypeError "int64" for another key kind,
  // std::out_of_range "out of range in dynamic array" outside the array). Else TypeError
  // ("object/array").
  const dynamic& at(const dynamic& key) const;
  dynamic& at(const dynamic& key);

  // Array: at(index). Object: the value under the int64 key, inserting null when absent. Else
  // TypeError ("object/array").
  dynamic& operator[](int64_t index) { return subscriptInt(index); }
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, int64_t>,
                                      int> = 0>
  dynamic& operator[](I index) {
    return subscriptInt(static_cast<int64_t>(index));
  }
  // Object only: the value under the string key, inserting null when absent; else TypeError
  // ("object").
  dynamic& operator[](std::string_view key) { return memberForKeyInserting(key); }
  dynamic& operator[](const char* key) { return memberForKeyInserting(key); }
  dynamic& operator[](const std::string& key) { return memberForKeyInserting(key); }
  // Read-only subscripts never insert: they are at().
  const dynamic& operator[](int64_t index) const { return at(dynamic(index)); }
  const dynamic& operator[](std::string_view key) const { return at(dynamic(key)); }
  const dynamic& operator[](const char* key) const { return at(dynamic(key)); }

  dynamic& subscriptInt(int64_t index);
  dynamic& memberForKeyInserting(std::string_view key);
  // The value under the string key of an object, or null when absent or when this is no object.
  const dynamic* find(std::string_view key) const;
  // Lookup of an int64 key in an object's map, without inserting.
  static Object::iterator findObjectEntry(Object& object, int64_t key);
  static std::size_t hashInt64Key(int64_t key);

  // Appends to an array (TypeError "array" otherwise).
  void push_back(dynamic value);

  // Scalar conversions (bool, int64, double, string; TypeError "int/double/bool/string" for the
  // other kinds; ConversionError for texts and values that do not convert).
  std::string asStringValue() const;
  int64_t convertToInt64() const;
  double convertToDouble() const;
  bool asBool() const;

  // Value equality: an int64 and a double compare as doubles; NaN equals nothing.
  friend bool operator==(const dynamic& a, const dynamic& b) { return equals(a, b); }
  friend bool operator!=(const dynamic& a, const dynamic& b) { return !equals(a, b); }
  // Ordering: by kind number between kinds (int64 and double compare as doubles); throws
  // TypeError when either side is an object.
  friend bool operator<(const dynamic& a, const dynamic& b) { return less(a, b); }
  friend bool operator>(const dynamic& a, const dynamic& b) { return less(b, a); }
  friend bool operator<=(const dynamic& a, const dynamic& b) { return !less(b, a); }
  friend bool operator>=(const dynamic& a, const dynamic& b) { return !less(a, b); }

  // 64-bit hash, consistent with equality for int64 and double values of the same integer, and
  // independent of an object's iteration order.
  std::size_t hash() const;

 private:
  // Large enough for a string, the largest payload held in place; an object's map lives on the
  // heap behind `u_.o`, so every value (and every member of every object) stays small.
  static constexpr std::size_t kPayloadSize = 32;

  void constructFromCString(const char* text);
  void copyConstruct(const dynamic& other);
  void moveConstruct(dynamic&& other) noexcept;
  void copyAssign(const dynamic& other);
  void moveAssign(dynamic&& other) noexcept;
  void destroyValue() noexcept;
  static bool equals(const dynamic& a, const dynamic& b);
  static bool less(const dynamic& a, const dynamic& b);

  void* payload() noexcept { return u_.raw; }
  const void* payload() const noexcept { return u_.raw; }
  std::string& str() noexcept { return *std::launder(reinterpret_cast<std::string*>(u_.raw)); }
  const std::string& str() const noexcept {
    return *std::launder(reinterpret_cast<const std::string*>(u_.raw));
  }
  Array& arr() noexcept { return *std::launder(reinterpret_cast<Array*>(u_.raw)); }
  const Array& arr() const noexcept {
    return *std::launder(reinterpret_cast<const Array*>(u_.raw));
  }
  // An object whose map was moved away holds none (u_.o null) and reads as empty; writing
  // gives it a new one.
  Object& obj() {
    if (u_.o == nullptr) u_.o = new Object();
    return *u_.o;
  }
  const Object& obj() const noexcept { return u_.o != nullptr ? *u_.o : emptyObject(); }
  static const Object& emptyObject() noexcept;

  Kind kind_;
  // Scalars, the object's map, or the string or array built in `raw` (sizes checked in
  // dynamic.cpp).
  union Payload {
    bool b;
    int64_t i;
    double d;
    Object* o;
    alignas(8) unsigned char raw[kPayloadSize];
  } u_;
};

// Moves and destruction of scalars and strings are the bulk of a parser's work, so they are
// inline; containers and corrupt kinds go out of line.
inline dynamic::dynamic(dynamic&& other) noexcept {
  switch (other.kind_) {
    case kNull:
    case kBool:
    case kDouble:
    case kInt64:
      kind_ = other.kind_;
      u_.i = other.u_.i;  // all scalars are 8 bytes or less
      return;
    case kString:
      kind_ = kString;
      new (payload()) std::string(std::move(other.str()));
      other.str().clear();
      return;
    default:
      moveConstruct(std::move(other));
  }
}

inline dynamic::~dynamic() {
  switch (kind_) {
    case kNull:
    case kBool:
    case kDouble:
    case kInt64:
      return;
    case kString:
      str().~basic_string();
      return;
    default:
      destroyValue();
  }
}

}  // namespace brindle
