// Small shared helpers.
#include "analytics/shared_utilities.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

// The null object passes through as itself, while a null pointer and an unsupported type such as
// an array give a null result. Numbers, booleans and strings become integer numbers.
TEST(SharedUtilities, NumberBridging) {
  EXPECT_EQ(KVNumberBridge(platform::null()), platform::null());
  EXPECT_FALSE(KVNumberBridge(nullptr));
  EXPECT_FALSE(KVNumberBridge(platform::arr({1})));
  // Fractions are cut toward zero, so -7.9 gives -7 and not -8. Strings are read like atoi:
  // leading spaces are skipped, digits count up to the first other character, and text without
  // digits gives 0.
  const struct {
    platform::Id value;
    long long expected;
  } cases[] = {
      {platform::num(42), 42}, {platform::num(-7.9), -7}, {platform::boolean(true), 1},
      {platform::str("  12abc"), 12}, {platform::str("x"), 0},
  };
  for (const auto& c : cases) {
    auto number = platform::cast<platform::Number>(KVNumberBridge(c.value));
    ASSERT_TRUE(number) << platform::describe(c.value);
    EXPECT_EQ(number->longLongValue(), c.expected) << platform::describe(c.value);
    EXPECT_TRUE(number->isInteger()) << platform::describe(c.value);
  }
}

// The result is a sign, not a difference: INT_MIN minus INT_MAX would wrap to 1 in 32 bits and
// turn the order round. 3 and 3.7 are equal because the fraction is dropped first.
TEST(SharedUtilities, IntegerComparatorUsesThe32BitValues) {
  const struct {
    platform::Ref<platform::Number> a, b;
    int expected;
  } cases[] = {
      {platform::num(1), platform::num(2), -1},
      {platform::num(2), platform::num(1), 1},
      {platform::num(3), platform::num(3.7), 0},
      {platform::num(INT_MIN), platform::num(INT_MAX), -1},
      {platform::num(4294967297LL), platform::num(2), -1},  // 2^32 + 1 is 1 as a 32-bit value
  };
  for (const auto& c : cases) EXPECT_EQ(KVCompareIntegerValues(*c.a, *c.b), c.expected) << c.a->longLongValue();
}

TEST(SharedUtilities, WeakRegistrationsNameOnlyTheLivingInOrder) {
  KVWeakRegistrationList list;
  auto a = platform::str("a");
  auto b = platform::arr({});
  {
    // This is the only strong reference to the dictionary, so it dies with the block. The list
    // must not keep it alive, and its name must vanish without disturbing the order of the others.
    auto gone = platform::dict({});
    list.add(a);
    list.add(gone);
    list.add(b);
    list.add(nullptr);
    EXPECT_EQ(list.names(), (std::vector<std::string>{"String", "Dictionary", "Array"}));
  }
  EXPECT_EQ(list.names(), (std::vector<std::string>{"String", "Array"}));
}

TEST(SharedUtilities, RunUntilDoneRepeatsWhileNonZeroAndAnswersTheFirst) {
  const struct {
    std::vector<int> answers;
    int expectedResult;
    size_t expectedCalls;
  } cases[] = {{{0, 5}, 0, 1}, {{3, 2, 1, 0, 9}, 3, 4}, {{-1, 0}, -1, 2}};
  for (const auto& c : cases) {
    // Serves as both the index of the next answer and the number of calls. With 3, 2, 1, 0, 9 the
    // loop stops at the 0 after four calls, never reads the 9 and returns 3.
    size_t calls = 0;
    EXPECT_EQ(KVRunUntilDone([&] { return c.answers[calls++]; }), c.expectedResult);
    EXPECT_EQ(calls, c.expectedCalls);
  }
}

TEST(SharedUtilities, StateCountersStartFlagAndFileAllowance) {
  KVStateCounters counters{};
  // Valid states are 0 to 2. A larger index is ignored instead of writing past the array, and a
  // negative amount subtracts: 7 - 2 leaves 5.
  KVAddToStateCounter(counters, 0, 5);
  KVAddToStateCounter(counters, 2, 7);
  KVAddToStateCounter(counters, 2, -2);
  KVAddToStateCounter(counters, 3, 100);  // no such state
  KVAddToStateCounter(counters, UINT32_MAX, 100);
  EXPECT_EQ(counters[0].load(), 5);
  EXPECT_EQ(counters[1].load(), 0);
  EXPECT_EQ(counters[2].load(), 5);

  // The flag has to be read before it is set, as nothing here clears it again.
  EXPECT_FALSE(KVStartFlagIsSet());
  EXPECT_EQ(KVSetStartFlag(-42), -42);
  EXPECT_TRUE(KVStartFlagIsSet());

  // The match is exact: another case or an added suffix gives no allowance.
  EXPECT_EQ(KVFileNameAllowance("FeedStateTracking.txt"), 30720u);
  for (const char* other : {"feedstatetracking.txt", "FeedStateTracking.txt.bak", "", "Other.txt"})
    EXPECT_EQ(KVFileNameAllowance(other), 0u) << other;
}

TEST(SharedUtilities, GrowableBufferKeepsContentAndCursor) {
  KVGrowableBuffer buffer;
  ASSERT_TRUE(KVGrowableBufferResize(buffer, 8));
  ASSERT_NE(buffer.start, nullptr);
  EXPECT_EQ(buffer.cursor, buffer.start);
  EXPECT_EQ(buffer.end, buffer.start + 8);
  std::memcpy(buffer.start, "abcdef", 6);
  buffer.cursor = buffer.start + 6;

  ASSERT_TRUE(KVGrowableBufferResize(buffer, 4096));
  // A resize may move the block, so the cursor is checked as an offset from the new start and not
  // against an old pointer.
  EXPECT_EQ(buffer.cursor - buffer.start, 6);
  EXPECT_EQ(buffer.end - buffer.start, 4096);
  EXPECT_EQ(std::memcmp(buffer.start, "abcdef", 6), 0);

  // The cursor stood at 6 and only 3 bytes remain, so it is clamped to offset 3.
  ASSERT_TRUE(KVGrowableBufferResize(buffer, 3));  // shrinking below the cursor holds it at the end
  EXPECT_EQ(buffer.cursor, buffer.end);
  EXPECT_EQ(std::memcmp(buffer.start, "abc", 3), 0);

  // Size zero frees the block and clears all three pointers, which also releases the memory this
  // test used.
  ASSERT_TRUE(KVGrowableBufferResize(buffer, 0));
  EXPECT_EQ(buffer.start, nullptr);
  EXPECT_EQ(buffer.cursor, nullptr);
  EXPECT_EQ(buffer.end, nullptr);
  ASSERT_TRUE(KVGrowableBufferResize(buffer, 0));  // freeing nothing is fine
}

}  // namespace
