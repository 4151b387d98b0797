// GraphQL-shaped JSON to nodes (normalise.h).
#include "tools/tessel/normalise.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/formats/json.h"
#include "tessel/node_pool.h"

namespace tesseltool {
namespace {

using platform::JSONTree;
using tessel::FieldPtr;
using tessel::NodeKey;
using Type = JSONTree::Type;

// Where the key text of an object without an identity comes from: the text of its parent's key
// (a stretch of Normaliser::texts_), the field name and, for a list element, its index.
struct Path {
  std::size_t parentOffset = 0, parentLength = 0;
  std::string_view name;
  int64_t index = -1;
  bool root = false;
};

class Normaliser {
 public:
  Normaliser(const JSONTree& tree, tessel::NodeStore& store) : tree_(tree), store_(store) {}

  NodeKey object(uint32_t at, const Path& path) {
    // The members go on a stack shared by every level, so that no object needs its own vector;
    // so do their places in name order.
    const std::size_t base = members_.size();
    std::string_view type, strongId;
    bool haveType = false, haveStrongId = false;
    tree_.forEachMember(at, [&](uint32_t key, uint32_t value) {
      const std::string_view name = tree_.text(key);
      // The walk reads the tree's nodes and the document's text front to back, a first touch of
      // each since the parse: ask for what comes a few members later.
      fetchAhead(&tree_[key]);
      fetchAhead(name.data());
      members_.push_back(Member{name, value, false, namePrefix(name), nullptr});
      // The last occurrence of a key is the one that counts.
      if (name == "__typename") {
        haveType = tree_[value].type == Type::String;
        if (haveType) type = tree_.text(value);
      } else if (name == "strong_id__") {
        haveStrongId = tree_[value].type == Type::String;
        if (haveStrongId) strongId = tree_.text(value);
      }
    });
    const std::size_t count = members_.size() - base;
    const std::size_t kept = count - sortByName(base);

    // The key text goes on a stack of texts too; its children's key texts extend it.
    const std::size_t offset = texts_.size();
    if (haveType && haveStrongId) {
      texts_.append(type).push_back(tessel::kKeyTextSeparator);
      texts_.append(strongId);
    } else if (path.root) {
      texts_.append(kRootKeyText);
    } else {
      texts_.append(texts_, path.parentOffset, path.parentLength).push_back(tessel::kKeyTextSeparator);
      texts_.append(path.name);
      if (path.index >= 0) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, path.index).ptr;
        texts_.push_back(tessel::kKeyTextSeparator);
        texts_.append(digits, end);
      }
    }
    const std::size_t length = texts_.size() - offset;

    tessel::Node::Builder builder(tessel::emptyNodeKind());
    builder.setId(tessel::keyTextId(std::string_view(texts_).substr(offset, length)));
    // The store is asked for this key once the fields are made: fetch its index slot meanwhile.
    const NodeKey nodeKey{*tessel::emptyNodeKind(), builder.id()};
    store_.prefetch(nodeKey);
    // A record with an identity is often met again: from its third field on, each field made
    // fetches the stored node it will be merged with one step further.
    int step = haveType && haveStrongId ? -2 : 4;
    builder.reserve(kept);
    // The fields are made in document order (a nested object met twice ends with its later
    // value), then handed to the builder in name order, which it then need not check or sort.
    for (std::size_t i = base; i < base + count; ++i) {
      if (members_[i].skip) continue;
      // Name and value copied out: nested objects grow the stack.
      FieldPtr made = field(members_[i].name, members_[i].value, offset, length);
      members_[i].field = std::move(made);
      if (step <= 3) {
        if (step >= 0) store_.prefetchNode(nodeKey, step);
        ++step;
      }
    }
    for (std::size_t i = base; i < base + count; ++i) {
      Member& member = members_[order_[i]];
      if (!member.skip) builder.appendFieldInOrder(std::move(member.field));
    }
    texts_.resize(offset);
    members_.resize(base);
    order_.resize(base);

    tessel::NodePtr node = builder.build();
    if (const tessel::NodePtr& earlier = store_.find(node->key())) node = tessel::mergeNodeFields(node, earlier);
    const NodeKey key = node->key();
    store_.put(std::move(node));
    return key;
  }

 private:
  struct Member {
    std::string_view name;
    uint32_t value;
    bool skip;          // a later member of the same name overrides this one
    uint64_t prefix;    // namePrefix(name): most names are ordered by it alone
    FieldPtr field;     // made from the value
  };

