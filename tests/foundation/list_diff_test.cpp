/*
 * Checks the values that describe how a list changed: moves, the identity of items, results by
 * index and by index path, and the cleaned data for a batch update. No diff is computed here; each
 * result is built by hand from inserts, deletes, updates, moves and two lookup tables from
 * identifier to old and new position. A result can then be converted for batch updates, which
 * replaces updates by delete and insert pairs. The batch data goes further and removes operations
 * that would conflict with each other.
 */
#include "foundation/list_diff.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace foundation {
namespace {

using platform::Id;
using platform::str;
using Paths = std::vector<IndexPath>;

// Ordering and equality are separate questions. (1, 3) and (1, 9) compare as 0 yet are not equal,
// so a compare() of 0 must not be used to detect duplicates. For index paths too the source
// decides: {0, 1} sorts before {0, 2} although its destination {2, 3} is the later one.
TEST(ListMoves, EqualityHashOrderAndDescription) {
  QMListMoveIndex a(1, 3), b(1, 3), c(2, 0);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, QMListMoveIndex(1, 4));
  EXPECT_EQ(a.hash(), 2u);
  EXPECT_EQ(a.compare(c), -1);
  EXPECT_EQ(c.compare(a), 1);
  EXPECT_EQ(a.compare(QMListMoveIndex(1, 9)), 0);  // by `from` only
  EXPECT_NE(a.description().find("; from: 1; to: 3;>"), std::string::npos);

  QMListMoveIndexPath p({0, 1}, {2, 3}), q({0, 1}, {2, 3}), r({0, 2}, {0, 0});
  EXPECT_EQ(p, q);
  EXPECT_EQ(p.hash(), q.hash());
  EXPECT_EQ(p.compare(r), -1);
  EXPECT_NE(p.description().find("from: {0, 1}; to: {2, 3};>"), std::string::npos);
}

// Separates identity from content: the key says which item it is, the version whether it changed.
// Two Items with the same key and different versions therefore stand for an updated item.
class Item final : public platform::Object, public QMListDiffable {
 public:
  Item(std::string key, int version) : key_(std::move(key)), version_(version) {}
  Id diffIdentifier() const override { return str(key_); }
  // The key is not compared, only the version. A null or an object of another type fails the cast
  // and counts as different.
  bool isEqualToDiffableObject(const Id& other) const override {
    auto item = std::dynamic_pointer_cast<Item>(other);
    return item && item->version_ == version_;
  }
  std::string className() const override { return "Item"; }

 private:
  std::string key_;
  int version_;
};

// A string serves as its own identifier, the very same object. Numbers compare by value, so 1
// equals 1.0. An array has no identifier and yields null.
TEST(ListDiffable, StringsAndNumbersAreTheirOwnIdentifiers) {
  Id text = str("a");
  EXPECT_EQ(QMListDiffIdentifier(text), text);
  EXPECT_TRUE(QMListIsEqualToDiffableObject(platform::num(1), platform::num(1.0)));
  EXPECT_FALSE(QMListIsEqualToDiffableObject(text, nullptr));
  EXPECT_EQ(QMListDiffIdentifier(platform::arr({1})), nullptr);

  auto v1 = std::make_shared<Item>("k", 1);
  EXPECT_TRUE(platform::isEqual(QMListDiffIdentifier(v1), str("k")));
  EXPECT_FALSE(QMListIsEqualToDiffableObject(v1, std::make_shared<Item>("k", 2)));
}

// The count adds up all four kinds: 1 insert, 2 deletes, 0 updates and 1 move make 4. An unknown
// identifier gives kNotFound, not an index.
TEST(ListIndexSetResult, CountsAndLookups) {
  QMListIndexSetResult result({0}, {1, 2}, {}, {QMListMoveIndex(3, 4)}, {{str("a"), 3}}, {{str("a"), 4}});
  EXPECT_EQ(result.changeCount(), 4u);
  EXPECT_TRUE(result.hasChanges());
  EXPECT_EQ(result.oldIndexForIdentifier(str("a")), 3);
  EXPECT_EQ(result.newIndexForIdentifier(str("zz")), QMListIndexSetResult::kNotFound);
  EXPECT_NE(result.description().find("; 1 inserts; 2 deletes; 0 updates; 1 moves>"), std::string::npos);
  EXPECT_FALSE(QMListIndexSetResult({}, {}, {}, {}, {}, {}).hasChanges());
}

