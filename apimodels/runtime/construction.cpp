// Construction of value objects: the node builder over field values, the root key text, the
// validation of trees, and the constructors on top of them.
#include <limits>

#include "apimodels/api_store.h"
#include "apimodels/runtime/errors.h"
#include "apimodels/runtime/tree_builder.h"
#include "foundation/object_map.h"
#include "foundation/storable_object.h"
#include "tessel/tree.h"

using platform::Id;
using platform::Ref;

namespace {

std::string nodeIdText(uint64_t id) { return std::to_string(static_cast<long long>(id)); }

void putStorable(platform::MutableDictionary& map, uint64_t ownerId, const QMAPIValueObjectField& field, Id object) {
  const std::string owner = nodeIdText(ownerId);
  auto inner = platform::cast<platform::MutableDictionary>(map.objectForKey(owner));
  if (!inner) {
    inner = platform::MutableDictionary::make();
    map.setObject(inner, owner);
  }
  inner->setObject(std::move(object), field.json());
}

bool isUnset(const Id& value) { return !value || value == QMAPITesselTreeUnsetNull::null(); }

std::string childPath(std::string_view parent, std::string_view component) {
  std::string out(parent);
  out += tessel::kKeyTextSeparator;
  out += component;
  return out;
}

class Builder {
 public:
  explicit Builder(QMAPIParseContext& context) : c_(context) {}

  tessel::NodePtr build(const QMAPIValueObjectSchema& schema, const std::string& keyText,
                        platform::MutableDictionary& map, const QMAPIValueSource& source) {
    tessel::Node::Builder node(tessel::emptyNodeKind(), keyText);
    node.reserve(schema.fieldCount);
    for (uint64_t i = 0; i < schema.fieldCount; ++i) {
      const QMAPIValueObjectField& field = schema.fields[i];
      Id value = source(field, i);
      if (isUnset(value)) {
        if (!field.nullable) return QMAPIValueObjectMakeError(10, field.jsonKey, c_.error);
        continue;
      }
      if (platform::isKind<platform::Null>(value)) {
        if (!field.nullable) return QMAPIValueObjectMakeError(10, field.jsonKey, c_.error);
        node.setField(tessel::makeNullField(field.json()));
        continue;
      }
      Ref<platform::Error> before = c_.error ? *c_.error : nullptr;
      tessel::FieldPtr made;
      if (!buildField(field, value, node.id(), keyText, map, &made)) {
        if (field.nullable && c_.continueOnNullableFieldErrors && !c_.strict) {
          if (c_.error) *c_.error = before;
          continue;
        }
        return nullptr;
      }
      if (made) node.setField(std::move(made));
    }
    tessel::NodePtr built = node.build();
    c_.builder->put(built);
    return built;
  }

 private:
  bool mismatch(const QMAPIValueObjectField& field) {
    return QMAPIValueObjectReportError(QMAPIValueObjectKindMismatchCode(field.kind), field.jsonKey, c_.error);
  }

  // The node of one nested value; null after an error.
  tessel::NodePtr nested(const QMAPIValueObjectSchema& schema, const Id& value, const std::string& path) {
    auto dictionary = platform::cast<platform::Dictionary>(value);
    if (!dictionary) return nullptr;
    std::string keyText;
    const Id strongId = schema.strongIdName ? QMAPIStrongIdFromJSONDictionary(*dictionary) : nullptr;
    if (!QMAPIValueObjectKeyText(schema, strongId, path, {}, &keyText, c_.error)) return nullptr;
    if (strongId == nullptr || schema.strongIdName == nullptr) keyText = path;
    return buildFromDictionary(schema, keyText, *dictionary, strongId);
  }

  tessel::NodePtr buildFromDictionary(const QMAPIValueObjectSchema& schema, const std::string& keyText,
                                      const platform::Dictionary& dictionary, const Id& strongId) {
    platform::MutableDictionary* map = currentMap_;
    return build(schema, keyText, *map, [&](const QMAPIValueObjectField& field, size_t) -> Id {
      Id entry = dictionary.objectForKey(field.json());
      if (!entry && strongId && field.json() == "strong_id__") return strongId;
      return entry;
    });
  }

