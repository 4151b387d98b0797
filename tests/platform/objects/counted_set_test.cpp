// Counted sets: counts per distinct object, removal by one, equality with and without counts.
#include "platform/objects/counted_set.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(CountedSet, CountsEachDistinctObject) {
  CountedSet s({str("a"), num(1), str("a"), num(1.0), str("a")});
  EXPECT_EQ(s.count(), 2u);  // distinct objects, as every set reader sees them
  EXPECT_EQ(s.countForObject(str("a")), 3u);
  EXPECT_EQ(s.countForObject(boolean(true)), 2u);  // 1, 1.0 and true are equal numbers
  EXPECT_EQ(s.countForObject(str("z")), 0u);
  EXPECT_EQ(s.countForObject(nullptr), 0u);

  s.removeObject(str("a"));
  EXPECT_EQ(s.countForObject(str("a")), 2u);
  s.removeObject(num(1));
  s.removeObject(num(1));
  EXPECT_FALSE(s.containsObject(num(1)));
  EXPECT_EQ(s.count(), 1u);
  s.removeObject(num(1));  // absent: nothing to take
  s.removeObject(nullptr);
  s.addObject(num(1));
  EXPECT_EQ(s.countForObject(num(1)), 1u);

  EXPECT_THROW(s.addObject(nullptr), Exception);
  EXPECT_THROW(CountedSet({str("a"), nullptr}), Exception);
  s.removeAllObjects();
  EXPECT_EQ(s.count(), 0u);
  EXPECT_EQ(s.countForObject(str("a")), 0u);
}

TEST(CountedSet, EqualityCopiesAndDescription) {
  auto twice = std::make_shared<CountedSet>(std::vector<Id>{str("a"), str("a"), str("b")});
  auto once = std::make_shared<CountedSet>(std::vector<Id>{str("a"), str("b")});
  EXPECT_FALSE(twice->isEqual(*once));  // counts matter between counted sets
  EXPECT_TRUE(twice->isEqual(*set({"a", "b"})));
  EXPECT_TRUE(set({"a", "b"})->isEqual(*twice));

  auto copy = cast<CountedSet>(twice->copy());
  ASSERT_TRUE(copy);
  EXPECT_NE(copy, twice);
  EXPECT_TRUE(copy->isEqual(*twice));
  copy->addObject(str("b"));
  EXPECT_EQ(twice->countForObject(str("b")), 1u);
  EXPECT_TRUE(isKind<CountedSet>(twice->mutableCopy()));

  EXPECT_EQ(CountedSet({str("x"), str("x")}).description(), "<CountedSet> (x [2])");
}

}  // namespace
}  // namespace platform
