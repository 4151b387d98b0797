// brindle::dynamic: a JSON-like dynamically typed value (null, bool, int64, double, string, array,
// object) with value semantics, ordering, equality, a stable 64-bit hash and scalar conversions.
// A value is 32 bytes: a string of up to 24 bytes is held in place, a longer one in one heap block
// of its exact length, so a parsed document's keys and short texts cost no allocation.
//
// The JSON reader that produces it is in json.h. Errors: a wrong kind throws TypeError
// ("TypeError: expected dynamic type '<expected>', but had type '<actual>'"), a missing key or
// index std::out_of_range, a failed conversion ConversionError; the value operated on is unchanged
// by any of them. A kind number outside 0..6 is a fatal check. There is no internal locking:
// concurrent reads are fine, any write needs exclusion from all other access to that value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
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
  // int64-kind value, so lookups need not build a dynamic. The map's hash of a text is its own
  // (cheaper than hash()); other kinds of key hash as hash() does.
  struct ObjectHasher {
    std::size_t operator()(const dynamic& key) const;
    std::size_t operator()(std::string_view key) const;
    std::size_t operator()(int64_t key) const { return hashInt64Key(key); }
  };
  struct ObjectKeyEqual {
    bool operator()(const dynamic& a, const dynamic& b) const { return a == b; }
    bool operator()(std::string_view a, const dynamic& b) const {
      return b.kind_ == kString && b.str() == a;
    }
    bool operator()(const dynamic& a, std::string_view b) const { return (*this)(b, a); }
    bool operator()(int64_t a, const dynamic& b) const { return b == dynamic(a); }
    bool operator()(const dynamic& a, int64_t b) const { return a == dynamic(b); }
  };

  using Array = std::vector<dynamic>;
  class Object;

  // Null.
  dynamic() noexcept : kind_(kNull) { u_.i = 0; }
  dynamic(std::nullptr_t) noexcept : kind_(kNull) { u_.i = 0; }  // NOLINT: implicit by design
  dynamic(bool value) noexcept : kind_(kBool) { u_.b = value; }  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  dynamic(I value) noexcept : kind_(kInt64) {  // NOLINT
    u_.i = static_cast<int64_t>(value);
  }
  dynamic(double value) noexcept : kind_(kDouble) { u_.d = value; }  // NOLINT
  dynamic(float value) noexcept : kind_(kDouble) { u_.d = value; }   // NOLINT
  // A C string: the characters up to the terminating zero.
  dynamic(const char* text) { constructFromCString(text); }  // NOLINT
  dynamic(const std::string& text) : kind_(kString) { initString(text.data(), text.size()); }  // NOLINT
  dynamic(std::string_view text) : kind_(kString) { initString(text.data(), text.size()); }  // NOLINT
  dynamic(Array items) : kind_(kArray) { new (payload()) Array(std::move(items)); }  // NOLINT
  dynamic(Object entries);  // NOLINT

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
    if (kind_ == kNull || kind_ == kBool || kind_ == kDouble || kind_ == kInt64) {
      // Nothing to release, and `other` cannot live inside a scalar.
      takeFrom(other);
    } else {
      moveAssign(std::move(other));
    }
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
  // The string's bytes, valid while the value lives unchanged.
  std::string_view getString() const;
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

  // Starts loading the heap block the payload points to (an array's or object's elements, a long
  // string's bytes), so that a walk over many values waits for memory less.
  void prefetchPayload() const noexcept;

  // 64-bit hash, consistent with equality for int64 and double values of the same integer, and
  // independent of an object's iteration order.
  std::size_t hash() const;

 private:
  // Large enough for an array or an object's map header and a short string's bytes, held in
  // place; elements and longer strings live on the heap, so moving a value leaves the addresses of
  // its elements alone.
  static constexpr std::size_t kPayloadSize = 24;
  static constexpr std::size_t kInPlaceStringSize = kPayloadSize;

  // A string kind's payload from `size` bytes at `text`.
  void initString(const char* text, std::size_t size) {
    char* bytes = initStringBytes(size);
    if (size != 0) std::memcpy(bytes, text, size);
  }
  // Makes the payload a string of `size` bytes and returns where they go (the caller fills them).
  char* initStringBytes(std::size_t size) {
    if (size <= kInPlaceStringSize) {
      inPlace_ = 1;
      inPlaceSize_ = static_cast<uint8_t>(size);
      return u_.chars;
    }
    inPlace_ = 0;
    u_.heap.data = static_cast<char*>(::operator new(size));
    u_.heap.size = size;
    return u_.heap.data;
  }
  void releaseString() noexcept {
    if (!inPlace_) ::operator delete(u_.heap.data);
  }
  // Takes over the string of `other`, which is left an empty string.
  void takeString(dynamic& other) noexcept {
    u_ = other.u_;
    inPlace_ = other.inPlace_;
    inPlaceSize_ = other.inPlaceSize_;
    other.inPlace_ = 1;
    other.inPlaceSize_ = 0;
  }

  // TypeError for an accessor of kind `expected` used on a value of kind `actual`.
  [[noreturn]] static void throwWrongKind(std::string_view expected, Kind actual);

  void constructFromCString(const char* text);
  void copyConstruct(const dynamic& other);
  void moveConstruct(dynamic&& other) noexcept;
  void copyAssign(const dynamic& other);
  void moveAssign(dynamic&& other) noexcept;
  // Move construction into this value, which holds nothing to release.
  void takeFrom(dynamic& other) noexcept;
  void destroyValue() noexcept;
  static bool equals(const dynamic& a, const dynamic& b);
  static bool less(const dynamic& a, const dynamic& b);

  void* payload() noexcept { return u_.raw; }
  const void* payload() const noexcept { return u_.raw; }
  std::string_view str() const noexcept {
    return inPlace_ ? std::string_view(u_.chars, inPlaceSize_)
                    : std::string_view(u_.heap.data, u_.heap.size);
  }
  Array& arr() noexcept { return *std::launder(reinterpret_cast<Array*>(u_.raw)); }
  const Array& arr() const noexcept {
    return *std::launder(reinterpret_cast<const Array*>(u_.raw));
  }
  Object& obj() noexcept;
  const Object& obj() const noexcept;

  Kind kind_;
  // Strings only: whether the bytes are in `u_.chars` (1) or in the heap block `u_.heap` (0), and
  // how many are in place.
  uint8_t inPlace_ = 1;
  uint8_t inPlaceSize_ = 0;
  // Scalars, a string, or the array or object map built in `raw` (sizes checked in dynamic.cpp).
  union Payload {
    bool b;
    int64_t i;
    double d;
    struct {
      char* data;
      std::size_t size;
    } heap;
    char chars[kInPlaceStringSize];
    alignas(8) unsigned char raw[kPayloadSize];
  } u_;
};

