// Construction of value objects: the node builder over field values, the root key text, the
// validation of trees, and the constructors on top of them.
#include <limits>
#include <optional>

#include "apimodels/api_store.h"
#include "apimodels/runtime/errors.h"
#include "apimodels/runtime/tree_builder.h"
#include "apimodels/runtime/value_semantics.h"
#include "foundation/object_map.h"
#include "foundation/storable_object.h"
#include "platform/formats/json.h"
#include "tessel/tree.h"

using platform::Id;
using platform::Ref;

namespace {

// The signed cast is part of the key format: an id above the signed maximum gives negative text,
// so 18446744073709551615 becomes "-1". Writing and looking up storable objects both go through
// here, and have to, or the validator would not find what the builder stored.
std::string nodeIdText(uint64_t id) { return std::to_string(static_cast<long long>(id)); }

// The map has two levels: the owner node's id text leads to an inner dictionary, and the field's
// JSON name leads to the object in it. An owner 12 with an object under "user" gives {"12":
// {"user": object}}. The inner dictionary is made for the owner's first object and shared by its
// later fields.
void putStorable(platform::MutableDictionary& map, uint64_t ownerId, const QMAPIValueObjectField& field, Id object) {
  const std::string owner = nodeIdText(ownerId);
  auto inner = platform::cast<platform::MutableDictionary>(map.objectForKey(owner));
  if (!inner) {
    inner = platform::MutableDictionary::make();
    map.setObject(inner, owner);
  }
  inner->setObject(std::move(object), field.json());
}

// A null pointer and the unset marker both mean that nothing was given. An explicit null object is
// a value and does not count as unset.
bool isUnset(const Id& value) { return !value || value == QMAPITesselTreeUnsetNull::null(); }

// An empty component still adds the separator, so a root with neither parent nor component has the
// separator alone as its path.
std::string childPath(std::string_view parent, std::string_view component) {
  std::string out(parent);
  out += tessel::kKeyTextSeparator;
  out += component;
  return out;
}

// The field of `key`: first the one after `previous` (documents often list keys in the schema's
// order), else by bisection.
const QMAPIValueObjectField* fieldAfter(const QMAPIValueObjectSchema& schema, const QMAPIValueObjectField* previous,
                                        std::string_view key) {
  // previous must point into schema.fields; the bound is checked before next is read, because
  // previous may be the last field. A key the schema lacks leaves the caller's previous alone, so
  // the following key can still hit on the first comparison.
  const QMAPIValueObjectField* next = previous ? previous + 1 : schema.fields;
  if (next < schema.fields + schema.fieldCount && next->json() == key) return next;
  return QMAPIValueObjectFieldForJSONKey(schema, key);
}

// ---- Field values ---------------------------------------------------------------------------
// The builder reads field values through a view, so that objects (positional properties, JSON
// objects) and the flat JSON tree of a text build the same nodes by the same rules.

// Values as objects. Null: not set.
struct ObjectView {
  using Value = const platform::Object*;

  static bool unset(Value v) { return v == nullptr || v == QMAPITesselTreeUnsetNull::null().get(); }
  static bool isNull(Value v) { return dynamic_cast<const platform::Null*>(v) != nullptr; }
  static const platform::Number* number(Value v) { return dynamic_cast<const platform::Number*>(v); }
  static bool boolean(Value v, bool* out) {
    const platform::Number* n = number(v);
    // Numbers do not stand in for booleans: 1 is refused where true is expected, which matches the
    // text view, where the two have different node types.
    if (n == nullptr || !n->isBool()) return false;
    *out = n->boolValue();
    return true;
  }
  static bool integer(Value v, int64_t* out) {
    const platform::Number* n = number(v);
    if (n == nullptr || !n->isInteger()) return false;
    // An unsigned value above 9223372036854775807 would turn negative in int64_t, so it is refused
    // instead of stored wrongly.
    if (n->kind() == platform::Number::Kind::Unsigned &&
        n->unsignedLongLongValue() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    *out = n->longLongValue();
    return true;
  }
  static bool real(Value v, double* out) {
    const platform::Number* n = number(v);
    // Integers pass as reals, so 3 reads as 3.0, but true does not read as 1.0.
    if (n == nullptr || n->isBool()) return false;
    *out = n->doubleValue();
    return true;
  }
  // An integer as the decimal text an ID field stores.
  static bool integerText(Value v, std::string* out) {
    const platform::Number* n = number(v);
    // There is no upper bound as in integer(): the result is text, so an unsigned id of
    // 9223372036854775808 is accepted.
    if (n == nullptr || !n->isInteger()) return false;
    *out = n->stringValue();
    return true;
  }
  static bool string(Value v, std::string_view* out) {
    auto s = dynamic_cast<const platform::String*>(v);
    if (s == nullptr) return false;
    *out = s->utf8();
    return true;
  }
  static bool isDictionary(Value v) { return dynamic_cast<const platform::Dictionary*>(v) != nullptr; }
  static bool array(Value v, size_t* count) {
    auto a = dynamic_cast<const platform::Array*>(v);
    if (a == nullptr) return false;
    *count = a->count();
    return true;
  }
  // The cast is unchecked: array() must have accepted v, and i must be below the count it gave.
  // The pointer is borrowed from the array.
  static Value element(Value v, size_t i) { return static_cast<const platform::Array*>(v)->objects()[i].get(); }
  static const QMAPIValueObject* valueObject(Value v) { return dynamic_cast<const QMAPIValueObject*>(v); }
  static Id storableObject(Value v) {
    return dynamic_cast<const QMStorableObject*>(v) != nullptr ? v->self() : nullptr;
  }
  // The dictionary's values by field position, in one walk over its entries (keys the schema does
  // not have are ignored).
  static std::vector<Value> valuesByField(const QMAPIValueObjectSchema& schema, Value v) {
    // Slots start as null, which reads as unset, so a field without an entry needs no further
    // marking. The pointers are borrowed, and the dictionary must outlive the vector.
    std::vector<Value> values(schema.fieldCount);
    const QMAPIValueObjectField* previous = nullptr;
    static_cast<const platform::Dictionary*>(v)->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
      auto text = dynamic_cast<const platform::String*>(key.get());
      if (text == nullptr) return;
      if (const QMAPIValueObjectField* field = fieldAfter(schema, previous, text->utf8())) {
        values[static_cast<size_t>(field - schema.fields)] = value.get();
        previous = field;
      }
    });
    return values;
  }
  // The strong id of a dictionary: its "strong_id__" entry, else the identifier derived from it.
  static Id strongId(Value v) {
    return QMAPIStrongIdFromJSONDictionary(*static_cast<const platform::Dictionary*>(v));
  }
  // A derived strong id as a value of this view; the caller keeps `id` alive.
  static Value fromObject(const Id& id) { return id.get(); }
};

