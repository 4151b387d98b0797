// Storable maps: how the storable objects that values inside a storable's tree point to travel
// beside the tree (the tree holds only their keys).
//
// - A fetcher (`QMSafeStorableFetcher`) reads a dictionary keyed by field key whose values are a
//   storable object, an array of them, a nested fetcher (the field is a value whose own fields
//   hold storables), an array of fetchers (one per element of a value list), or platform Null.
// - A cacher (`QMMutableStorableCacher`) is the mutable form the edge update fills; its nested
//   fetchers are cachers, and two cachers standing for one strong id share one dictionary
//   (`setCacher`).
// - The eager map (`QMEagerStorableMap`) is a storable object's own root cacher.
// - The flat storable-object map keys, by the decimal text of a node id, the storable objects on
//   the fields of that value node.
//
// None of these lock: a hierarchy is filled on one thread and then read; a storable object
// guards its eager map with its own lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphqlmodel/model/storable_map_fetching.h"
#include "platform/objects/object.h"
#include "tessel/node.h"
#include "tessel/node_store.h"

class QMMutableStorableCacher;

/// `_QMSafeStorableFetcher` (leading underscores are reserved names in C++).
class QMSafeStorableFetcher : public platform::Object, public QMStorableMapFetching {
 public:
  explicit QMSafeStorableFetcher(platform::Ref<platform::Dictionary> map) : map_(std::move(map)) {}

  /// The value under `key` (platform Null reads as null); one lookup serves all four readers.
  [[nodiscard]] platform::Id valueForKey(const platform::Ref<platform::String>& key) const;
  [[nodiscard]] platform::Id storableForKey(const platform::Ref<platform::String>& key) override;
  [[nodiscard]] platform::Ref<platform::Array> storablesForKey(const platform::Ref<platform::String>& key) override;
  [[nodiscard]] std::shared_ptr<QMStorableMapFetching> storableFetcherWithKey(
      const platform::Ref<platform::String>& key) override;
  /// The array under `key` as fetchers (the count is not used).
  [[nodiscard]] std::vector<std::shared_ptr<QMStorableMapFetching>> storableFetchersWithCount(
      std::size_t count, const platform::Ref<platform::String>& key) override;
  /// The flat storable-object map of `tree` (an `XQTesselTree`): the root's storable objects by
  /// field key under the root's id text, plus the entries of nested fetchers' child trees.
  [[nodiscard]] platform::Ref<platform::Dictionary> valueObjectStorableMapWithTree(const platform::Id& tree) override;

  [[nodiscard]] const platform::Ref<platform::Dictionary>& map() const { return map_; }
  void setMap(platform::Ref<platform::Dictionary> map) { map_ = std::move(map); }
  [[nodiscard]] size_t count() const { return map_ ? map_->count() : 0; }
  [[nodiscard]] std::string className() const override { return "_QMSafeStorableFetcher"; }

 protected:
  platform::Ref<platform::Dictionary> map_;
};

/// `_QMMutableStorableCacher`: its map is always a mutable dictionary.
class QMMutableStorableCacher final : public QMSafeStorableFetcher {
 public:
  QMMutableStorableCacher();

  /// The cacher under `key`; a new empty one is stored there first when there is none.
  [[nodiscard]] std::shared_ptr<QMMutableStorableCacher> cacherForKey(const platform::Ref<platform::String>& key);
  /// The array of cachers under `key`, whatever its length; when none, `count` new empty cachers
  /// (a negative count counts as 0), stored as an immutable array.
  [[nodiscard]] platform::Ref<platform::Array> cachersWithCount(long long count,
                                                                const platform::Ref<platform::String>& key);
  /// `setStorable:forKey:` and `setStorables:forKey:`: stores the value.
  void setStorable(const platform::Id& value, const platform::Ref<platform::String>& key);
  /// Removes `key` when its cacher holds nothing (or is absent).
  void removeCacherIfEmptyForKey(const platform::Ref<platform::String>& key);
  /// Removes `key` when its array is empty or every cacher in it holds nothing.
  void removeCachersIfEmptyForKey(const platform::Ref<platform::String>& key);
  /// Shares `other`'s dictionary from now on.
  void setCacher(const std::shared_ptr<QMMutableStorableCacher>& other);
  [[nodiscard]] platform::Ref<platform::MutableDictionary> mutableMap() const;
  /// A fetcher over a shallow copy of the dictionary.
  [[nodiscard]] std::shared_ptr<QMSafeStorableFetcher> fetcher() const;
  /// For each key of `other`: take its value when the receiver has none; merge nested cachers
  /// into an existing value; otherwise replace.
  void mergeEagerMap(const platform::Ref<platform::Dictionary>& other);