  // A value object given as a property: its nodes join the build and its storable objects the map.
  tessel::NodePtr adopt(const QMAPIValueObject& value, platform::MutableDictionary& map) {
    if (!value.tesselTree() || !value.tesselTree()->tree()) return nullptr;
    const tessel::Tree& tree = *value.tesselTree()->tree();
    for (const auto& entry : tree.scope()->store()) c_.builder->put(entry.second);
    if (const auto& theirs = value.storableObjectMap()) map.addEntriesFromDictionary(*theirs);
    return tree.root();
  }

  // A storable object from its dictionary: its nodes in a store of their own, handed to the
  // store's creator. Null object with `ok` set when the creator failed without an out-pointer.
  bool storable(const QMAPIValueObjectField& field, const Id& value, const std::string& path, Id* object,
                tessel::NodeKey* key) {
    if (!platform::isKind<platform::Dictionary>(value)) return mismatch(field);
    if (c_.store == nullptr) return QMAPIValueObjectReportError(0, field.jsonKey, c_.error);
    const QMAPIValueObjectClass* nestedClass = QMModelClassForName(field.className);
    if (nestedClass == nullptr || nestedClass->schema == nullptr) return true;
    tessel::NodeStore own;
    tessel::NodeStore* outer = c_.builder;
    c_.builder = &own;
    tessel::NodePtr root = nested(*nestedClass->schema, value, path);
    c_.builder = outer;
    if (!root) return QMAPIValueObjectReportError(7, field.jsonKey, c_.error);
    for (const auto& entry : own) outer->put(entry.second);
    *key = root->key();
    auto creator = c_.store->storableObjectCreatorWithTypeName(field.className);
    auto tree = XQTesselTree::make(tessel::Tree::create(root->key(), std::make_shared<tessel::TreeScope>(
                                                                         tessel::makeSharedNodeStoreMoved(std::move(own)))));
    Id made = creator ? creator->objectFromConvertingFragmentTree(tree, c_.error) : nullptr;
    if (!made && c_.error != nullptr) return QMAPIValueObjectReportError(5, field.jsonKey, c_.error);
    *object = made;
    return true;
  }

