// Read-only JSON trees for RezadiVuzizu's own files (the names files of v4 parameter maps and
// "mc_overrides.json"), parsed by YAJL in json_tree.cpp; generation is KVRezadiVuzizuJSONWriter
// (logger.h). Callers see only these views, never YAJL's types.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace rezadivuzizu {

/// A parsed document. Nodes are views into it and live as long as the tree.
class KVRezadiVuzizuJSONTree {
 public:
  /// Deeper documents are refused before YAJL sees them: freeing a YAJL tree recurses once per
  /// level, so a hostile file of nested brackets would otherwise exhaust the stack.
  static constexpr size_t kMaxDepth = 512;

  class Node {
   public:
    Node() = default;
    [[nodiscard]] bool valid() const { return value_ != nullptr; }
    [[nodiscard]] bool isString() const;
    [[nodiscard]] bool isArray() const;
    [[nodiscard]] bool isObject() const;
    /// The text of a string node; empty for any other node.
    [[nodiscard]] std::string_view string() const;
    /// Elements of an array or members of an object (document order, duplicates kept); 0 else.
    [[nodiscard]] size_t size() const;
    /// Element `i` of an array, or the value of member `i` of an object; invalid when out of range.
    [[nodiscard]] Node at(size_t i) const;
    /// Name of member `i` of an object; empty for anything else.
    [[nodiscard]] std::string_view keyAt(size_t i) const;
    /// The first member of an object with this name; invalid when there is none.
    [[nodiscard]] Node member(std::string_view name) const;

   private:
    friend class KVRezadiVuzizuJSONTree;
    explicit Node(const void* value) : value_(value) {}
    const void* value_ = nullptr;
  };

  /// Parses `text` (cut at its first zero byte, as a C string is). On failure the tree's root is
  /// invalid and `error` (if given) holds YAJL's message, at most `errorBufferSize` - 1 bytes.
  static KVRezadiVuzizuJSONTree parse(std::string_view text, size_t errorBufferSize, std::string* error = nullptr);

  [[nodiscard]] Node root() const { return Node(root_.get()); }

 private:
  std::shared_ptr<const void> root_;
};

}  // namespace rezadivuzizu
