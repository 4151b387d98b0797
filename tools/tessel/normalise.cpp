// GraphQL-shaped JSON to nodes (normalise.h).
#include "tools/tessel/normalise.h"

#include <vector>

namespace tesseltool {
namespace {

using brindle::dynamic;
using tessel::FieldPtr;
using tessel::NodeKey;

class Normaliser {
 public:
  explicit Normaliser(tessel::NodeStore& store) : store_(store) {}

  // The object's node, keyed by its identity or else by the text `pathText()` makes (made only
  // when needed: most nested records have an identity).
  template <class PathText>
  NodeKey object(const dynamic& value, const PathText& pathText) {
    const dynamic::Object& members = value.objectItems();
    // The id is set once the key text is known.
    tessel::Node::Builder builder(tessel::emptyNodeKind());
    builder.reserve(members.size());
    // One walk over the members: scalars become fields at once; objects and lists wait until the
    // key text, which their own key texts extend, is known.
    std::vector<const dynamic::Object::value_type*> nested;
    const std::string* type = nullptr;
    const std::string* strongId = nullptr;
    for (const auto& entry : members) {
      const dynamic& member = entry.second;
      if (member.isObject() || member.isArray()) {
        nested.push_back(&entry);
        continue;
      }
      const std::string& name = entry.first.getString();
      if (member.isString()) {
        if (name == "__typename") type = &member.getString();
        if (name == "strong_id__") strongId = &member.getString();
      }
      builder.setField(field(name, member, std::string()));
    }
    // T 0x1F S for an object with string "__typename" T and string "strong_id__" S.
    const std::string keyText =
        type != nullptr && strongId != nullptr ? *type + tessel::kKeyTextSeparator + *strongId : pathText();
    builder.setId(tessel::keyTextId(keyText));
    for (const auto* entry : nested) builder.setField(field(entry->first.getString(), entry->second, keyText));
    tessel::NodePtr node = builder.build();
    if (const tessel::NodePtr& earlier = store_.find(node->key())) node = tessel::mergeNodeFields(node, earlier);
    const NodeKey key = node->key();
    store_.put(std::move(node));
    return key;
  }

 private:
  FieldPtr field(const std::string& name, const dynamic& value, const std::string& parentText) {
    switch (value.kind()) {
      case dynamic::kNull: return tessel::makeNullFieldForName(name);
      case dynamic::kBool: return tessel::makeBoolFieldForName(name, value.getBool());
      case dynamic::kInt64: return tessel::makeInt64FieldForName(name, value.getInt());
      case dynamic::kDouble: return tessel::makeDoubleFieldForName(name, value.getDouble());
      case dynamic::kString: return tessel::makeStringFieldForName(name, value.getString());
      case dynamic::kObject:
        return tessel::makeNodeKeyFieldForName(
            name, object(value, [&] { return parentText + tessel::kKeyTextSeparator + name; }));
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
      for (std::size_t i = 0; i < items.size(); ++i) {
        keys.push_back(object(items[i], [&] { return prefix + std::to_string(i); }));
      }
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

}  // namespace

NodeKey normaliseDocument(const dynamic& document, tessel::NodeStore& store) {
  if (!document.isObject()) throw std::runtime_error("the document is not a JSON object");
  return Normaliser(store).object(document, [] { return std::string(kRootKeyText); });
}

}  // namespace tesseltool