  bool buildField(const QMAPIValueObjectField& field, const Id& value, uint64_t ownerId, const std::string& keyText,
                  platform::MutableDictionary& map, tessel::FieldPtr* out) {
    const std::string_view name = field.json();
    auto number = platform::cast<platform::Number>(value);
    auto string = platform::cast<platform::String>(value);
    switch (field.kind) {
      case QMAPIValueObjectFieldKindBool:
        if (!number || !number->isBool()) return mismatch(field);
        *out = tessel::makeBoolField(name, number->boolValue());
        return true;
      case QMAPIValueObjectFieldKindInt:
      case QMAPIValueObjectFieldKindLong: {
        if (!number || !number->isInteger() ||
            (number->kind() == platform::Number::Kind::Unsigned &&
             number->unsignedLongLongValue() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
          return mismatch(field);
        }
        const int64_t v = number->longLongValue();
        if (field.kind == QMAPIValueObjectFieldKindInt && v >= std::numeric_limits<int32_t>::min() &&
            v <= std::numeric_limits<int32_t>::max()) {
          *out = tessel::makeIntField(name, static_cast<int32_t>(v));
        } else {
          *out = tessel::makeInt64Field(name, v);
        }
        return true;
      }
      case QMAPIValueObjectFieldKindDouble:
        if (!number || number->isBool()) return mismatch(field);
        *out = tessel::makeDoubleField(name, number->doubleValue());
        return true;
      case QMAPIValueObjectFieldKindID:
        if (number && number->isInteger()) {
          *out = tessel::makeStringField(name, number->stringValue());
          return true;
        }
        [[fallthrough]];
      case QMAPIValueObjectFieldKindString:
      case QMAPIValueObjectFieldKindEnum:
        if (!string) return mismatch(field);
        *out = tessel::makeStringField(name, string->utf8());
        return true;
      case QMAPIValueObjectFieldKindValueObject: {
        if (auto given = platform::cast<QMAPIValueObject>(value)) {
          tessel::NodePtr child = adopt(*given, map);
          if (!child) return mismatch(field);
          *out = tessel::makeNodeKeyField(name, child->key());
          return true;
        }
        if (!platform::isKind<platform::Dictionary>(value)) return mismatch(field);
        const QMAPIValueObjectClass* nestedClass = QMModelClassForName(field.className);
        // A type this program has no class for reads as nothing: its value is left out.
        if (nestedClass == nullptr || nestedClass->schema == nullptr) return true;
        currentMap_ = &map;
        tessel::NodePtr child = nested(*nestedClass->schema, value, childPath(keyText, name));
        if (!child) return QMAPIValueObjectReportError(7, field.jsonKey, c_.error);
        *out = tessel::makeNodeKeyField(name, child->key());
        return true;
      }
      case QMAPIValueObjectFieldKindStorableObject: {
        // An object made already (a positional argument) goes to the map as it is.
        if (platform::isKind<QMStorableObject>(value)) {
          putStorable(map, ownerId, field, value);
          return true;
        }
        currentMap_ = &map;
        Id object;
        tessel::NodeKey key;
        if (!storable(field, value, childPath(keyText, name), &object, &key)) return false;
        if (object) {
          putStorable(map, ownerId, field, object);
          *out = tessel::makeNodeKeyField(name, key);
        }
        return true;
      }
      default:
        break;
    }
    // The list kinds.
    auto array = platform::cast<platform::Array>(value);
    if (!array) return mismatch(field);
    if (array->empty() && field.kind != QMAPIValueObjectFieldKindStorableObjectList) {
      *out = tessel::makeEmptyVectorField(name);
      return true;
    }
    switch (field.kind) {
      case QMAPIValueObjectFieldKindBoolList: {
        std::vector<bool> v;
        for (const Id& e : *array) {
          auto n = platform::cast<platform::Number>(e);
          if (!n || !n->isBool()) return mismatch(field);
          v.push_back(n->boolValue());
        }
        *out = tessel::makeBoolVectorField(name, std::move(v));
        return true;
      }
      case QMAPIValueObjectFieldKindIntList:
      case QMAPIValueObjectFieldKindLongList: {
        std::vector<int64_t> v;
        bool allFit = field.kind == QMAPIValueObjectFieldKindIntList;
        for (const Id& e : *array) {
          auto n = platform::cast<platform::Number>(e);
          if (!n || !n->isInteger()) return mismatch(field);
          const int64_t x = n->longLongValue();
          allFit = allFit && x >= std::numeric_limits<int32_t>::min() && x <= std::numeric_limits<int32_t>::max();
          v.push_back(x);
        }
        if (allFit) {
          *out = tessel::makeIntVectorField(name, std::vector<int32_t>(v.begin(), v.end()));
        } else {
          *out = tessel::makeInt64VectorField(name, std::move(v));
        }
        return true;
      }
      case QMAPIValueObjectFieldKindDoubleList: {
        std::vector<double> v;
        for (const Id& e : *array) {
          auto n = platform::cast<platform::Number>(e);
          if (!n || n->isBool()) return mismatch(field);
          v.push_back(n->doubleValue());
        }
        *out = tessel::makeDoubleVectorField(name, std::move(v));
        return true;
      }
      case QMAPIValueObjectFieldKindIDList:
      case QMAPIValueObjectFieldKindStringList:
      case QMAPIValueObjectFieldKindEnumList: {
        std::vector<std::string> v;
        for (const Id& e : *array) {
          auto n = platform::cast<platform::Number>(e);
          if (field.kind == QMAPIValueObjectFieldKindIDList && n && n->isInteger()) {
            v.push_back(n->stringValue());
            continue;
          }
          auto s = platform::cast<platform::String>(e);
          if (!s) return mismatch(field);
          v.push_back(s->utf8());
        }
        *out = tessel::makeStringVectorField(name, std::move(v));
        return true;
      }
      case QMAPIValueObjectFieldKindValueObjectList: {
        const QMAPIValueObjectClass* nestedClass = QMModelClassForName(field.className);
        if (nestedClass == nullptr || nestedClass->schema == nullptr) return true;
        std::vector<tessel::NodeKey> keys;
        const std::string path = childPath(keyText, name);
        for (size_t i = 0; i < array->count(); ++i) {
          currentMap_ = &map;
          const Id& element = array->objectAtIndex(i);
          if (auto given = platform::cast<QMAPIValueObject>(element)) {
            tessel::NodePtr child = adopt(*given, map);
            if (!child) return mismatch(field);
            keys.push_back(child->key());
            continue;
          }
          if (!platform::isKind<platform::Dictionary>(element)) {
            mismatch(field);
            return QMAPIValueObjectReportError(7, field.jsonKey, c_.error);
          }
          tessel::NodePtr child = nested(*nestedClass->schema, element, childPath(path, std::to_string(i)));
          if (!child) return QMAPIValueObjectReportError(7, field.jsonKey, c_.error);
          keys.push_back(child->key());
        }
        *out = tessel::makeNodeKeyVectorField(name, std::move(keys));
        return true;
      }
      case QMAPIValueObjectFieldKindStorableObjectList: {
        auto objects = std::make_shared<platform::MutableArray>();
        std::vector<tessel::NodeKey> keys;
        const std::string path = childPath(keyText, name);
        for (size_t i = 0; i < array->count(); ++i) {
          currentMap_ = &map;
          if (platform::isKind<QMStorableObject>(array->objectAtIndex(i))) {
            objects->addObject(array->objectAtIndex(i));
            continue;
          }
          Id object;
          tessel::NodeKey key;
          if (!storable(field, array->objectAtIndex(i), childPath(path, std::to_string(i)), &object, &key)) {
            return false;
          }
          if (object) {
            objects->addObject(object);
            keys.push_back(key);
          }
        }
        putStorable(map, ownerId, field, objects);
        *out = tessel::makeNodeKeyVectorField(name, std::move(keys));
        return true;
      }
      default:
        return true;  // a kind outside the table stores nothing
    }
  }

  QMAPIParseContext& c_;
  platform::MutableDictionary* currentMap_ = nullptr;
};

// ---- Validation -------------------------------------------------------------------------------

class QMAPIValidationVisitor final : public tessel::Tree::FieldVisitor {
 public:
  QMAPIValidationVisitor(const QMAPIValueObjectField& field, uint64_t rootNodeId, std::unordered_set<uint64_t>& visited,
                         bool storableOnly, QMAPIStore* store, platform::MutableDictionary& map,
                         Ref<platform::Error>* error)
      : field_(field), rootNodeId_(rootNodeId), visited_(visited), storableOnly_(storableOnly), store_(store),
        map_(map), error_(error) {}