// An object's members, stored contiguously in insertion order: a document's objects are mostly
// small and read whole, so one block per object beats a node per member in both time and memory.
// Objects of more than kLinearLimit members also keep an open-addressed index of member numbers;
// smaller ones are searched in order. Keys are unique: inserting an existing key finds it instead.
// Adding members may move the others (as appending to an array does); a value never moves while
// its object is left unchanged, and moving or swapping the enclosing dynamic leaves every member
// where it is.
class dynamic::Object {
 public:
  using key_type = dynamic;
  using mapped_type = dynamic;
  using value_type = std::pair<const dynamic, dynamic>;
  using size_type = std::size_t;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  Object() noexcept = default;
  Object(const Object& other);
  Object(Object&& other) noexcept
      : data_(other.data_), size_(other.size_), capacity_(other.capacity_),
        slotMask_(other.slotMask_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = other.slotMask_ = 0;
  }
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object() { release(); }

  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Room for `count` members in all, so that adding up to that many moves none.
  void reserve(std::size_t count);
  void clear() noexcept;

  iterator find(const dynamic& key) { return data_ + indexOf(key); }
  iterator find(std::string_view key) { return data_ + indexOf(key); }
  iterator find(const char* key) { return find(std::string_view(key)); }
  iterator find(int64_t key) { return data_ + indexOf(key); }
  const_iterator find(const dynamic& key) const { return data_ + indexOf(key); }
  const_iterator find(std::string_view key) const { return data_ + indexOf(key); }
  const_iterator find(const char* key) const { return find(std::string_view(key)); }
  const_iterator find(int64_t key) const { return data_ + indexOf(key); }