// Values in the flat JSON tree of a text; `text` stands for a derived strong id (a string).
struct TreeView {
  // Three states share this type: a node when tree is set, a string outside the tree when only
  // text is set, and unset when both are null, which is the default.
  struct Value {
    const platform::JSONTree* tree = nullptr;
    uint32_t index = 0;
    const std::string* text = nullptr;
  };
  using Type = platform::JSONTree::Type;

  // Null for a derived strong id too, so boolean(), integer(), real() and array() refuse it, and
  // string() has to look at text first.
  static const platform::JSONTree::Node* node(Value v) { return v.tree ? &(*v.tree)[v.index] : nullptr; }
  static bool unset(Value v) { return v.tree == nullptr && v.text == nullptr; }
  static bool isNull(Value v) { return node(v) && node(v)->type == Type::Null; }
  static bool boolean(Value v, bool* out) {
    const auto* n = node(v);
    if (n == nullptr || n->type != Type::Bool) return false;
    *out = n->boolean;
    return true;
  }
  static bool integer(Value v, int64_t* out) {
    const auto* n = node(v);
    if (n == nullptr) return false;
    if (n->type == Type::Signed) {
      *out = n->i;
      return true;
    }
    if (n->type == Type::Unsigned && n->u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(n->u);
      return true;
    }
    return false;
  }
  static bool real(Value v, double* out) {
    const auto* n = node(v);
    if (n == nullptr) return false;
    switch (n->type) {
      // Conversion may round: 9007199254740993 is 2^53 + 1 and becomes 9007199254740992. Booleans
      // reach the default case and are refused.
      case Type::Signed: *out = static_cast<double>(n->i); return true;
      case Type::Unsigned: *out = static_cast<double>(n->u); return true;
      case Type::Double: *out = n->d; return true;
      default: return false;
    }
  }
  static bool integerText(Value v, std::string* out) {
    const auto* n = node(v);
    if (n == nullptr || (n->type != Type::Signed && n->type != Type::Unsigned)) return false;
    *out = n->type == Type::Signed ? std::to_string(n->i) : std::to_string(n->u);
    return true;
  }
  static bool string(Value v, std::string_view* out) {
    if (v.text != nullptr) {
      *out = *v.text;
      return true;
    }
    const auto* n = node(v);
    if (n == nullptr || n->type != Type::String) return false;
    *out = v.tree->text(v.index);
    return true;
  }
  static bool isDictionary(Value v) { return node(v) && node(v)->type == Type::Object; }
  static bool array(Value v, size_t* count) {
    const auto* n = node(v);
    if (n == nullptr || n->type != Type::Array) return false;
    size_t c = 0;
    // A node's end is the index just past its subtree, so the walk hops from one element to the
    // next without entering nested ones. For [1,[2,3],4] at index 0 it visits 1, 2 and 5, reaches
    // the end 6 and counts 3.
    for (uint32_t at = v.index + 1; at < n->end; at = (*v.tree)[at].end) ++c;
    *count = c;
    return true;
  }
  // Only called in ascending order of `i` by the builder, but kept correct for any order.
  static Value element(Value v, size_t i) {
    // Follows the same end links i times from the first child: in [1,[2,3],4], i = 2 goes from 1
    // over 2 to 5. Nothing checks the bound, so i must be below the count from array().
    uint32_t at = v.index + 1;
    for (size_t k = 0; k < i; ++k) at = (*v.tree)[at].end;
    return Value{v.tree, at, nullptr};
  }
  static const QMAPIValueObject* valueObject(Value) { return nullptr; }
  static Id storableObject(Value) { return nullptr; }
  static std::vector<Value> valuesByField(const QMAPIValueObjectSchema& schema, Value v) {
    std::vector<Value> values(schema.fieldCount);
    const QMAPIValueObjectField* previous = nullptr;
    v.tree->forEachMember(v.index, [&](uint32_t key, uint32_t value) {
      if (const QMAPIValueObjectField* field = fieldAfter(schema, previous, v.tree->text(key))) {
        values[static_cast<size_t>(field - schema.fields)] = Value{v.tree, value, nullptr};
        previous = field;
      }
    });
    return values;
  }
  // A scalar as an object (what the key text checks); any collection as an empty array, which is
  // no string.
  static Id toObject(Value v) {
    const auto* n = node(v);
    switch (n->type) {
      case Type::Null: return platform::null();
      case Type::Bool: return platform::boolean(n->boolean);
      case Type::Signed: return platform::num(static_cast<long long>(n->i));
      case Type::Unsigned: return platform::num(static_cast<unsigned long long>(n->u));
      case Type::Double: return platform::num(n->d);
      case Type::String: return platform::str(std::string(v.tree->text(v.index)));
      default: return platform::arr();
    }
  }
  static Id strongId(Value v) {
    // One walk for the four entries a strong id comes from (the last of a repeated key counts).
    static constexpr std::string_view kKeys[] = {"strong_id__", "id", "pk", "external_id"};
    std::optional<uint32_t> found[4];
    v.tree->forEachMember(v.index, [&](uint32_t key, uint32_t value) {
      const std::string_view text = v.tree->text(key);
      // A cheap filter: the shortest names have 2 characters and the longest, "strong_id__" and
      // "external_id", have 11. A longer name added to the list needs a higher bound here.
      if (text.size() > 11 || text.size() < 2) return;
      for (size_t k = 0; k < 4; ++k) {
        if (text == kKeys[k]) found[k] = value;
      }
    });
    // An explicit entry wins even when it is null: toObject then gives a null object, not a null
    // pointer, and the other three names are not consulted.
    if (found[0]) return toObject(Value{v.tree, *found[0], nullptr});
    // The derivation of the model layer, over the three candidate entries only.
    auto candidates = platform::MutableDictionary::make();
    for (size_t k = 1; k < 4; ++k) {
      if (found[k]) candidates->setObject(toObject(Value{v.tree, *found[k], nullptr}), kKeys[k]);
    }
    if (candidates->empty()) return nullptr;
    auto derived = QMObjectIdentifierFromDictionary(candidates);
    return derived ? platform::str(*derived) : nullptr;
  }
  static Value fromObject(const Id& id) {
    auto text = dynamic_cast<const platform::String*>(id.get());
    // Borrows the text inside id, so id must outlive the value. An object that is not a string
    // becomes an unset value.
    return Value{nullptr, 0, text ? &text->utf8() : nullptr};
  }
};

