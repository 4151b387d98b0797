// A hand-written schema with one field of each kind that matters, and trees built node by node,
// for the value-object tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apimodels/api_store.h"
#include "apimodels/runtime/value_object.h"
#include "foundation/storable_object.h"
#include "tessel/node_store.h"
#include "tessel/tree.h"

namespace apimodels_test {

// Sorted by JSON key, as generated schemas are.
inline constexpr QMAPIValueObjectField kRecordFields[] = {
    {"a_bool\0aBool", QMAPIValueObjectFieldKindBool, true},
    {"b_bool_list\0bBoolList", QMAPIValueObjectFieldKindBoolList, true},
    {"c_double\0cDouble", QMAPIValueObjectFieldKindDouble, true},
    {"d_enum_list\0dEnumList", QMAPIValueObjectFieldKindEnumList, true},
    {"e_int\0eInt", QMAPIValueObjectFieldKindInt, true},
    {"f_int_list\0fIntList", QMAPIValueObjectFieldKindIntList, true},
    {"g_long\0gLong", QMAPIValueObjectFieldKindLong, false},
    {"h_nested\0hNested\0QMAPIAvatarStatus", QMAPIValueObjectFieldKindValueObject, true},
    {"i_nested_list\0iNestedList\0QMAPIAvatarStatus", QMAPIValueObjectFieldKindValueObjectList, true},
    {"j_outside\0jOutside\0QMAPIMediaAchievementsInfo", QMAPIValueObjectFieldKindValueObject, true},
    {"k_storable\0kStorable\0QMAPIUserDict", QMAPIValueObjectFieldKindStorableObject, true},
    {"l_string\0lString", QMAPIValueObjectFieldKindString, false},
    {"m_string_list\0mStringList", QMAPIValueObjectFieldKindStringList, true},
    {"n_odd_kind\0nOddKind", 99, true},
};
// The field count comes from the table itself, so a new row needs no second edit here. The row
// order still matters, because code walking the schema meets the fields in that order.
inline constexpr QMAPIValueObjectSchema kRecordSchema{
    "XDTTestRecord", nullptr, false, std::size(kRecordFields), kRecordFields, true};

// Declared ahead of its body to break a cycle: kRecordClass needs the address of makeRecord, and
// the body of makeRecord needs kRecordClass.
inline std::shared_ptr<QMAPIValueObject> makeRecord(std::shared_ptr<XQTesselTree> tree,
                                                    platform::Ref<platform::Dictionary> map,
                                                    std::shared_ptr<QMStorableMapFetching> fetcher, bool cache);
inline constexpr QMAPIValueObjectClass kRecordClass{"QMAPITestRecord", &kRecordSchema, &makeRecord};
inline std::shared_ptr<QMAPIValueObject> makeRecord(std::shared_ptr<XQTesselTree> tree,
                                                    platform::Ref<platform::Dictionary> map,
                                                    std::shared_ptr<QMStorableMapFetching> fetcher, bool cache) {
  // The record is a plain QMAPIValueObject with its class passed in, not a generated subclass. It
  // has no typed getters, so tests read it through objectForField or valueForKey.
  return std::make_shared<QMAPIValueObject>(kRecordClass, std::move(tree), std::move(map), std::move(fetcher), cache);
}

// Nodes added one by one; tree() freezes a copy of what is there.
struct Nodes {
  tessel::NodeStore store;

  // Returns the stored node so that callers can use its key() in the fields of other nodes and its
  // id() in storable maps.
  tessel::NodePtr add(const std::string& keyText, std::vector<tessel::FieldPtr> fields) {
    tessel::Node::Builder builder(tessel::emptyNodeKind(), keyText);
    for (auto& f : fields) builder.setField(std::move(f));
    tessel::NodePtr node = builder.build();
    store.put(node);
    return node;
  }
  // Only the root's key is handed to the tree, so the root and the nodes it refers to must already
  // be in the store. Nodes added later do not show up in a tree made earlier.
  std::shared_ptr<XQTesselTree> tree(const tessel::NodePtr& root) const {
    auto scope = std::make_shared<tessel::TreeScope>(tessel::makeSharedNodeStoreCopy(store));
    return XQTesselTree::withTreePtr(tessel::Tree::create(root->key(), scope));
  }
};

// A storable object: just its pk.
class PkObject final : public QMStorableObject {
 public:
  explicit PkObject(std::string pk) : pk_(std::move(pk)) {}
  std::string pk() const override { return pk_; }
  std::string className() const override { return "PkObject"; }

 private:
  std::string pk_;
};

// An API store whose creator reads the sub-tree's strong id or "pk" field (failing without one) and counts
// its calls.
class CountingStore final : public QMAPIStore, public QMAPIStoreProviding {
 public:
  class Creator final : public QMAPIStorableObjectCreating {
   public:
    // Keeps a plain reference to the store, so a creator must not outlive the CountingStore that
    // handed it out.
    explicit Creator(CountingStore& owner) : owner_(owner) {}
    platform::Id objectFromConvertingFragmentTree(const std::shared_ptr<XQTesselTree>& tree,
                                                  platform::Ref<platform::Error>*) override {
      // Counted before the lookup, so failed conversions are included in the total.
      ++owner_.conversions;
      // strong_id__ is tried first. A field that is missing or holds no string moves the search on
      // to pk, so a tree with both as strings takes its strong id.
      for (const char* name : {"strong_id__", "pk"}) {
        const tessel::FieldPtr& pk = tessel::lookupFieldWithPositionHint(*tree->tree(), name, true, nullptr);
        if (const std::string* text = pk ? tessel::fieldStringValue(*pk) : nullptr) {
          return std::make_shared<PkObject>(*text);
        }
      }
      // Failure is reported by the null result alone; the error argument is left untouched.
      return nullptr;
    }

   private:
    CountingStore& owner_;
  };

  // The type name is ignored. Each call makes a new creator, but they count into the same store.
  std::shared_ptr<QMAPIStorableObjectCreating> storableObjectCreatorWithTypeName(const char*) override {
    return std::make_shared<Creator>(*this);
  }
  bool shouldContinueOnNullableFieldErrors() const override { return continueOnErrors; }
  bool shouldCacheFieldsInValueObjects() const override { return cache; }
  // Gives null for a store built directly instead of through make(), because self is then still
  // empty.
  std::shared_ptr<QMAPIStore> APIStore() const override { return self.lock(); }

  int conversions = 0;
  // The two flags are plain members, so a test can switch them on the store that make() returns.
  bool continueOnErrors = false;
  bool cache = false;
  // Weak because a shared pointer here would make the store own itself and keep it from being
  // freed.
  std::weak_ptr<CountingStore> self;

  static std::shared_ptr<CountingStore> make() {
    auto store = std::make_shared<CountingStore>();
    store->self = store;
    return store;
  }
};

// "<code> <text> <- ..." from the outermost error inwards.
inline std::string chain(const platform::Ref<platform::Error>& error) {
  std::string out;
  // Walks the underlying errors until the key is absent or holds something that is not an error,
  // as the cast then gives null. A null error gives an empty string, and an error 22 wrapping an
  // error 3 gives "22 a <- 3 b". Every error walked has to have a userInfo.
  for (auto e = error; e;
       e = platform::cast<platform::Error>(e->userInfo()->objectForKey(platform::Error::kUnderlyingErrorKey))) {
    if (!out.empty()) out += " <- ";
    out += std::to_string(e->code()) + " " + e->localizedDescription();
  }
  return out;
}

}  // namespace apimodels_test