  // The member under `key`, added with `value` when absent (`value` is left alone otherwise);
  // true when added.
  std::pair<iterator, bool> try_emplace(dynamic&& key, dynamic&& value);
  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    return try_emplace(dynamic(std::forward<K>(key)), dynamic(std::forward<V>(value)));
  }

  // Adds `count` members taken from `items` (key, value, key, value ...) in order, as try_emplace
  // one by one followed by assigning the value when the key is already there (a later member
  // replaces an earlier one with the same key), hashing each key once. `landed`, when given,
  // receives for each of them the number of the member it is stored in.
  void insertPairs(dynamic* items, std::size_t count, uint32_t* landed = nullptr);

 private:
  static constexpr uint32_t kLinearLimit = 16;

  template <class K>
  std::size_t indexOf(const K& key) const;  // size_ when absent
  template <class K>
  std::size_t indexOf(const K& key, std::size_t hash) const;  // with the index
  void grow(std::size_t capacity);
  void rebuildIndex();
  void indexMember(uint32_t index, std::size_t hash) noexcept;
  void release() noexcept;
  bool indexed() const noexcept { return slotMask_ != 0; }
  // The index, in the members' block right after the `capacity_` members: member number + 1 per
  // slot, 0 when free.
  uint32_t* slots() const noexcept { return reinterpret_cast<uint32_t*>(data_ + capacity_); }

  value_type* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  uint32_t slotMask_ = 0;  // 0 without an index
};

template <class K>
std::size_t dynamic::Object::indexOf(const K& key) const {
  if constexpr (std::is_same_v<K, dynamic>) {
    // Text keys (nearly all) compare as texts, without the general equality.
    if (key.kind_ == kString) return indexOf(key.str());
  }
  if (!indexed()) {
    const ObjectKeyEqual equal;
    for (uint32_t i = 0; i < size_; ++i) {
      if (equal(key, data_[i].first)) return i;
    }
    return size_;
  }
  return indexOf(key, ObjectHasher()(key));
}

template <class K>
std::size_t dynamic::Object::indexOf(const K& key, std::size_t hash) const {
  const ObjectKeyEqual equal;
  const uint32_t* slots = this->slots();
  for (std::size_t slot = hash & slotMask_;; slot = (slot + 1) & slotMask_) {
    const uint32_t entry = slots[slot];
    if (entry == 0) return size_;
    if (equal(key, data_[entry - 1].first)) return entry - 1;
  }
}

inline dynamic::Object& dynamic::obj() noexcept {
  return *std::launder(reinterpret_cast<Object*>(u_.raw));
}
inline const dynamic::Object& dynamic::obj() const noexcept {
  return *std::launder(reinterpret_cast<const Object*>(u_.raw));
}

// Moves and destruction of scalars and strings are the bulk of a parser's work, so they are
// inline; containers and corrupt kinds go out of line.
inline dynamic::dynamic(dynamic&& other) noexcept { takeFrom(other); }

inline void dynamic::takeFrom(dynamic& other) noexcept {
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
      takeString(other);
      return;
    case kArray:
      kind_ = kArray;
      new (payload()) Array(std::move(other.arr()));  // leaves the source empty
      return;
    case kObject:
      kind_ = kObject;
      new (payload()) Object(std::move(other.obj()));  // leaves the source empty
      return;
    default:
      moveConstruct(std::move(other));  // the fatal check on a corrupt kind
  }
}

inline bool dynamic::getBool() const {
  if (kind_ != kBool) throwWrongKind("boolean", kind_);
  return u_.b;
}

inline int64_t dynamic::getInt() const {
  if (kind_ != kInt64) throwWrongKind("int64", kind_);
  return u_.i;
}

inline double dynamic::getDouble() const {
  if (kind_ != kDouble) throwWrongKind("double", kind_);
  return u_.d;
}

inline std::string_view dynamic::getString() const {
  if (kind_ != kString) throwWrongKind("string", kind_);
  return str();
}

inline const dynamic::Array& dynamic::arrayItems() const {
  if (kind_ != kArray) throwWrongKind("array", kind_);
  return arr();
}

inline dynamic::Array& dynamic::arrayItems() {
  if (kind_ != kArray) throwWrongKind("array", kind_);
  return arr();
}

inline const dynamic::Object& dynamic::objectItems() const {
  if (kind_ != kObject) throwWrongKind("object", kind_);
  return obj();
}

inline dynamic::Object& dynamic::objectItems() {
  if (kind_ != kObject) throwWrongKind("object", kind_);
  return obj();
}

inline void dynamic::prefetchPayload() const noexcept {
  switch (kind_) {
    case kString:
      if (!inPlace_) __builtin_prefetch(u_.heap.data);
      return;
    case kArray:
      __builtin_prefetch(arr().data());
      return;
    case kObject:
      __builtin_prefetch(obj().begin());
      return;
    default:
      return;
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
      releaseString();
      return;
    default:
      destroyValue();
  }
}

}  // namespace brindle