// Old index 2 has no move, so its identifier leads to the new index 5: delete 2, insert 5. Old
// index 4 has the move 4 -> 7, which becomes delete 4, insert 7 and leaves the list of moves. With
// the insert at 9 that was already there, the inserts are 5, 7 and 9.
TEST(ListIndexSetResult, BatchUpdatesTurnUpdatesIntoDeletesAndInserts) {
  // The updated item at old index 4 moved to 7; the one at old index 2 now sits at 5; the move
  // 1 -> 0 is not updated and stays.
  QMListIndexSetResult result({9}, {}, {2, 4}, {QMListMoveIndex(1, 0), QMListMoveIndex(4, 7)},
                              {{str("moved"), 4}, {str("updated"), 2}, {str("still"), 1}},
                              {{str("moved"), 7}, {str("updated"), 5}, {str("still"), 0}});
  auto batch = result.resultForBatchUpdates();
  EXPECT_EQ(batch->deletes(), (IndexSet{2, 4}));
  EXPECT_EQ(batch->inserts(), (IndexSet{5, 7, 9}));
  EXPECT_TRUE(batch->updates().empty());
  EXPECT_EQ(batch->moves(), std::vector<QMListMoveIndex>{QMListMoveIndex(1, 0)});
  // The lookup tables carry over, so identifiers can still be resolved on the converted result.
  EXPECT_EQ(batch->newIndexForIdentifier(str("updated")), 5);
  // The receiver is unchanged.
  EXPECT_EQ(result.updates(), (IndexSet{2, 4}));
}

// (1, 7) is inserted already and is also the destination of the updated item's move, yet it must
// appear once. The paths come out sorted: the updates are given as (0, 4), (0, 2) and the deletes
// read (0, 2), (0, 4).
TEST(ListIndexPathResult, BatchUpdatesHoldEachIndexPathOnce) {
  // The update at (0, 4) is also the source of a move to (1, 7): one delete, one insert.
  QMListIndexPathResult result({{1, 7}}, {}, {{0, 4}, {0, 2}}, {QMListMoveIndexPath({0, 4}, {1, 7})},
                               {{str("m"), {0, 4}}, {str("u"), {0, 2}}},
                               {{str("m"), {1, 7}}, {str("u"), {0, 5}}});
  auto batch = result.resultForBatchUpdates();
  EXPECT_EQ(batch->deletes(), (Paths{{0, 2}, {0, 4}}));
  EXPECT_EQ(batch->inserts(), (Paths{{0, 5}, {1, 7}}));
  EXPECT_TRUE(batch->updates().empty());
  EXPECT_TRUE(batch->moves().empty());
  // Index path lookups return a pointer that is null for an unknown identifier, so it is asserted
  // before it is dereferenced.
  ASSERT_NE(batch->oldIndexPathForIdentifier(str("u")), nullptr);
  EXPECT_EQ(*batch->oldIndexPathForIdentifier(str("u")), (IndexPath{0, 2}));
  EXPECT_EQ(batch->newIndexPathForIdentifier(str("none")), nullptr);
}

// Inputs first, then the expected state under the `want` names. Updates have no field because
// every case passes the same one.
struct BatchCase {
  const char* name;
  IndexSet insertSections, deleteSections;
  QMListBatchUpdateData::MoveSections moveSections;
  // Paths is a vector, so it can hold the same path twice and is compared in order, whereas an
  // index set holds each section once.
  Paths inserts, deletes;
  std::vector<QMListMoveIndexPath> moves;
  // Expected after cleaning.
  IndexSet wantInsertSections, wantDeleteSections;
  QMListBatchUpdateData::MoveSections wantMoveSections;
  Paths wantInserts, wantDeletes;
  std::vector<QMListMoveIndexPath> wantMoves;
};

