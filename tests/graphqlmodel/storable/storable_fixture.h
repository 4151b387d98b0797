// Nodes built by hand and an API store whose creators make one storable object per type and key,
// for the storable-object tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apimodels/api_store.h"
#include "apimodels/runtime/value_object_fixture.h"
#include "graphqlmodel/model/tree_wrappers.h"
#include "graphqlmodel/storable/storable_object.h"
#include "tessel/node_store.h"
#include "tessel/tree.h"

namespace storable_test {

inline std::string text(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out.push_back('\x1F');
    out.append(part);
  }
  return out;
}

inline tessel::NodeKey keyOf(const std::string& keyText) { return {0, tessel::keyTextId(keyText)}; }

// Nodes added one by one, and storable nodes.
struct Nodes : apimodels_test::Nodes {
  // A storable node: type name and strong id, plus `fields`.
  tessel::NodePtr addStorable(const std::string& type, const std::string& pk, std::vector<tessel::FieldPtr> fields = {}) {
    fields.push_back(tessel::makeStringField("__typename", type));
    fields.push_back(tessel::makeStringField("strong_id__", pk));
    return add(text({type, pk}), std::move(fields));
  }
};

// Makes (and keeps) one QMAPIStorableObject per class name and key.
class Store final : public QMAPIStore, public QMAPIStoreProviding, public std::enable_shared_from_this<Store> {
 public:
  class Creator final : public QMAPIStorableObjectCreating {
   public:
    Creator(Store& owner, std::string className) : owner_(owner), className_(std::move(className)) {}
    platform::Id objectFromConvertingFragmentTree(const std::shared_ptr<XQTesselTree>&,
                                                  platform::Ref<platform::Error>*) override {
      return nullptr;
    }
    platform::Id objectWithPk(const std::string& pk, const platform::Id&) override {
      auto& slot = owner_.objects[{className_, pk}];
      if (!slot) slot = std::make_shared<QMAPIStorableObject>("XDT" + className_.substr(5), pk);
      return slot;
    }

   private:
    Store& owner_;
    std::string className_;
  };

  std::shared_ptr<QMAPIStorableObjectCreating> storableObjectCreatorWithTypeName(const char* typeName) override {
    return std::make_shared<Creator>(*this, typeName);
  }
  bool shouldContinueOnNullableFieldErrors() const override { return false; }
  bool shouldCacheFieldsInValueObjects() const override { return false; }
  std::shared_ptr<QMAPIStore> APIStore() const override {
    return std::const_pointer_cast<Store>(shared_from_this());
  }

  std::map<std::pair<std::string, std::string>, std::shared_ptr<QMAPIStorableObject>> objects;
};

}  // namespace storable_test