  // Starts fetching the memory 512 bytes past `at` (a hint only: an address past the end is
  // never read).
  static void fetchAhead(const void* at) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(at) + 512));
  }

  // The first eight bytes of a name as a big-endian number, zeros after a shorter name: names whose
  // prefixes differ are in the order of their prefixes (byte-wise, a shorter name first).
  static uint64_t namePrefix(std::string_view name) {
    uint64_t prefix = 0;
    std::memcpy(&prefix, name.data(), std::min<std::size_t>(name.size(), sizeof prefix));
    return __builtin_bswap64(prefix);
  }

  // Byte-wise name order; of equal names the earlier member first.
  bool before(uint32_t a, uint32_t b) const {
    const Member& x = members_[a];
    const Member& y = members_[b];
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    const int order = x.name.compare(y.name);
    return order != 0 ? order < 0 : a < b;
  }

  // Fills order_[base..] with the places of the members that start at `base`, in name order, and
  // marks every member that a later member of the same name overrides; returns how many it marked.
  std::size_t sortByName(std::size_t base) {
    const std::size_t end = members_.size();
    order_.resize(end);
    for (std::size_t i = base; i < end; ++i) order_[i] = static_cast<uint32_t>(i);
    const auto first = order_.begin() + static_cast<std::ptrdiff_t>(base);
    if (end - base <= 32) {
      // Insertion: objects have few members, often nearly in order already.
      for (std::size_t i = base + 1; i < end; ++i) {
        const uint32_t moving = order_[i];
        std::size_t j = i;
        for (; j > base && before(moving, order_[j - 1]); --j) order_[j] = order_[j - 1];
        order_[j] = moving;
      }
    } else {
      std::sort(first, order_.end(), [this](uint32_t a, uint32_t b) { return before(a, b); });
    }
    std::size_t skipped = 0;
    for (std::size_t i = base; i + 1 < end; ++i) {
      Member& member = members_[order_[i]];
      const Member& next = members_[order_[i + 1]];
      if (member.prefix == next.prefix && member.name == next.name) {
        member.skip = true;
        ++skipped;
      }
    }
    return skipped;
  }

  FieldPtr field(std::string_view name, uint32_t at, std::size_t offset, std::size_t length) {
    const JSONTree::Node& value = tree_[at];
    switch (value.type) {
      case Type::Null: return tessel::makeNullFieldForName(std::string(name));
      case Type::Bool: return tessel::makeBoolFieldForName(std::string(name), value.boolean);
      case Type::Signed: return tessel::makeInt64FieldForName(std::string(name), value.i);
      case Type::Unsigned: return tessel::makeDoubleFieldForName(std::string(name), static_cast<double>(value.u));
      case Type::Double: return tessel::makeDoubleFieldForName(std::string(name), value.d);
      case Type::String: return tessel::makeStringFieldForName(std::string(name), std::string(tree_.text(at)));
      case Type::Object:
        return tessel::makeNodeKeyFieldForName(std::string(name),
                                               object(at, Path{offset, length, name, -1, false}));
      case Type::Array: return list(name, at, offset, length);
    }
    throw std::runtime_error("field \"" + std::string(name) + "\": unsupported value");
  }

  // Calls `visit(index)` for each element of the array at `at`.
  template <class Visit>
  void forEachElement(uint32_t at, Visit&& visit) const {
    for (uint32_t i = at + 1, end = tree_[at].end; i < end; i = tree_[i].end) visit(i);
  }

  template <class T, class Get>
  std::vector<T> each(uint32_t at, std::size_t count, Get get) const {
    std::vector<T> values;
    values.reserve(count);
    forEachElement(at, [&](uint32_t i) { values.push_back(get(tree_[i], i)); });
    return values;
  }

  static double number(const JSONTree::Node& node) {
    switch (node.type) {
      case Type::Signed: return static_cast<double>(node.i);
      case Type::Unsigned: return static_cast<double>(node.u);
      default: return node.d;
    }
  }

  FieldPtr list(std::string_view name, uint32_t at, std::size_t offset, std::size_t length) {
    std::size_t count = 0;
    bool allObjects = true, allStrings = true, allBools = true, allNumbers = true, allInts = true;
    forEachElement(at, [&](uint32_t i) {
      const Type type = tree_[i].type;
      ++count;
      allObjects = allObjects && type == Type::Object;
      allStrings = allStrings && type == Type::String;
      allBools = allBools && type == Type::Bool;
      allInts = allInts && type == Type::Signed;
      allNumbers = allNumbers && (type == Type::Signed || type == Type::Unsigned || type == Type::Double);
    });
    if (count == 0) return tessel::makeEmptyVectorFieldForName(std::string(name));
    if (allObjects) {
      std::vector<NodeKey> keys;
      keys.reserve(count);
      int64_t index = 0;
      forEachElement(at, [&](uint32_t i) { keys.push_back(object(i, Path{offset, length, name, index++, false})); });
      return tessel::makeNodeKeyVectorFieldForName(std::string(name), std::move(keys));
    }
    if (allStrings) {
      return tessel::makeStringVectorFieldForName(
          std::string(name),
          each<std::string>(at, count, [&](const JSONTree::Node&, uint32_t i) { return std::string(tree_.text(i)); }));
    }
    if (allBools) {
      return tessel::makeBoolVectorFieldForName(
          std::string(name), each<bool>(at, count, [](const JSONTree::Node& n, uint32_t) { return n.boolean; }));
    }
    if (allInts) {
      return tessel::makeInt64VectorFieldForName(
          std::string(name), each<int64_t>(at, count, [](const JSONTree::Node& n, uint32_t) { return n.i; }));
    }
    if (allNumbers) {
      return tessel::makeDoubleVectorFieldForName(
          std::string(name), each<double>(at, count, [](const JSONTree::Node& n, uint32_t) { return number(n); }));
    }
    throw std::runtime_error("field \"" + std::string(name) +
                             "\": a list must hold only objects, only strings, only booleans or only numbers");
  }

  const JSONTree& tree_;
  tessel::NodeStore& store_;
  std::vector<Member> members_;
  std::vector<uint32_t> order_;
  std::string texts_;
};

}  // namespace

NodeKey normaliseDocument(const JSONTree& document, tessel::NodeStore& store) {
  if (document[0].type != Type::Object) throw std::runtime_error("the document is not a JSON object");
  // Every node comes from an object of the document: room for all of them spares the rehashes.
  store.reserve(store.size() + document.objectCount());
  // The document's nodes and fields are made together and usually freed together: one pool.
  tessel::NodePool pool;
  const tessel::NodePool::Scope scope(pool);
  return Normaliser(document, store).object(0, Path{0, 0, {}, -1, true});
}

}  // namespace tesseltool