  bool ok = true;

  void fieldMissing() {
    auto inner = platform::cast<platform::Dictionary>(map_.objectForKey(nodeIdText(rootNodeId_)));
    if (inner && inner->objectForKey(field_.json())) return;
    if (field_.nullable) return;
    ok = QMAPIValueObjectReportError(10, field_.jsonKey, error_);
  }
  void visitNull(std::string_view) override { expect(QMAPIValueObjectFieldKindIsList(field_.kind)); }
  void visitBool(std::string_view, bool) override { expect(field_.kind == QMAPIValueObjectFieldKindBool); }
  void visitInt(std::string_view, int32_t) override { expect(field_.kind == QMAPIValueObjectFieldKindInt); }
  void visitInt64(std::string_view, int64_t) override {
    expect(field_.kind == QMAPIValueObjectFieldKindInt || field_.kind == QMAPIValueObjectFieldKindLong);
  }
  void visitDouble(std::string_view, double) override { expect(field_.kind == QMAPIValueObjectFieldKindDouble); }
  void visitString(std::string_view, std::string_view) override {
    expect(field_.kind == QMAPIValueObjectFieldKindID || field_.kind == QMAPIValueObjectFieldKindString ||
           field_.kind == QMAPIValueObjectFieldKindEnum);
  }
  void visitBoolVector(std::string_view, const std::vector<bool>&) override {
    expect(field_.kind == QMAPIValueObjectFieldKindBoolList);
  }
  void visitIntVector(std::string_view, const std::vector<int32_t>&) override {
    expect(field_.kind == QMAPIValueObjectFieldKindIntList);
  }
  void visitInt64Vector(std::string_view, const std::vector<int64_t>&) override {
    expect(field_.kind == QMAPIValueObjectFieldKindIntList || field_.kind == QMAPIValueObjectFieldKindLongList);
  }
  void visitDoubleVector(std::string_view, const std::vector<double>&) override {
    expect(field_.kind == QMAPIValueObjectFieldKindDoubleList);
  }
  void visitStringVector(std::string_view, const std::vector<std::string>&) override {
    expect(field_.kind == QMAPIValueObjectFieldKindIDList || field_.kind == QMAPIValueObjectFieldKindStringList ||
           field_.kind == QMAPIValueObjectFieldKindEnumList);
  }
  // An empty list has no element type: it passes for every list kind.
  void visitEmptyVector(std::string_view name) override {
    if (field_.kind == QMAPIValueObjectFieldKindStorableObjectList) {
      visitTreeVector(name, {});
      return;
    }
    expect(QMAPIValueObjectFieldKindIsList(field_.kind));
  }

