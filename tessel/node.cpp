// Nodes, their builder and the two merges (node.h).
#include "tessel/node.h"

#include <algorithm>
#include <bit>

#include "tessel/node_pool.h"

namespace tessel {
namespace {

const FieldPtr& emptyFieldPointer() {
  static const FieldPtr* const empty = new FieldPtr();
  return *empty;
}

bool nameLess(const FieldPtr& field, std::string_view name) { return field->name() < name; }

// Up to this many fields set out of order go to their places one by one; more are sorted at once.
constexpr std::size_t kInsertAtMost = 16;

}  // namespace

const FieldPtr& Node::findFieldWithHint(std::string_view name, int32_t* hint) const {
  auto first = fields_.begin();
  auto last = fields_.end();
  if (hint != nullptr && *hint >= 0 && static_cast<std::size_t>(*hint) < fields_.size()) {
    const auto at = fields_.begin() + *hint;
    const std::string_view atName = (*at)->name();
    if (atName == name) return *at;
    if (name < atName) {
      last = at;
    } else {
      first = at + 1;
    }
  }
  const auto found = std::lower_bound(first, last, name, nameLess);
  if (found != last && (*found)->name() == name) {
    if (hint != nullptr) *hint = static_cast<int32_t>(found - fields_.begin());
    return *found;
  }
  if (hint != nullptr) *hint = -1;
  return emptyFieldPointer();
}

Node::Builder::Builder(const uint16_t* kind, std::string_view keyText)
    : kind_(kind), id_(keyTextId(keyText)), hasKey_(true) {}

std::unique_ptr<Node::Builder> Node::Builder::fromNode(const Node& node) {
  auto builder = std::make_unique<Builder>(node.kind_);
  builder->fields_ = node.fields_;
  builder->ordered_ = builder->fields_.size();
  builder->setId(node.id_);
  return builder;
}

Node::Builder Node::Builder::keyOnly(const Node& node) {
  Builder builder(node.kind_);
  builder.setId(node.id_);
  return builder;
}

void Node::Builder::setField(FieldPtr field) {
  if (ordered_ == fields_.size() && (fields_.empty() || fields_.back()->name() < field->name())) ++ordered_;
  fields_.push_back(std::move(field));
}

void Node::Builder::putInOrder() const {
  if (ordered_ == fields_.size()) return;
  scanned_ = 0;
  // A few fields (reads between writes) go to their places one by one; many are sorted at once.
  if (fields_.size() - ordered_ <= kInsertAtMost) {
    while (ordered_ < fields_.size()) {
      const auto orderedEnd = fields_.begin() + static_cast<std::ptrdiff_t>(ordered_);
      const auto at = std::lower_bound(fields_.begin(), orderedEnd, (*orderedEnd)->name(), nameLess);
      if (at != orderedEnd && (*at)->name() == (*orderedEnd)->name()) {
        *at = std::move(*orderedEnd);
        fields_.erase(orderedEnd);
      } else {
        std::rotate(at, orderedEnd, orderedEnd + 1);
        ++ordered_;
      }
    }
    return;
  }
  // Each name is read once (name() is virtual) and sorted with the position its field was set at,
  // so that of equal names the one set last sorts last and is the one kept.
  struct Entry {
    std::string_view name;
    uint32_t position;
  };
  std::vector<Entry> entries;
  entries.reserve(fields_.size());
  for (std::size_t i = 0; i < fields_.size(); ++i) entries.push_back({fields_[i]->name(), static_cast<uint32_t>(i)});
  const auto tail = entries.begin() + static_cast<std::ptrdiff_t>(ordered_);
  const auto byNameThenPosition = [](const Entry& a, const Entry& b) {
    const int order = a.name.compare(b.name);
    return order != 0 ? order < 0 : a.position < b.position;
  };
  std::sort(tail, entries.end(), byNameThenPosition);
  std::inplace_merge(entries.begin(), tail, entries.end(), byNameThenPosition);
  std::vector<FieldPtr> ordered;
  ordered.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].name == entries[i].name) continue;
    ordered.push_back(std::move(fields_[entries[i].position]));
  }
  fields_ = std::move(ordered);
  ordered_ = fields_.size();
}

FieldPtr Node::Builder::findField(std::string_view name) const {
  // A few fields set out of order (a read after each write) go to their places, which is cheap;
  // many (a batch of writes) are looked through until that has cost as much as the builder's size,
  // then sorted (a builder never built may hold many fields set again and again, which the sort
  // drops). A builder not yet put in order (a new node's batch of writes) is looked through until
  // that has cost as much as sorting it (about n·log2(n) names), so that a batch with a few reads
  // in it is sorted once, when it is built.
  const std::size_t unordered = fields_.size() - ordered_;
  const std::size_t budget =
      ordered_ > kInsertAtMost ? fields_.size() : fields_.size() * std::bit_width(fields_.size());
  if (unordered > 0 && (unordered <= kInsertAtMost || scanned_ + unordered > budget)) putInOrder();
  if (ordered_ < fields_.size()) {
    scanned_ += fields_.size() - ordered_;
    for (std::size_t i = fields_.size(); i-- > ordered_;) {
      if (fields_[i]->name() == name) return fields_[i];
    }
  }
  const auto orderedEnd = fields_.begin() + static_cast<std::ptrdiff_t>(ordered_);
  const auto at = std::lower_bound(fields_.begin(), orderedEnd, name, nameLess);
  return at != orderedEnd && (*at)->name() == name ? *at : nullptr;
}

