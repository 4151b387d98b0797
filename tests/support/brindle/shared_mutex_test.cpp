// The read-write mutex and the emulated futex it sleeps on.
#include "support/brindle/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "support/brindle/futex.h"

namespace brindle {
namespace {

using Type = SharedMutex::Token::Type;

TEST(SharedMutexTest, DeferredSlotCountFollowsTheProcessorCount) {
  struct Case {
    std::size_t processors;
    std::size_t slots;
  };
  // The expected counts are twice the processors, rounded up to a power of two and kept within 2
  // to 512: 3 gives 6 and so 8, 129 gives 258 and so 512, while 4096 stops at 512.
  for (Case c : {Case{0, 2}, Case{1, 2}, Case{2, 4}, Case{3, 8}, Case{6, 16}, Case{8, 16},
                 Case{128, 256}, Case{129, 512}, Case{4096, 512}}) {
    EXPECT_EQ(detail::deferredSlotCountFor(c.processors), c.slots) << c.processors;
  }
  EXPECT_EQ(SharedMutex::deferredSlotCount(),
            detail::deferredSlotCountFor(detail::processorCount()));
}

TEST(SharedMutexTest, ProcessorStripesSpreadProcessorsOverStripes) {
  detail::ProcessorStripes four(4);
  for (std::size_t j = 0; j < 16; ++j) {
    // With four processors and 16 slots, processor 5 falls in column 1 and gets stripe 16 * 1 / 4
    // = 4.
    EXPECT_EQ(four.stripe(16, j), 16 * (j % 4) / 4) << j;  // columns repeat every 4
    EXPECT_EQ(four.stripe(0, j), 0u);
    EXPECT_EQ(four.stripe(2, j), 2 * (j % 4) / 4);
  }
  detail::ProcessorStripes many(32);
  for (std::size_t j = 0; j < 16; ++j) {
    // More processors than slots means neighbours share a stripe: 6 and 7 both get 3.
    EXPECT_EQ(many.stripe(16, j), j / 2);
  }
}

// Spins (yielding) until `done` holds; the thing waited for is another thread's progress, so
// there is no result to sleep for.
template <class F>
void spinUntil(F done) {
  // There is no time limit, so a condition that stays false hangs the test. The predicate runs
  // again on each pass, side effects included, which the futex wake loops below depend on.
  while (!done()) {
    std::this_thread::yield();
  }
}

TEST(SharedMutexTest, WriterMigratesDeferredReadersAndWaitsForThem) {
  SharedMutex m;
  SharedMutex::Token inlineToken;
  SharedMutex::Token deferredToken;
  m.lockShared(&inlineToken);  // first reader of an idle mutex: inline
  EXPECT_EQ(inlineToken.type, Type::kInline);
  m.lockShared(&deferredToken);  // a reader is counted: this one parks in a slot
  ASSERT_EQ(deferredToken.type, Type::kDeferred);
  EXPECT_EQ(SharedMutex::deferredSlotForTesting(deferredToken.slot),
            reinterpret_cast<std::uintptr_t>(&m));
  // Only the inline reader is in the count; the deferred one shows up solely as the mutex's
  // address in its slot.
  EXPECT_EQ(m.stateForTesting(), SharedMutex::kMayDefer | SharedMutex::kIncrHasS);

  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    m.lock();
    writerDone = true;
    m.unlock();
  });
  // The writer empties the slot, counts that reader inline and waits for both readers.
  spinUntil([&] {
    // A count of two is the inline reader plus the migrated one. Both are still held here, so the
    // writer cannot finish while the flags below are checked.
    return (m.stateForTesting() & SharedMutex::kHasS) == 2 * SharedMutex::kIncrHasS &&
           SharedMutex::deferredSlotForTesting(deferredToken.slot) == 0;
  });
  std::uint32_t state = m.stateForTesting();
  EXPECT_NE(state & SharedMutex::kHasE, 0u);
  EXPECT_NE(state & SharedMutex::kPrevDefer, 0u);
  EXPECT_EQ(state & SharedMutex::kMayDefer, 0u);
  EXPECT_FALSE(writerDone);

  // The token still says deferred and names a slot the writer has cleared, so the release has to
  // take one off the shared count instead. The inline reader's count remains and keeps the writer
  // waiting.
  m.unlockShared(&deferredToken);  // its slot is gone: released inline
  EXPECT_EQ(deferredToken.type, Type::kNone);
  EXPECT_FALSE(writerDone);
  m.unlockShared(&inlineToken);
  writer.join();
  EXPECT_TRUE(writerDone);
  EXPECT_EQ(m.stateForTesting(), 0u);
}

TEST(SharedMutexTest, TryLockBrieflyFailsWhileAReaderStaysAndLeavesTheState) {
  SharedMutex m;
  EXPECT_TRUE(m.tryLockBriefly());
  m.unlock();

  SharedMutex::Token token;
  m.lockShared(&token);
  const std::uint32_t before = m.stateForTesting();
  // Starting from true means the check below passes only if the attempt really stored false. The
  // join makes the plain bool safe to read.
  bool acquired = true;
  std::thread other([&] { acquired = m.tryLockBriefly(); });
  other.join();
  EXPECT_FALSE(acquired);
  // The whole word is compared, so a failed attempt must take back any bit it set while trying.
  EXPECT_EQ(m.stateForTesting(), before);
  m.unlockShared(&token);
  EXPECT_TRUE(m.tryLockBriefly());
  m.unlock();
}

