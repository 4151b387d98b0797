// The object set: building from pairs, right-biased merging (operands returned themselves where
// nothing is to be merged) and the description.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/object_set.h"

namespace {

using platform::Id;
using platform::Ref;

// Each call makes a new String object, so a lookup through text(key) succeeds by equal content,
// not by the address of the stored key.
Id text(const char* s) { return std::make_shared<platform::String>(s); }

// The span only borrows the caller's braced list, whose array lives until the end of the full
// expression holding the call.
Ref<BKObjectSet> setOf(std::initializer_list<BKObjectSetEntry> entries) {
  return BKObjectSetWithEntries(std::span<const BKObjectSetEntry>(entries.begin(), entries.size()));
}

// The description with its object address replaced by "ADDR".
std::string withoutAddress(std::string description) {
  size_t at = description.find("0x");
  if (at == std::string::npos) return description;
  // If the address runs to the end of the string, end is npos and end - at exceeds what is left;
  // replace then stops at the end of the string.
  size_t end = description.find_first_not_of("0123456789abcdef", at + 2);
  return description.replace(at, end - at, "ADDR");
}

std::string valueOf(const Ref<BKObjectSet>& set, const char* key) {
  return platform::describe(set->objectForKey(text(key)));
}

TEST(BKObjectSetWithEntries, SkipsKeylessPairsRegistersValuelessKeysAndKeepsTheLastValue) {
  Ref<BKObjectSet> set = setOf({{text("a"), text("1")},
                                {nullptr, text("lost")},
                                {text("b"), nullptr},
                                {text("a"), text("2")}});
  // Two of the four pairs add an entry: the null key is skipped, and the second "a" overwrites "1"
  // with "2".
  EXPECT_EQ(set->count(), 2u);
  EXPECT_EQ(valueOf(set, "a"), "2");
  // A key given without a value is stored with the Null object, which tells it apart from an
  // absent key, for which the lookup gives nullptr.
  EXPECT_EQ(set->objectForKey(text("b")), platform::Null::null());
  EXPECT_EQ(set->objectForKey(text("lost")), nullptr);
  EXPECT_EQ(BKObjectSetWithEntries(nullptr, 0)->count(), 0u);
}

TEST(BKObjectSetMerge, ReturnsAnOperandItselfWhenTheOtherHasNothing) {
  Ref<BKObjectSet> empty = setOf({});
  Ref<BKObjectSet> otherEmpty = setOf({});
  Ref<BKObjectSet> full = setOf({{text("a"), text("1")}});
  // The loop below compares references, so an equal copy would fail. With two empty operands the
  // left one is expected back.
  struct Case {
    const char* name;
    Ref<BKObjectSet> left, right, expected;
  } cases[] = {
      {"right empty", full, empty, full},
      {"right absent", full, nullptr, full},
      {"left empty", empty, full, full},
      {"left absent", nullptr, full, full},
      {"both empty", empty, otherEmpty, empty},
      {"both absent", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BKObjectSetMerge(c.left, c.right), c.expected) << c.name;
  }
}

TEST(BKObjectSetMerge, RightWinsOnAnEqualKeyAndNeitherOperandChanges) {
  Ref<BKObjectSet> left = setOf({{text("shared"), text("left")}, {text("onlyLeft"), text("l")}});
  Ref<BKObjectSet> right = setOf({{text("onlyRight"), text("r")}, {text("shared"), text("right")}});
  Ref<BKObjectSet> merged = BKObjectSetMerge(left, right);
  ASSERT_NE(merged, left);
  ASSERT_NE(merged, right);
  // Two keys on each side with "shared" in common: 2 + 2 - 1 = 3.
  EXPECT_EQ(merged->count(), 3u);
  EXPECT_EQ(valueOf(merged, "shared"), "right");
  EXPECT_EQ(valueOf(merged, "onlyLeft"), "l");
  EXPECT_EQ(valueOf(merged, "onlyRight"), "r");
  EXPECT_EQ(left->count(), 2u);
  EXPECT_EQ(valueOf(left, "shared"), "left");
  EXPECT_EQ(right->count(), 2u);
  EXPECT_EQ(valueOf(right, "shared"), "right");
}

TEST(BKObjectSetMerge, AProviderLaterInTheListOverridesEarlierOnes) {
  // How the notification service folds its providers' sets, starting from the empty set.
  Ref<BKObjectSet> set = setOf({});
  for (const char* provider : {"first", "second", "third"}) {
    // The first round returns the right-hand set itself, since the left is still empty; the later
    // two merge, and the newer "service" replaces the older.
    set = BKObjectSetMerge(set, setOf({{text("service"), text(provider)}}));
  }
  EXPECT_EQ(set->count(), 1u);
  EXPECT_EQ(valueOf(set, "service"), "third");
}

TEST(BKObjectSet, DescriptionListsEachEntryOnceInEnumerationOrder) {
  Ref<BKObjectSet> set = setOf({{text("a"), text("1")}, {text("b"), nullptr}, {text("a"), text("3")}});
  // The repeated "a" keeps its first place but shows its last value, 3.
  EXPECT_EQ(withoutAddress(set->description()), "<BKObjectSet: ADDR; a = 3; b = <null>>");
  EXPECT_EQ(withoutAddress(setOf({})->description()), "<BKObjectSet: ADDR>");
}

TEST(BKObjectSetFallbackObjectSet, KeepsItsSetAndHook) {
  Ref<BKObjectSet> set = setOf({{text("a"), text("1")}});
  Id missed;
  auto fallback = _BKObjectSetFallbackObjectSet::fallbackWithObjectSet(
      set, [&missed](const Id& key) { missed = key; });
  EXPECT_EQ(fallback->objectSet(), set);
  // The hook is called directly, so this proves that it is stored, not that a failed lookup
  // reaches it.
  fallback->onFallbackRead()(text("z"));
  EXPECT_EQ(platform::describe(missed), "z");
}

}  // namespace
