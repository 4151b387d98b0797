// Diff results, their conversion for batch updates, and the cleaning of batch update data; the
// contracts are in list_diff.h.
#include "foundation/list_diff.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>
#include <utility>

namespace foundation {

using platform::Id;
using platform::Ref;

namespace {

// Formats in two passes: the first, without a buffer, measures the text, and the second writes it.
// The size passed is one more than the string's because snprintf also writes a terminator, which
// lands on the string's own. The arguments go through C varargs, so strings must be passed as
// `c_str()`.
std::string format(const char* pattern, auto... args) {
  int n = std::snprintf(nullptr, 0, pattern, args...);
  std::string out(static_cast<size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, pattern, args...);
  return out;
}

// Index sets hold unsigned indexes; a negative index or section number names nothing.
bool containsIndex(const IndexSet& indexes, long index) {
  // The sign is tested before the cast, which would turn -1 into the largest size_t.
  return index >= 0 && indexes.count(static_cast<size_t>(index)) != 0;
}
void addIndex(IndexSet& indexes, long index) {
  if (index >= 0) indexes.insert(static_cast<size_t>(index));
}

template <class T>
void eraseAll(std::vector<T>& values, const T& value) {
  // `value` must not refer to an element of `values`: std::remove shifts elements while it is
  // still comparing against it. The caller below passes a reference into a different vector.
  values.erase(std::remove(values.begin(), values.end(), value), values.end());
}

}  // namespace

// --- Identifiable items ------------------------------------------------------------------------

Id QMListDiffIdentifier(const Id& object) {
  // The interface is tried before the built-in kinds, so an object that implements it decides its
  // own identifier. Strings and numbers identify themselves; anything else has no identifier.
  if (auto diffable = dynamic_cast<const QMListDiffable*>(object.get())) return diffable->diffIdentifier();
  if (platform::isKind<platform::String>(object) || platform::isKind<platform::Number>(object)) return object;
  return nullptr;
}

bool QMListIsEqualToDiffableObject(const Id& object, const Id& other) {
  // Two nulls are unequal here, unlike in ordinary equality.
  if (!object || !other) return false;
  // Only the type of `object` picks the comparison; `other` is handed over whatever its type, so
  // swapping the arguments may select a different rule.
  if (auto diffable = dynamic_cast<const QMListDiffable*>(object.get())) {
    return diffable->isEqualToDiffableObject(other);
  }
  if (platform::isKind<platform::String>(object) || platform::isKind<platform::Number>(object)) {
    return object->isEqual(*other);
  }
  return false;
}

// --- Index paths and moves ---------------------------------------------------------------------

size_t IndexPath::hash() const {
  // The multiplier makes the order of the two numbers count: where std::hash<long> returns its
  // argument, {1, 2} gives 33 and {2, 1} gives 63.
  return std::hash<long>{}(section) * 31 + std::hash<long>{}(item);
}

std::string IndexPath::description() const { return format("{%li, %li}", section, item); }

// Orders by the starting index alone, so moves 2 to 0 and 2 to 5 compare as 0 although they
// differ.
int QMListMoveIndex::compare(const QMListMoveIndex& other) const {
  if (from_ == other.from_) return 0;
  return from_ < other.from_ ? -1 : 1;
}

std::string QMListMoveIndex::description() const {
  return format("<QMListMoveIndex %p; from: %li; to: %li;>", static_cast<const void*>(this), from_, to_);
}

int QMListMoveIndexPath::compare(const QMListMoveIndexPath& other) const {
  // The three-way result is an ordering object, not an int, so it is mapped to -1, 0 or 1. As with
  // flat moves, the destination plays no part.
  auto order = from_ <=> other.from_;
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

std::string QMListMoveIndexPath::description() const {
  // The temporary strings behind both `c_str()` calls live until the whole call ends, so the
  // pointers stay valid while the text is built.
  return format("<QMListMoveIndexPath %p; from: %s; to: %s;>", static_cast<const void*>(this),
                from_.description().c_str(), to_.description().c_str());
}

// --- Flat result -------------------------------------------------------------------------------

QMListIndexSetResult::QMListIndexSetResult(IndexSet inserts, IndexSet deletes, IndexSet updates,
                                           std::vector<QMListMoveIndex> moves, IndexMap oldIndexMap,
                                           IndexMap newIndexMap)
    : inserts_(std::move(inserts)),
      deletes_(std::move(deletes)),
      updates_(std::move(updates)),
      moves_(std::move(moves)),
      oldIndexMap_(std::move(oldIndexMap)),
      newIndexMap_(std::move(newIndexMap)) {}

// Counts operations, not rows: an updated row counts once here, but twice after
// `resultForBatchUpdates` has made it a delete and an insert.
size_t QMListIndexSetResult::changeCount() const {
  return inserts_.size() + deletes_.size() + updates_.size() + moves_.size();
}

long QMListIndexSetResult::oldIndexForIdentifier(const Id& identifier) const {
  auto found = oldIndexMap_.find(identifier);
  return found == oldIndexMap_.end() ? kNotFound : found->second;
}

long QMListIndexSetResult::newIndexForIdentifier(const Id& identifier) const {
  auto found = newIndexMap_.find(identifier);
  return found == newIndexMap_.end() ? kNotFound : found->second;
}

// Rewrites each update as a delete at the old index plus an insert at the new one, working on
// copies so this result stays unchanged. With update 2 and move 2 to 0, the move goes away and the
// result deletes 2 and inserts 0. With update 1 and an identifier mapped from 1 to 3, it deletes 1
// and inserts 3. Updates are old indexes, and one without a move must appear in the old map, since
// the returned result carries no updates.
Ref<QMListIndexSetResult> QMListIndexSetResult::resultForBatchUpdates() const {
  IndexSet inserts = inserts_, deletes = deletes_, updates = updates_;
  std::vector<QMListMoveIndex> moves = moves_;
  // Backwards, so erasing by position leaves the positions still to visit unchanged.
  for (size_t i = moves_.size(); i-- > 0;) {
    // Refers to the member vector, not the copy, so it stays valid after the erase below and its
    // ends can still be read.
    const QMListMoveIndex& move = moves_[i];
    if (!containsIndex(updates, move.from())) continue;
    moves.erase(moves.begin() + static_cast<std::ptrdiff_t>(i));
    // Taken out of the updates so that the map loop below does not handle this row a second time.
    updates.erase(static_cast<size_t>(move.from()));
    addIndex(deletes, move.from());
    addIndex(inserts, move.to());
  }
  // Handles the updates left over, those whose row did not move, by finding the identifier that
  // held the old index.
  for (const auto& [identifier, oldIndex] : oldIndexMap_) {
    if (!containsIndex(updates, oldIndex)) continue;
    addIndex(deletes, oldIndex);
    // An updated identifier missing from the new map has no new position; inserting anywhere
    // would add a row that does not exist.
    auto found = newIndexMap_.find(identifier);
    if (found != newIndexMap_.end()) addIndex(inserts, found->second);
  }
  // The empty update set makes a second conversion change nothing. Both maps are passed on
  // unchanged, so identifier lookups give the same answers on the converted result.
  return std::make_shared<QMListIndexSetResult>(std::move(inserts), std::move(deletes), IndexSet{},
                                                std::move(moves), oldIndexMap_, newIndexMap_);
}

std::string QMListIndexSetResult::descriptionWithIndent(unsigned) const {
  return format("<%s %p; %lu inserts; %lu deletes; %lu updates; %lu moves>", className().c_str(),
                static_cast<const void*>(this), inserts_.size(), deletes_.size(), updates_.size(),
                moves_.size());
}

// --- Index-path result -------------------------------------------------------------------------

QMListIndexPathResult::QMListIndexPathResult(std::vector<IndexPath> inserts, std::vector<IndexPath> deletes,
                                             std::vector<IndexPath> updates,
                                             std::vector<QMListMoveIndexPath> moves,
                                             IndexPathMap oldIndexPathMap, IndexPathMap newIndexPathMap)
    : inserts_(std::move(inserts)),
      deletes_(std::move(deletes)),
      updates_(std::move(updates)),
      moves_(std::move(moves)),
      oldIndexPathMap_(std::move(oldIndexPathMap)),
      newIndexPathMap_(std::move(newIndexPathMap)) {}

size_t QMListIndexPathResult::changeCount() const {
  return inserts_.size() + deletes_.size() + updates_.size() + moves_.size();
}

// The pointer leads into this result's own map, so it must not be used after the result is gone.
// Null means the identifier was not in the old data.
const IndexPath* QMListIndexPathResult::oldIndexPathForIdentifier(const Id& identifier) const {
  auto found = oldIndexPathMap_.find(identifier);
  return found == oldIndexPathMap_.end() ? nullptr : &found->second;
}

const IndexPath* QMListIndexPathResult::newIndexPathForIdentifier(const Id& identifier) const {
  auto found = newIndexPathMap_.find(identifier);
  return found == newIndexPathMap_.end() ? nullptr : &found->second;
}

// The same conversion as for flat indexes, with paths. Going through sets also sorts the inserts
// and deletes and removes duplicates, so their order can differ from the one this result was built
// with; the remaining moves keep theirs.
Ref<QMListIndexPathResult> QMListIndexPathResult::resultForBatchUpdates() const {
  std::set<IndexPath> inserts(inserts_.begin(), inserts_.end());
  std::set<IndexPath> deletes(deletes_.begin(), deletes_.end());
  std::set<IndexPath> updates(updates_.begin(), updates_.end());
  std::vector<QMListMoveIndexPath> moves = moves_;
  for (size_t i = moves_.size(); i-- > 0;) {
    const QMListMoveIndexPath& move = moves_[i];
    if (updates.count(move.from()) == 0) continue;
    moves.erase(moves.begin() + static_cast<std::ptrdiff_t>(i));
    // As in the flat version, this leaves the map loop only the updates without a move.
    updates.erase(move.from());
    deletes.insert(move.from());
    inserts.insert(move.to());
  }
  for (const auto& [identifier, oldPath] : oldIndexPathMap_) {
    if (updates.count(oldPath) == 0) continue;
    deletes.insert(oldPath);
    auto found = newIndexPathMap_.find(identifier);
    // An identifier without a new path gets its delete but no insert.
    if (found != newIndexPathMap_.end()) inserts.insert(found->second);
  }
  return std::make_shared<QMListIndexPathResult>(
      std::vector<IndexPath>(inserts.begin(), inserts.end()),
      std::vector<IndexPath>(deletes.begin(), deletes.end()), std::vector<IndexPath>{},
      std::move(moves), oldIndexPathMap_, newIndexPathMap_);
}

std::string QMListIndexPathResult::descriptionWithIndent(unsigned) const {
  return format("<%s %p; %lu inserts; %lu deletes; %lu updates; %lu moves>", className().c_str(),
                static_cast<const void*>(this), inserts_.size(), deletes_.size(), updates_.size(),
                moves_.size());
}

// --- Batch update data -------------------------------------------------------------------------

void QMListBatchUpdateData::cleanIndexPathsWithMap(const SectionMoveTable& table, MoveSections& moves,
                                                   std::vector<IndexPath>& indexPaths, IndexSet& deletes,
                                                   IndexSet& inserts) {
  // A path inside a moved section is dropped and the section move is split into a delete and an
  // insert of the whole section. With move 3 to 5 in a table keyed by start, path {3, 1}
  // disappears, section 3 is deleted and section 5 inserted. Walking backwards keeps the positions
  // still to visit valid after an erase.
  for (size_t i = indexPaths.size(); i-- > 0;) {
    auto found = table.find(indexPaths[i].section);
    if (found == table.end()) continue;
    indexPaths.erase(indexPaths.begin() + static_cast<std::ptrdiff_t>(i));
    // The table is not updated: further paths in the same section repeat these idempotent steps.
    moves.erase(found->second);
    addIndex(deletes, found->second.from());
    addIndex(inserts, found->second.to());
  }
}

QMListBatchUpdateData::QMListBatchUpdateData(const IndexSet& insertSections, const IndexSet& deleteSections,
                                             const MoveSections& moveSections,
                                             const std::vector<IndexPath>& insertIndexPaths,
                                             const std::vector<IndexPath>& deleteIndexPaths,
                                             const std::vector<IndexPath>& updateIndexPaths,
                                             const std::vector<QMListMoveIndexPath>& moveIndexPaths) {
  // Cleaning edits these copies while the loops read the parameters, so erasing an entry never
  // disturbs the iteration.
  MoveSections moves = moveSections;
  IndexSet deletes = deleteSections;
  IndexSet inserts = insertSections;
  std::vector<QMListMoveIndexPath> itemMoves = moveIndexPaths;

  // A section move cannot start in a deleted section or end in an inserted one.
  SectionMoveTable fromTable, toTable;
  for (const QMListMoveIndex& move : moveSections) {
    if (containsIndex(deleteSections, move.from()) || containsIndex(insertSections, move.to())) {
      moves.erase(move);
      continue;
    }
    // Only surviving moves enter the tables. Deletes and item-move starts are looked up by a
    // section's old number, inserts by its new one, hence one table for each end.
    fromTable.insert_or_assign(move.from(), move);
    toTable.insert_or_assign(move.to(), move);
  }

  // Repeated deletions of one path count once; a path deleted n >= 2 times cancels up to n - 1
  // inserts of that path, so the view never sees more deletes and inserts than rows.
  std::unordered_map<IndexPath, int, IndexPathHash> deleteCounts;
  std::vector<IndexPath> distinctDeletes;
  for (const IndexPath& path : deleteIndexPaths) {
    // A missing path starts at count 0, so the test holds at its first occurrence only, and the
    // distinct deletes keep the order of the input.
    if (deleteCounts[path]++ == 0) distinctDeletes.push_back(path);
  }
  std::vector<IndexPath> keptInserts;
  for (const IndexPath& path : insertIndexPaths) {
    auto found = deleteCounts.find(path);
    // The count stops falling at 1, which stands for the delete that is kept. With {0, 1} deleted
    // three times and inserted three times, the first two inserts are cancelled, the third is kept
    // and one delete remains.
    if (found != deleteCounts.end() && found->second >= 2) {
      --found->second;
      continue;
    }
    keptInserts.push_back(path);
  }

  // Deletes name sections before the update and inserts name them after it, so each list goes with
  // its own table. Both calls may split the same move; the repeated erase and set inserts then
  // have no effect.
  cleanIndexPathsWithMap(fromTable, moves, distinctDeletes, deletes, inserts);
  cleanIndexPathsWithMap(toTable, moves, keptInserts, deletes, inserts);

  for (const QMListMoveIndexPath& itemMove : moveIndexPaths) {
    // Tests the caller's deleted sections, not the extended set. Sections deleted by splitting a
    // move are caught by the table lookup below, because the table keeps its entries.
    if (containsIndex(deleteSections, itemMove.from().section)) eraseAll(itemMoves, itemMove);
    auto found = fromTable.find(itemMove.from().section);
    if (found != fromTable.end()) {
      // Removes all equal copies at once; when the loop reaches a repeated move, there is nothing
      // left to remove.
      eraseAll(itemMoves, itemMove);
      moves.erase(found->second);
      addIndex(deletes, found->second.from());
      addIndex(inserts, found->second.to());
    }
  }

  insertSections_ = std::move(inserts);
  deleteSections_ = std::move(deletes);
  moveSections_ = std::move(moves);
  insertIndexPaths_ = std::move(keptInserts);
  deleteIndexPaths_ = std::move(distinctDeletes);
  // Updates are stored as given, neither deduplicated nor matched against the section tables.
  updateIndexPaths_ = updateIndexPaths;
  moveIndexPaths_ = std::move(itemMoves);
}

bool QMListBatchUpdateData::isEqual(const platform::Object& other) const {
  if (this == &other) return true;
  auto data = dynamic_cast<const QMListBatchUpdateData*>(&other);
  // Path lists compare element by element, so the same paths in another order make the data
  // unequal.
  return data != nullptr && insertSections_ == data->insertSections_ &&
         deleteSections_ == data->deleteSections_ && moveSections_ == data->moveSections_ &&
         insertIndexPaths_ == data->insertIndexPaths_ && deleteIndexPaths_ == data->deleteIndexPaths_ &&
         updateIndexPaths_ == data->updateIndexPaths_ && moveIndexPaths_ == data->moveIndexPaths_;
}

// Each count is shifted to its own position, so one inserted section gives 1 and one deleted
// section 16. Counts from 16 up run into the next position: 16 inserted sections also give 16, and
// `isEqual` has to tell such data apart.
size_t QMListBatchUpdateData::hash() const {
  // Consistent with isEqual; equal data have equal counts.
  return insertSections_.size() ^ (deleteSections_.size() << 4) ^ (moveSections_.size() << 8) ^
         (insertIndexPaths_.size() << 12) ^ (deleteIndexPaths_.size() << 16) ^
         (updateIndexPaths_.size() << 20) ^ (moveIndexPaths_.size() << 24);
}

std::string QMListBatchUpdateData::descriptionWithIndent(unsigned) const {
  return format(
      "<%s %p; deleteSections: %lu; insertSections: %lu; moveSections: %lu; deleteIndexPaths: %lu; "
      "insertIndexPaths: %lu; updateIndexPaths: %lu>",
      className().c_str(), static_cast<const void*>(this), deleteSections_.size(), insertSections_.size(),
      moveSections_.size(), deleteIndexPaths_.size(), insertIndexPaths_.size(), updateIndexPaths_.size());
}

}  // namespace foundation