TEST(SharedMutexTest, TryLockBrieflyFailingOnAWriterLeavesThatWritersHold) {
  SharedMutex m;
  m.lock();
  bool acquired = true;
  std::thread([&] { acquired = m.tryLockBriefly(); }).join();
  EXPECT_FALSE(acquired);
  EXPECT_EQ(m.stateForTesting(), SharedMutex::kHasE);
  m.unlock();
  EXPECT_EQ(m.stateForTesting(), 0u);
}

TEST(SharedMutexTest, DowngradeKeepsWritersOutAndLetsReadersIn) {
  SharedMutex m;
  m.lock();
  SharedMutex::Token token;
  m.downgradeToShared(&token);
  EXPECT_EQ(token.type, Type::kInline);
  bool acquired = true;
  std::thread([&] {
    acquired = m.tryLockBriefly();
    // If the downgrade left readers shut out, this would block and the join would hang.
    SharedMutex::ReadHold hold(m);  // another reader gets in
  }).join();
  EXPECT_FALSE(acquired);
  m.unlockShared(&token);
  // kMayDefer is masked out because a reader that arrived while another was counted may have left
  // it set.
  EXPECT_EQ(m.stateForTesting() & ~SharedMutex::kMayDefer, 0u);
}

// Readers of every kind and writers at once: a writer's two-step update is never seen half done,
// and every update is counted.
TEST(SharedMutexTest, ReadersNeverSeeAWriteInProgress) {
  SharedMutex m;
  // Plain integers on purpose: the mutex alone orders access to them, so a reader let in between
  // the two increments sees them differ.
  long a = 0;
  long b = 0;
  constexpr int kWriters = 3;
  constexpr int kReaders = 6;
  constexpr int kRounds = 3000;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<SharedMutex> lock(m);
        ++a;
        ++b;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    // The reader number is captured by value because the loop goes on changing it; even readers
    // use tokens, odd ones do not.
    threads.emplace_back([&, r] {
      for (int i = 0; i < kRounds; ++i) {
        if (r % 2 == 0) {
          SharedMutex::ReadHold hold(m);
          torn += a != b;
        } else {
          std::shared_lock<SharedMutex> lock(m);  // tokenless
          torn += a != b;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(a, kWriters * kRounds);
  EXPECT_EQ(m.stateForTesting() & ~SharedMutex::kMayDefer, 0u);
}

TEST(EmulatedFutexTest, WaitReturnsAtOnceWhenTheValueChanged) {
  std::atomic<std::uint32_t> word{5};
  // The word holds 5, not the expected 4. With no deadline given, going to sleep here would hang
  // the test.
  EXPECT_EQ(emulatedFutexWait(&word, 4, std::nullopt, std::nullopt, ~0u),
            FutexResult::kValueChanged);
}

TEST(EmulatedFutexTest, WaitTimesOutAtEitherDeadline) {
  std::atomic<std::uint32_t> word{5};
  EXPECT_EQ(emulatedFutexWait(&word, 5, std::nullopt, std::chrono::steady_clock::now(), ~0u),
            FutexResult::kTimedOut);
  EXPECT_EQ(emulatedFutexWait(&word, 5, std::chrono::system_clock::now(), std::nullopt, ~0u),
            FutexResult::kTimedOut);
  // A timed-out waiter left the table: a wake finds nobody.
  EXPECT_EQ(detail::futexWakeEmulated(&word, INT_MAX, ~0u), 0);
}

TEST(EmulatedFutexTest, WakeReachesOnlyWaitersWithAMatchingMask) {
  std::atomic<std::uint32_t> word{0};
  // -1 marks a wait that has not returned yet.
  std::atomic<int> results[2] = {-1, -1};
  std::thread first([&] {
    results[0] = static_cast<int>(emulatedFutexWait(&word, 0, std::nullopt, std::nullopt, 0x1));
  });
  std::thread second([&] {
    results[1] = static_cast<int>(emulatedFutexWait(&word, 0, std::nullopt, std::nullopt, 0x6));
  });
  int woken = 0;
  // A wake sent before the first thread has queued finds nobody and returns 0, so it is repeated
  // until the total reaches one. Mask 0x1 shares no bit with the second waiter's 0x6, so that one
  // stays asleep.
  spinUntil([&] { return (woken += detail::futexWakeEmulated(&word, INT_MAX, 0x1)) == 1; });
  first.join();
  EXPECT_EQ(results[0], static_cast<int>(FutexResult::kAwoken));
  EXPECT_EQ(results[1], -1);
  // 0x4 overlaps 0x6, so this wake can reach the second waiter once it has queued.
  spinUntil([&] { return detail::futexWakeEmulated(&word, 1, 0x4) == 1; });
  second.join();
  EXPECT_EQ(results[1], static_cast<int>(FutexResult::kAwoken));
}

}  // namespace
}  // namespace brindle
