// brindle::dynamic: a JSON-like dynamically typed value (null, bool, int64, double, string, array,
// object) with value semantics, ordering, equality, a stable 64-bit hash and scalar conversions.
// A value is 32 bytes: a string of up to 24 bytes is held in place, a longer one in one heap block
// of its exact length, so a parsed document's keys and short texts cost no allocation.
//
// A parsed document (json.h) keeps all its blocks (the arrays' elements, the objects' members and
// the long strings) in one arena that its root value owns, so freeing a document is one release of
// the arena's few chunks. Values inside such a document behave as any other: a copy is a value of
// its own, and a value moved out of the document is copied out of the arena (the document is left
// with an empty value of that kind), so it stays valid after the document is gone. Once a
// document's root has been accessed for writing, freeing it walks the values first, so that
// whatever was put into it is freed too.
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
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace brindle {

namespace json {
struct ParseOptions;
}  // namespace json

namespace detail {
// The arena of the document being parsed on this thread (null otherwise): strings and container
// blocks made meanwhile come from it, and its values move without being copied out of it.
class DocumentArena;
extern thread_local DocumentArena* tBuildingArena __attribute__((tls_model("initial-exec")));
}  // namespace detail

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

  class Array;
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
  dynamic(Array items);  // NOLINT
  dynamic(Object entries);  // NOLINT

  // An array of the given items / an empty object.
  template <class... T>
  static dynamic array(T&&... items);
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
  // Where a string's bytes are: in `u_.chars`, in a heap block of its own, or in a document's
  // arena (freed with it).
  static constexpr uint8_t kHeapString = 0;
  static constexpr uint8_t kInPlaceString = 1;
  static constexpr uint8_t kArenaString = 2;

  // Makes the payload a string of `size` bytes and returns where they go (the caller fills them).
  char* initStringBytes(std::size_t size) {
    if (size <= kInPlaceStringSize) {
      inPlace_ = kInPlaceString;
      inPlaceSize_ = static_cast<uint8_t>(size);
      return u_.chars;
    }
    u_.heap.size = size;
    if (detail::tBuildingArena != nullptr) {
      inPlace_ = kArenaString;
      u_.heap.data = arenaStringBytes(size);
      return u_.heap.data;
    }
    inPlace_ = kHeapString;
    u_.heap.data = static_cast<char*>(::operator new(size));
    return u_.heap.data;
  }
  static char* arenaStringBytes(std::size_t size);
  void releaseString() noexcept {
    if (inPlace_ == kHeapString) ::operator delete(u_.heap.data);
  }
  // Takes over the string of `other`, which is left an empty string. Bytes in a document's arena
  // are copied out of it (except while that document is being built).
  // All 24 bytes are copied, those past a short string's end included: the compiler cannot tell
  // that they are never read.
#if defined(__GNUC__) && !defined(__clang__)  // clang has no such warning
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  void takeString(dynamic& other) noexcept {
    u_ = other.u_;
    inPlace_ = other.inPlace_;
    inPlaceSize_ = other.inPlaceSize_;
    other.inPlace_ = kInPlaceString;
    other.inPlaceSize_ = 0;
    if (inPlace_ == kArenaString && detail::tBuildingArena == nullptr) copyStringOutOfArena();
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  void copyStringOutOfArena() noexcept;
  // Before mutable access: a document's root notes that its values may no longer all be the
  // arena's.
  void noteWrite() noexcept;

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
    return inPlace_ == kInPlaceString ? std::string_view(u_.chars, inPlaceSize_)
                    : std::string_view(u_.heap.data, u_.heap.size);
  }
  Array& arr() noexcept;
  const Array& arr() const noexcept;
  Object& obj() noexcept;
  const Object& obj() const noexcept;

  friend dynamic parseJson(std::string_view, const json::ParseOptions&);
  friend std::string toJson(const dynamic&);
  // For a document's root: the length of the text it was parsed from (0 for other values).
  std::size_t parsedTextBytes() const noexcept;
  // Makes a value just parsed the owner of the arena `arena` its blocks came from; releases the
  // arena when the value holds none of its blocks.
  void adoptArena(detail::DocumentArena* arena) noexcept;

  Kind kind_;
  // Strings only: where the bytes are (kHeapString, kInPlaceString, kArenaString), and how many
  // are in place.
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

namespace detail {

// Where a container's block is and what it answers for. A container of a parsed document is
// kInDocument (its members may be blocks of the document's arena, which it does not free) or, for
// the root, kDocumentRoot (it owns the arena). Their blocks start with a word naming the arena.
enum class BlockRole : uint8_t { kOwn = 0, kInDocument = 1, kDocumentRoot = 2 };

// A container block of `bytes` (after the arena word for a document's container): from the arena
// being built on this thread, if any (role kInDocument, `inArena` true), else from the heap.
// `arena` is written into the block's word.
void* allocateBlock(std::size_t bytes, BlockRole& role, bool& inArena, DocumentArena* arena);
// Frees the block allocateBlock made (nothing for one in an arena); null is fine.
void freeBlock(void* data, BlockRole role, bool inArena) noexcept;
// The arena named by the word before `data` (a document container's block).
inline DocumentArena* arenaOfBlock(const void* data) noexcept {
  return static_cast<DocumentArena* const*>(data)[-1];
}
// The root of a document is done with its arena: frees its chunks.
void releaseArena(DocumentArena* arena) noexcept;
// Whether a document's root was accessed for writing (its values then may hold heap blocks).
bool arenaWritten(const DocumentArena* arena) noexcept;
std::size_t arenaTextBytes(const DocumentArena* arena) noexcept;
void noteArenaWritten(DocumentArena* arena) noexcept;
// Makes an arena for a document read from `inputBytes` bytes and the one this thread builds into
// (tBuildingArena); endDocument stops building into it.
DocumentArena* beginDocument(std::size_t inputBytes);
void endDocument() noexcept;

}  // namespace detail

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
  // Takes over the members; those of a parsed document are copied out of its arena instead.
  Object(Object&& other) noexcept {
    if (other.role_ == detail::BlockRole::kOwn || detail::tBuildingArena != nullptr) {
      relocateFrom(other);
    } else {
      moveOutOfDocument(other);
    }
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
  friend class dynamic;
  static constexpr uint32_t kLinearLimit = 16;

  template <class K>
  std::size_t indexOf(const K& key) const;  // size_ when absent
  template <class K>
  std::size_t indexOf(const K& key, std::size_t hash) const;  // with the index
  void grow(std::size_t capacity);
  void rebuildIndex();
  void indexMember(uint32_t index, std::size_t hash) noexcept;
  void release() noexcept;
  // Takes `other`'s block as it is; `other` is left empty.
  void relocateFrom(Object& other) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(Object));
    other.data_ = nullptr;
    other.size_ = other.capacity_ = other.slotMask_ = 0;
    other.role_ = detail::BlockRole::kOwn;
    other.inArena_ = false;
  }
  // The move of a document's container once the document is built: a copy out of its arena (the
  // source is then emptied).
  void moveOutOfDocument(Object& other) noexcept;
  bool indexed() const noexcept { return slotMask_ != 0; }
  // The index, in the members' block right after the `capacity_` members: member number + 1 per
  // slot, 0 when free.
  uint32_t* slots() const noexcept { return reinterpret_cast<uint32_t*>(data_ + capacity_); }

  value_type* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  uint32_t slotMask_ = 0;  // 0 without an index
  detail::BlockRole role_ = detail::BlockRole::kOwn;
  bool inArena_ = false;  // the block is in a document's arena
};