NodePtr Node::Builder::build() {
  putInOrder();
  if (!hasKey_) setId(keyTextId(missingKeyText()));
  fields_.shrink_to_fit();
  NodePtr node = makeShared<const Node>(PrivateTag{}, kind_, std::move(fields_), id_);
  fields_.clear();  // a moved-from vector is only "valid"; a later build must start empty
  ordered_ = 0;
  scanned_ = 0;
  return node;
}

std::shared_ptr<Node::Builder> makeSharedNodeBuilder(const uint16_t* kind, std::string_view keyText) {
  return std::make_shared<Node::Builder>(kind, keyText);
}

NodePtr mergeNodes(const NodePtr& base, const NodePtr& overlay, NodePtr* addedOut) {
  if (base == overlay) return overlay;
  if (base->key() != overlay->key()) return overlay;
  std::unique_ptr<Node::Builder> merged;
  std::unique_ptr<Node::Builder> added;
  int32_t hint = 0;
  for (const FieldPtr& field : base->fields()) {
    // Both field lists are sorted, so the hint usually sits right before the next match.
    if (hint >= 0) ++hint;
    if (overlay->findFieldWithHint(field->name(), &hint)) continue;
    if (!merged) {
      merged = Node::Builder::fromNode(*overlay);
      if (addedOut != nullptr) added = std::make_unique<Node::Builder>(Node::Builder::keyOnly(*overlay));
    }
    merged->setField(field);
    if (added) added->setField(field);
  }
  if (!merged) return overlay;
  if (added) *addedOut = added->build();
  return merged->build();
}

namespace {

// Both field lists in name order, as one: `take(field)` for each name of either, in strictly
// increasing order (so the takers append without comparing), with the update's
// field where both have the name unless `keepBase(i, j)` says the base's (base field i, update
// field j) is kept.
template <class KeepBase, class Take>
void mergeInOrder(const std::vector<FieldPtr>& base, const std::vector<FieldPtr>& update, KeepBase keepBase,
                  Take take) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < base.size() && j < update.size()) {
    const int order = base[i]->name().compare(update[j]->name());
    if (order < 0) {
      take(base[i++]);
    } else if (order > 0) {
      take(update[j++]);
    } else {
      take(keepBase(i, j) ? base[i] : update[j]);
      ++i;
      ++j;
    }
  }
  while (i < base.size()) take(base[i++]);
  while (j < update.size()) take(update[j++]);
}

}  // namespace

NodePtr mergeNodeFields(const NodePtr& update, const NodePtr& base, NodePtr* changedOut, bool force) {
  if (update == base || update->key() != base->key()) {
    if (changedOut != nullptr) changedOut->reset();
    return base;
  }
  const std::vector<FieldPtr>& baseFields = base->fields();
  const std::vector<FieldPtr>& updateFields = update->fields();
  // The base is usually older and out of the cache: fetch all its fields at once, not one by one.
  for (const FieldPtr& field : baseFields) __builtin_prefetch(field.get());
  // Both lists are in name order, so one pass over each finds every update field's match; the
  // merged node is then filled in order (no sorting, no search).
  Node::Builder merged = Node::Builder::keyOnly(*base);
  if (changedOut == nullptr && (force || baseFields.size() < updateFields.size())) {
    merged.reserve(baseFields.size() + updateFields.size());
    mergeInOrder(baseFields, updateFields, [](std::size_t, std::size_t) { return false; },
                 [&](const FieldPtr& field) { merged.appendFieldInOrder(field); });
    return merged.build();
  }
  // Which update fields differ from the base's (absent or unequal), found in one joint pass.
  // (Flags on the stack for the usual few fields.)
  constexpr std::size_t kInlineFlags = 64;
  bool inlineFlags[kInlineFlags];
  std::unique_ptr<bool[]> heapFlags;
  bool* differs = inlineFlags;
  if (updateFields.size() > kInlineFlags) {
    heapFlags = std::make_unique<bool[]>(updateFields.size());
    differs = heapFlags.get();
  }
  std::fill(differs, differs + updateFields.size(), true);
  std::size_t differing = updateFields.size();
  std::size_t added = updateFields.size();
  for (std::size_t i = 0, j = 0; i < baseFields.size() && j < updateFields.size();) {
    const int order = baseFields[i]->name().compare(updateFields[j]->name());
    if (order < 0) {
      ++i;
    } else if (order > 0) {
      ++j;
    } else {
      --added;
      if (fieldsEqual(*updateFields[j], baseFields[i])) {
        differs[j] = false;
        --differing;
      }
      ++i;
      ++j;
    }
  }
  if (differing == 0) {
    if (changedOut != nullptr) changedOut->reset();
    return base;
  }
  merged.reserve(baseFields.size() + added);
  mergeInOrder(baseFields, updateFields, [&](std::size_t, std::size_t j) { return !differs[j]; },
               [&](const FieldPtr& field) { merged.appendFieldInOrder(field); });
  if (changedOut != nullptr) {
    Node::Builder changed = Node::Builder::keyOnly(*update);
    changed.reserve(differing);
    for (std::size_t j = 0; j < updateFields.size(); ++j) {
      if (differs[j]) changed.appendFieldInOrder(updateFields[j]);
    }
    *changedOut = changed.build();
  }
  return merged.build();
}

}  // namespace tessel
