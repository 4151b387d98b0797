/*
 * Turns a JSON description of value classes into schema structures and walks a JSON value through
 * one of them into a node store. SchemaSet::fromJSON builds one Owned object per class, whose
 * strings and fields back the raw pointers in its schema and class structures, and checks nested
 * class names once all are loaded. normalise then lets the tree builder look classes up by name in
 * that set. The set must therefore outlive each class pointer taken from it.
 */
#include "tools/gqlmodel/normalise.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "apimodels/runtime/tree_builder.h"
#include "tessel/tree.h"

namespace gqlmodeltool {

namespace {

using platform::Id;

// An absent key and a value that is no string fail alike. The where text puts the place in front
// of the message, as in: schema User entry 2.
std::string requiredText(const platform::Dictionary& object, const char* key, const std::string& where) {
  auto text = platform::cast<platform::String>(object.objectForKey(key));
  if (!text) throw std::runtime_error(where + ": \"" + key + "\" must be a string");
  return text->utf8();
}

// A string, or nothing for null or absence.
std::optional<std::string> optionalText(const platform::Dictionary& object, const char* key, const std::string& where) {
  Id value = object.objectForKey(key);
  if (!value || platform::isKind<platform::Null>(value)) return std::nullopt;
  auto text = platform::cast<platform::String>(value);
  if (!text) throw std::runtime_error(where + ": \"" + key + "\" must be a string or null");
  return text->utf8();
}

// Only an absent key counts as false. An explicit null is an error, and so is 1 or 0, because the
// number has to be a real boolean.
bool flag(const platform::Dictionary& object, const char* key, const std::string& where) {
  Id value = object.objectForKey(key);
  if (!value) return false;
  auto number = platform::cast<platform::Number>(value);
  if (!number || !number->isBool()) throw std::runtime_error(where + ": \"" + key + "\" must be true or false");
  return number->boolValue();
}

}  // namespace

// Works in two passes: the first builds every class, the second checks the nested class names. One
// pass would not do, since an entry may name a class that comes later in the document. Problems in
// the description leave as std::runtime_error.
std::unique_ptr<SchemaSet> SchemaSet::fromJSON(const Id& document) {
  auto root = platform::cast<platform::Dictionary>(document);
  if (!root) throw std::runtime_error("the schemas must be a JSON object of class names");
  auto set = std::make_unique<SchemaSet>();
  root->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
    auto name = platform::cast<platform::String>(key);
    auto description = platform::cast<platform::Dictionary>(value);
    const std::string where = "schema " + (name ? name->utf8() : std::string("?"));
    if (!description) throw std::runtime_error(where + ": must be a JSON object");
    // The object lives on the heap, so the pointers into it made below stay valid when its owner
    // is moved into the map.
    auto owned = std::make_unique<Owned>();
    owned->name = name->utf8();
    owned->typeName = requiredText(*description, "type", where);
    // The separate flag keeps "no such field" apart from a name that is an empty string; the
    // schema below gets a null pointer only for the former.
    if (auto strongId = optionalText(*description, "strongIdField", where)) {
      owned->strongIdName = *strongId;
      owned->hasStrongId = true;
    }
    const bool requiresStrongId = flag(*description, "requiresStrongId", where);
    auto entries = platform::cast<platform::Array>(description->objectForKey("entries"));
    if (!entries) throw std::runtime_error(where + ": \"entries\" must be an array");
    bool containsStorables = false;
    for (size_t i = 0; i < entries->count(); ++i) {
      const std::string entryWhere = where + " entry " + std::to_string(i);
      auto entry = platform::cast<platform::Dictionary>(entries->objects()[i]);
      if (!entry) throw std::runtime_error(entryWhere + ": must be a JSON object");
      const std::string json = requiredText(*entry, "json", entryWhere);
      // Without "key" the getter has the same name as the JSON key.
      const std::string getter = optionalText(*entry, "key", entryWhere).value_or(json);
      auto kind = platform::cast<platform::Number>(entry->objectForKey("kind"));
      // The range is checked on the signed value, before the cast to unsigned below would turn a
      // negative kind into a huge one. A fraction such as 2.5 is refused too.
      if (!kind || !kind->isInteger() || kind->longLongValue() < 0 || kind->longLongValue() > 17) {
        throw std::runtime_error(entryWhere + ": \"kind\" must be an integer from 0 to 17");
      }
      const std::optional<std::string> className = optionalText(*entry, "class", entryWhere);
      const auto k = static_cast<uint64_t>(kind->longLongValue());
      if (k == QMAPIValueObjectFieldKindStorableObject || k == QMAPIValueObjectFieldKindStorableObjectList) {
        containsStorables = true;
      }
      // The row's names, each ended by a NUL: the JSON key, the getter name and the class name.
      std::string& names = owned->texts.emplace_back(json);
      names.append(1, '\0').append(getter);
      if (className) names.append(1, '\0').append(*className);
      // Offsets count from the start of the joined text. For json "id", key "ident" and class
      // "User" the getter starts at 2 + 1 = 3 and the class name at 3 + 5 + 1 = 9.
      const auto getterOffset = static_cast<uint32_t>(json.size() + 1);
      // The text pointer is taken only after the last append, since an append may move the
      // string's buffer.
      owned->fields.emplace_back(names.c_str(), 0, static_cast<uint32_t>(json.size()), getterOffset,
                                 className ? static_cast<uint32_t>(getterOffset + getter.size() + 1)
                                           : QMAPIValueObjectField::kNoName,
                                 k, flag(*entry, "nullable", entryWhere));
    }
    // Sorting by JSON key brings equal keys together, so the loop below needs to compare
    // neighbours only: b, a, b becomes a, b, b and fails at index 2.
    std::sort(owned->fields.begin(), owned->fields.end(),
              [](const QMAPIValueObjectField& a, const QMAPIValueObjectField& b) { return a.json() < b.json(); });
    for (size_t i = 1; i < owned->fields.size(); ++i) {
      if (owned->fields[i].json() == owned->fields[i - 1].json()) {
        throw std::runtime_error(where + ": the JSON key \"" + std::string(owned->fields[i].json()) + "\" is repeated");
      }
    }
    // Must follow the last change to fields, because data() and size() are taken here and a
    // growing vector may move its elements.
    owned->schema = QMAPIValueObjectSchema{owned->typeName.c_str(),
                                           owned->hasStrongId ? owned->strongIdName.c_str() : nullptr,
                                           requiresStrongId,
                                           owned->fields.size(),
                                           owned->fields.data(),
                                           containsStorables};
    owned->valueClass = QMAPIValueObjectClass{owned->name.c_str(), &owned->schema, nullptr};
    // Moving the owner leaves the object itself in place, so the address of its schema held by
    // valueClass still holds.
    set->classes_[owned->name] = std::move(owned);
  });
  // A nested class the document does not describe would silently drop its fields.
  for (const auto& [name, owned] : set->classes_) {
    for (const QMAPIValueObjectField& field : owned->fields) {
      if (!QMAPIValueObjectFieldKindIsObjectLike(field.kind)) continue;
      // Both a missing class name and one that is not in the set are refused, for object-like
      // kinds only; other kinds may name whatever they like.
      if (field.className() == nullptr || set->classNamed(field.className()) == nullptr) {
        throw std::runtime_error("schema " + name + " entry \"" + std::string(field.json()) +
                                 "\": \"class\" must name a schema of the document");
      }
    }
  }
  return set;
}

