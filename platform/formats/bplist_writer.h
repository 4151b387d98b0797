// The binary property-list writer behind PropertyListSerialization (property_list.h is the public
// interface; the reader is bplist_reader.h), and the builder it is made of, which the keyed
// archiver also writes its archives with, object by object, without a graph of platform values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objects/hash_bytes.h"
#include "platform/objects/object.h"

namespace platform::detail {

using platform::copyBytes;
using platform::hashBytes;
using platform::sameBytes;

/// Encodes `plist` as a "bplist00" document. Any text round-trips, NUL and control characters
/// included. Returns nullopt and sets `why` when `plist` holds what the format cannot: nil, an
/// object of another class, a dictionary key that is not text, or nesting deeper than
/// `maxDepth`.
[[nodiscard]] std::optional<std::string> writeBinaryPropertyList(const Id& plist, size_t maxDepth, std::string& why);

/// Items of a trivially copyable type, appended in hot loops: growing is out of line, so an append
/// is a compare and a store where it is called.
template <typename T>
class AppendOnly {
 public:
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] T& operator[](size_t i) { return data_[i]; }
  [[nodiscard]] const T& operator[](size_t i) const { return data_[i]; }
  [[nodiscard]] T* begin() { return data_.get(); }
  [[nodiscard]] T* end() { return data_.get() + size_; }
  [[nodiscard]] const T* begin() const { return data_.get(); }
  [[nodiscard]] const T* end() const { return data_.get() + size_; }
  void push_back(const T& item) {
    if (size_ == capacity_) [[unlikely]] grow(size_ + 1);
    data_[size_++] = item;
  }
  /// Appends when there is room without growing; false (and nothing appended) when there is not.
  [[nodiscard]] bool tryPushBack(const T& item) {
    if (size_ == capacity_) return false;
    data_[size_++] = item;
    return true;
  }
  void reserve(size_t count) {
    if (count > capacity_) grow(count);
  }
  void clear() { size_ = 0; }

 private:
  [[gnu::noinline]] void grow(size_t atLeast) {
    const size_t capacity = std::max<size_t>({atLeast, 2 * capacity_, 16});
    auto grown = std::make_unique<T[]>(capacity);
    std::copy(data_.get(), data_.get() + size_, grown.get());
    data_ = std::move(grown);
    capacity_ = capacity;
  }

