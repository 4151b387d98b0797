// The two active-field sets, projection of stores onto them and provider reachability
// (active_fields.h).
#include "tessel/active_fields.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace tessel {

namespace {

// Records which fields of which nodes were read and cuts node stores down to them. One template
// holds the primary, secondary and any-update maps, and two final classes differ in how a name is
// stored: as an owned string or as a view. Names enter through own or ownView, then add, which
// keeps the lists sorted for binary search. The projection walks the primary entries, looks up the
// matching nodes in a source store and copies them whole or field by field. reachableNodes chooses
// which set, if one is needed, drives that projection.
template <class Name>
struct Entry {
  bool allFields = false;
  std::vector<Name> names;  // sorted, distinct; empty when allFields
};

template <class Name>
using EntryMap = std::unordered_map<NodeKey, Entry<Name>, NodeKeyHash>;

// Keeps the list sorted and distinct: adding "b" to {"a", "c"} puts it at index 1, and adding it
// again returns early. hasField depends on this order.
template <class Name>
void insertSorted(std::vector<Name>& names, Name&& name) {
  auto at = std::lower_bound(names.begin(), names.end(), name);
  if (at != names.end() && *at == name) return;
  names.insert(at, std::move(name));
}

// The iterable refers to the list inside the map instead of copying it, so a change to that list
// invalidates it.
template <class Name>
std::optional<Iterable<std::string_view>> namesOf(const EntryMap<Name>& map, const NodeKey& key) {
  auto found = map.find(key);
  if (found == map.end()) return emptyIterable();
  if (found->second.allFields) return std::nullopt;
  return iterableOverNames(found->second.names);
}

template <class Name>
class FieldsMapIteratorImpl final : public Iterator<FieldsMapEntry>::Impl {
 public:
  explicit FieldsMapIteratorImpl(typename EntryMap<Name>::const_iterator at) : at_(at) {}
  bool equal(const Iterator<FieldsMapEntry>::Impl& other) const override {
    // The cast assumes the other iterator has the same Name type, and the comparison is valid just
    // for iterators of the same map.
    return at_ == static_cast<const FieldsMapIteratorImpl&>(other).at_;
  }
  FieldsMapEntry current() const override {
    if (at_->second.allFields) return FieldsMapEntry{at_->first, std::nullopt};
    return FieldsMapEntry{at_->first, iterableOverNames(at_->second.names)};
  }
  void advance() override { ++at_; }

 private:
  typename EntryMap<Name>::const_iterator at_;
};

// The shape both sets share; `Derived::own` turns an incoming name into a stored one.
template <class Name, class Derived>
class BasicActiveFields : public ActiveFields {
 public:
  using AnyUpdateMap = std::unordered_map<NodeKey, std::unordered_set<Name>, NodeKeyHash>;

  BasicActiveFields() {
    primary_.max_load_factor(1.0f);
    secondary_.max_load_factor(1.0f);
  }

