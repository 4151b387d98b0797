// Deep immutable copies: every level frozen and cut off from later changes to the source, for
// each collection kind.
#include "platform/objects/deep_copy.h"

#include <gtest/gtest.h>

#include <string_view>

#include "platform/objects/counted_set.h"
#include "platform/objects/ordered_set.h"

namespace platform {
namespace {

TEST(DeepImmutableCopy, FreezesEveryLevelOfDictionariesAndArrays) {
  auto inner = marr({"x"});
  auto source = mdict({{"list", inner}, {"text", std::make_shared<MutableString>("t")}});
  Id copy = deepImmutableCopy(source);
  // Mutable and immutable kinds compare equal, so equality alone cannot show that anything was
  // frozen; the kind checks that follow do that for each level.
  EXPECT_TRUE(isEqual(copy, source));
  EXPECT_FALSE(isKind<MutableDictionary>(copy));
  auto d = cast<Dictionary>(copy);
  EXPECT_FALSE(isKind<MutableArray>(d->objectForKey("list")));
  EXPECT_FALSE(isKind<MutableString>(d->objectForKey("text")));
  // The source list now holds two elements while the copied list must still hold one, which fails
  // if the copy shares the inner array.
  inner->addObject(str("later"));
  EXPECT_EQ(cast<Array>(d->objectForKey("list"))->count(), 1u);
  EXPECT_EQ(deepImmutableCopy(nullptr), nullptr);
}

// A graph frozen through and through is its own copy; one mutable member anywhere makes every
// collection on its way a new one, with the members beside it kept as they are.
TEST(DeepImmutableCopy, AFrozenGraphIsItsOwnCopyAndAMutableMemberIsCopiedOut) {
  auto frozenInner = arr({"x", dict({{"k", 1}})});
  Id frozen = dict({{"a", frozenInner}, {"b", "t"}, {"c", 2.5}});
  // Comparing two handles compares pointers, so this asks for the very same object and not merely
  // an equal one.
  EXPECT_EQ(deepImmutableCopy(frozen), frozen);
  EXPECT_EQ(deepImmutableCopy(frozenInner), frozenInner);

  for (const char* mutableKey : {"a", "m", "z"}) {
    SCOPED_TRACE(mutableKey);
    auto live = marr({"y"});
    // For "a" the literal names that key twice, and the checks below need the later value to win,
    // leaving two entries; for "m" and "z" there are three.
    auto source = cast<Dictionary>(dict({{"a", frozenInner}, {"b", "t"}, {mutableKey, arr({live})}}));
    auto copy = cast<Dictionary>(deepImmutableCopy(source));
    ASSERT_NE(copy, source);
    EXPECT_TRUE(isEqual(copy, source));
    EXPECT_EQ(copy->count(), source->count());
    auto outer = cast<Array>(copy->objectForKey(mutableKey));
    ASSERT_TRUE(outer);
    EXPECT_NE(outer, source->objectForKey(mutableKey));
    EXPECT_FALSE(isKind<MutableArray>(outer->objectAtIndex(0)));
    live->addObject(str("later"));
    EXPECT_EQ(cast<Array>(outer->objectAtIndex(0))->count(), 1u);
    // With the key "a" the frozen array was replaced in the source, so only the other two keys can
    // show that an untouched neighbour is shared by pointer.
    if (std::string_view(mutableKey) != "a") {
      EXPECT_EQ(copy->objectForKey("a"), frozenInner);
    }
  }
  auto mixed = arr({"p", marr({"q"}), "r"});
  auto copied = cast<Array>(deepImmutableCopy(mixed));
  ASSERT_NE(copied, mixed);
  EXPECT_TRUE(isEqual(copied, mixed));
  // The outer array had to be rebuilt because of the mutable array at index 1, yet the immutable
  // string at index 0 is carried over as the same object.
  EXPECT_EQ(copied->objectAtIndex(0), cast<Array>(mixed)->objectAtIndex(0));
}

TEST(DeepImmutableCopy, OrderedSetsKeepOrderAndCountedSetsBecomePlainSets) {
  auto inner = marr({"x"});
  auto source = moset({inner, "b"});
  Id copy = deepImmutableCopy(source);
  EXPECT_TRUE(isEqual(copy, source));
  EXPECT_FALSE(isKind<MutableOrderedSet>(copy));
  auto frozen = cast<OrderedSet>(copy);
  ASSERT_TRUE(frozen);
  EXPECT_FALSE(isKind<MutableArray>(frozen->objectAtIndex(0)));
  inner->addObject(str("later"));
  EXPECT_EQ(cast<Array>(frozen->objectAtIndex(0))->count(), 1u);

  // The counts 2 and 1 are dropped, leaving {1, 2}. A counted set also equals a plain set with the
  // same members, so the kind check is what proves the conversion.
  auto counted = std::make_shared<CountedSet>(std::vector<Id>{num(1), num(1), num(2)});
  Id plain = deepImmutableCopy(counted);
  EXPECT_FALSE(isKind<CountedSet>(plain));
  EXPECT_TRUE(isEqual(plain, set({1, 2})));
}

}  // namespace
}  // namespace platform
