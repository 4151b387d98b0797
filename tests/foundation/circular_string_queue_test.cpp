/*
 * Checks a string queue that holds its total length, counted in UTF-16 units, within a capacity by
 * discarding the oldest strings. The tests add strings, then read back the contents, the total and
 * the flag that tells whether text was lost. That flag stays set until reset, so tests that check
 * several cases reset between them.
 */
#include "foundation/circular_string_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace foundation {
namespace {

using Strings = std::vector<std::string>;

TEST(CircularStringQueue, KeepsNewestStringsWithinTheBudget) {
  KVCircularQueueOfStrings queue;
  EXPECT_EQ(queue.capacity(), 262144u);
  queue.setCapacity(10);
  queue.add("abcdef");
  queue.add("ghij");
  EXPECT_EQ(queue.strings(), (Strings{"abcdef", "ghij"}));
  EXPECT_EQ(queue.totalLength(), 10u);
  EXPECT_FALSE(queue.droppedStrings());

  // 6 + 4 units fill the capacity of 10 exactly. One more makes 11, so "abcdef" goes as a whole,
  // not just one unit of it, leaving 4 + 1 = 5.
  queue.add("k");
  EXPECT_EQ(queue.strings(), (Strings{"ghij", "k"}));
  EXPECT_EQ(queue.totalLength(), 5u);
  EXPECT_TRUE(queue.droppedStrings());
}

TEST(CircularStringQueue, LongStringReplacesEverythingWithItsTail) {
  KVCircularQueueOfStrings queue;
  queue.setCapacity(10);
  queue.add("xy");
  queue.add("0123456789abcde");  // 15 units
  // 15 units against a capacity of 10: the first 5 are cut off, and "xy" goes too.
  EXPECT_EQ(queue.strings(), (Strings{"56789abcde"}));
  EXPECT_EQ(queue.totalLength(), 10u);
  EXPECT_TRUE(queue.droppedStrings());

  // Exactly the capacity replaces everything without a cut.
  queue.reset();
  queue.add("ab");
  queue.add("0123456789");
  EXPECT_EQ(queue.strings(), (Strings{"0123456789"}));
}

TEST(CircularStringQueue, LengthsCountUtf16Units) {
  KVCircularQueueOfStrings queue;
  queue.setCapacity(4);
  queue.add("\xC3\xA9\xC3\xA9");       // "éé": 2 units, 4 bytes
  queue.add("\xF0\x9F\x98\x80");       // one emoji: 2 units (a surrogate pair)
  EXPECT_EQ(queue.totalLength(), 4u);
  EXPECT_FALSE(queue.droppedStrings());

  // A cut through a surrogate pair keeps the budget and stays valid text: the last 4 units of
  // "a" + emoji + emoji + "b" begin with the first emoji's low half.
  queue.add("a\xF0\x9F\x98\x80\xF0\x9F\x98\x80" "b");
  // The string has 1 + 2 + 2 + 1 = 6 units. The kept 4 are a lone low half, a whole emoji and "b";
  // the half becomes U+FFFD, which is also one unit, so the total still holds.
  ASSERT_EQ(queue.strings().size(), 1u);
  EXPECT_EQ(queue.strings()[0], "\xEF\xBF\xBD\xF0\x9F\x98\x80" "b");  // U+FFFD, emoji, "b"
  EXPECT_EQ(platform::String(queue.strings()[0]).length(), 4u);
  EXPECT_EQ(queue.totalLength(), 4u);
  EXPECT_TRUE(queue.droppedStrings());
}

TEST(CircularStringQueue, LoweringTheCapacityDropsOldestStrings) {
  KVCircularQueueOfStrings queue;
  queue.add("aaaa");
  queue.add("bbb");
  queue.add("cc");
  // The total is 4 + 3 + 2 = 9; dropping "aaaa" brings it to exactly 5, so nothing more goes.
  queue.setCapacity(5);
  EXPECT_EQ(queue.strings(), (Strings{"bbb", "cc"}));
  EXPECT_EQ(queue.totalLength(), 5u);
  EXPECT_TRUE(queue.droppedStrings());
}

TEST(CircularStringQueue, EmptyAndMissingStringsAddNothing) {
  KVCircularQueueOfStrings queue;
  queue.setCapacity(10);
  queue.add("abc");
  queue.reset();
  EXPECT_FALSE(queue.droppedStrings());
  queue.add("");
  queue.add(platform::Ref<platform::String>{});
  EXPECT_TRUE(queue.strings().empty());
  EXPECT_EQ(queue.totalLength(), 0u);
  queue.add(platform::str("xyz"));
  EXPECT_EQ(queue.strings(), (Strings{"xyz"}));
}

TEST(CircularStringQueue, ZeroCapacityKeepsNothing) {
  KVCircularQueueOfStrings queue;
  queue.add("abc");
  queue.setCapacity(0);
  EXPECT_TRUE(queue.strings().empty());
  EXPECT_TRUE(queue.droppedStrings());

  queue.reset();
  queue.add("");
  // An empty string loses no text, so it leaves the flag alone even at capacity 0, whereas "abc"
  // below sets it.
  EXPECT_FALSE(queue.droppedStrings());
  queue.add("abc");
  EXPECT_TRUE(queue.strings().empty());
  EXPECT_EQ(queue.totalLength(), 0u);
  EXPECT_TRUE(queue.droppedStrings());
}

}  // namespace
}  // namespace foundation