  void addField(const NodeKey& key, const std::string& name) override { add(primary_, key, self().own(name)); }
  void addField(const NodeKey& key, std::string&& name) override { add(primary_, key, self().own(std::move(name))); }
  void addField(const NodeKey& key, std::string_view name) override { add(primary_, key, self().ownView(name)); }
  void addSecondaryField(const NodeKey& key, const std::string& name) override {
    add(secondary_, key, self().own(name));
  }
  void addSecondaryField(const NodeKey& key, std::string&& name) override {
    add(secondary_, key, self().own(std::move(name)));
  }
  void addSecondaryField(const NodeKey& key, std::string_view name) override {
    add(secondary_, key, self().ownView(name));
  }
  // Swapping with an empty vector also frees the list's capacity, which clear() would keep.
  // Secondary names of the key stay as they are.
  void addAllFields(const NodeKey& key) override {
    Entry<Name>& entry = primary_[key];
    entry.allFields = true;
    std::vector<Name>().swap(entry.names);
  }
  bool containsNode(const NodeKey& key) const override { return primary_.find(key) != primary_.end(); }
  bool hasField(const NodeKey& key, std::string_view name) const override {
    auto found = primary_.find(key);
    if (found == primary_.end()) return false;
    if (found->second.allFields) return true;
    const std::vector<Name>& names = found->second.names;
    // Comparing as string_view lets the search run on std::string lists without building a
    // temporary string. It must order names as insertSorted does.
    return std::binary_search(names.begin(), names.end(), name,
                              [](const auto& a, const auto& b) { return std::string_view(a) < std::string_view(b); });
  }
  std::optional<Iterable<std::string_view>> fields(const NodeKey& key) const override { return namesOf(primary_, key); }
  std::optional<Iterable<std::string_view>> secondaryFields(const NodeKey& key) const override {
    return namesOf(secondary_, key);
  }
  std::size_t nodeCount() const override { return primary_.size(); }
  std::size_t fieldCount(const NodeKey& key) const override {
    auto found = primary_.find(key);
    return found == primary_.end() ? 0 : found->second.names.size();
  }
  // Looking the key up creates its entry, so after a reserve containsNode is true and nodeCount
  // includes the key, even with no names added.
  void reserveFields(const NodeKey& key, std::size_t count) override {
    Entry<Name>& entry = primary_[key];
    if (!entry.allFields) entry.names.reserve(count);
  }
  void shrink(bool rehash) override {
    // With a maximum load factor of 1, as many buckets as keys are enough, so spare buckets from
    // earlier growth can be dropped.
    if (rehash) primary_.rehash(primary_.size());
    for (auto& [key, entry] : primary_) entry.names.shrink_to_fit();
  }
  Iterator<FieldsMapEntry> begin() const override {
    return Iterator<FieldsMapEntry>(std::make_unique<FieldsMapIteratorImpl<Name>>(primary_.begin()));
  }
  Iterator<FieldsMapEntry> end() const override {
    return Iterator<FieldsMapEntry>(std::make_unique<FieldsMapIteratorImpl<Name>>(primary_.end()));
  }
  // Takes the name through own and not ownView, so the pooled set interns the text rather than
  // keeping the caller's view.
  void addAnyUpdateField(const NodeKey& key, std::string_view name) override {
    if (!anyUpdate_) {
      anyUpdate_ = std::make_shared<AnyUpdateMap>();
      anyUpdate_->max_load_factor(1.0f);
    }
    (*anyUpdate_)[key].insert(self().own(name));
  }
  bool hasAnyUpdateNode(const NodeKey& key) const override {
    if (!anyUpdate_) return false;
    auto found = anyUpdate_->find(key);
    return found != anyUpdate_->end() && !found->second.empty();
  }
  bool tracksAnyUpdates() const override { return anyUpdate_ && !anyUpdate_->empty(); }

 protected:
  bool anyUpdateHas(const NodeKey& key, const Name& name) const {
    if (!anyUpdate_) return false;
    auto found = anyUpdate_->find(key);
    return found != anyUpdate_->end() && found->second.count(name) != 0;
  }
  void copyFrom(const BasicActiveFields& other) {
    primary_ = other.primary_;
    secondary_ = other.secondary_;
    // Copies the pointer, not the map: any-update names added later through either set show up in
    // both, while the two maps above are separate copies.
    anyUpdate_ = other.anyUpdate_;
  }

  EntryMap<Name> primary_;
  EntryMap<Name> secondary_;
  std::shared_ptr<AnyUpdateMap> anyUpdate_;

 private:
  // Valid because both subclasses pass themselves as Derived; a class naming another type there
  // would make this cast undefined.
  Derived& self() { return static_cast<Derived&>(*this); }
  static void add(EntryMap<Name>& map, const NodeKey& key, Name&& name) {
    Entry<Name>& entry = map[key];
    if (entry.allFields) return;
    insertSorted(entry.names, std::move(name));
  }
};

class StringActiveFields final : public BasicActiveFields<std::string, StringActiveFields> {
 public:
  std::string own(std::string name) { return name; }
  std::string own(std::string_view name) { return std::string(name); }
  // Copies the text, so unlike the pooled set this one does not depend on the caller's buffer.
  std::string ownView(std::string_view name) { return std::string(name); }

  bool isAnyUpdateField(const NodeKey& key, std::string_view name) const override {
    return anyUpdateHas(key, std::string(name));
  }
  std::unique_ptr<ActiveFields> clone() const override {
    auto copy = std::make_unique<StringActiveFields>();
    copy->copyFrom(*this);
    return copy;
  }
};

class StringPooledActiveFields final : public BasicActiveFields<std::string_view, StringPooledActiveFields> {
 public:
  explicit StringPooledActiveFields(std::shared_ptr<StringPool> pool) : pool_(std::move(pool)) {
    if (!pool_) pool_ = std::make_shared<StringPoolImpl>();
    anyUpdate_ = std::make_shared<AnyUpdateMap>();
    anyUpdate_->max_load_factor(1.0f);
  }

