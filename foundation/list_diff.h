// The outcome of comparing an old and a new list of identifiable items, and the data of one
// batched update of a sectioned list view. Nothing here computes a diff: these types carry a
// result (flat indexes or section/item index paths) and turn it into operations that a list
// view can apply together without conflicts.
//
// Items are identified through QMListDiffable; strings and numbers serve as their own
// identifiers (QMListDiffIdentifier). Every type is immutable after construction.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/collection_extensions.h"
#include "platform/objects/object.h"

namespace foundation {

// --- Identifiable items ------------------------------------------------------------------------

/// An item that a list diff can follow from the old list to the new one.
class QMListDiffable {
 public:
  virtual ~QMListDiffable() = default;
  /// Stable across both lists; equal identifiers name the same item.
  [[nodiscard]] virtual platform::Id diffIdentifier() const = 0;
  /// Whether the item's content is unchanged (same identifier assumed).
  [[nodiscard]] virtual bool isEqualToDiffableObject(const platform::Id& other) const = 0;
};

/// The identifier of `object`: its own for a QMListDiffable, the object itself for a String or
/// Number, null for anything else.
[[nodiscard]] platform::Id QMListDiffIdentifier(const platform::Id& object);
/// Content equality: the QMListDiffable answer, `isEqual` for strings and numbers, false for
/// anything else or a null argument.
[[nodiscard]] bool QMListIsEqualToDiffableObject(const platform::Id& object, const platform::Id& other);

// --- Index paths and moves ---------------------------------------------------------------------

/// A (section, item) position (`NSIndexPath` of a list view). Ordered by section, then item.
struct IndexPath {
  long section = 0;
  long item = 0;
  friend auto operator<=>(const IndexPath&, const IndexPath&) = default;
  [[nodiscard]] size_t hash() const;
  /// "{section, item}".
  [[nodiscard]] std::string description() const;
};
struct IndexPathHash {
  size_t operator()(const IndexPath& path) const { return path.hash(); }
};

/// A move of one item or section between flat indexes.
class QMListMoveIndex {
 public:
  QMListMoveIndex(long from, long to) : from_(from), to_(to) {}
  [[nodiscard]] long from() const { return from_; }
  [[nodiscard]] long to() const { return to_; }

  friend bool operator==(const QMListMoveIndex&, const QMListMoveIndex&) = default;
  /// Total order for sets (by `from`, then `to`); `compare` is the list order.
  friend bool operator<(const QMListMoveIndex& a, const QMListMoveIndex& b) {
    return a.from_ != b.from_ ? a.from_ < b.from_ : a.to_ < b.to_;
  }
  /// from XOR to.
  [[nodiscard]] size_t hash() const { return static_cast<size_t>(from_ ^ to_); }
  /// By `from` only: -1 (ascending) when the receiver's is smaller, 0 when equal, else 1.
  [[nodiscard]] int compare(const QMListMoveIndex& other) const;
  /// "<QMListMoveIndex 0x...; from: 1; to: 3;>".
  [[nodiscard]] std::string description() const;

 private:
  long from_;
  long to_;
};

/// A move of one item between index paths.
class QMListMoveIndexPath {
 public:
  QMListMoveIndexPath(IndexPath from, IndexPath to) : from_(from), to_(to) {}
  [[nodiscard]] const IndexPath& from() const { return from_; }
  [[nodiscard]] const IndexPath& to() const { return to_; }

  friend bool operator==(const QMListMoveIndexPath&, const QMListMoveIndexPath&) = default;
  /// hash(from) XOR hash(to).
  [[nodiscard]] size_t hash() const { return from_.hash() ^ to_.hash(); }
  /// The comparison of the two `from` index paths: -1, 0 or 1.
  [[nodiscard]] int compare(const QMListMoveIndexPath& other) const;
  /// "<QMListMoveIndexPath 0x...; from: {0, 1}; to: {2, 3};>".
  [[nodiscard]] std::string description() const;

