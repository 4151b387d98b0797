/*
 * Turns parsed API values, schemas and errors into the text the apimodel tool prints, and makes
 * the storable objects that those values hold. The value printers append to one growing string and
 * call each other: a value object's fields go through appendValue, which comes back to
 * apimodelValueJSON for a nested one. A number or text without a JSON form throws
 * ApimodelNoJSONForm out of the whole recursion. On the parsing side, ApimodelStore hands out a
 * PlainCreator per type name, which holds the store weakly and keys each object by its id.
 * Archives holding plain storable objects can be decoded once apimodelRegisterCoding has run.
 */
#include "tools/apimodel/value_json.h"

#include <cmath>
#include <mutex>

#include "apimodels/user/qm_base_user.h"
#include "foundation/object_map.h"
#include "foundation/storable_object.h"
#include "foundation/value_object.h"
#include "platform/formats/json.h"
#include "platform/objects/utf8.h"
#include "tessel/tree.h"

namespace {

// Only the Double kind is tested, as integers and booleans are always finite. The throw comes
// before anything is appended for this number, though `out` may already hold the text before it.
void appendNumber(std::string& out, const platform::Number& number) {
  if (number.kind() == platform::Number::Kind::Double && !std::isfinite(number.doubleValue())) {
    throw ApimodelNoJSONForm{"the number " + number.stringValue() + " is not finite"};
  }
  platform::JSONSerialization::appendNumber(out, number);
}

void appendText(std::string& out, const std::string& text) {
  if (!platform::isValidUTF8(text)) throw ApimodelNoJSONForm{"a text is not UTF-8"};
  platform::JSONSerialization::appendStringLiteral(out, text);
}

// A chain of casts in which the first match decides the form, so the order of the branches matters
// for an object that fits more than one. Containers recurse with the same `out`.
void appendValue(std::string& out, const platform::Id& value) {
  using platform::JSONSerialization;
  if (auto number = platform::cast<platform::Number>(value)) {
    // Booleans arrive boxed as numbers too, so they are picked out before the number writer sees
    // them.
    if (number->isBool()) {
      out += number->boolValue() ? "true" : "false";
    } else {
      appendNumber(out, *number);
    }
  } else if (auto text = platform::cast<platform::String>(value)) {
    appendText(out, text->utf8());
  } else if (auto array = platform::cast<platform::Array>(value)) {
    out += '[';
    bool first = true;
    for (const platform::Id& element : *array) {
      if (!first) out += ',';
      first = false;
      appendValue(out, element);
    }
    out += ']';
  } else if (auto nested = platform::cast<QMAPIValueObject>(value)) {
    out += apimodelValueJSON(*nested);
  } else if (auto model = platform::cast<foundation::KVIvarBasedEqualityObject>(value)) {
    // A hand-written model: its fields in table order, nil ones left out.
    out += '{';
    bool first = true;
    for (const foundation::FieldDescriptor& field : model->fieldTable().fields()) {
      // A skipped field is never boxed; it is then left out just as a nil one is.
      platform::Id fieldValue = field.isSkipped() ? nullptr : field.boxedValue(*model);
      if (!fieldValue) continue;
      // The comma depends on what has been written, not on the field's position: with a=1, b nil
      // and c=2 the result is {"a":1,"c":2}.
      if (!first) out += ',';
      first = false;
      JSONSerialization::appendStringLiteral(out, field.name());
      out += ':';
      appendValue(out, fieldValue);
    }
    out += '}';
  } else if (auto date = platform::cast<platform::Date>(value)) {
    // Boxed as a number so that the finite check covers dates as well.
    appendNumber(out, *platform::num(date->timeIntervalSince1970()));
  } else if (auto storable = platform::cast<QMStorableObject>(value)) {
    out += "{\"pk\":";
    appendText(out, storable->pk());
    out += '}';
  } else {
    // Writing null rather than nothing keeps the text well formed after a key and keeps array
    // elements at their positions.
    out += "null";
  }
}

class PlainStorableObject final : public QMStorableObject, public platform::Coding {
 public:
  explicit PlainStorableObject(std::string pk) : pk_(std::move(pk)) {}
  std::string pk() const override { return pk_; }
  std::string className() const override { return "QMStorableObject"; }
  // The tool makes a new object per parse; objects of one pk stand for the same server object.
  bool isEqual(const platform::Object& other) const override {
    // An object of another class is unequal even when its pk is the same.
    const auto* plain = dynamic_cast<const PlainStorableObject*>(&other);
    return plain != nullptr && plain->pk_ == pk_;
  }
  // Built from the same pk that isEqual compares, so equal objects hash alike. No method changes
  // pk_, so the hash holds while the object sits in a set.
  size_t hash() const override { return std::hash<std::string>{}(pk_); }
  // Archived as its pk alone, so values that hold these objects can be archived.
  std::string classForCoder() const override { return kApimodelStorableCodingName; }
  // The key "pk" has to match the one the decoder in apimodelRegisterCoding reads.
  void encodeWithCoder(platform::Coder& coder) const override { coder.encodeObject(platform::str(pk_), "pk"); }