// An array's elements, stored contiguously: the subset of std::vector's interface that values
// need, with the block kept as an object's is (in a parsed document's arena, or on the heap).
class dynamic::Array {
 public:
  using value_type = dynamic;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = dynamic&;
  using const_reference = const dynamic&;
  using pointer = dynamic*;
  using const_pointer = const dynamic*;
  using iterator = dynamic*;
  using const_iterator = const dynamic*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  Array() noexcept = default;
  Array(std::initializer_list<dynamic> items) : Array(items.begin(), items.end()) {}
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  Array(It first, It last) {
    if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                    typename std::iterator_traits<It>::iterator_category>) {
      reserve(static_cast<std::size_t>(std::distance(first, last)));
    }
    try {
      for (; first != last; ++first) emplace_back(*first);
    } catch (...) {
      release();
      throw;
    }
  }
  explicit Array(std::size_t count) { resize(count); }
  Array(const Array& other) : Array(other.begin(), other.end()) {}
  // Takes over the elements; those of a parsed document are copied out of its arena instead.
  Array(Array&& other) noexcept {
    if (other.role_ == detail::BlockRole::kOwn || detail::tBuildingArena != nullptr) {
      relocateFrom(other);
    } else {
      moveOutOfDocument(other);
    }
  }
  Array& operator=(const Array& other);
  Array& operator=(Array&& other) noexcept;
  ~Array() { release(); }

  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + size_; }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  dynamic* data() noexcept { return data_; }
  const dynamic* data() const noexcept { return data_; }
  dynamic& operator[](std::size_t i) noexcept { return data_[i]; }
  const dynamic& operator[](std::size_t i) const noexcept { return data_[i]; }
  // std::out_of_range past the end.
  dynamic& at(std::size_t i);
  const dynamic& at(std::size_t i) const;
  dynamic& front() noexcept { return data_[0]; }
  const dynamic& front() const noexcept { return data_[0]; }
  dynamic& back() noexcept { return data_[size_ - 1]; }
  const dynamic& back() const noexcept { return data_[size_ - 1]; }

  void reserve(std::size_t count) {
    if (count > capacity_) grow(count);
  }
  void clear() noexcept;
  void resize(std::size_t count);
  void push_back(const dynamic& item) { emplace_back(item); }
  void push_back(dynamic&& item) { emplace_back(std::move(item)); }
  template <class... A>
  dynamic& emplace_back(A&&... args) {
    if (size_ == capacity_) {
      // The new element is made first: `args` may name an element that growing moves.
      dynamic made(std::forward<A>(args)...);
      grow(capacity_ < 4 ? 4 : std::size_t{capacity_} * 2);
      new (data_ + size_) dynamic(std::move(made));
    } else {
      new (data_ + size_) dynamic(std::forward<A>(args)...);
    }
    return data_[size_++];
  }
  void pop_back() noexcept { data_[--size_].~dynamic(); }
  iterator insert(const_iterator at, dynamic item);
  iterator erase(const_iterator at) { return erase(at, at + 1); }
  iterator erase(const_iterator first, const_iterator last);

  friend bool operator==(const Array& a, const Array& b);
  friend bool operator!=(const Array& a, const Array& b) { return !(a == b); }

 private:
  friend class dynamic;
  void grow(std::size_t capacity);
  void release() noexcept;
  void relocateFrom(Array& other) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(Array));
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
    other.role_ = detail::BlockRole::kOwn;
    other.inArena_ = false;
  }
  void moveOutOfDocument(Array& other) noexcept;

  dynamic* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  detail::BlockRole role_ = detail::BlockRole::kOwn;
  bool inArena_ = false;  // the block is in a document's arena
};