 private:
  IndexPath from_;
  IndexPath to_;
};

// --- Diff results ------------------------------------------------------------------------------

/// A change of a flat list. Inserts are new indexes; deletes and updates are old indexes.
class QMListIndexSetResult final : public platform::Object {
 public:
  /// Identifier → index; identifiers compare with `isEqual`.
  using IndexMap = std::unordered_map<platform::Id, long, platform::IdHash, platform::IdEqual>;
  /// `NSNotFound`.
  static constexpr long kNotFound = std::numeric_limits<long>::max();

  QMListIndexSetResult(IndexSet inserts, IndexSet deletes, IndexSet updates,
                       std::vector<QMListMoveIndex> moves, IndexMap oldIndexMap, IndexMap newIndexMap);

  [[nodiscard]] const IndexSet& inserts() const { return inserts_; }
  [[nodiscard]] const IndexSet& deletes() const { return deletes_; }
  [[nodiscard]] const IndexSet& updates() const { return updates_; }
  [[nodiscard]] const std::vector<QMListMoveIndex>& moves() const { return moves_; }
  [[nodiscard]] const IndexMap& oldIndexMap() const { return oldIndexMap_; }
  [[nodiscard]] const IndexMap& newIndexMap() const { return newIndexMap_; }

  [[nodiscard]] size_t changeCount() const;
  [[nodiscard]] bool hasChanges() const { return changeCount() > 0; }
  /// kNotFound when the identifier is not in the map.
  [[nodiscard]] long oldIndexForIdentifier(const platform::Id& identifier) const;
  [[nodiscard]] long newIndexForIdentifier(const platform::Id& identifier) const;

  /// The same change without updates, which a list view cannot combine with moves: an updated
  /// item becomes a delete at its old index plus an insert at its new one, and a move whose
  /// source is updated becomes that delete and insert instead of a move.
  [[nodiscard]] platform::Ref<QMListIndexSetResult> resultForBatchUpdates() const;

  [[nodiscard]] std::string className() const override { return "QMListIndexSetResult"; }
  /// "<QMListIndexSetResult 0x...; 1 inserts; 0 deletes; 0 updates; 2 moves>".
  [[nodiscard]] std::string descriptionWithIndent(unsigned) const override;

 private:
  IndexSet inserts_, deletes_, updates_;
  std::vector<QMListMoveIndex> moves_;
  IndexMap oldIndexMap_, newIndexMap_;
};

/// A change of a sectioned list, in index paths.
class QMListIndexPathResult final : public platform::Object {
 public:
  using IndexPathMap =
      std::unordered_map<platform::Id, IndexPath, platform::IdHash, platform::IdEqual>;

  QMListIndexPathResult(std::vector<IndexPath> inserts, std::vector<IndexPath> deletes,
                        std::vector<IndexPath> updates, std::vector<QMListMoveIndexPath> moves,
                        IndexPathMap oldIndexPathMap, IndexPathMap newIndexPathMap);

  [[nodiscard]] const std::vector<IndexPath>& inserts() const { return inserts_; }
  [[nodiscard]] const std::vector<IndexPath>& deletes() const { return deletes_; }
  [[nodiscard]] const std::vector<IndexPath>& updates() const { return updates_; }
  [[nodiscard]] const std::vector<QMListMoveIndexPath>& moves() const { return moves_; }
  [[nodiscard]] const IndexPathMap& oldIndexPathMap() const { return oldIndexPathMap_; }
  [[nodiscard]] const IndexPathMap& newIndexPathMap() const { return newIndexPathMap_; }

  [[nodiscard]] size_t changeCount() const;
  [[nodiscard]] bool hasChanges() const { return changeCount() > 0; }
  /// nullptr when the identifier is not in the map.
  [[nodiscard]] const IndexPath* oldIndexPathForIdentifier(const platform::Id& identifier) const;
  [[nodiscard]] const IndexPath* newIndexPathForIdentifier(const platform::Id& identifier) const;

