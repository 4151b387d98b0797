// The binary property-list reader behind PropertyListSerialization (property_list.h is the public
// interface), and the view it reads through, which the keyed unarchiver also reads archives with
// in place, without building a graph of platform values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objects/object.h"

namespace platform::detail {

/// Parses a "bplist00" document. Returns null and sets `why` on any malformation.
[[nodiscard]] Id readBinaryPropertyList(std::string_view bytes, unsigned options, size_t maxDepth,
                                        std::string& why);

/// A "bplist00" document read where it lies. `open` checks the trailer and every object reachable
/// from the top one (the checks listed in bplist_reader.cpp); after it succeeds every reference
/// reachable from the top object can be looked at without further checks failing.
class BinaryPropertyListView {
 public:
  enum class Type : uint8_t { Boolean, Integer, Real, Date, Data, Text, Utf16Text, Uid, Array, Dictionary };
  /// One object: its type, its count (data and text: length; collections: members; integers:
  /// byte width; reals: 4 or 8) and where its contents start.
  struct Item {
    Type type = Type::Boolean;
    uint8_t marker = 0;
    uint64_t count = 0;
    size_t at = 0;
  };
  /// A number's parts as `Number` keeps them.
  struct NumberParts {
    Number::Kind kind = Number::Kind::Signed;
    int64_t s = 0;
    uint64_t u = 0;
    double d = 0;
  };

  /// False with `why` when the document is malformed.
  [[nodiscard]] bool open(std::string_view bytes, size_t maxDepth, std::string& why);

  [[nodiscard]] uint64_t top() const { return top_; }
  [[nodiscard]] uint64_t objectCount() const { return count_; }
  [[nodiscard]] Item item(uint64_t ref) const {
    if (ref < items_.size() && items_[ref].marker != 0) return items_[ref];
    return parse(offsetOf(ref));
  }
  /// A collection's member reference: arrays their elements; dictionaries their keys (0 to
  /// count - 1), then their values.
  [[nodiscard]] uint64_t member(const Item& collection, uint64_t i) const { return refAt(collection.at, i); }
  /// The value reference of entry `i` (< its count) of a dictionary the view returned: `parse`
  /// made sure its references lie in the document, so it is read without a check.
  [[nodiscard]] uint64_t valueOf(const Item& dictionary, uint64_t i) const {
    return memberUnchecked(dictionary, dictionary.count + i);
  }
  [[nodiscard]] static bool isText(const Item& item) { return item.type == Type::Text || item.type == Type::Utf16Text; }
  /// ASCII text as it lies in the document; empty for other text (see `text`).
  [[nodiscard]] bool asciiText(const Item& item, std::string_view& out) const;
  /// Whether `item` is one-byte text of exactly the bytes of `ascii` (ASCII text).
  [[nodiscard]] bool textBytesEqual(const Item& item, std::string_view ascii) const {
    return item.type == Type::Text && item.count == ascii.size() &&
           (ascii.empty() || std::memcmp(b_ + item.at, ascii.data(), ascii.size()) == 0);
  }
  /// The bytes object `ref` is written in (marker, count and contents) when it is one-byte text
  /// (`item` is its item); else empty.
  [[nodiscard]] std::string_view encodedText(uint64_t ref, const Item& item) const;
  /// Whether the first `count` members of `collection` (a collection `open` checked, of at least
  /// `count` members) are written exactly as `encoded` holds them one after another, member i in
  /// `lengths[i]` bytes (the sum of the lengths is `encoded.size()`). Members that lie one after
  /// another in the document are compared as one run.
  [[nodiscard]] bool membersWrittenAs(const Item& collection, std::string_view encoded, const uint32_t* lengths,
                                      size_t count) const;
  /// Any text as UTF-8 (bytes above 0x7F of one-byte text read as Latin-1, a lone UTF-16
  /// surrogate as U+FFFD).
  [[nodiscard]] std::string text(const Item& item) const;
  [[nodiscard]] NumberParts number(const Item& item) const;  // Boolean, Integer and Real
  [[nodiscard]] double dateValue(const Item& item) const;
  [[nodiscard]] std::vector<uint8_t> data(const Item& item) const;
  [[nodiscard]] uint64_t uid(const Item& item) const { return be(item.at, item.count); }

 private:
  struct Bad {
    std::string why;
  };
  [[noreturn]] static void fail(const char* why) { throw Bad{why}; }

  // A big-endian integer of `n` (at most 8) bytes at `at`. Inline: every reference, offset and
  // count goes through it.
  uint64_t be(size_t at, size_t n) const {
    if (at > size_ || n > size_ - at) fail("read past the end");
    return bigEndian(b_ + at, n);
  }
  // The big-endian integer of the `n` (at most 8) bytes at `p`, the common widths first.
  static uint64_t bigEndian(const uint8_t* p, size_t n) {
    switch (n) {
      case 1: return p[0];
      case 2: return (uint64_t{p[0]} << 8) | p[1];
      default: {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
        return v;
      }
    }
  }
  void parseTrailer();
  // Inline, as the checks below: every object read goes through them.
  size_t offsetOf(uint64_t ref) const {
    if (ref >= count_) fail("object reference out of range");
    // `parseTrailer` made sure the offset table lies in the document.
    const uint64_t off = bigEndian(b_ + objectsEnd_ + static_cast<size_t>(ref) * offsetSize_, offsetSize_);
    if (off < 8 || off >= objectsEnd_) fail("object offset out of range");  // 4
    return static_cast<size_t>(off);
  }
  void need(size_t at, uint64_t n) const {
    if (at > objectsEnd_ || n > objectsEnd_ - at) fail("object runs past the offset table");  // 4
  }
  // The count in a marker's low nibble, or (0xF) the integer object after it.
  uint64_t countAfter(size_t& at, uint8_t marker) const {
    if ((marker & 0x0F) != 0x0F) return marker & 0x0F;
    return countFollowing(at);
  }
  uint64_t countFollowing(size_t& at) const;
  uint64_t refAt(size_t at, uint64_t i) const { return be(at + static_cast<size_t>(i) * refSize_, refSize_); }
  // A member reference of a collection `parse` returned (its references lie in the document).
  uint64_t memberUnchecked(const Item& collection, uint64_t i) const {
    return bigEndian(b_ + collection.at + static_cast<size_t>(i) * refSize_, refSize_);
  }
  Item parse(size_t at) const;
  Item parseText(size_t at) const;
  Type check(uint64_t ref, size_t depth, std::vector<uint8_t>& state);

  const uint8_t* b_ = nullptr;
  size_t size_ = 0;
  size_t maxDepth_ = 0;
  size_t offsetSize_ = 0;
  size_t refSize_ = 0;
  uint64_t count_ = 0;
  uint64_t top_ = 0;
  size_t objectsEnd_ = 0;
  // Every object `open` checked, as parsed then (no object has marker 0), for documents of at
  // most kItemsKeptAtMost objects: reads look objects up here instead of parsing them again.
  static constexpr uint64_t kItemsKeptAtMost = 4096;
  std::vector<Item> items_;
};

}  // namespace platform::detail