// Turns field values into nodes by the schema. Nodes go to the store that the context's builder
// points at, made objects go to the map, and a parent keeps only its children's keys. A null or
// false result means failure, reported through the context's error where there is a code for it.
template <class View>
class Builder {
  using Value = typename View::Value;

 public:
  explicit Builder(QMAPIParseContext& context) : c_(context) {}

  // values must run parallel to schema.fields. The node joins the store only once its fields are
  // done, after its nested nodes; if a later field fails, those nested nodes stay in the store,
  // and the caller has to discard them.
  tessel::NodePtr build(const QMAPIValueObjectSchema& schema, const std::string& keyText,
                        platform::MutableDictionary& map, const std::vector<Value>& values) {
    tessel::Node::Builder node(tessel::emptyNodeKind(), keyText);
    node.reserve(schema.fieldCount);
    for (uint64_t i = 0; i < schema.fieldCount; ++i) {
      const QMAPIValueObjectField& field = schema.fields[i];
      const Value value = values[i];
      // Absent and null differ for a nullable field: absent stores nothing, while null stores a
      // null field. For a required field both are error 10.
      if (View::unset(value)) {
        if (!field.nullable) return QMAPIValueObjectMakeError(10, field.jsonKey(), c_.error);
        continue;
      }
      if (View::isNull(value)) {
        if (!field.nullable) return QMAPIValueObjectMakeError(10, field.jsonKey(), c_.error);
        node.setField(tessel::makeNullField(field.json()));
        continue;
      }
      // Kept so that a tolerated failure can put back the error as it was; otherwise a successful
      // build would leave behind the error of a field it skipped.
      Ref<platform::Error> before = c_.error ? *c_.error : nullptr;
      tessel::FieldPtr made;
      if (!buildField(field, value, node.id(), keyText, map, &made)) {
        // A failure climbs through required fields until a nullable one absorbs it. If a required
        // name inside a nullable user has the wrong kind, the user node fails, the user field is
        // dropped and the outer node is still built. In strict mode, or without the option, the
        // whole build fails.
        if (field.nullable && c_.continueOnNullableFieldErrors && !c_.strict) {
          if (c_.error) *c_.error = before;
          continue;
        }
        return nullptr;
      }
      // Success without a field is possible: the class is unknown, or a ready-made object went to
      // the map alone.
      if (made) node.setField(std::move(made));
    }
    if (c_.storablesAsNodes) {
      // A normalised node names its type, so that storable nodes are told apart from values.
      node.setField(tessel::makeStringField("__typename", schema.typeName));
    }
    tessel::NodePtr built = node.build();
    c_.builder->put(built);
    return built;
  }

  // The node of a dictionary value at `path` (or at its strong id's key text).
  tessel::NodePtr nested(const QMAPIValueObjectSchema& schema, Value value, const std::string& path,
                         platform::MutableDictionary& map) {
    const Id strongId = schema.strongIdName ? View::strongId(value) : nullptr;
    std::string keyText;
    // Called even when there is no strong id, because it reports error 8 for a schema that
    // requires one.
    if (!QMAPIValueObjectKeyText(schema, strongId, path, {}, &keyText, c_.error)) return nullptr;
    // Without a strong id the call above has added an empty component, leaving a separator at the
    // end; the node's key text is the plain path.
    if (strongId == nullptr || schema.strongIdName == nullptr) keyText = path;
    std::vector<Value> values = View::valuesByField(schema, value);
    fillStrongId(schema, strongId, values);
    return build(schema, keyText, map, values);
  }

  // "strong_id__" takes the derived strong id when the dictionary has no entry of that name.
  static void fillStrongId(const QMAPIValueObjectSchema& schema, const Id& strongId, std::vector<Value>& values) {
    if (!strongId) return;
    if (const QMAPIValueObjectField* field = QMAPIValueObjectFieldForJSONKey(schema, "strong_id__")) {
      Value& slot = values[static_cast<size_t>(field - schema.fields)];
      // Only an absent slot is filled, so an explicit null stays null. The slot borrows from
      // strongId, which must therefore live until the node is built.
      if (View::unset(slot)) slot = View::fromObject(strongId);
    }
  }

 private:
  const QMAPIValueObjectClass* classNamed(const char* name) const {
    return c_.classForName ? c_.classForName(name) : QMModelClassForName(name);
  }

  bool mismatch(const QMAPIValueObjectField& field) {
    // The code follows the declared kind: text in an Int field gives 14, and a list field given
    // something other than an array gives 20.
    return QMAPIValueObjectReportError(QMAPIValueObjectKindMismatchCode(field.kind), field.jsonKey(), c_.error);
  }

