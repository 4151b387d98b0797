// What value objects meet of the model layer's storable objects besides the tree wrapper: the
// source of storable objects that live beside a value's tree, and the marker of a field that is not
// set.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/objects/object.h"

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
  // The storable map that archiving a value built over `tree` with this fetcher writes; null
  // when the fetcher cannot give one (an empty map is written then).
  [[nodiscard]] virtual platform::Ref<platform::Dictionary> valueObjectStorableMapWithTree(
      const platform::Id& /*tree*/) {
    return nullptr;
  }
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