  std::unique_ptr<T[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

/// Builds a "bplist00" document one object at a time. Objects are numbered in the order they are
/// begun, the first one (the root) 0; a collection is begun before its members, so the document
/// comes out depth-first. Equal leaves are written once: each leaf call gives the number of the
/// first equal leaf. References are gathered on a stack shared by the nested collections:
///
///   auto list = builder.beginArray();
///   builder.push(builder.text("a"));
///   builder.endArray(list);
///
/// A dictionary reserves its 2 × count slots (keys, then values) up front and fills them.
///
/// A text or data leaf can also be kept ahead of its place (`keepText`, `keepData`): the leaf is
/// stored and uniqued then, and numbered where `place` first puts it, so that a caller gathering
/// what it writes before it knows the document's order stores each text once.
class BinaryPropertyListBuilder {
 public:
  struct Collection {
    size_t index = 0;  // the collection's object number
    size_t from = 0;   // arrays: their first slot on the reference stack; dictionaries: in `refs_`
    size_t count = 0;  // dictionaries: the entries reserved
  };

  [[nodiscard]] size_t text(std::string_view utf8);
  /// The same, for a caller that knows `hashBytes(utf8)` already.
  [[nodiscard]] size_t text(std::string_view utf8, size_t utf8Hash);
  [[nodiscard]] size_t text(const String& value);
  [[nodiscard]] size_t integer(int64_t value);
  [[nodiscard]] size_t number(const Number& value);
  [[nodiscard]] size_t boolean(bool value) {
    size_t& known = booleans_[value ? 1 : 0];
    if (known == kNoLeaf) known = newValueLeaf(kBoolean, value ? 1 : 0);
    return known;
  }
  [[nodiscard]] size_t real(double value);
  [[nodiscard]] size_t date(double sinceReferenceDate);
  [[nodiscard]] size_t data(const uint8_t* bytes, size_t length);
  [[nodiscard]] size_t uid(uint64_t value) {
    // UIDs are numbers of objects of a keyed archive: found by their value directly, below a bound.
    if (value >= kDirectUids) return valueLeaf(kUid, value);
    if (value >= uids_.size()) uids_.resize(std::max<size_t>(value + 1, 2 * uids_.size()), kNoLeaf);
    size_t& known = uids_[value];
    if (known == kNoLeaf) known = newValueLeaf(kUid, value);
    return known;
  }

  /// A kept leaf: equal texts (or equal data) give the same one. `utf8Hash` is `hashBytes(utf8)`.
  [[nodiscard]] uint32_t keepText(std::string_view utf8, size_t utf8Hash);
  [[nodiscard]] uint32_t keepData(const uint8_t* bytes, size_t length);
  /// A leaf of constant text already encoded (marker and bytes; a coded key, a class name), kept
  /// for every document this builder makes, `clear` or not: the number it gives stays valid, so a
  /// caller that keeps it finds the leaf again without hashing or comparing. It is the same leaf
  /// as equal text (or data) kept otherwise. The builder keeps its own copy of the bytes. `hash`
  /// as `keepText` takes it (`hashBytes` of the characters for ASCII text, else of all the bytes).
  [[nodiscard]] uint32_t keepConstant(std::string_view encoded, size_t hash);
  /// Whether a kept leaf is a constant one (`keepConstant`), valid after `clear`.
  [[nodiscard]] static bool isConstant(uint32_t kept) { return (kept & kConstantLeaf) != 0; }
  /// The number of a kept leaf, given the first time it is placed.
  [[nodiscard]] size_t place(uint32_t kept) {
    if (isConstant(kept)) {
      Constant& leaf = constants_[kept & ~kConstantLeaf];
      if (leaf.document == document_) return leaf.index;
      // Placed here for the first time (a coded key, as a rule): in line, growing out of line.
      leaf.document = document_;
      leaf.index = objects_.size();
      objects_.push_back(Object{0, leaf.length, 0, 0, leaf.bytes});
      objectBytes_ += leaf.length;
      return leaf.index;
    }
    const Kept& leaf = kept_[kept];
    return leaf.index != kNoLeaf ? leaf.index : placeKept(kept);
  }

  [[nodiscard]] Collection beginArray();
  void push(size_t reference) { scratch_.push_back(reference); }
  void endArray(const Collection& array);

  [[nodiscard]] Collection beginDictionary(size_t count);
  void setKey(const Collection& dictionary, size_t entry, size_t reference) {
    refs_[dictionary.from + entry] = reference;
  }
  void setValue(const Collection& dictionary, size_t entry, size_t reference) {
    refs_[dictionary.from + dictionary.count + entry] = reference;
  }
  /// Closes the dictionary with its first `entries` entries (at most the count reserved).
  void endDictionary(const Collection& dictionary, size_t entries);

  /// Room for about `objects` objects of `bytes` bytes in all, for a caller that knows the size of
  /// what it writes: the tables then grow no more while it writes.
  void reserve(size_t objects, size_t bytes);

  /// Empties the builder for another document, keeping the room its tables have.
  void clear();

  /// How many objects, and bytes of them, the document holds so far (to size the next one).
  [[nodiscard]] size_t objectCount() const { return objects_.size(); }
  [[nodiscard]] size_t byteCount() const { return arena_.size(); }

  /// The document, with object 0 as its root.
  [[nodiscard]] std::string finish() const;
  /// The same as bytes.
  [[nodiscard]] std::vector<uint8_t> finishBytes() const;

 private:
  // One object of the document: its marker and inline bytes (a span of `arena_`), then
  // (collections) the references to its members (a span of `refs_`). Spans rather than a string
  // and a vector per object: a keyed archive is hundreds of small objects.
  struct Object {
    size_t bytesAt = 0;
    size_t bytesLength = 0;
    size_t refsAt = 0;
    size_t refsLength = 0;
    const char* encoded = nullptr;  // the bytes where the caller keeps them, instead of `arena_`
  };

  size_t reserve();
  // The document's size, and its widths of offsets and references.
  struct Layout {
    size_t objectsEnd = 0;
    size_t offsetSize = 0;
    size_t refSize = 0;
    size_t size = 0;
  };
  [[nodiscard]] Layout layout() const;
  // Writes the document into `begin`, which holds `layout.size` bytes.
  void write(char* begin, const Layout& layout) const;
  // Writes the objects and their offsets; gives the end of the offset table.
  template <size_t RefWidth, size_t OffsetWidth>
  char* writeObjects(char* begin, const Layout& layout) const;
  void finishCollection(size_t index, uint8_t type, size_t count, size_t scratchFrom);
  [[nodiscard]] size_t beginLeaf() const { return arena_.size(); }
  size_t endLeaf(size_t start) { return place(keepLeaf(start)); }
  // The kept leaf of the bytes from `start` to the arena's end (taken back when an equal one is
  // kept already). `hash` tells the leaf apart from others of its kind: ASCII text by `hashBytes`
  // of its characters, other leaves by that of their bytes (marker included). Equal bytes are of
  // one kind, so they have equal hashes.
  uint32_t keepLeaf(size_t start);
  uint32_t keepLeaf(size_t start, size_t hash);
  uint32_t keepAscii(std::string_view ascii, size_t hash);
  uint32_t keepUtf16(std::string_view utf8);
  void growLeaves();
  // The kinds of value leaves.
  enum ValueKind : uint8_t { kInteger = 1, kBigUnsigned, kBoolean, kReal, kDate, kUid };
  // A leaf told by one 64-bit value (integers, reals, booleans, UIDs): equal values have equal
  // bytes and no other leaf has the same bytes, so they are found by value instead of by bytes.
  size_t valueLeaf(uint8_t kind, uint64_t value);
  size_t newValueLeaf(uint8_t kind, uint64_t value);
  void growValues();

  AppendOnly<Object> objects_;
  size_t objectBytes_ = 0;  // the objects' inline bytes, added up
  size_t objectRefs_ = 0;   // their references, counted
  std::string arena_;            // every object's marker and inline bytes
  std::vector<size_t> refs_;     // every collection's member references
  std::vector<size_t> scratch_;  // references of the collections being built
  // Text and data leaves, kept by the hash of their bytes so that an equal leaf is stored once:
  // open addressing with linear probing, a power-of-two size and at most half full. A slot holds
  // the hash's low half and the kept leaf + 1 (0 empty).
  static constexpr size_t kNoLeaf = ~size_t{0};
  struct Kept {
    size_t bytesAt = 0;
    size_t bytesLength = 0;
    size_t hash = 0;
    size_t index = kNoLeaf;         // its object number once placed
    const char* encoded = nullptr;  // as `Object::encoded`
  };
  [[nodiscard]] const char* bytesOf(const Kept& leaf) const {
    return leaf.encoded != nullptr ? leaf.encoded : arena_.data() + leaf.bytesAt;
  }

  std::vector<Kept> kept_;
  // Constant leaves (`keepConstant`): kept numbers with this bit set, numbered once for the
  // builder's life; `document` tells whether (and `index` where) the current document placed one.
  static constexpr uint32_t kConstantLeaf = uint32_t{1} << 31;
  struct Constant {
    const char* bytes = nullptr;  // in `constantBytes_`
    size_t length = 0;
    size_t hash = 0;
    uint64_t document = 0;
    size_t index = 0;
  };
  std::vector<Constant> constants_;
  std::deque<std::string> constantBytes_;  // each constant's bytes (a deque does not move its strings)
  uint64_t document_ = 1;                   // counts the documents `clear` began
  // The first placing of a kept leaf.
  size_t placeKept(uint32_t kept);
  struct Leaf {
    uint32_t hash = 0;
    uint32_t kept = 0;
  };
  std::vector<Leaf> leaves_;
  // Puts leaf `number` (its kept leaf + 1) with `hash` in the first empty slot of `table` from its
  // hash on.
  static void placeSlot(std::vector<Leaf>& table, size_t hash, uint32_t number);
  // Empties `table` to `size` slots and places leaves 0 to `count` - 1 again by `hashOf(i)`.
  template <class HashOf>
  static void refill(std::vector<Leaf>& table, size_t size, size_t count, HashOf hashOf);
  // The slot of the leaf table where a leaf of `bytes` with `hash` is, or the empty one where it goes.
  [[nodiscard]] Leaf& leafSlot(std::string_view bytes, size_t hash) {
    if (2 * (kept_.size() + 1) > leaves_.size()) growLeaves();
    const size_t mask = leaves_.size() - 1;
    const auto low = static_cast<uint32_t>(hash);
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      Leaf& leaf = leaves_[at];
      if (leaf.kept == 0) return leaf;
      if (leaf.hash != low) continue;
      const Kept& known = kept_[leaf.kept - 1];
      if (known.bytesLength == bytes.size() && sameBytes(bytesOf(known), bytes.data(), bytes.size())) return leaf;
    }
  }
  // The constant leaves by their hash, the same way (constant + 1; 0 empty). Never cleared.
  std::vector<Leaf> constantSlots_;
  // The constant leaf of `bytes` with `hash`, or UINT32_MAX.
  [[nodiscard]] uint32_t findConstant(std::string_view bytes, size_t hash) const {
    if (constants_.empty()) return UINT32_MAX;
    const size_t mask = constantSlots_.size() - 1;
    const auto low = static_cast<uint32_t>(hash);
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const Leaf& slot = constantSlots_[at];
      if (slot.kept == 0) return UINT32_MAX;
      if (slot.hash != low) continue;
      const Constant& known = constants_[slot.kept - 1];
      if (known.length == bytes.size() && sameBytes(known.bytes, bytes.data(), bytes.size())) return slot.kept - 1;
    }
  }
  // The value leaves, the same way by kind and value.
  struct ValueLeaf {
    uint64_t value = 0;
    size_t kind = 0;
    size_t index = kNoLeaf;
  };
  std::vector<ValueLeaf> values_;
  size_t valueCount_ = 0;
  // Booleans and small UIDs are not in `values_`: they are found by their value directly.
  size_t booleans_[2] = {kNoLeaf, kNoLeaf};
  static constexpr uint64_t kDirectUids = uint64_t{1} << 20;
  std::vector<size_t> uids_;
};

}  // namespace platform::detail
