// Active fields: the (node key, field name) pairs a reader looked at, so that a subscription is
// narrowed to them and a change nobody reads wakes nobody. Three independent families per key:
// primary names (a sorted list, or the all-fields marker), secondary names (the same shape, used
// by projection mode 0) and any-update names (a hash set, shared between a set and its clones).
//
// Sets are not synchronised: a scope's mutex or a single owner protects each one.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/node_key.h"
#include "tessel/node_store.h"
#include "tessel/string_pool.h"

namespace tessel {

// ---- Iterators -------------------------------------------------------------------------------

// A movable handle to a polymorphic iterator. Two empty handles are equal, an empty and a filled
// one are not, and two filled ones compare through their implementations.
template <class T>
class Iterator {
 public:
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual bool equal(const Impl& other) const = 0;
    virtual T current() const = 0;
    virtual void advance() = 0;
  };

  Iterator() = default;
  explicit Iterator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

  T operator*() const { return impl_->current(); }
  Iterator& operator++() {
    impl_->advance();
    return *this;
  }
  friend bool operator==(const Iterator& a, const Iterator& b) {
    if (!a.impl_ || !b.impl_) return !a.impl_ && !b.impl_;
    return a.impl_->equal(*b.impl_);
  }

 private:
  std::unique_ptr<Impl> impl_;
};

// A range made by two factories; iterate it with a range-for.
template <class T>
struct Iterable {
  std::function<Iterator<T>()> beginFactory;
  std::function<Iterator<T>()> endFactory;
  std::size_t size = 0;

  Iterator<T> begin() const { return beginFactory ? beginFactory() : Iterator<T>(); }
  Iterator<T> end() const { return endFactory ? endFactory() : Iterator<T>(); }
};

// Views over a vector of names (std::string or std::string_view) that outlives the iterable.
template <class Name>
Iterable<std::string_view> iterableOverNames(const std::vector<Name>& names) {
  struct Impl final : Iterator<std::string_view>::Impl {
    explicit Impl(typename std::vector<Name>::const_iterator at) : at(at) {}
    bool equal(const Iterator<std::string_view>::Impl& other) const override {
      return at == static_cast<const Impl&>(other).at;
    }
    std::string_view current() const override { return std::string_view(*at); }
    void advance() override { ++at; }
    typename std::vector<Name>::const_iterator at;
  };
  const std::vector<Name>* list = &names;
  return Iterable<std::string_view>{
      [list] { return Iterator<std::string_view>(std::make_unique<Impl>(list->begin())); },
      [list] { return Iterator<std::string_view>(std::make_unique<Impl>(list->end())); }, names.size()};
}

// Both factories give empty handles; size 0.
inline Iterable<std::string_view> emptyIterable() { return {}; }

// One primary entry: its key and its names, or no names for the all-fields marker.
struct FieldsMapEntry {
  NodeKey key;
  std::optional<Iterable<std::string_view>> fields;
};

// ---- The set interface -----------------------------------------------------------------------

class ActiveFields {
 public:
  virtual ~ActiveFields() = default;

  // Nothing happens when the key's primary entry is all-fields.
  virtual void addField(const NodeKey& key, const std::string& name) = 0;
  virtual void addField(const NodeKey& key, std::string&& name) = 0;
  // The view is added as it is: the pooled set stores it without copying, so the caller keeps
  // the text alive for the set's lifetime.
  virtual void addField(const NodeKey& key, std::string_view name) = 0;
  virtual void addSecondaryField(const NodeKey& key, const std::string& name) = 0;
  virtual void addSecondaryField(const NodeKey& key, std::string&& name) = 0;
  virtual void addSecondaryField(const NodeKey& key, std::string_view name) = 0;
  // Marks the key's primary entry all-fields, dropping its list.
  virtual void addAllFields(const NodeKey& key) = 0;
  virtual bool containsNode(const NodeKey& key) const = 0;
  virtual bool hasField(const NodeKey& key, std::string_view name) const = 0;
  // Empty optional for all-fields; an empty iterable for an absent key. Valid until the set
  // changes.
  virtual std::optional<Iterable<std::string_view>> fields(const NodeKey& key) const = 0;
  virtual std::optional<Iterable<std::string_view>> secondaryFields(const NodeKey& key) const = 0;
  virtual std::size_t nodeCount() const = 0;
  // 0 for an absent or all-fields key.
  virtual std::size_t fieldCount(const NodeKey& key) const = 0;
  virtual void reserveFields(const NodeKey& key, std::size_t count) = 0;
  virtual void shrink(bool rehash) = 0;
  // The primary entries, in the map's order.
  virtual Iterator<FieldsMapEntry> begin() const = 0;
  virtual Iterator<FieldsMapEntry> end() const = 0;
  // Copies the primary and secondary sets; shares the any-update sets (and a pool).
  virtual std::unique_ptr<ActiveFields> clone() const = 0;
  virtual void addAnyUpdateField(const NodeKey& key, std::string_view name) = 0;
  virtual bool isAnyUpdateField(const NodeKey& key, std::string_view name) const = 0;
  virtual bool hasAnyUpdateNode(const NodeKey& key) const = 0;
  virtual bool tracksAnyUpdates() const = 0;
};

using ActiveFieldsPtr = std::shared_ptr<const ActiveFields>;

// Names owned as std::string. The any-update map is created by the first addAnyUpdateField, so a
// clone made before that does not see it.
std::unique_ptr<ActiveFields> newStringActiveFields();
std::shared_ptr<ActiveFields> makeStringActiveFields();

// Names interned in `pool` (a private mutex-guarded pool when null) and stored as views. The
// any-update map exists from the start, so clones always share it.
std::unique_ptr<ActiveFields> newStringPooledActiveFields(std::shared_ptr<StringPool> pool);

// ---- Providers and projection ----------------------------------------------------------------

struct ActiveFieldsProvider {
  using Record = std::function<void(const std::shared_ptr<ActiveFields>&, const ReadonlyNodeStore&)>;
  using Reachable = std::function<NodeStore(const ReadonlyNodeStore&)>;

  ActiveFieldsProvider(std::shared_ptr<ActiveFields> fixed, Record record, Reachable reachable)
      : activeFields(std::move(fixed)), recordActiveFields(std::move(record)), reachableNodes(std::move(reachable)) {}

  std::shared_ptr<ActiveFields> activeFields;
  Record recordActiveFields;
  Reachable reachableNodes;
  bool reuseActiveFields = false;
  // Trees delivered to a GraphQL subscription made with this provider record their reads.
  bool recordTreeReads = false;
};

// Projection modes: whole nodes only for all-fields entries (0: primary then secondary names;
// 2: primary names only), or whole nodes for every key the set names (1).
enum ProjectionMode : int { kProjectNamedFields = 0, kProjectWholeNodes = 1, kProjectPrimaryFields = 2 };

NodeStore projectStoreOnActiveFields(const ReadonlyNodeStore& source, const ActiveFields& fields, int mode);

// The nodes a subscription or lookup made with `provider` is interested in.
NodeStore reachableNodes(const ActiveFieldsProvider& provider, const ReadonlyNodeStore& store);

}  // namespace tessel