inline dynamic::dynamic(Array items) : kind_(kArray) { new (payload()) Array(std::move(items)); }

template <class... T>
dynamic dynamic::array(T&&... items) {
  Array a;
  a.reserve(sizeof...(T));
  (a.emplace_back(std::forward<T>(items)), ...);
  return dynamic(std::move(a));
}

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

inline dynamic::Array& dynamic::arr() noexcept {
  return *std::launder(reinterpret_cast<Array*>(u_.raw));
}
inline const dynamic::Array& dynamic::arr() const noexcept {
  return *std::launder(reinterpret_cast<const Array*>(u_.raw));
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
      // A document's root value moves whole, arena and all; its inner values copy out of it.
      if (other.arr().role_ == detail::BlockRole::kInDocument) {
        new (payload()) Array(std::move(other.arr()));
      } else {
        new (payload()) Array();
        arr().relocateFrom(other.arr());
      }
      return;
    case kObject:
      kind_ = kObject;
      if (other.obj().role_ == detail::BlockRole::kInDocument) {
        new (payload()) Object(std::move(other.obj()));
      } else {
        new (payload()) Object();
        obj().relocateFrom(other.obj());
      }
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
  noteWrite();
  return arr();
}

inline const dynamic::Object& dynamic::objectItems() const {
  if (kind_ != kObject) throwWrongKind("object", kind_);
  return obj();
}

inline dynamic::Object& dynamic::objectItems() {
  if (kind_ != kObject) throwWrongKind("object", kind_);
  noteWrite();
  return obj();
}

inline void dynamic::noteWrite() noexcept {
  if (kind_ == kArray && arr().role_ == detail::BlockRole::kDocumentRoot) {
    detail::noteArenaWritten(detail::arenaOfBlock(arr().data_));
  } else if (kind_ == kObject && obj().role_ == detail::BlockRole::kDocumentRoot) {
    detail::noteArenaWritten(detail::arenaOfBlock(obj().data_));
  }
}

inline void dynamic::prefetchPayload() const noexcept {
  switch (kind_) {
    case kString:
      if (inPlace_ != kInPlaceString) __builtin_prefetch(u_.heap.data);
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