  std::string_view own(std::string_view name) { return pool_->intern(name); }
  // A caller-supplied view is kept as it is: its text outlives the set by contract.
  std::string_view ownView(std::string_view name) { return name; }

  bool isAnyUpdateField(const NodeKey& key, std::string_view name) const override {
    return anyUpdateHas(key, pool_->intern(name));
  }
  std::unique_ptr<ActiveFields> clone() const override {
    // The copy gets the same pool because the views it receives may point into that pool's text.
    // The any-update map its constructor creates is replaced by the shared one in copyFrom.
    auto copy = std::make_unique<StringPooledActiveFields>(pool_);
    copy->copyFrom(*this);
    return copy;
  }

 private:
  std::shared_ptr<StringPool> pool_;
};

// Every name of `names` the node has, set once, into `builder`.
void copyNamedFields(const Node& node, const Iterable<std::string_view>& names, Node::Builder& builder) {
  for (std::string_view name : names) {
    const FieldPtr& field = node.findField(name);
    // A name the node lacks is skipped, so the result holds just fields that exist in the source.
    if (field) builder.setField(field);
  }
}

}  // namespace

std::unique_ptr<ActiveFields> newStringActiveFields() { return std::make_unique<StringActiveFields>(); }
std::shared_ptr<ActiveFields> makeStringActiveFields() { return std::make_shared<StringActiveFields>(); }
std::unique_ptr<ActiveFields> newStringPooledActiveFields(std::shared_ptr<StringPool> pool) {
  return std::make_unique<StringPooledActiveFields>(std::move(pool));
}

NodeStore projectStoreOnActiveFields(const ReadonlyNodeStore& source, const ActiveFields& fields, int mode) {
  NodeStore out;
  out.reserve(fields.nodeCount());
  // Walks the primary entries alone: a key with nothing but secondary names contributes no node.
  for (auto it = fields.begin(), end = fields.end(); !(it == end); ++it) {
    const FieldsMapEntry entry = *it;
    NodePtr node = source.get(entry.key);
    // The set may name keys the store does not hold; they are left out of the result.
    if (!node) continue;
    // The all-fields test must stay ahead of the dereference of entry.fields below, which is empty
    // for such entries.
    if (!entry.fields || mode == kProjectWholeNodes) {
      out.put(std::move(node));
      continue;
    }
    Node::Builder builder = Node::Builder::keyOnly(*node);
    copyNamedFields(*node, *entry.fields, builder);
    // With primary {"a"}, secondary {"c"} and a node holding a, b and c, mode 0 copies a and c,
    // mode 2 copies a, and mode 1 has already put the whole node above.
    if (mode == kProjectNamedFields) {
      // setField replaces by name, so a name in both lists ends up once.
      if (std::optional<Iterable<std::string_view>> secondary = fields.secondaryFields(entry.key)) {
        copyNamedFields(*node, *secondary, builder);
      }
    }
    out.put(builder.build());
  }
  return out;
}

NodeStore reachableNodes(const ActiveFieldsProvider& provider, const ReadonlyNodeStore& store) {
  // Sources are tried in order: a fixed set without a recorder, then the reachableNodes callback,
  // then a recording run. A provider with both callbacks therefore uses reachableNodes and does
  // not record here.
  if (!provider.recordActiveFields && provider.activeFields) {
    return projectStoreOnActiveFields(store, *provider.activeFields, kProjectWholeNodes);
  }
  if (provider.reachableNodes) return provider.reachableNodes(store);
  // Nothing describes the interest, so the result is an empty store rather than the whole one.
  if (!provider.recordActiveFields) return NodeStore();
  // With reuse, the recorder receives the provider's own set, and names from earlier calls stay in
  // it unless the recorder changes that. Otherwise each call starts from an empty set, even if the
  // provider has a fixed one.
  std::shared_ptr<ActiveFields> fields =
      provider.reuseActiveFields && provider.activeFields ? provider.activeFields : makeStringActiveFields();
  provider.recordActiveFields(fields, store);
  // Recorded names select the keys here but do not trim the nodes, which are returned whole.
  return projectStoreOnActiveFields(store, *fields, kProjectWholeNodes);
}

}  // namespace tessel
