// What value objects keep their data in: a tree of the store wrapped as one object, the source of
// storable objects that live beside the tree, and the marker of a field that is not set.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/core/object.h"
#include "tessel/tree.h"

// One tree as an object that collections and values can hold.
class XQTesselTree final : public platform::Object {
 public:
  explicit XQTesselTree(tessel::TreePtr tree) : tree_(std::move(tree)) {}
  // Null for a null tree.
  [[nodiscard]] static std::shared_ptr<XQTesselTree> make(tessel::TreePtr tree);
  // The tree rooted at `key` over the same store (and scope) as `tree`; null when the store has
  // no such node.
  [[nodiscard]] static std::shared_ptr<XQTesselTree> subTree(const tessel::NodeKey& key, const tessel::Tree& tree);

  [[nodiscard]] const tessel::TreePtr& tree() const { return tree_; }
  // Whether the root node holds the field `name` (a null value counts as set).
  [[nodiscard]] bool isSet(std::string_view name) const;

  [[nodiscard]] std::string className() const override { return "XQTesselTree"; }

 private:
  tessel::TreePtr tree_;
};

// A source of storable objects for a value and the values nested in it, as an alternative to a
// storable-object map.
class QMStorableMapFetching {
 public:
  virtual ~QMStorableMapFetching() = default;
  [[nodiscard]] virtual platform::Id storableForKey(const platform::Ref<platform::String>& key) = 0;
  [[nodiscard]] virtual platform::Ref<platform::Array> storablesForKey(const platform::Ref<platform::String>& key) = 0;
  // The fetcher of the nested value under `key`.
  [[nodiscard]] virtual std::shared_ptr<QMStorableMapFetching> storableFetcherWithKey(
      const platform::Ref<platform::String>& key) = 0;
  // One fetcher per element of the nested value list under `key`.
  [[nodiscard]] virtual std::vector<std::shared_ptr<QMStorableMapFetching>> storableFetchersWithCount(
      std::size_t count, const platform::Ref<platform::String>& key) = 0;
};

// The process-wide marker of a field that is not set, as opposed to an explicit null.
class QMAPITesselTreeUnsetNull final : public platform::Object {
 public:
  [[nodiscard]] static const platform::Ref<QMAPITesselTreeUnsetNull>& null();
  [[nodiscard]] std::string className() const override { return "QMAPITesselTreeUnsetNull"; }

 private:
  struct Private {};

 public:
  explicit QMAPITesselTreeUnsetNull(Private) {}
};