  // An element of a list that is not of the list's kind: the element kind's code (the array
  // itself was accepted, so not 20); ID and long lists fail without a code of their own.
  bool elementMismatch(const QMAPIValueObjectField& field) {
    long long code = 0;
    switch (field.kind) {
      case QMAPIValueObjectFieldKindBoolList: code = 17; break;
      case QMAPIValueObjectFieldKindIntList: code = 14; break;
      case QMAPIValueObjectFieldKindDoubleList: code = 16; break;
      case QMAPIValueObjectFieldKindStringList:
      case QMAPIValueObjectFieldKindEnumList: code = 11; break;
      default: return false;
    }
    return QMAPIValueObjectReportError(code, field.jsonKey(), c_.error);
  }

  // A value object given as a property: its nodes join the build and its storable objects the map.
  tessel::NodePtr adopt(const QMAPIValueObject& value, platform::MutableDictionary& map) {
    if (!value.tesselTree() || !value.tesselTree()->tree()) return nullptr;
    const tessel::Tree& tree = *value.tesselTree()->tree();
    // The nodes keep their keys, so links between them and the map entries made under their ids
    // stay valid in the new tree.
    for (const auto& entry : tree.scope()->store()) c_.builder->put(entry.second);
    if (const auto& theirs = value.storableObjectMap()) map.addEntriesFromDictionary(*theirs);
    return tree.root();
  }

  // A nested value object: given as one, or built from its dictionary. Null after an error (or
  // with `skipped` set for a class this program does not have).
  tessel::NodePtr nestedValue(const QMAPIValueObjectField& field, Value value, const std::string& path,
                              platform::MutableDictionary& map, bool* skipped) {
    if (const QMAPIValueObject* given = View::valueObject(value)) {
      // A value without a strong id is keyed by the path it was built at: taken in as it is, its
      // root would share the key of whatever root it was built as (every top-level value
      // without an id has the same one) and one node would overwrite the other. It is built
      // again here, under this field's path, from its JSON form; a value that has none
      // (storable fields) is taken in as it is.
      if (given->schema() != nullptr && given->strongIdValue() == nullptr) {
        // Held in a local because the view borrows from it: the nested build reads raw pointers
        // into this dictionary until it returns.
        const Id json = QMAPIValueObjectToJSONObject(given->self());
        if (platform::isKind<platform::Dictionary>(json)) {
          tessel::NodePtr child = nested(*given->schema(), View::fromObject(json), path, map);
          if (!child) QMAPIValueObjectReportError(7, field.jsonKey(), c_.error);
          return child;
        }
      }
      tessel::NodePtr child = adopt(*given, map);
      if (!child) QMAPIValueObjectReportError(19, field.jsonKey(), c_.error);
      return child;
    }
    if (!View::isDictionary(value)) {
      QMAPIValueObjectReportError(19, field.jsonKey(), c_.error);
      return nullptr;
    }
    const QMAPIValueObjectClass* nestedClass = classNamed(field.className());
    // A type this program has no class for reads as nothing: its value is left out.
    if (nestedClass == nullptr || nestedClass->schema == nullptr) {
      *skipped = true;
      // skipped separates this null from a failure: the caller leaves the field out and goes on,
      // even if the field is required.
      return nullptr;
    }
    tessel::NodePtr child = nested(*nestedClass->schema, value, path, map);
    if (!child) QMAPIValueObjectReportError(7, field.jsonKey(), c_.error);
    return child;
  }

  // A storable object from its dictionary: its nodes in a store of their own, handed to the
  // store's creator. A null object with true: the creator failed without an out-pointer, or the
  // class is unknown.
  bool storable(const QMAPIValueObjectField& field, Value value, const std::string& path,
                platform::MutableDictionary& map, Id* object, tessel::NodeKey* key) {
    if (!View::isDictionary(value)) return mismatch(field);
    if (c_.store == nullptr) return QMAPIValueObjectReportError(0, field.jsonKey(), c_.error);
    const QMAPIValueObjectClass* nestedClass = classNamed(field.className());
    if (nestedClass == nullptr || nestedClass->schema == nullptr) return true;
    tessel::NodeStore own;
    tessel::NodeStore* outer = c_.builder;
    // nested() stores through the context, so the redirect collects this object's nodes apart from
    // the rest. The pointer is put back right after the call, before a return can happen, since
    // own ends with this function.
    c_.builder = &own;
    tessel::NodePtr root = nested(*nestedClass->schema, value, path, map);
    c_.builder = outer;
    if (!root) return QMAPIValueObjectReportError(7, field.jsonKey(), c_.error);
    // Has to come before own is moved into the scope below; the outer tree needs these nodes too,
    // because the field links to the root's key.
    for (const auto& entry : own) outer->put(entry.second);
    *key = root->key();
    auto creator = c_.store->storableObjectCreatorWithTypeName(field.className());
    auto scope = std::make_shared<tessel::TreeScope>(tessel::makeSharedNodeStoreMoved(std::move(own)));
    auto tree = XQTesselTree::withTreePtr(tessel::Tree::create(root->key(), scope));
    // The creator sees a tree limited to this object's nodes. If it fails and the caller gave no
    // error pointer, the result is success without an object, and buildField stores neither object
    // nor key.
    Id made = creator ? creator->objectFromConvertingFragmentTree(tree, c_.error) : nullptr;
    if (!made && c_.error != nullptr) return QMAPIValueObjectReportError(5, field.jsonKey(), c_.error);
    *object = made;
    return true;
  }