  void visitTree(std::string_view, const std::shared_ptr<tessel::Tree>& child) override {
    if (field_.kind == QMAPIValueObjectFieldKindStorableObject) {
      Id object;
      if (!convertStorable(child, &object)) return;
      if (object) putStorable(map_, rootNodeId_, field_, object);
      return;
    }
    if (field_.kind != QMAPIValueObjectFieldKindValueObject) return expect(false);
    if (!child || !visited_.insert(child->root()->id()).second) return;
    const QMAPIValueObjectClass* nested = QMModelClassForName(field_.className);
    if (nested == nullptr || nested->schema == nullptr) return;
    if (storableOnly_ && !nested->schema->containsStorableObjects) return;
    ok = QMAPIValueObjectValidate(*child, *nested->schema, visited_, storableOnly_, store_, map_, error_);
  }

  void visitTreeVector(std::string_view, const std::vector<std::shared_ptr<tessel::Tree>>& children) override {
    if (field_.kind == QMAPIValueObjectFieldKindStorableObjectList) {
      auto objects = std::make_shared<platform::MutableArray>();
      bool all = true;
      for (const auto& child : children) {
        Id object;
        if (!convertStorable(child, &object)) {
          all = false;
          ok = true;
          continue;
        }
        if (object) objects->addObject(object);
      }
      putStorable(map_, rootNodeId_, field_, objects);
      ok = all;
      return;
    }
    if (field_.kind != QMAPIValueObjectFieldKindValueObjectList) return expect(false);
    const QMAPIValueObjectClass* nested = QMModelClassForName(field_.className);
    if (nested == nullptr || nested->schema == nullptr) return;
    if (storableOnly_ && !nested->schema->containsStorableObjects) return;
    for (const auto& child : children) {
      if (!child || !visited_.insert(child->root()->id()).second) continue;
      if (!QMAPIValueObjectValidate(*child, *nested->schema, visited_, storableOnly_, store_, map_, error_)) {
        ok = QMAPIValueObjectReportError(7, field_.jsonKey, error_);
        return;
      }
    }
  }

