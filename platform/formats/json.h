// JSON text ⇄ objects (`NSJSONSerialization`). Property lists are in property_list.h.
//
// Reading accepts UTF-8 (a leading byte-order mark is skipped); integers that fit a signed
// 64-bit value become signed Numbers, larger ones unsigned, anything else doubles, correctly
// rounded (so every written real reads back as the same value; one below the least subnormal
// reads as zero, one beyond the largest double refuses the document); a repeated key keeps its
// last value. Bad input never throws: the result is null and `error` (when given)
// receives an Error in "NSCocoaErrorDomain" with code 3840 and an "NSDebugDescription".
//
// Writing accepts Dictionary (string keys only), Array, String, Number and Null; a top-level
// value that is not a collection needs kWritingFragmentsAllowed. Anything else, a NaN or
// infinite number, invalid UTF-8 or nesting deeper than kMaxDepth throws `Exception`
// (kInvalidArgumentException), as the platform's serializer does. Booleans are written as
// true/false, never as 1/0; "/" is escaped as "\/" unless kWritingWithoutEscapingSlashes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objects/object.h"

namespace platform {

class JSONSerialization {
 public:
  // Reading options.
  static constexpr unsigned kMutableContainers = 1;
  static constexpr unsigned kMutableLeaves = 2;
  static constexpr unsigned kFragmentsAllowed = 4;
  // Writing options.
  static constexpr unsigned kWritingPrettyPrinted = 1;
  static constexpr unsigned kWritingSortedKeys = 2;
  static constexpr unsigned kWritingFragmentsAllowed = 4;
  static constexpr unsigned kWritingWithoutEscapingSlashes = 8;

  static constexpr const char* kErrorDomain = "NSCocoaErrorDomain";
  static constexpr long long kReadCorruptError = 3840;
  /// Arrays and dictionaries nested deeper than this are refused in both directions.
  static constexpr size_t kMaxDepth = 512;

  [[nodiscard]] static Id JSONObjectWithData(std::string_view bytes, unsigned options = 0,
                                             Ref<Error>* error = nullptr);
  [[nodiscard]] static Id JSONObjectWithData(const Data& data, unsigned options = 0,
                                             Ref<Error>* error = nullptr);
  /// Throws Exception on an object that cannot be written (see above).
  [[nodiscard]] static Ref<Data> dataWithJSONObject(const Id& object, unsigned options = 0);
  /// The same as text.
  [[nodiscard]] static std::string stringWithJSONObject(const Id& object, unsigned options = 0);
  /// Appends `utf8` as a JSON string literal, as the writer writes strings ("/" as "\/" unless
  /// kWritingWithoutEscapingSlashes). Throws Exception when `utf8` is not UTF-8.
  static void appendStringLiteral(std::string& out, std::string_view utf8, unsigned options = 0);
  /// Appends an object member's name as the compact writer writes it: `"key":`, after a ","
  /// unless it is the object's first member. Throws Exception when `key` is not UTF-8.
  static void appendMemberName(std::string& out, std::string_view key, bool first);
  /// Appends a number as the writer writes it. Throws Exception for NaN and infinities.
  static void appendNumber(std::string& out, const Number& number);
  /// The same for a double (its shortest text that reads back as the same value).
  static void appendDouble(std::string& out, double value);
  /// True when `dataWithJSONObject` (without fragments) would succeed.
  [[nodiscard]] static bool isValidJSONObject(const Id& object);
};

/// A JSON document read into one flat array of nodes in document order, with its texts in one
/// buffer: what readers that walk a document once use instead of building objects for it. It
/// accepts and refuses exactly the texts `JSONObjectWithData` with kFragmentsAllowed does, with
/// the same errors, and converts numbers the same way.
///
/// Node 0 is the top-level value. A collection's members follow it: an array's values, an
/// object's key (a String node) and value in turn; every node's `end` is the index one past its
/// last descendant, so `end` of a value is where its next sibling starts.
class JSONTree {
 public:
  enum class Type : uint8_t { Null, Bool, Signed, Unsigned, Double, String, Array, Object };
  struct Node {
    Type type = Type::Null;
    bool boolean = false;
    uint32_t end = 0;
    union {
      int64_t i;
      uint64_t u;
      double d;
      struct {
        uint32_t offset, length;
      } text;
    };
    Node() : u(0) {}
  };

  /// The tree of `bytes`, or null with `error` set (code 3840) when they are not JSON.
  [[nodiscard]] static Ref<const JSONTree> parse(std::string_view bytes, Ref<Error>* error = nullptr);
  /// The same without an error, parsing `text` where it stands: no copy of it is made.
  [[nodiscard]] static Ref<const JSONTree> parseInPlace(std::string text);
  /// `parseInPlace` into this tree, replacing what it held and keeping its node storage, for
  /// readers of many small documents in a row; false (and an empty tree) when `text` is no JSON.
  bool assignInPlace(std::string text);
  /// The text behind the tree's strings (each String node's text at its offset; after an in-place
  /// read, the document itself), taken out of the tree, which is left empty.
  [[nodiscard]] std::string releaseText();

  [[nodiscard]] const Node& operator[](uint32_t index) const { return nodes_[index]; }
  /// How many of the nodes are objects: room for what a reader makes of each, without a pass.
  [[nodiscard]] uint32_t objectCount() const { return objects_; }
  /// The text of the String node at `index`.
  [[nodiscard]] std::string_view text(uint32_t index) const {
    return std::string_view(texts_).substr(nodes_[index].text.offset, nodes_[index].text.length);
  }
  /// The value under `key` in the object at `object` (its last one when the key repeats).
  [[nodiscard]] std::optional<uint32_t> member(uint32_t object, std::string_view key) const {
    const uint32_t index = memberIndex(object, key);
    if (index == 0) return std::nullopt;
    return index;
  }
  /// The same as a plain index, 0 when absent (no member's value is node 0): for lookups on a hot
  /// path, where an optional returned from a call is rebuilt through memory and stalls.
  [[nodiscard]] uint32_t memberIndex(uint32_t object, std::string_view key) const;

  /// The value at `index` as the object reader (without options) makes it.
  [[nodiscard]] Id objectAt(uint32_t index) const;
  /// The top-level value as objectAt makes it, the tree's text taken out for it: the longest string
  /// value keeps that text's memory instead of a copy of its own, so a document that is mostly one
  /// long text (read in place) is held once, not twice. The tree is left empty; null when it was.
  [[nodiscard]] Id releaseAsObject();

  /// Calls `visit(keyIndex, valueIndex)` for each member of the object at `object`, in order.
  template <class Visit>
  void forEachMember(uint32_t object, Visit&& visit) const {
    for (uint32_t at = object + 1, end = nodes_[object].end; at < end; at = nodes_[at + 1].end) visit(at, at + 1);
  }

 private:
  /// Parses `texts_` in place into `nodes_`; false when it is no JSON.
  bool readInPlace();
  /// objectAt, with the String nodes that `strings` holds (by node index) taken from there.
  [[nodiscard]] Id objectAt(uint32_t index, const std::vector<Id>* strings) const;

  std::vector<Node> nodes_;
  std::string texts_;
  uint32_t objects_ = 0;
};

}  // namespace platform