  /// As QMListIndexSetResult::resultForBatchUpdates. Each index path occurs once in the
  /// returned inserts and deletes; they come out sorted (callers may rely on no order).
  [[nodiscard]] platform::Ref<QMListIndexPathResult> resultForBatchUpdates() const;

  [[nodiscard]] std::string className() const override { return "QMListIndexPathResult"; }
  [[nodiscard]] std::string descriptionWithIndent(unsigned) const override;

 private:
  std::vector<IndexPath> inserts_, deletes_, updates_;
  std::vector<QMListMoveIndexPath> moves_;
  IndexPathMap oldIndexPathMap_, newIndexPathMap_;
};

// --- Batch update data -------------------------------------------------------------------------

/// Section and item operations of one batched list-view update, cleaned on construction so that
/// no two of them conflict:
/// - a section move from a deleted section or into an inserted section is dropped;
/// - an index path deleted twice or more counts once, and cancels one insert of the same path
///   per extra deletion;
/// - an item deleted or inserted inside a moved section, or moved out of one, turns that section
///   move into a delete of its source and an insert of its destination, and the item operation
///   is dropped;
/// - an item move out of a deleted section is dropped.
class QMListBatchUpdateData final : public platform::Object {
 public:
  using MoveSections = std::set<QMListMoveIndex>;

  QMListBatchUpdateData(const IndexSet& insertSections, const IndexSet& deleteSections,
                        const MoveSections& moveSections, const std::vector<IndexPath>& insertIndexPaths,
                        const std::vector<IndexPath>& deleteIndexPaths,
                        const std::vector<IndexPath>& updateIndexPaths,
                        const std::vector<QMListMoveIndexPath>& moveIndexPaths);

  [[nodiscard]] const IndexSet& insertSections() const { return insertSections_; }
  [[nodiscard]] const IndexSet& deleteSections() const { return deleteSections_; }
  [[nodiscard]] const MoveSections& moveSections() const { return moveSections_; }
  [[nodiscard]] const std::vector<IndexPath>& insertIndexPaths() const { return insertIndexPaths_; }
  [[nodiscard]] const std::vector<IndexPath>& deleteIndexPaths() const { return deleteIndexPaths_; }
  [[nodiscard]] const std::vector<IndexPath>& updateIndexPaths() const { return updateIndexPaths_; }
  [[nodiscard]] const std::vector<QMListMoveIndexPath>& moveIndexPaths() const { return moveIndexPaths_; }

  /// Section number → section move, keyed by the move's `from` or its `to`.
  using SectionMoveTable = std::unordered_map<long, QMListMoveIndex>;
  /// Walks `indexPaths` from the last to the first; an index path whose section is in `table`
  /// is removed, and that section move leaves `moves` and becomes a delete of its `from` plus an
  /// insert of its `to`.
  static void cleanIndexPathsWithMap(const SectionMoveTable& table, MoveSections& moves,
                                     std::vector<IndexPath>& indexPaths, IndexSet& deletes,
                                     IndexSet& inserts);

  [[nodiscard]] std::string className() const override { return "QMListBatchUpdateData"; }
  /// All seven collections equal (index-path lists in order).
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  /// "<QMListBatchUpdateData 0x...; deleteSections: 1; insertSections: 1; moveSections: 0;
  /// deleteIndexPaths: 0; insertIndexPaths: 0; updateIndexPaths: 0>" (item moves not counted).
  [[nodiscard]] std::string descriptionWithIndent(unsigned) const override;

 private:
  IndexSet insertSections_, deleteSections_;
  MoveSections moveSections_;
  std::vector<IndexPath> insertIndexPaths_, deleteIndexPaths_, updateIndexPaths_;
  std::vector<QMListMoveIndexPath> moveIndexPaths_;
};

}  // namespace foundation
