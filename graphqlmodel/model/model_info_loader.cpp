// Model infos from a JSON description (model_info_loader.h).
#include "graphqlmodel/model/model_info_loader.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "graphqlmodel/model/selector_cache.h"
#include "support/brindle/json.h"

using brindle::dynamic;

// Turns a parsed JSON description into linked records owned by an XQGraphQLModelInfoSet. The work
// runs in two passes: collect indexes every inline model by name, then info builds a record on
// demand and follows nested models recursively through fill, fieldRow and nestedInfo. The whole
// index must be ready before the first info call, since a name may refer to a model described
// later in the document. Records point at each other and at texts and rows in the set's deques,
// whose elements stay in place while more are appended at the end.
class XQGraphQLModelInfoBuilder {
 public:
  explicit XQGraphQLModelInfoBuilder(XQGraphQLModelInfoSet& set) : set_(set) {}

  // Walks inline models only; a "model" given as a name is resolved later by info. Entries that
  // are not objects are passed over here and reported when the rows are built.
  void collect(const dynamic& model) {
    if (!model.isObject()) throw std::invalid_argument("a model description must be a JSON object");
    const std::string name = string(model, "name", "a model");
    const auto [at, added] = described_.emplace(name, &model);
    // emplace keeps the first entry, so a different address means a second description under the
    // same name. That is refused even when both have the same content.
    if (!added && at->second != &model) throw std::invalid_argument("model \"" + name + "\" is described twice");
    if (const dynamic* fields = list(model, "fields", name)) {
      for (const dynamic& field : fields->arrayItems()) {
        if (const dynamic* nested = field.isObject() ? field.find("model") : nullptr; nested && nested->isObject()) {
          collect(*nested);
        }
      }
    }
    if (const dynamic* conversions = list(model, "conversions", name)) {
      for (const dynamic& conversion : conversions->arrayItems()) {
        if (const dynamic* nested = conversion.isObject() ? conversion.find("model") : nullptr;
            nested && nested->isObject()) {
          collect(*nested);
        }
      }
    }
  }

  // Returns the one record for a name, building it on first request. During a cycle the record
  // returned may still be unfilled, so callers here keep only its address. For example, a model
  // "User" with a field of model "User" gets its own address back while its rows are still being
  // made.
  const XQGraphQLModelInfo* info(const std::string& name) {
    if (const auto made = made_.find(name); made != made_.end()) return made->second;
    const auto found = described_.find(name);
    if (found == described_.end()) throw std::invalid_argument("no model is described as \"" + name + "\"");
    XQGraphQLModelInfo& info = set_.infos_.emplace_back();
    made_[name] = &info;  // before the rows, so that a model can refer to itself
    fill(info, *found->second, name);
    return &info;
  }

 private:
  // Reads a required text; absent, null, empty and non-string values all throw.
  static std::string string(const dynamic& object, std::string_view key, const std::string& owner) {
    const dynamic* value = object.find(key);
    if (value == nullptr || !value->isString() || value->getString().empty()) {
      throw std::invalid_argument(owner + " needs a non-empty string \"" + std::string(key) + "\"");
    }
    return std::string(value->getString());
  }

  // An absent list gives null, which callers treat as no entries. An explicit JSON null is not an
  // array and throws, unlike in flag and optionalText.
  static const dynamic* list(const dynamic& object, std::string_view key, const std::string& owner) {
    const dynamic* value = object.find(key);
    if (value != nullptr && !value->isArray()) {
      throw std::invalid_argument(owner + ": \"" + std::string(key) + "\" must be an array");
    }
    return value;
  }

  static bool flag(const dynamic& object, std::string_view key, const std::string& owner) {
    const dynamic* value = object.find(key);
    if (value == nullptr || value->isNull()) return false;
    if (!value->isBool()) throw std::invalid_argument(owner + ": \"" + std::string(key) + "\" must be true or false");
    return value->getBool();
  }

  // Both bounds are inclusive and there is no default, so a missing value throws as well.
  static int64_t number(const dynamic& object, std::string_view key, int64_t low, int64_t high, const std::string& owner) {
    const dynamic* value = object.find(key);
    if (value == nullptr || !value->isInt() || value->getInt() < low || value->getInt() > high) {
      throw std::invalid_argument(owner + " needs \"" + std::string(key) + "\", a whole number from " +
                                  std::to_string(low) + " to " + std::to_string(high));
    }
    return value->getInt();
  }

