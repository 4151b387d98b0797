// GraphQL-shaped JSON to nodes (normalise.h).
#include "tools/tessel/normalise.h"

#include <algorithm>
#include <vector>

namespace tesseltool {
namespace {

using brindle::dynamic;
using tessel::FieldPtr;
using tessel::NodeKey;

class Normaliser {
 public:
  explicit Normaliser(tessel::NodeStore& store) : store_(store) {}

  // The object's node, keyed by its identity or else by `pathText`.
  NodeKey object(const dynamic& value, std::string pathText) {
    const dynamic::Object& members = value.objectItems();
    std::string keyText = identityText(members);
    if (keyText.empty()) keyText = std::move(pathText);
    std::vector<FieldPtr> fields;
    fields.reserve(members.size());
    for (const auto& [name, member] : members) fields.push_back(field(name.getString(), member, keyText));
    // Set in name order, so that each field is appended.
    std::sort(fields.begin(), fields.end(), [](const FieldPtr& a, const FieldPtr& b) { return a->name() < b->name(); });
    tessel::Node::Builder builder(tessel::emptyNodeKind(), keyText);
    builder.reserve(fields.size());
    for (FieldPtr& f : fields) builder.setField(std::move(f));
    tessel::NodePtr node = builder.build();
    if (const tessel::NodePtr& earlier = store_.find(node->key())) node = tessel::mergeNodeFields(node, earlier);
    const NodeKey key = node->key();
    store_.put(std::move(node));
    return key;
  }

 private:
  // T 0x1F S for an object with string "__typename" T and string "strong_id__" S, else "".
  static std::string identityText(const dynamic::Object& members) {
    const std::string* type = nullptr;
    const std::string* strongId = nullptr;
    for (const auto& [name, member] : members) {
      if (!member.isString()) continue;
      const std::string& text = name.getString();
      if (text == "__typename") type = &member.getString();
      if (text == "strong_id__") strongId = &member.getString();
    }
    if (type == nullptr || strongId == nullptr) return {};
    return *type + tessel::kKeyTextSeparator + *strongId;
  }

  FieldPtr field(const std::string& name, const dynamic& value, const std::string& parentText) {
    switch (value.kind()) {
      case dynamic::kNull: return tessel::makeNullFieldForName(name);
      case dynamic::kBool: return tessel::makeBoolFieldForName(name, value.getBool());
      case dynamic::kInt64: return tessel::makeInt64FieldForName(name, value.getInt());
      case dynamic::kDouble: return tessel::makeDoubleFieldForName(name, value.getDouble());
      case dynamic::kString: return tessel::makeStringFieldForName(name, value.getString());
      case dynamic::kObject:
        return tessel::makeNodeKeyFieldForName(name, object(value, parentText + tessel::kKeyTextSeparator + name));
      case dynamic::kArray: return list(name, value.arrayItems(), parentText);
    }
    throw std::runtime_error("field \"" + name + "\": unsupported value");
  }

  template <class T, class Get>
  static std::vector<T> each(const dynamic::Array& items, Get get) {
    std::vector<T> values;
    values.reserve(items.size());
    for (const dynamic& item : items) values.push_back(get(item));
    return values;
  }

  FieldPtr list(const std::string& name, const dynamic::Array& items, const std::string& parentText) {
    if (items.empty()) return tessel::makeEmptyVectorFieldForName(name);
    bool allObjects = true, allStrings = true, allBools = true, allNumbers = true, allInts = true;
    for (const dynamic& item : items) {
      allObjects = allObjects && item.isObject();
      allStrings = allStrings && item.isString();
      allBools = allBools && item.isBool();
      allNumbers = allNumbers && item.isNumber();
      allInts = allInts && item.isInt();
    }
    if (allObjects) {
      const std::string prefix = parentText + tessel::kKeyTextSeparator + name + tessel::kKeyTextSeparator;
      std::vector<NodeKey> keys;
      keys.reserve(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) keys.push_back(object(items[i], prefix + std::to_string(i)));
      return tessel::makeNodeKeyVectorFieldForName(name, std::move(keys));
    }
    if (allStrings) {
      return tessel::makeStringVectorFieldForName(
          name, each<std::string>(items, [](const dynamic& d) { return d.getString(); }));
    }
    if (allBools) {
      return tessel::makeBoolVectorFieldForName(name, each<bool>(items, [](const dynamic& d) { return d.getBool(); }));
    }
    if (allInts) {
      return tessel::makeInt64VectorFieldForName(name,
                                                 each<int64_t>(items, [](const dynamic& d) { return d.getInt(); }));
    }
    if (allNumbers) {
      return tessel::makeDoubleVectorFieldForName(
          name, each<double>(items, [](const dynamic& d) { return d.isInt() ? static_cast<double>(d.getInt()) : d.getDouble(); }));
    }
    throw std::runtime_error("field \"" + name +
                             "\": a list must hold only objects, only strings, only booleans or only numbers");
  }

  tessel::NodeStore& store_;
};

std::size_t countObjects(const dynamic& value) {
  std::size_t count = 0;
  if (value.isObject()) {
    count = 1;
    for (const auto& [name, member] : value.objectItems()) count += countObjects(member);
  } else if (value.isArray()) {
    for (const dynamic& item : value.arrayItems()) count += countObjects(item);
  }
  return count;
}

}  // namespace

NodeKey normaliseDocument(const dynamic& document, tessel::NodeStore& store) {
  if (!document.isObject()) throw std::runtime_error("the document is not a JSON object");
  // One bucket per object up front: the store then never rehashes while it fills.
  store.reserve(store.size() + countObjects(document));
  return Normaliser(store).object(document, kRootKeyText);
}

}  // namespace tesseltool