  bool buildField(const QMAPIValueObjectField& field, Value value, uint64_t ownerId, const std::string& keyText,
                  platform::MutableDictionary& map, tessel::FieldPtr* out) {
    const std::string_view name = field.json();
    // A local copy, so that storable kinds can be built as plain value objects: linked nodes, no
    // creator and no store needed. field.kind keeps the declared kind, and the codes from
    // mismatch() still follow it.
    uint64_t kind = field.kind;
    if (c_.storablesAsNodes && kind == QMAPIValueObjectFieldKindStorableObject) kind = QMAPIValueObjectFieldKindValueObject;
    if (c_.storablesAsNodes && kind == QMAPIValueObjectFieldKindStorableObjectList) {
      kind = QMAPIValueObjectFieldKindValueObjectList;
    }
    switch (kind) {
      case QMAPIValueObjectFieldKindBool: {
        bool b = false;
        if (!View::boolean(value, &b)) return mismatch(field);
        *out = tessel::makeBoolField(name, b);
        return true;
      }
      case QMAPIValueObjectFieldKindInt:
      case QMAPIValueObjectFieldKindLong: {
        int64_t v = 0;
        if (!View::integer(value, &v)) return mismatch(field);
        // Both kinds are stored 64 bits wide ('l'), whatever the value; readers still accept the
        // 32-bit 'i' that trees written before may hold.
        *out = tessel::makeInt64Field(name, v);
        return true;
      }
      case QMAPIValueObjectFieldKindDouble: {
        double d = 0;
        if (!View::real(value, &d)) return mismatch(field);
        *out = tessel::makeDoubleField(name, d);
        return true;
      }
      case QMAPIValueObjectFieldKindID:
      case QMAPIValueObjectFieldKindString:
      case QMAPIValueObjectFieldKindEnum: {
        std::string text;
        // Only an ID takes an integer: 42 is stored as "42", while a String or Enum field given 42
        // fails with 11 or 12.
        if (field.kind == QMAPIValueObjectFieldKindID && View::integerText(value, &text)) {
          *out = tessel::makeStringField(name, std::move(text));
          return true;
        }
        std::string_view view;
        if (!View::string(value, &view)) return mismatch(field);
        *out = tessel::makeStringField(name, std::string(view));
        return true;
      }
      case QMAPIValueObjectFieldKindValueObject: {
        bool skipped = false;
        // The path counts only if the child has no strong id; then it is this node's key text, the
        // separator and the field name, which keeps children under different fields apart.
        tessel::NodePtr child = nestedValue(field, value, childPath(keyText, name), map, &skipped);
        if (skipped) return true;
        if (!child) return false;
        *out = tessel::makeNodeKeyField(name, child->key());
        return true;
      }
      case QMAPIValueObjectFieldKindStorableObject: {
        // An object made already (a positional argument) goes to the map as it is.
        if (Id given = View::storableObject(value)) {
          // Nothing is written to the node, as the object has no nodes here. fieldMissing() looks
          // in the map for this reason, so a required field filled this way still validates.
          putStorable(map, ownerId, field, std::move(given));
          return true;
        }
        Id object;
        tessel::NodeKey key;
        if (!storable(field, value, childPath(keyText, name), map, &object, &key)) return false;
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
    size_t count = 0;
    if (!View::array(value, &count)) return mismatch(field);
    // An empty list has no elements to give it a type, so it gets a field of its own. Storable
    // lists go on, because they must also put an empty array in the map.
    if (count == 0 && kind != QMAPIValueObjectFieldKindStorableObjectList) {
      *out = tessel::makeEmptyVectorField(name);
      return true;
    }
    switch (kind) {
      case QMAPIValueObjectFieldKindBoolList: {
        std::vector<bool> v;
        for (size_t i = 0; i < count; ++i) {
          bool b = false;
          // One bad element fails the list: [true, 1] gives 17. out is set after the loop only, so
          // no shortened list is stored.
          if (!View::boolean(View::element(value, i), &b)) return elementMismatch(field);
          v.push_back(b);
        }
        *out = tessel::makeBoolVectorField(name, std::move(v));
        return true;
      }
      case QMAPIValueObjectFieldKindIntList:
      case QMAPIValueObjectFieldKindLongList: {
        // As for single integers: always the 64-bit list ('L'); 'I' is only read.
        std::vector<int64_t> v;
        for (size_t i = 0; i < count; ++i) {
          int64_t x = 0;
          if (!View::integer(View::element(value, i), &x)) return elementMismatch(field);
          v.push_back(x);
        }
        *out = tessel::makeInt64VectorField(name, std::move(v));
        return true;
      }
      case QMAPIValueObjectFieldKindDoubleList: {
        std::vector<double> v;
        for (size_t i = 0; i < count; ++i) {
          double d = 0;
          if (!View::real(View::element(value, i), &d)) return elementMismatch(field);
          v.push_back(d);
        }
        *out = tessel::makeDoubleVectorField(name, std::move(v));
        return true;
      }
      case QMAPIValueObjectFieldKindIDList:
      case QMAPIValueObjectFieldKindStringList:
      case QMAPIValueObjectFieldKindEnumList: {
        std::vector<std::string> v;
        for (size_t i = 0; i < count; ++i) {
          const Value element = View::element(value, i);
          std::string text;
          // IDs may be mixed: [7, "8"] is stored as "7" and "8". A String or Enum list with a
          // number in it fails with 11.
          if (field.kind == QMAPIValueObjectFieldKindIDList && View::integerText(element, &text)) {
            v.push_back(std::move(text));
            continue;
          }
          std::string_view view;
          if (!View::string(element, &view)) return elementMismatch(field);
          v.emplace_back(view);
        }
        *out = tessel::makeStringVectorField(name, std::move(v));
        return true;
      }
      case QMAPIValueObjectFieldKindValueObjectList: {
        const QMAPIValueObjectClass* nestedClass = classNamed(field.className());
        if (nestedClass == nullptr || nestedClass->schema == nullptr) return true;
        std::vector<tessel::NodeKey> keys;
        const std::string path = childPath(keyText, name);
        // The index is part of the path, so elements without strong ids get different keys: the
        // first is keyed by name and 0, the second by name and 1. Elements with the same strong id
        // share one key.
        for (size_t i = 0; i < count; ++i) {
          bool skipped = false;
          tessel::NodePtr child =
              nestedValue(field, View::element(value, i), childPath(path, std::to_string(i)), map, &skipped);
          if (!child) return false;
          keys.push_back(child->key());
        }
        *out = tessel::makeNodeKeyVectorField(name, std::move(keys));
        return true;
      }
      case QMAPIValueObjectFieldKindStorableObjectList: {
        auto objects = std::make_shared<platform::MutableArray>();
        std::vector<tessel::NodeKey> keys;
        const std::string path = childPath(keyText, name);
        for (size_t i = 0; i < count; ++i) {
          const Value element = View::element(value, i);
          // A ready-made object has no node, so it enters objects but not keys. With one such
          // object and one dictionary that converts, objects has two entries and keys one;
          // positions in the two lists need not match.
          if (Id given = View::storableObject(element)) {
            objects->addObject(std::move(given));
            continue;
          }
          Id object;
          tessel::NodeKey key;
          if (!storable(field, element, childPath(path, std::to_string(i)), map, &object, &key)) return false;
          if (object) {
            objects->addObject(object);
            keys.push_back(key);
          }
        }
        // Done for an empty list as well, so the map tells an empty list from a missing one.
        putStorable(map, ownerId, field, objects);
        *out = tessel::makeNodeKeyVectorField(name, std::move(keys));
        return true;
      }
      default:
        return true;  // a kind outside the table stores nothing
    }
  }

  QMAPIParseContext& c_;
};

// ---- Validation -------------------------------------------------------------------------------

class QMAPIValidationVisitor final : public tessel::Tree::FieldVisitor {
 public:
  // Checks one stored field against its declaration; a new visitor is made for each field. It
  // keeps references to the caller's visited set, map and field, so it must not outlive the
  // validation call.
  QMAPIValidationVisitor(const QMAPIValueObjectField& field, uint64_t rootNodeId, std::unordered_set<uint64_t>& visited,
                         bool storableOnly, QMAPIStore* store, platform::MutableDictionary& map,
                         Ref<platform::Error>* error)
      : field_(field), rootNodeId_(rootNodeId), visited_(visited), storableOnly_(storableOnly), store_(store),
        map_(map), error_(error) {}

  bool ok = true;

  void fieldMissing() {
    // The map is asked first: an object given ready-made has no field in the node, only an entry
    // under the node's id.
    auto inner = platform::cast<platform::Dictionary>(map_.objectForKey(nodeIdText(rootNodeId_)));
    if (inner && inner->objectForKey(field_.json())) return;
    if (field_.nullable) return;
    ok = QMAPIValueObjectReportError(10, field_.jsonKey(), error_);
  }
  void visitNull(std::string_view) override { expect(QMAPIValueObjectFieldKindIsList(field_.kind)); }
  void visitBool(std::string_view, bool) override { expect(field_.kind == QMAPIValueObjectFieldKindBool); }
  void visitInt(std::string_view, int32_t) override { expect(field_.kind == QMAPIValueObjectFieldKindInt); }
  // The builder writes Int and Long fields both as 64 bits, so the width cannot tell them apart; a
  // 32-bit field passes for Int alone.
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
    // A node's id is recorded before its fields are read, so a node linked from several places is
    // checked once and a cycle ends. A missing child or one seen before passes.
    if (!child || !visited_.insert(child->root()->id()).second) return;
    const QMAPIValueObjectClass* nested = QMModelClassForName(field_.className());
    // A class the program does not know cannot be checked and passes, in line with the builder,
    // which leaves such values out.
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
        // A failing child does not stop the loop: ok is set back, the others are still converted,
        // and the result is false at the end. If the second of three fails, the map gets the first
        // and third, and the field fails.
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
    const QMAPIValueObjectClass* nested = QMModelClassForName(field_.className());
    if (nested == nullptr || nested->schema == nullptr) return;
    if (storableOnly_ && !nested->schema->containsStorableObjects) return;
    for (const auto& child : children) {
      if (!child || !visited_.insert(child->root()->id()).second) continue;
      if (!QMAPIValueObjectValidate(*child, *nested->schema, visited_, storableOnly_, store_, map_, error_)) {
        ok = QMAPIValueObjectReportError(7, field_.jsonKey(), error_);
        return;
      }
    }
  }

 private:
  void expect(bool accepted) {
    if (!accepted) {
      ok = QMAPIValueObjectReportError(QMAPIValueObjectKindMismatchCode(field_.kind), field_.jsonKey(), error_);
    }
  }

  // False (visit failed) when there is no store, or the creator failed with an out-pointer.
  bool convertStorable(const std::shared_ptr<tessel::Tree>& child, Id* object) {
    if (store_ == nullptr) {
      Ref<platform::Error> scratch;
      // Without an out-pointer the error goes to a local and is dropped; the missing store is
      // still a failure. This differs from a creator that fails, which counts only if there is an
      // out-pointer.
      QMAPIValueObjectMakeError(0, field_.jsonKey(), error_ ? error_ : &scratch);
      if (error_) QMAPIValueObjectMakeError(5, field_.jsonKey(), error_);
      ok = false;
      return false;
    }
    auto creator = store_->storableObjectCreatorWithTypeName(field_.className());
    Id made = (creator && child) ? creator->objectFromConvertingFragmentTree(XQTesselTree::withTreePtr(child), error_) : nullptr;
    // Covers an unknown creator and a missing child too. Without an out-pointer the null object is
    // handed on as success, and the callers store or append nothing for it.
    if (!made && error_ != nullptr) {
      ok = QMAPIValueObjectReportError(5, field_.jsonKey(), error_);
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
  // root keeps its node alive on its own, so its key can be read after the store has been moved.
  // The store must hold that node, since the tree is given its root by key.
  return XQTesselTree::withTreePtr(tessel::Tree::create(root->key(), scope));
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

// Decides where an object is stored. With a strong id the text is the type name, the separator and
// the id, so type User with id "42" has the same key under whatever parent it appears. Without one
// it is the path, which depends on the position. out is left untouched on failure.
bool QMAPIValueObjectKeyText(const QMAPIValueObjectSchema& schema, const Id& strongId, std::string_view parentPath,
                             std::string_view component, std::string* out, Ref<platform::Error>* error) {
  const bool given = !isUnset(strongId) && !platform::isKind<platform::Null>(strongId);
  if (schema.strongIdName != nullptr && given) {
    auto text = platform::cast<platform::String>(strongId);
    // A strong id has to be a string by now: a number under "strong_id__" gives error 9 and is not
    // turned into text.
    if (!text) return QMAPIValueObjectReportError(9, schema.strongIdName, error);
    *out = std::string(schema.typeName) + tessel::kKeyTextSeparator + text->utf8();
    return true;
  }
  // A null strong id counts as none, so it gives 8 here if the schema requires one and falls back
  // to the path if not.
  if (schema.strongIdName != nullptr && schema.requiresStrongId) {
    return QMAPIValueObjectReportError(8, schema.strongIdName, error);
  }
  *out = childPath(parentPath, component);
  return true;
}

tessel::NodePtr buildNodeStoreFromJSONDictionary(QMAPIParseContext& context, const QMAPIValueObjectSchema& schema,
                                                 const std::string& keyText, platform::MutableDictionary& map,
                                                 const QMAPIValueSource& source) {
  // held owns the objects while values borrows them, so both must last until the build returns.
  std::vector<Id> held(schema.fieldCount);
  std::vector<ObjectView::Value> values(schema.fieldCount);
  for (uint64_t i = 0; i < schema.fieldCount; ++i) {
    held[i] = source(schema.fields[i], i);
    values[i] = held[i].get();
  }
  // A failed build must not leave the nodes of its nested values behind: into an empty builder
  // it builds directly and empties it again on failure; otherwise into a scratch store that
  // joins the builder only on success.
  tessel::NodeStore* target = context.builder;
  if (target->empty()) {
    tessel::NodePtr built = Builder<ObjectView>(context).build(schema, keyText, map, values);
    if (!built) *target = tessel::NodeStore();
    return built;
  }
  tessel::NodeStore scratch;
  context.builder = &scratch;
  tessel::NodePtr built = Builder<ObjectView>(context).build(schema, keyText, map, values);
  context.builder = target;
  if (built) {
    for (const auto& entry : scratch) target->put(entry.second);
  }
  return built;
}

Id strongIdFromDictionary(const Id& object) {
  auto dictionary = platform::cast<platform::Dictionary>(object);
  return dictionary ? dictionary->objectForKey("strong_id__") : nullptr;
}

Id QMAPIStrongIdFromJSONDictionary(const platform::Dictionary& json) {
  // An explicit null object is returned as it is, with no derivation. TreeView::strongId keeps the
  // same rule, and the two must agree or the same document would get different keys as text and as
  // objects.
  if (Id given = json.objectForKey("strong_id__")) return given;
  auto derived = QMObjectIdentifierFromDictionary(json.self());
  return derived ? platform::str(*derived) : nullptr;
}

namespace {

// The tree of the dictionary `root`: key text, nodes and storable objects; null after an error.
template <class View>
std::shared_ptr<XQTesselTree> treeFrom(QMAPIParseContext& context, typename View::Value root,
                                       const QMAPIValueObjectSchema& schema, platform::MutableDictionary* storableObjectMap,
                                       Ref<platform::Error>* error) {
  if (!View::isDictionary(root)) return QMAPIValueObjectMakeError(2, nullptr, error);
  const Id strongId = schema.strongIdName ? View::strongId(root) : nullptr;
  std::string keyText;
  if (!QMAPIValueObjectKeyText(schema, strongId, {}, {}, &keyText, error)) return nullptr;
  tessel::NodeStore nodes;
  // nodes is local to this call, so the context needs a new builder before it is used for another
  // build.
  context.builder = &nodes;
  context.error = error;
  // Without a map from the caller, made objects are collected here and dropped at the end; the
  // tree keeps its links.
  auto scratch = storableObjectMap ? nullptr : platform::MutableDictionary::make();
  platform::MutableDictionary& map = storableObjectMap ? *storableObjectMap : *scratch;
  std::vector<typename View::Value> values = View::valuesByField(schema, root);
  // Has to run between collecting the values and building: a document with "id" but no
  // "strong_id__" would otherwise fail with 10 where that field is required.
  Builder<View>::fillStrongId(schema, strongId, values);
  tessel::NodePtr built = Builder<View>(context).build(schema, keyText, map, values);
  if (!built) return nullptr;
  return treeOver(built, std::move(nodes));
}

}  // namespace

std::shared_ptr<XQTesselTree> QMAPIValueObjectTreeFromJSON(QMAPIParseContext& context, const Id& json,
                                                           const QMAPIValueObjectSchema& schema,
                                                           platform::MutableDictionary* storableObjectMap,
                                                           Ref<platform::Error>* error) {
  return treeFrom<ObjectView>(context, json.get(), schema, storableObjectMap, error);
}

std::shared_ptr<XQTesselTree> QMAPIValueObjectTreeFromJSONText(QMAPIParseContext& context, std::string_view text,
                                                               const QMAPIValueObjectSchema& schema,
                                                               platform::MutableDictionary* storableObjectMap,
                                                               Ref<platform::Error>* error) {
  auto tree = platform::JSONTree::parse(text, error);
  if (!tree) return nullptr;
  // The tree stays in this function until the nodes are built, and the builder copies the texts it
  // takes, so the result does not depend on it. The document's root is node 0.
  return treeFrom<TreeView>(context, TreeView::Value{tree.get(), 0, nullptr}, schema, storableObjectMap, error);
}

// Walks the fields in schema order and stops at the first failure. Along the way it may add
// converted storable objects to map, so a failed call can leave some of them there.
bool QMAPIValueObjectValidate(const tessel::Tree& tree, const QMAPIValueObjectSchema& schema,
                              std::unordered_set<uint64_t>& visited, bool storableOnly, QMAPIStore* store,
                              platform::MutableDictionary& map, Ref<platform::Error>* error) {
  if (storableOnly && !schema.containsStorableObjects) return true;
  const uint64_t rootId = tree.root()->id();
  for (uint64_t i = 0; i < schema.fieldCount; ++i) {
    const QMAPIValueObjectField& field = schema.fields[i];
    const bool objectLike = QMAPIValueObjectFieldKindIsObjectLike(field.kind);
    // A nullable field that is not object-like is passed over, whatever it holds. Nullable
    // object-like fields are visited, since storable objects in or below them still have to be
    // converted.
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
  // Values are matched to fields by position, so the counts must agree: two values for three
  // fields give 7.
  if (schema == nullptr || properties.count() != schema->fieldCount) return QMAPIValueObjectMakeError(7, nullptr, error);
  auto map = platform::MutableDictionary::make();
  QMAPIParseContext context;
  tessel::NodeStore nodes;
  context.builder = &nodes;
  context.error = error;
  Id strongId;
  if (schema->strongIdName != nullptr) {
    if (const QMAPIValueObjectField* f = QMAPIValueObjectFieldForJSONKey(*schema, "strong_id__")) {
      // Taken from its own field only; unlike the JSON path, nothing is derived from "id" or "pk".
      strongId = properties.objectAtIndex(static_cast<size_t>(f - schema->fields));
    }
  }
  std::string keyText;
  tessel::NodePtr root;
  if (QMAPIValueObjectKeyText(*schema, strongId, {}, {}, &keyText, error)) {
    root = buildNodeStoreFromJSONDictionary(context, *schema, keyText, *map,
                                            [&](const QMAPIValueObjectField&, size_t i) -> Id {
                                              const Id& p = properties.objectAtIndex(i);
                                              // The marker becomes a null pointer, so the field is
                                              // unset: left out if nullable, error 10 if required.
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
    // A key that is missing becomes an explicit null, not an unset value: nullable fields get a
    // null field and required ones make the result null. The caller learns no reason, as no error
    // pointer is passed on.
    values.push_back(value ? value : platform::null());
  }
  return QMAPIValueObjectWithProperties(valueClass, platform::Array(std::move(values)), nullptr);
}

namespace {

// A value of `valueClass` from the tree that `makeTree` builds with a parse context over the API
// store of `objectMaps` (not strict); error 7 on top when no tree comes back.
template <class MakeTree>
std::shared_ptr<QMAPIValueObject> valueFromJSON(const QMAPIValueObjectClass& valueClass,
                                                const QMAPIStoreProviding* objectMaps, Ref<platform::Error>* error,
                                                MakeTree makeTree) {
  if (valueClass.schema == nullptr) return QMAPIValueObjectMakeError(7, nullptr, error);
  auto map = platform::MutableDictionary::make();
  // Kept in a local because the context holds only a plain pointer to the store, which must live
  // until the tree is built.
  std::shared_ptr<QMAPIStore> store = objectMaps ? objectMaps->APIStore() : nullptr;
  QMAPIParseContext context;
  context.store = store.get();
  // Without a store the option is off, and a bad nullable field fails the value.
  context.continueOnNullableFieldErrors = store && store->shouldContinueOnNullableFieldErrors();
  auto tree = makeTree(context, *map);
  if (!tree) return QMAPIValueObjectMakeError(7, nullptr, error);
  return valueClass.make(tree, map, nullptr, store && store->shouldCacheFieldsInValueObjects());
}

}  // namespace

std::shared_ptr<QMAPIValueObject> QMAPIValueObjectWithJSONDictionary(const QMAPIValueObjectClass& valueClass,
                                                                     const Id& json,
                                                                     const QMAPIStoreProviding* objectMaps,
                                                                     Ref<platform::Error>* error) {
  return valueFromJSON(valueClass, objectMaps, error, [&](QMAPIParseContext& context, platform::MutableDictionary& map) {
    return QMAPIValueObjectTreeFromJSON(context, json, *valueClass.schema, &map, error);
  });
}

std::shared_ptr<QMAPIValueObject> QMAPIValueObjectWithJSONText(const QMAPIValueObjectClass& valueClass,
                                                               std::string_view text,
                                                               const QMAPIStoreProviding* objectMaps,
                                                               Ref<platform::Error>* error) {
  return valueFromJSON(valueClass, objectMaps, error, [&](QMAPIParseContext& context, platform::MutableDictionary& map) {
    return QMAPIValueObjectTreeFromJSONText(context, text, *valueClass.schema, &map, error);
  });
}

std::shared_ptr<XQTesselTree> QMAPIValueObjectStrictTreeWithJSON(const QMAPIValueObjectClass& valueClass,
                                                                 const Id& json, Ref<platform::Error>* error) {
  if (valueClass.schema == nullptr) return QMAPIValueObjectMakeError(7, nullptr, error);
  QMAPIParseContext context;
  // A nullable field with a bad value now fails the tree, where the lenient path could leave it
  // out. No map is passed, so objects made on the way are not kept.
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
  // Validation writes converted objects into the map, so it works on a mutable copy and the
  // caller's map does not gain entries.
  auto map = storableObjectMap ? platform::cast<platform::MutableDictionary>(storableObjectMap->mutableCopy())
                               : platform::MutableDictionary::make();
  // Starts empty: the root is not recorded, so a link back to it leads to one more check of it
  // before the walk ends.
  std::unordered_set<uint64_t> visited;
  if (!QMAPIValueObjectValidate(*tree->tree(), *valueClass.schema, visited, shouldOnlyVerifyStorableProperties,
                                store.get(), *map, error)) {
    return QMAPIValueObjectMakeError(7, nullptr, error);
  }
  return valueClass.make(tree, map, nullptr, store && store->shouldCacheFieldsInValueObjects());
}
