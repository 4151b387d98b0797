// Ordered sets: order and uniqueness, index access, edits that must leave the set whole on
// failure, enumeration, equality and copies.
#include "platform/objects/ordered_set.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// Returns the name of the platform exception that `call` throws, so a test can tell a range error
// from a bad argument. Normal completion gives a text meant to match no expected name, and
// exceptions of other types pass through.
std::string nameOfThrown(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.name();
  }
  return "nothing thrown";
}

TEST(OrderedSet, KeepsFirstPositionOfEachDistinctElement) {
  // The repeated "b" and the 1.0 equal to 1 are dropped, leaving b, a, 1, c at indexes 0 to 3.
  auto s = oset({"b", "a", "b", 1, 1.0, "c"});
  ASSERT_EQ(s->count(), 4u);
  EXPECT_TRUE(isEqual(s->objectAtIndex(0), str("b")));
  EXPECT_TRUE(isEqual(s->objectAtIndex(1), str("a")));
  EXPECT_TRUE(isEqual(s->objectAtIndex(2), num(1)));
  EXPECT_TRUE(isEqual(s->lastObject(), str("c")));
  EXPECT_EQ(s->indexOfObject(num(1.0)), 2u);
  EXPECT_EQ(s->indexOfObject(str("z")), Array::kNotFound);
  EXPECT_EQ(s->indexOfObject(nullptr), Array::kNotFound);
  EXPECT_TRUE(s->containsObject(str("a")));
  // Index 4 equals the count, so it is the first one out of range.
  EXPECT_EQ(nameOfThrown([&] { (void)s->objectAtIndex(4); }), kRangeException);
  EXPECT_EQ(nameOfThrown([] { OrderedSet({str("a"), nullptr}); }), kInvalidArgumentException);
  EXPECT_EQ(OrderedSet().firstObject(), nullptr);
}

TEST(OrderedSet, EditsKeepOrderAndUniqueness) {
  auto s = moset({"a", "b"});
  s->addObject(str("a"));  // present: stays at index 0
  s->addObject(str("c"));
  s->insertObject(str("start"), 0);
  s->insertObject(str("c"), 0);  // present: does not move
  // An index equal to the count is accepted and appends: the set holds four elements here, so
  // "end" lands at index 4.
  s->insertObject(str("end"), s->count());
  EXPECT_TRUE(s->isEqual(*oset({"start", "a", "b", "c", "end"})));

  s->removeObject(str("b"));
  s->removeObject(str("absent"));
  s->removeObjectAtIndex(0);
  EXPECT_TRUE(s->isEqual(*oset({"a", "c", "end"})));
  // "end" has moved from index 4 to 2 through the two removals, so index lookup has to follow the
  // shifted positions.
  EXPECT_EQ(s->indexOfObject(str("end")), 2u);
  // A removed element can come back, at the end.
  s->addObject(str("b"));
  EXPECT_EQ(s->indexOfObject(str("b")), 3u);

  s->unionOrderedSet(*oset({"x", "a", "y"}));
  EXPECT_TRUE(s->isEqual(*oset({"a", "c", "end", "b", "x", "y"})));
  // The argument is the set being edited. Every element is already present, so nothing may be
  // added or lost.
  s->unionOrderedSet(*s);
  EXPECT_EQ(s->count(), 6u);

  s->removeAllObjects();
  EXPECT_TRUE(s->empty());
  EXPECT_FALSE(s->containsObject(str("a")));
}

TEST(OrderedSet, FailedEditsChangeNothing) {
  auto s = moset({"a", "b"});
  EXPECT_EQ(nameOfThrown([&] { s->insertObject(str("x"), 3); }), kRangeException);
  EXPECT_EQ(nameOfThrown([&] { s->insertObject(nullptr, 0); }), kInvalidArgumentException);
  EXPECT_EQ(nameOfThrown([&] { s->addObject(nullptr); }), kInvalidArgumentException);
  EXPECT_EQ(nameOfThrown([&] { s->removeObjectAtIndex(2); }), kRangeException);
  EXPECT_TRUE(s->isEqual(*oset({"a", "b"})));
  // Membership is checked apart from the order, because a failed insert must leave no trace of "x"
  // in either.
  EXPECT_FALSE(s->containsObject(str("x")));
}

TEST(OrderedSet, EnumeratesIndexesInOrderAndStops) {
  auto s = oset({"a", "b", "c", "d"});
  std::vector<size_t> seen;
  // The indexes are given as 3, 1, 2 but visited in ascending order. Stopping at 2 still records
  // 2, and 3 is never reached.
  s->enumerateObjectsAtIndexes({3, 1, 2}, [&](const Id& object, size_t index, bool& stop) {
    EXPECT_TRUE(isEqual(object, s->objectAtIndex(index)));
    seen.push_back(index);
    stop = index == 2;
  });
  EXPECT_EQ(seen, (std::vector<size_t>{1, 2}));

  seen.clear();
  // Index 0 is valid, yet the callback must not run for it: the whole index list is checked before
  // the first call.
  EXPECT_EQ(nameOfThrown([&] {
              s->enumerateObjectsAtIndexes({0, 4}, [&](const Id&, size_t i, bool&) { seen.push_back(i); });
            }),
            kRangeException);
  EXPECT_TRUE(seen.empty());

  s->enumerateObjects([&](const Id&, size_t i, bool&) { seen.push_back(i); });
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2, 3}));
}

TEST(OrderedSet, ChangeDuringEnumerationThrowsInsteadOfWalkingAMovedList) {
  auto s = moset({"a", "b", "c"});
  size_t calls = 0;
  EXPECT_EQ(nameOfThrown([&] {
              s->enumerateObjects([&](const Id&, size_t, bool&) {
                ++calls;
                // The removal inside the first callback succeeds and is kept, leaving b and c; the
                // exception follows before a second callback.
                s->removeObjectAtIndex(0);
              });
            }),
            kGenericException);
  EXPECT_EQ(calls, 1u);
  EXPECT_TRUE(s->isEqual(*oset({"b", "c"})));
}

TEST(OrderedSet, EqualityCopiesAndDescription) {
  auto s = oset({"a", "b"});
  EXPECT_TRUE(s->isEqual(*moset({"a", "b"})));
  EXPECT_FALSE(s->isEqual(*oset({"b", "a"})));  // order counts
  EXPECT_FALSE(s->isEqual(*arr({"a", "b"})));
  EXPECT_FALSE(s->isEqual(*set({"a", "b"})));
  // Two sets of the same size with different elements share a hash, so a matching hash says
  // nothing about equal contents.
  EXPECT_EQ(s->hash(), moset({"x", "y"})->hash());

  EXPECT_EQ(s->copy(), s);
  auto m = cast<MutableOrderedSet>(s->mutableCopy());
  ASSERT_TRUE(m);
  m->addObject(str("c"));
  EXPECT_EQ(s->count(), 2u);

  Id frozen = m->copy();
  EXPECT_FALSE(isKind<MutableOrderedSet>(frozen));
  EXPECT_TRUE(isKind<OrderedSet>(frozen));
  // The frozen copy must keep a, b and c after its source is emptied.
  m->removeAllObjects();
  EXPECT_EQ(cast<OrderedSet>(frozen)->count(), 3u);

  EXPECT_EQ(oset({"a", "two words"})->description(), "{(\n    a,\n    \"two words\"\n)}");
}

}  // namespace
}  // namespace platform