// Gives null for a null or unknown name. The pointer leads into the set's own entry, so the caller
// neither frees it nor keeps it past the set.
const QMAPIValueObjectClass* SchemaSet::classNamed(const char* name) const {
  if (name == nullptr) return nullptr;
  auto at = classes_.find(std::string_view(name));
  return at == classes_.end() ? nullptr : &at->second->valueClass;
}

std::unique_ptr<NormaliseResult> normalise(const SchemaSet& schemas, const QMAPIValueObjectClass& valueClass,
                                           const Id& json, platform::Ref<platform::Error>* error) {
  QMAPIParseContext context;
  context.storablesAsNodes = true;
  // Captures the set by reference, which is enough because the context is a local that ends with
  // this call.
  context.classForName = [&schemas](const char* name) { return schemas.classNamed(name); };
  auto tree = QMAPIValueObjectTreeFromJSON(context, json, *valueClass.schema, nullptr, error);
  // A result without an inner tree counts as a failure as well. error may then be unset, so
  // callers have to cope with a null result and no error.
  if (!tree || !tree->tree()) return nullptr;
  auto result = std::make_unique<NormaliseResult>();
  // The key is kept beside the store so that the caller can tell which node is the root.
  result->root = tree->tree()->root()->key();
  result->store = tree->tree()->scope()->store();
  return result;
}

}  // namespace gqlmodeltool
