// Deep immutable copies: every level frozen and cut off from later changes to the source, for
// each collection kind.
#include "platform/core/deep_copy.h"

#include <gtest/gtest.h>

#include "platform/core/counted_set.h"
#include "platform/core/ordered_set.h"

namespace platform {
namespace {

TEST(DeepImmutableCopy, FreezesEveryLevelOfDictionariesAndArrays) {
  auto inner = marr({"x"});
  auto source = mdict({{"list", inner}, {"text", std::make_shared<MutableString>("t")}});
  Id copy = deepImmutableCopy(source);
  // Equality goes by content, so a frozen copy still equals its mutable source; the isKind checks
  // below tell the two apart.
  EXPECT_TRUE(isEqual(copy, source));
  EXPECT_FALSE(isKind<MutableDictionary>(copy));
  auto d = cast<Dictionary>(copy);
  EXPECT_FALSE(isKind<MutableArray>(d->objectForKey("list")));
  EXPECT_FALSE(isKind<MutableString>(d->objectForKey("text")));
  // The source list now has two items. The copy must still have one, which shows that the nested
  // array was copied and not shared.
  inner->addObject(str("later"));
  EXPECT_EQ(cast<Array>(d->objectForKey("list"))->count(), 1u);
  EXPECT_EQ(deepImmutableCopy(nullptr), nullptr);
}

TEST(DeepImmutableCopy, OrderedSetsKeepOrderAndCountedSetsBecomePlainSets) {
  auto inner = marr({"x"});
  // The mutable array comes first, so index 0 of the copy tests the order as well as the freezing
  // of members.
  auto source = moset({inner, "b"});
  Id copy = deepImmutableCopy(source);
  EXPECT_TRUE(isEqual(copy, source));
  EXPECT_FALSE(isKind<MutableOrderedSet>(copy));
  auto frozen = cast<OrderedSet>(copy);
  ASSERT_TRUE(frozen);
  EXPECT_FALSE(isKind<MutableArray>(frozen->objectAtIndex(0)));
  inner->addObject(str("later"));
  EXPECT_EQ(cast<Array>(frozen->objectAtIndex(0))->count(), 1u);

  // 1 is added twice. The copy drops the counts and equals the plain set of 1 and 2.
  auto counted = std::make_shared<CountedSet>(std::vector<Id>{num(1), num(1), num(2)});
  Id plain = deepImmutableCopy(counted);
  EXPECT_FALSE(isKind<CountedSet>(plain));
  EXPECT_TRUE(isEqual(plain, set({1, 2})));
}

}  // namespace
}  // namespace platform
