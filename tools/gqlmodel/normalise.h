// gqlmodel normalise: value-object schemas read from a JSON document, and the schema walk of a
// JSON dictionary over them with storable fields as nodes, as a response is normalised.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apimodels/runtime/value_object.h"
#include "platform/objects/object.h"
#include "tessel/node_store.h"

namespace gqlmodeltool {

// Schemas by class name, owning every text their records point to.
class SchemaSet {
 public:
  // {CLASS: {"type":T,"strongIdField":F|null,"requiresStrongId":B,"entries":[{"json":J,"key":K,
  // "kind":0-17,"nullable":B,"class":C|null}]}}; entries are sorted here. Throws
  // std::runtime_error naming the class and entry at fault.
  static std::unique_ptr<SchemaSet> fromJSON(const platform::Id& document);

  // The class of that name, or null.
  [[nodiscard]] const QMAPIValueObjectClass* classNamed(const char* name) const;

 private:
  struct Owned {
    std::string name;
    std::string typeName;
    std::string strongIdName;
    bool hasStrongId = false;
    std::deque<std::string> texts;
    std::vector<QMAPIValueObjectField> fields;
    QMAPIValueObjectSchema schema{};
    QMAPIValueObjectClass valueClass{};
  };
  std::map<std::string, std::unique_ptr<Owned>, std::less<>> classes_;
};

struct NormaliseResult {
  tessel::NodeKey root;
  tessel::NodeStore store;
};

// The schema walk of `json` as a value of `valueClass`; null after an error (`error` then holds
// it, the store is dropped).
std::unique_ptr<NormaliseResult> normalise(const SchemaSet& schemas, const QMAPIValueObjectClass& valueClass,
                                           const platform::Id& json, platform::Ref<platform::Error>* error);

}  // namespace gqlmodeltool