  // The pointer stays good because appending to a deque does not move its strings. In a vector,
  // growth could move a short string together with the characters stored inside it.
  const char* keep(std::string text) { return set_.texts_.emplace_back(std::move(text)).c_str(); }

  // Null stands only for an absent or null value; an empty string that is present still throws
  // through string.
  const char* optionalText(const dynamic& object, std::string_view key, const std::string& owner) {
    const dynamic* value = object.find(key);
    if (value == nullptr || value->isNull()) return nullptr;
    return keep(string(object, key, owner));
  }

  // Both forms go through the name, so an inline description and references to it share one
  // record.
  const XQGraphQLModelInfo* nestedInfo(const dynamic& object, const std::string& owner) {
    const dynamic* model = object.find("model");
    if (model == nullptr || model->isNull()) return nullptr;
    if (model->isString()) return info(std::string(model->getString()));
    if (model->isObject()) return info(string(*model, "name", "a model"));
    throw std::invalid_argument(owner + ": \"model\" must be a model description or a model name");
  }

  void fill(XQGraphQLModelInfo& info, const dynamic& model, const std::string& name) {
    info.name = keep(name);
    // This reference is held while fieldRow may recurse into fill and append more vectors to the
    // same deque, which leaves it valid.
    std::vector<XQGraphQLModelFieldInfo>& rows = set_.fields_.emplace_back();
    if (const dynamic* fields = list(model, "fields", name)) {
      for (const dynamic& field : fields->arrayItems()) rows.push_back(fieldRow(field, name));
    }
    // The comparison is signed: a hash with bits 0x80000000 sorts before 0. Rows with equal hashes
    // keep their document order.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.selectorHash < b.selectorHash; });
    std::vector<XQGraphQLModelConversionInfo>& conversionRows = set_.conversions_.emplace_back();
    if (const dynamic* conversions = list(model, "conversions", name)) {
      for (const dynamic& conversion : conversions->arrayItems()) {
        if (!conversion.isObject()) throw std::invalid_argument(name + ": a conversion must be a JSON object");
        const std::string conversionName = string(conversion, "name", name + ": a conversion");
        const std::string owner = name + ": conversion \"" + conversionName + "\"";
        // Zeroed at the start, so a conversion row ends with no attributes and a null attribute
        // pointer.
        XQGraphQLModelConversionInfo row{};
        row.name = keep(conversionName);
        // The two hashes cover different texts: for the name "User", this one covers "asUser" and
        // the next covers "User".
        row.selectorHash = XQSelectorNameHash("as" + conversionName);
        row.conversionHash = static_cast<uint32_t>(XQSelectorNameHash(conversionName));
        row.typeCondition = optionalText(conversion, "typeCondition", owner);
        row.modelInfo = nestedInfo(conversion, owner);
        if (row.modelInfo == nullptr) throw std::invalid_argument(owner + " needs a \"model\"");
        conversionRows.push_back(row);
      }
    }
    std::stable_sort(conversionRows.begin(), conversionRows.end(),
                     [](const auto& a, const auto& b) { return a.selectorHash < b.selectorHash; });
    // The addresses are taken only after the last push and the sort, because a later push could
    // reallocate the rows. The feature count and pointer keep the zero and null they were created
    // with.
    info.fieldCount = rows.size();
    info.fields = rows.data();
    info.conversionCount = conversionRows.size();
    info.conversions = conversionRows.data();
  }

