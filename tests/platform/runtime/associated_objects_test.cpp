/*
 * Attaches shared values to objects under a key and checks that they stay apart by object and key,
 * go away with their object, and pass to one taker when threads compete. Each test makes its own
 * objects; only the two keys are shared.
 */
#include "platform/runtime/associated_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace platform::runtime {
namespace {

// Both keys hold zero, so only their addresses tell them apart.
const char kKeyA = 0;
const char kKeyB = 0;

TEST(AssociatedObjects, ValuesBelongToTheirObjectAndKey) {
  auto one = str("one");
  auto two = str("two");
  setAssociatedObject(*one, &kKeyA, std::make_shared<int>(1));
  setAssociatedObject(*one, &kKeyB, std::make_shared<int>(2));
  setAssociatedObject(*two, &kKeyA, std::make_shared<int>(3));
  EXPECT_EQ(*std::static_pointer_cast<int>(getAssociatedObject(*one, &kKeyA)), 1);
  EXPECT_EQ(*std::static_pointer_cast<int>(getAssociatedObject(*one, &kKeyB)), 2);
  EXPECT_EQ(*std::static_pointer_cast<int>(getAssociatedObject(*two, &kKeyA)), 3);

  setAssociatedObject(*one, &kKeyA, nullptr);
  EXPECT_EQ(getAssociatedObject(*one, &kKeyA), nullptr);
  EXPECT_EQ(*std::static_pointer_cast<int>(takeAssociatedObject(*one, &kKeyB)), 2);
  EXPECT_EQ(getAssociatedObject(*one, &kKeyB), nullptr);
  EXPECT_EQ(takeAssociatedObject(*one, &kKeyB), nullptr);
}

TEST(AssociatedObjects, ValuesOfADestroyedObjectAreReleasedAndNeverSeenAgain) {
  auto value = std::make_shared<int>(5);
  std::weak_ptr<int> watch = value;
  {
    auto owner = str("owner");
    // Moved, since a strong reference left in this test would keep watch from ever expiring.
    setAssociatedObject(*owner, &kKeyA, std::move(value));
  }
  // Later writes sweep entries of dead objects, whatever address new objects get.
  for (int i = 0; i < 200 && !watch.expired(); ++i) {
    auto other = str("other");
    // Read before the write: other may reuse owner's freed address, and the old 5 must not show
    // through the same key.
    EXPECT_EQ(getAssociatedObject(*other, &kKeyA), nullptr);
    setAssociatedObject(*other, &kKeyB, std::make_shared<int>(i));
  }
  EXPECT_TRUE(watch.expired());
}

TEST(AssociatedObjects, TakeHandsAValueToExactlyOneThread) {
  auto owner = str("owner");
  for (int round = 0; round < 50; ++round) {
    setAssociatedObject(*owner, &kKeyA, std::make_shared<int>(round));
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        // Four threads race for one value; a losing take returns null and adds nothing, so the
        // count ends at 1.
        if (takeAssociatedObject(*owner, &kKeyA)) ++taken;
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(taken.load(), 1);
  }
}

}  // namespace
}  // namespace platform::runtime