 private:
  std::string pk_;
};

// Storable objects from trees are plain; list elements of the user's storable lists (users and
// upcoming events) are the model layer's storable objects, as the user's setters need them.
class PlainCreator final : public QMAPIStorableObjectCreating {
 public:
  explicit PlainCreator(std::string typeName, std::weak_ptr<ApimodelStore> store)
      : typeName_(std::move(typeName)), store_(std::move(store)) {}

  platform::Id edgeObjectWithDict(const platform::Id& json) override {
    const std::optional<std::string> pk = QMObjectIdentifierFromDictionary(json);
    if (!pk) return nullptr;
    if (typeName_ == "QMAPIUserDict") {
      auto user = std::make_shared<QMBaseUser>(*pk);
      // The lock gives null once the store is gone, so whoever parses must keep the store alive
      // until the users are made.
      user->setQMAPIStoreProvidingOnce(store_.lock());
      return user;
    }
    if (typeName_ == "QMAPIUpcomingEventDict") return std::make_shared<QMAPIStorableObject>("XDTUpcomingEventDict", *pk);
    return nullptr;
  }

  platform::Id objectFromConvertingFragmentTree(const std::shared_ptr<XQTesselTree>& tree,
                                                platform::Ref<platform::Error>*) override {
    if (!tree || !tree->tree()) return nullptr;
    // "strong_id__" is tried first and wins. One that is present but not a string falls through to
    // "pk": with pk "42" the object is keyed "42".
    for (const char* name : {"strong_id__", "pk"}) {
      const tessel::FieldPtr& field = tessel::lookupFieldWithPositionHint(*tree->tree(), name, true, nullptr);
      if (field) {
        if (const std::string* text = tessel::fieldStringValue(*field)) {
          return std::make_shared<PlainStorableObject>(*text);
        }
      }
    }
    return nullptr;
  }

 private:
  std::string typeName_;
  std::weak_ptr<ApimodelStore> store_;
};

}  // namespace

std::string apimodelValueJSON(const QMAPIValueObject& value) {
  std::string out = "{";
  const QMAPIValueObjectSchema* schema = value.schema();
  bool first = true;
  // A null schema yields "{}".
  for (uint64_t i = 0; schema != nullptr && i < schema->fieldCount; ++i) {
    const QMAPIValueObjectField& field = schema->fields[i];
    platform::Id read = value.objectForField(field);
    if (!read) continue;
    if (!first) out += ',';
    first = false;
    platform::JSONSerialization::appendStringLiteral(out, field.getterName());
    out += ':';
    appendValue(out, read);
  }
  return out + "}";
}