  // Builds one row, including any nested model it names, before the caller appends it. An error in
  // the nested model therefore ends the whole load.
  XQGraphQLModelFieldInfo fieldRow(const dynamic& field, const std::string& name) {
    if (!field.isObject()) throw std::invalid_argument(name + ": a field must be a JSON object");
    const std::string key = string(field, "key", name + ": a field");
    const std::string owner = name + ": field \"" + key + "\"";
    const dynamic* selectorValue = field.find("selector");
    // An absent or null selector falls back to the key, while an empty one is refused.
    const std::string selector = selectorValue && !selectorValue->isNull() ? string(field, "selector", owner) : key;
    XQGraphQLModelFieldInfo row{};
    row.key = keep(key);
    row.keyHash = static_cast<uint32_t>(XQSelectorNameHash(key));
    row.selectorName = keep(selector);
    row.selectorHash = XQSelectorNameHash(selector);
    const auto kind = static_cast<uint8_t>(number(field, "kind", 0, 7, owner));
    // The kind fills the low three bits and the booleans add theirs: kind 5 with list and nonNull
    // gives 5 + 8 + 16 = 29.
    row.flags = static_cast<uint8_t>(kind | (flag(field, "list", owner) ? kXQFieldList : 0) |
                                     (flag(field, "nonNull", owner) ? kXQFieldNonNull : 0));
    row.modelInfo = nestedInfo(field, owner);
    // Only these two kinds require a nested selection; for other kinds a given model is kept
    // without complaint.
    if ((kind == kXQFieldModel || kind == kXQFieldConnection) && row.modelInfo == nullptr) {
      throw std::invalid_argument(owner + " of kind " + std::to_string(kind) + " needs a \"model\"");
    }
    row.enumClassName = optionalText(field, "enum", owner);

    // Attributes are appended in a fixed order: nullability, condition, then the "to" entries in
    // document order. A false or absent "nullable" adds no attribute at all.
    std::vector<XQGraphQLModelFieldAttribute>& attributes = set_.attributes_.emplace_back();
    if (flag(field, "nullable", owner)) {
      XQGraphQLModelFieldAttribute attribute{};
      attribute.kind = kXQAttributeNullability;
      attribute.word1.number = 1;
      attributes.push_back(attribute);
    }
    if (const dynamic* condition = field.find("condition"); condition && !condition->isNull()) {
      if (!condition->isObject()) throw std::invalid_argument(owner + ": \"condition\" must be a JSON object");
      XQGraphQLModelFieldAttribute attribute{};
      attribute.kind = kXQAttributeCondition;
      attribute.word1.text = keep(string(*condition, "variable", owner + ": the condition"));
      attribute.word2.number = static_cast<uint64_t>(number(*condition, "type", 0, 3, owner + ": the condition"));
      attributes.push_back(attribute);
    }
    if (const dynamic* tos = list(field, "to", owner)) {
      for (const dynamic& to : tos->arrayItems()) {
        if (!to.isObject()) throw std::invalid_argument(owner + ": a \"to\" entry must be a JSON object");
        const std::string toName = string(to, "name", owner + ": a \"to\" entry");
        XQGraphQLModelFieldAttribute attribute{};
        attribute.kind = kXQAttributeTo;
        // The cast to 32 unsigned bits prevents sign extension into the 64-bit word: a hash of -1
        // is stored as 0x00000000FFFFFFFF.
        attribute.word1.number = static_cast<uint32_t>(XQSelectorNameHash("to" + toName));
        attribute.word2.text = keep(toName);
        attribute.word3.text = optionalText(to, "conversion", owner + ": \"to" + toName + "\"");
        attributes.push_back(attribute);
      }
    }
    // Count and address are read after the last push, when the vector no longer grows.
    row.attributeCount = attributes.size();
    row.attributes = attributes.empty() ? nullptr : attributes.data();
    return row;
  }

  XQGraphQLModelInfoSet& set_;
  // Points into the parsed document, which must outlive the builder's use of this map.
  std::map<std::string, const dynamic*> described_;
  std::map<std::string, const XQGraphQLModelInfo*> made_;
};

// Parse failures are rethrown as std::invalid_argument, so callers see the same exception type for
// bad JSON and a bad description. If building throws, the partly filled set is released with its
// records.
std::shared_ptr<const XQGraphQLModelInfoSet> XQGraphQLModelInfoSet::fromJSON(std::string_view text) {
  dynamic document;
  try {
    document = brindle::parseJson(text);
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("not JSON: ") + e.what());
  }
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<XQGraphQLModelInfoSet> set(new XQGraphQLModelInfoSet());
  XQGraphQLModelInfoBuilder builder(*set);
  builder.collect(document);
  // Reading the name directly is fine here because collect has already checked that the document
  // is an object with a non-empty string name.
  set->root_ = builder.info(std::string(document["name"].getString()));
  return set;
}
