// The tree view over YAJL's parser, called through the table of yajl_library.h (the generator is
// in json_writer.cpp).
#include "rezadivuzizu/storage/json_tree.h"

#include <cstring>
#include <vector>

#include "rezadivuzizu/storage/yajl_library.h"

namespace rezadivuzizu {

namespace {

const yajl_val_s* val(const void* v) { return static_cast<const yajl_val_s*>(v); }

/// The deepest bracket nesting outside strings; stops counting past `limit`.
size_t nestingDepth(std::string_view text, size_t limit) {
  // Brackets inside strings do not count: `["[[", [1]]` gives 2, because the scan skips everything
  // between the quotes.
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // A backslash shields exactly one character, so `\"` stays inside the string, while in `\\"`
      // the second backslash is the shielded one and the quote ends the string.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The scan stops at the first level past the limit: with 512 it returns 513 at the 513th
      // open bracket, which is all the caller has to know.
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth test above keeps a stray closing bracket from wrapping the unsigned counter;
      // malformed text is left for the parser to refuse.
      --depth;
    }
  }
  return deepest;
}

}  // namespace

bool KVRezadiVuzizuJSONTree::Node::isString() const { return value_ && YAJL_IS_STRING(val(value_)); }
bool KVRezadiVuzizuJSONTree::Node::isArray() const { return value_ && YAJL_IS_ARRAY(val(value_)); }
bool KVRezadiVuzizuJSONTree::Node::isObject() const { return value_ && YAJL_IS_OBJECT(val(value_)); }

std::string_view KVRezadiVuzizuJSONTree::Node::string() const {
  if (!isString()) return {};
  // The view is measured as a C string, so it ends at the first zero byte of the value.
  const char* s = val(value_)->u.string;
  return s ? std::string_view(s) : std::string_view();
}

size_t KVRezadiVuzizuJSONTree::Node::size() const {
  if (isArray()) return val(value_)->u.array.len;
  if (isObject()) return val(value_)->u.object.len;
  return 0;
}

KVRezadiVuzizuJSONTree::Node KVRezadiVuzizuJSONTree::Node::at(size_t i) const {
  // size() is 0 for scalars and invalid nodes, so this one test also guards the union reads below.
  if (i >= size()) return Node();
  if (isArray()) return Node(val(value_)->u.array.values[i]);
  return Node(val(value_)->u.object.values[i]);
}

std::string_view KVRezadiVuzizuJSONTree::Node::keyAt(size_t i) const {
  if (!isObject() || i >= size()) return {};
  const char* key = val(value_)->u.object.keys[i];
  return key ? std::string_view(key) : std::string_view();
}

KVRezadiVuzizuJSONTree::Node KVRezadiVuzizuJSONTree::Node::member(std::string_view name) const {
  // A linear scan in document order, so of duplicate names the first one wins.
  for (size_t i = 0; i < size() && isObject(); ++i)
    if (keyAt(i) == name) return at(i);
  return Node();
}

KVRezadiVuzizuJSONTree KVRezadiVuzizuJSONTree::parse(std::string_view text, size_t errorBufferSize,
                                                     std::string* error) {
  KVRezadiVuzizuJSONTree tree;
  // A string_view need not be terminated, and treeParse takes a C string; cutting here also makes
  // the depth check see exactly the text that is parsed.
  std::string copy(text.substr(0, text.find('\0')));
  if (nestingDepth(copy, kMaxDepth) > kMaxDepth) {
    if (error) *error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
    return tree;
  }
  const YajlFunctions* library = yajl(error);
  if (library == nullptr) return tree;
  // At least one byte is allocated, so the buffer can be passed on and read even when the caller
  // asks for size 0.
  std::vector<char> buffer(errorBufferSize > 0 ? errorBufferSize : 1, '\0');
  yajl_val root = library->treeParse(copy.c_str(), buffer.data(), buffer.size());
  if (!root) {
    if (error) *error = std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
    return tree;
  }
  // Copies of the tree share this root, and the last one to go frees it through treeFree. Nodes
  // hold plain pointers and do not prolong its life.
  tree.root_ = std::shared_ptr<const void>(
      root, [library](const void* v) { library->treeFree(const_cast<yajl_val>(val(v))); });
  return tree;
}

}  // namespace rezadivuzizu