  [[nodiscard]] std::string className() const override { return "_QMMutableStorableCacher"; }

 private:
  // The dictionary `map_` holds, kept typed: every write asks for it, and a cast each time cost
  // more than the write.
  platform::Ref<platform::MutableDictionary> mutableMap_;
};

/// `QMEagerStorableMap`: a storable object's pending (or converted) storable map.
class QMEagerStorableMap final : public platform::Object, public QMStorableMapFetching {
 public:
  QMEagerStorableMap();

  /// An immutable copy of the root dictionary.
  [[nodiscard]] platform::Ref<platform::Dictionary> eagerMap() const;
  [[nodiscard]] platform::Id storableForKey(const platform::Ref<platform::String>& key) override;
  [[nodiscard]] platform::Ref<platform::Array> storablesForKey(const platform::Ref<platform::String>& key) override;
  [[nodiscard]] std::shared_ptr<QMStorableMapFetching> storableFetcherWithKey(
      const platform::Ref<platform::String>& key) override;
  [[nodiscard]] std::vector<std::shared_ptr<QMStorableMapFetching>> storableFetchersWithCount(
      std::size_t count, const platform::Ref<platform::String>& key) override;
  [[nodiscard]] platform::Ref<platform::Dictionary> valueObjectStorableMapWithTree(const platform::Id& tree) override;
  /// `setFetcher:forKey:` and `setFetchers:forKey:`.
  void setFetcher(const platform::Id& value, const platform::Ref<platform::String>& key);

  // Forwarded to the root cacher.
  void mergeEagerMap(const platform::Ref<platform::Dictionary>& other) { root_->mergeEagerMap(other); }
  [[nodiscard]] std::shared_ptr<QMMutableStorableCacher> cacherForKey(const platform::Ref<platform::String>& key) {
    return root_->cacherForKey(key);
  }
  [[nodiscard]] platform::Ref<platform::Array> cachersWithCount(long long count,
                                                                const platform::Ref<platform::String>& key) {
    return root_->cachersWithCount(count, key);
  }
  void setStorable(const platform::Id& value, const platform::Ref<platform::String>& key) {
    root_->setStorable(value, key);
  }
  void removeCacherIfEmptyForKey(const platform::Ref<platform::String>& key) { root_->removeCacherIfEmptyForKey(key); }
  void removeCachersIfEmptyForKey(const platform::Ref<platform::String>& key) {
    root_->removeCachersIfEmptyForKey(key);
  }
  [[nodiscard]] std::shared_ptr<QMSafeStorableFetcher> fetcher() const { return root_->fetcher(); }
  [[nodiscard]] const std::shared_ptr<QMMutableStorableCacher>& root() const { return root_; }
  /// Replaces the root cacher.
  void setCacher(std::shared_ptr<QMMutableStorableCacher> cacher) { root_ = std::move(cacher); }

  [[nodiscard]] std::string className() const override { return "QMEagerStorableMap"; }

 private:
  std::shared_ptr<QMMutableStorableCacher> root_;
};

/// Makes the storable object of a storable node, or null.
using QMStorableCreatorBlock = std::function<platform::Id(const tessel::NodePtr& node)>;

/// The storable map of `node` over `store`: storable children (through `creator`) by field key,
/// value children walked with their own cachers, a value node with a strong id walked once and
/// its later cachers sharing the first one's entries.
[[nodiscard]] std::shared_ptr<QMEagerStorableMap> QMStorableMapOfNode(const tessel::NodePtr& node,
                                                                      const tessel::ReadonlyNodeStore& store,
                                                                      const QMStorableCreatorBlock& creator);