 private:
  void expect(bool accepted) {
    if (!accepted) ok = QMAPIValueObjectReportError(QMAPIValueObjectKindMismatchCode(field_.kind), field_.jsonKey, error_);
  }

  // False (visit failed) when there is no store, or the creator failed with an out-pointer.
  bool convertStorable(const std::shared_ptr<tessel::Tree>& child, Id* object) {
    if (store_ == nullptr) {
      Ref<platform::Error> scratch;
      QMAPIValueObjectMakeError(0, field_.jsonKey, error_ ? error_ : &scratch);
      if (error_) QMAPIValueObjectMakeError(5, field_.jsonKey, error_);
      ok = false;
      return false;
    }
    auto creator = store_->storableObjectCreatorWithTypeName(field_.className);
    Id made = (creator && child) ? creator->objectFromConvertingFragmentTree(XQTesselTree::make(child), error_) : nullptr;
    if (!made && error_ != nullptr) {
      ok = QMAPIValueObjectReportError(5, field_.jsonKey, error_);
      return false;
    }
    *object = made;
    return true;
  }

  const QMAPIValueObjectField& field_;
  uint64_t rootNodeId_;
  std::unordered_set<uint64_t>& visited_;
  bool storableOnly_;
  QMAPIStore* store_;
  platform::MutableDictionary& map_;
  Ref<platform::Error>* error_;
};

std::shared_ptr<XQTesselTree> treeOver(const tessel::NodePtr& root, tessel::NodeStore&& nodes) {
  auto scope = std::make_shared<tessel::TreeScope>(tessel::makeSharedNodeStoreMoved(std::move(nodes)));
  return XQTesselTree::make(tessel::Tree::create(root->key(), scope));
}

}  // namespace

long long QMAPIValueObjectKindMismatchCode(uint64_t kind) {
  switch (kind) {
    case QMAPIValueObjectFieldKindStorableObject: return 18;
    case QMAPIValueObjectFieldKindValueObject: return 19;
    case QMAPIValueObjectFieldKindBool: return 17;
    case QMAPIValueObjectFieldKindID: return 13;
    case QMAPIValueObjectFieldKindInt: return 14;
    case QMAPIValueObjectFieldKindLong: return 15;
    case QMAPIValueObjectFieldKindDouble: return 16;
    case QMAPIValueObjectFieldKindString: return 11;
    case QMAPIValueObjectFieldKindEnum: return 12;
    default: return 20;
  }
}

bool QMAPIValueObjectKeyText(const QMAPIValueObjectSchema& schema, const Id& strongId, std::string_view parentPath,
                             std::string_view component, std::string* out, Ref<platform::Error>* error) {
  const bool given = !isUnset(strongId) && !platform::isKind<platform::Null>(strongId);
  if (schema.strongIdName != nullptr && given) {
    auto text = platform::cast<platform::String>(strongId);
    if (!text) return QMAPIValueObjectReportError(9, schema.strongIdName, error);
    *out = std::string(schema.typeName) + tessel::kKeyTextSeparator + text->utf8();
    return true;
  }
  if (schema.strongIdName != nullptr && schema.requiresStrongId) {
    return QMAPIValueObjectReportError(8, schema.strongIdName, error);
  }
  *out = childPath(parentPath, component);
  return true;
}

tessel::NodePtr buildNodeStoreFromJSONDictionary(QMAPIParseContext& context, const QMAPIValueObjectSchema& schema,
                                                 const std::string& keyText, platform::MutableDictionary& map,
                                                 const QMAPIValueSource& source) {
  return Builder(context).build(schema, keyText, map, source);
}

Id strongIdFromDictionary(const Id& object) {
  auto dictionary = platform::cast<platform::Dictionary>(object);
  return dictionary ? dictionary->objectForKey("strong_id__") : nullptr;
}

Id QMAPIStrongIdFromJSONDictionary(const platform::Dictionary& json) {
  if (Id given = json.objectForKey("strong_id__")) return given;
  auto derived = QMObjectIdentifierFromDictionary(json.self());
  return derived ? platform::str(*derived) : nullptr;
}

std::shared_ptr<XQTesselTree> QMAPIValueObjectTreeFromJSON(QMAPIParseContext& context, const Id& json,
                                                           const QMAPIValueObjectSchema& schema,
                                                           platform::MutableDictionary* storableObjectMap,
                                                           Ref<platform::Error>* error) {
  auto dictionary = platform::cast<platform::Dictionary>(json);
  if (!dictionary) return QMAPIValueObjectMakeError(2, nullptr, error);
  const Id strongId = schema.strongIdName ? QMAPIStrongIdFromJSONDictionary(*dictionary) : nullptr;
  std::string keyText;
  if (!QMAPIValueObjectKeyText(schema, strongId, {}, {}, &keyText, error)) return nullptr;
  tessel::NodeStore nodes;
  context.builder = &nodes;
  context.error = error;
  auto scratch = platform::MutableDictionary::make();
  platform::MutableDictionary& map = storableObjectMap ? *storableObjectMap : *scratch;
  tessel::NodePtr root = buildNodeStoreFromJSONDictionary(
      context, schema, keyText, map, [&](const QMAPIValueObjectField& field, size_t) -> Id {
        Id entry = dictionary->objectForKey(field.json());
        if (!entry && strongId && field.json() == "strong_id__") return strongId;
        return entry;
      });
  if (!root) return nullptr;
  return treeOver(root, std::move(nodes));
}

bool QMAPIValueObjectValidate(const tessel::Tree& tree, const QMAPIValueObjectSchema& schema,
                              std::unordered_set<uint64_t>& visited, bool storableOnly, QMAPIStore* store,
                              platform::MutableDictionary& map, Ref<platform::Error>* error) {
  if (storableOnly && !schema.containsStorableObjects) return true;
  const uint64_t rootId = tree.root()->id();
  for (uint64_t i = 0; i < schema.fieldCount; ++i) {
    const QMAPIValueObjectField& field = schema.fields[i];
    const bool objectLike = QMAPIValueObjectFieldKindIsObjectLike(field.kind);
    if (field.nullable && !objectLike) continue;
    if (storableOnly && !objectLike) continue;
    QMAPIValidationVisitor visitor(field, rootId, visited, storableOnly, store, map, error);
    const tessel::FieldPtr& stored = tessel::lookupFieldWithPositionHint(tree, field.json(), true, nullptr);
    if (!stored) {
      visitor.fieldMissing();
    } else {
      tessel::visitPreResolvedField(tree, field.json(), visitor);
    }
    if (!visitor.ok) return false;
  }
  return true;
}

// ---- Constructors -----------------------------------------------------------------------------

std::shared_ptr<QMAPIValueObject> QMAPIValueObjectWithProperties(const QMAPIValueObjectClass& valueClass,
                                                                 const platform::Array& properties,
                                                                 Ref<platform::Error>* error) {
  const QMAPIValueObjectSchema* schema = valueClass.schema;
  if (schema == nullptr || properties.count() != schema->fieldCount) return QMAPIValueObjectMakeError(7, nullptr, error);
  auto map = platform::MutableDictionary::make();
  QMAPIParseContext context;
  tessel::NodeStore nodes;
  context.builder = &nodes;
  context.error = error;
  Id strongId;
  if (schema->strongIdName != nullptr) {
    if (const QMAPIValueObjectField* f = QMAPIValueObjectFieldForJSONKey(*schema, "strong_id__")) {
      strongId = properties.objectAtIndex(static_cast<size_t>(f - schema->fields));
    }
  }
  std::string keyText;
  tessel::NodePtr root;
  if (QMAPIValueObjectKeyText(*schema, strongId, {}, {}, &keyText, error)) {
    root = buildNodeStoreFromJSONDictionary(context, *schema, keyText, *map,
                                            [&](const QMAPIValueObjectField&, size_t i) -> Id {
                                              const Id& p = properties.objectAtIndex(i);
                                              return p == QMAPITesselTreeUnsetNull::null() ? nullptr : p;
                                            });
  }
  if (!root) return QMAPIValueObjectMakeError(7, nullptr, error);
  return valueClass.make(treeOver(root, std::move(nodes)), map, nullptr, false);
}

std::shared_ptr<QMAPIValueObject> QMAPIValueObjectWithPropertiesMap(const QMAPIValueObjectClass& valueClass,
                                                                    const platform::Dictionary& properties) {
  if (valueClass.schema == nullptr) return nullptr;
  std::vector<Id> values;
  values.reserve(valueClass.schema->fieldCount);
  for (uint64_t i = 0; i < valueClass.schema->fieldCount; ++i) {
    Id value = properties.objectForKey(valueClass.schema->fields[i].json());
    values.push_back(value ? value : platform::null());
  }
  return QMAPIValueObjectWithProperties(valueClass, platform::Array(std::move(values)), nullptr);
}

std::shared_ptr<QMAPIValueObject> QMAPIValueObjectWithJSONDictionary(const QMAPIValueObjectClass& valueClass,
                                                                     const Id& json,
                                                                     const QMAPIStoreProviding* objectMaps,
                                                                     Ref<platform::Error>* error) {
  if (valueClass.schema == nullptr) return QMAPIValueObjectMakeError(7, nullptr, error);
  auto map = platform::MutableDictionary::make();
  std::shared_ptr<QMAPIStore> store = objectMaps ? objectMaps->APIStore() : nullptr;
  QMAPIParseContext context;
  context.store = store.get();
  context.continueOnNullableFieldErrors = store && store->shouldContinueOnNullableFieldErrors();
  auto tree = QMAPIValueObjectTreeFromJSON(context, json, *valueClass.schema, map.get(), error);
  if (!tree) return QMAPIValueObjectMakeError(7, nullptr, error);
  return valueClass.make(tree, map, nullptr, store && store->shouldCacheFieldsInValueObjects());
}

std::shared_ptr<XQTesselTree> QMAPIValueObjectStrictTreeWithJSON(const QMAPIValueObjectClass& valueClass,
                                                                 const Id& json, Ref<platform::Error>* error) {
  if (valueClass.schema == nullptr) return QMAPIValueObjectMakeError(7, nullptr, error);
  QMAPIParseContext context;
  context.strict = 1;
  auto tree = QMAPIValueObjectTreeFromJSON(context, json, *valueClass.schema, nullptr, error);
  if (!tree) return QMAPIValueObjectMakeError(7, nullptr, error);
  return tree;
}

std::shared_ptr<QMAPIValueObject> QMAPIValueObjectWithTree(const QMAPIValueObjectClass& valueClass,
                                                           const std::shared_ptr<XQTesselTree>& tree,
                                                           const Ref<platform::Dictionary>& storableObjectMap,
                                                           const std::shared_ptr<QMAPIStore>& store,
                                                           bool shouldOnlyVerifyStorableProperties,
                                                           Ref<platform::Error>* error) {
  if (!tree || !tree->tree()) return QMAPIValueObjectMakeError(1, nullptr, error);
  if (valueClass.schema == nullptr) return QMAPIValueObjectMakeError(7, nullptr, error);
  auto map = storableObjectMap ? platform::cast<platform::MutableDictionary>(storableObjectMap->mutableCopy())
                               : platform::MutableDictionary::make();
  std::unordered_set<uint64_t> visited;
  if (!QMAPIValueObjectValidate(*tree->tree(), *valueClass.schema, visited, shouldOnlyVerifyStorableProperties,
                                store.get(), *map, error)) {
    return QMAPIValueObjectMakeError(7, nullptr, error);
  }
  return valueClass.make(tree, map, nullptr, store && store->shouldCacheFieldsInValueObjects());
}