std::string apimodelSchemaJSON(const QMAPIValueObjectSchema& schema) {
  using platform::JSONSerialization;
  // Indexed by the field's kind, so the order is fixed: 0 is "StorableObject", 17 is "EnumList".
  static const char* const kKinds[] = {"StorableObject", "ValueObject", "Bool", "ID", "Int", "Long",
                                       "Double", "String", "Enum", "StorableObjectList", "ValueObjectList",
                                       "BoolList", "IDList", "IntList", "LongList", "DoubleList",
                                       "StringList", "EnumList"};
  std::string out = "{\"typeName\":";
  JSONSerialization::appendStringLiteral(out, schema.typeName);
  out += ",\"strongIdName\":";
  if (schema.strongIdName) {
    JSONSerialization::appendStringLiteral(out, schema.strongIdName);
  } else {
    out += "null";
  }
  out += std::string(",\"requiresStrongId\":") + (schema.requiresStrongId ? "true" : "false");
  out += std::string(",\"containsStorableObjects\":") + (schema.containsStorableObjects ? "true" : "false");
  out += ",\"fields\":[";
  for (uint64_t i = 0; i < schema.fieldCount; ++i) {
    const QMAPIValueObjectField& f = schema.fields[i];
    if (i > 0) out += ',';
    out += "{\"jsonKey\":";
    JSONSerialization::appendStringLiteral(out, f.json());
    out += ",\"getterName\":";
    JSONSerialization::appendStringLiteral(out, f.getterName());
    out += ",\"kind\":";
    // The bound is the length of kKinds and must change with it; a kind of 18 prints "unknown"
    // instead of reading past the table.
    JSONSerialization::appendStringLiteral(out, f.kind < 18 ? kKinds[f.kind] : "unknown");
    out += std::string(",\"nullable\":") + (f.nullable ? "true" : "false") + ",\"className\":";
    if (f.className()) {
      JSONSerialization::appendStringLiteral(out, f.className());
    } else {
      out += "null";
    }
    out += '}';
  }
  return out + "]}";
}

std::string apimodelJSONText(const platform::Id& object, unsigned options) {
  // The writer throws for what it cannot write; ask first. Its refusals of a value it is given
  // are non-finite numbers, text that is not UTF-8 and nesting past its limit.
  if (!platform::JSONSerialization::isValidJSONObject(platform::arr({object}))) {
    throw ApimodelNoJSONForm{"it holds a number that is not finite or text that is not UTF-8"};
  }
  return platform::JSONSerialization::stringWithJSONObject(object, options);
}

std::string apimodelErrorChain(const platform::Ref<platform::Error>& error) {
  std::string out;
  // Follows the underlying errors until one has none, so code 3 caused by code 7 reads "3 outer <-
  // 7 inner". A null error gives an empty string.
  for (platform::Ref<platform::Error> e = error; e;
       e = platform::cast<platform::Error>(e->userInfo()->objectForKey(platform::Error::kUnderlyingErrorKey))) {
    if (!out.empty()) out += " <- ";
    out += std::to_string(e->code()) + " " + e->localizedDescription();
  }
  return out;
}

std::shared_ptr<QMAPIStorableObjectCreating> ApimodelStore::storableObjectCreatorWithTypeName(const char* typeName) {
  // A null name becomes empty, since std::string cannot be built from a null pointer. The store
  // must be owned by a shared_ptr, or weak_from_this gives an empty pointer.
  return std::make_shared<PlainCreator>(typeName ? typeName : "", weak_from_this());
}

std::string apimodelObjectJSON(const platform::Id& object) {
  std::string out;
  appendValue(out, object);
  return out;
}

void apimodelRegisterCoding() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Registers the storable root first, so the storable objects can derive from it.
    QMAPIValueObjectRegisterForCoding(QMAPIValueObjectBaseClass());
    platform::CodingRegistry::registerClass(
        kApimodelStorableCodingName, kQMStorableObjectCodingName, [](const platform::Coder& coder) -> platform::Id {
          // An archive without a string under "pk" decodes to null rather than to an object with
          // an empty key.
          auto pk = platform::cast<platform::String>(coder.decodeObjectOfClass("NSString", "pk"));
          return pk ? std::make_shared<PlainStorableObject>(pk->utf8()) : nullptr;
        });
  });
}