// Item deletes are matched against the section a move leaves, item inserts against the section it
// enters. For the move 1 -> 3 a delete at {1, 0} or an insert at {3, 0} splits it into delete 1
// and insert 3. The item operations then disappear, as the whole section is replaced.
TEST(ListBatchUpdateData, CleaningTable) {
  // In the duplicate rows a surplus delete takes one insert of the same path with it: two deletes
  // and one insert leave one delete, two and two leave one of each. A single delete with a single
  // insert is no duplicate and stays.
  const BatchCase cases[] = {
      {"section move from a deleted section is dropped",
       {}, {0}, {QMListMoveIndex(0, 2)}, {}, {}, {},
       {}, {0}, {}, {}, {}, {}},
      {"section move into an inserted section is dropped",
       {2}, {}, {QMListMoveIndex(0, 2)}, {}, {}, {},
       {2}, {}, {}, {}, {}, {}},
      {"item deleted in a moved section turns the move into delete + insert",
       {}, {}, {QMListMoveIndex(1, 3)}, {}, {{1, 0}, {1, 2}}, {},
       {3}, {1}, {}, {}, {}, {}},
      {"item inserted into a moved section's destination does the same",
       {}, {}, {QMListMoveIndex(1, 3)}, {{3, 0}}, {}, {},
       {3}, {1}, {}, {}, {}, {}},
      {"unrelated item operations and moves stay",
       {}, {}, {QMListMoveIndex(1, 3)}, {{0, 0}}, {{2, 1}}, {QMListMoveIndexPath({0, 1}, {0, 2})},
       {}, {}, {QMListMoveIndex(1, 3)}, {{0, 0}}, {{2, 1}}, {QMListMoveIndexPath({0, 1}, {0, 2})}},
      {"path deleted twice and inserted once: one delete, insert dropped",
       {}, {}, {}, {{0, 1}}, {{0, 1}, {0, 1}}, {},
       {}, {}, {}, {}, {{0, 1}}, {}},
      {"path deleted twice and inserted twice: the second insert stays",
       {}, {}, {}, {{0, 1}, {0, 1}}, {{0, 1}, {0, 1}}, {},
       {}, {}, {}, {{0, 1}}, {{0, 1}}, {}},
      {"path deleted once and inserted once: both stay",
       {}, {}, {}, {{0, 1}}, {{0, 1}}, {},
       {}, {}, {}, {{0, 1}}, {{0, 1}}, {}},
      {"item move out of a deleted section is dropped",
       {}, {4}, {}, {}, {}, {QMListMoveIndexPath({4, 0}, {5, 0}), QMListMoveIndexPath({5, 1}, {5, 0})},
       {}, {4}, {}, {}, {}, {QMListMoveIndexPath({5, 1}, {5, 0})}},
      {"item move out of a moved section drops both and splits the section move",
       {}, {}, {QMListMoveIndex(2, 0)}, {}, {}, {QMListMoveIndexPath({2, 0}, {1, 0})},
       {0}, {2}, {}, {}, {}, {}},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleaning is done by the time the constructor returns, so the accessors show only the cleaned
    // lists.
    QMListBatchUpdateData data(c.insertSections, c.deleteSections, c.moveSections, c.inserts, c.deletes,
                               {{7, 7}}, c.moves);
    EXPECT_EQ(data.insertSections(), c.wantInsertSections);
    EXPECT_EQ(data.deleteSections(), c.wantDeleteSections);
    EXPECT_EQ(data.moveSections(), c.wantMoveSections);
    EXPECT_EQ(data.insertIndexPaths(), c.wantInserts);
    EXPECT_EQ(data.deleteIndexPaths(), c.wantDeletes);
    EXPECT_EQ(data.updateIndexPaths(), (Paths{{7, 7}}));  // never cleaned
    EXPECT_EQ(data.moveIndexPaths(), c.wantMoves);
  }
}

// The three objects differ only in their updates, which shows that equality takes updates into
// account.
TEST(ListBatchUpdateData, EqualityAndDescription) {
  auto make = [](Paths updates) {
    return std::make_shared<QMListBatchUpdateData>(IndexSet{1}, IndexSet{0}, QMListBatchUpdateData::MoveSections{},
                                                   Paths{{1, 0}}, Paths{}, updates,
                                                   std::vector<QMListMoveIndexPath>{});
  };
  auto a = make({{2, 2}}), b = make({{2, 2}}), c = make({});
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_FALSE(a->isEqual(*c));
  // The description prints counts, not indexes: the deleted section is number 0 and appears as 1.
  EXPECT_NE(a->description().find("; deleteSections: 1; insertSections: 1; moveSections: 0; "
                                  "deleteIndexPaths: 0; insertIndexPaths: 1; updateIndexPaths: 1>"),
            std::string::npos);
}

}  // namespace
}  // namespace foundation
