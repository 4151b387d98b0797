// The marker queue's ring on its own: producers on several threads against one consumer, many
// turns of the ring, with the ring full and closed now and then. Run it under ThreadSanitizer
// (scripts/tsan.sh perfmarkers): the slot words are what orders a producer's pointer before the
// consumer's read of it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "perfmarkers/mrk_slot_ring.h"

namespace {

using halvern::perflogger::internal::SlotRing;

struct Item {
  int producer = 0;
  int64_t sequence = 0;
  int64_t payload = 0;  // written before the hand-over, checked after it
};

using Ring = SlotRing;

// Several producers push several turns of the ring while the consumer takes in claim order; the
// consumer lags now and then so the ring fills and pushes are refused. Every item must arrive
// once, whole, and in its producer's order, and exactly one push per idle spell may be told to
// schedule the consumer.
TEST(MarkerSlotRing, ProducersOnManyThreadsAgainstOneConsumerLoseAndReorderNothing) {
  constexpr int kProducers = 4;
  constexpr int64_t kItems = static_cast<int64_t>(Ring::kCapacity) * 3;
  Ring ring;
  std::vector<Item> items(static_cast<size_t>(kProducers * kItems));
  std::vector<Item*> slots(Ring::kCapacity);  // what each slot carries
  std::atomic<int> refused{0};
  std::atomic<int> schedules{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int64_t i = 0; i < kItems; ++i) {
        Item& item = items[static_cast<size_t>(p * kItems + i)];
        item = {p, i, i * 7 + p};
        bool schedule = false;
        while (!ring.push(schedule, [&](uint64_t index) { slots[index] = &item; })) {
          ++refused;
          std::this_thread::yield();
        }
        if (schedule) ++schedules;
      }
    });
  }
  std::array<int64_t, kProducers> next{};
  int64_t wrong = 0;
  uint64_t head = ring.head();
  for (int64_t taken = 0; taken < kProducers * kItems;) {
    const uint64_t end = Ring::claimedIn(ring.state());
    for (; head < end; ++head, ++taken) {
      const Item* item = slots[ring.take(head)];
      if (item->sequence != next[item->producer] || item->payload != item->sequence * 7 + item->producer) ++wrong;
      next[item->producer] = item->sequence + 1;
    }
    ring.release(head);
    // Behind now and then, so producers find the ring full.
    if (taken % 5000 < 100) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(wrong, 0);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kItems);
  EXPECT_EQ(schedules.load(), 1);  // this consumer never unschedules itself
  EXPECT_TRUE(ring.unschedule(ring.state()));
  bool schedule = false;
  ASSERT_TRUE(ring.push(schedule, [](uint64_t) {}));
  EXPECT_TRUE(schedule);  // the first push after the consumer stood down
}

// A full ring closes (for the queue's overflow list) only when a push would be refused; while it
// is closed every push is refused even with room; once opened, pushes go on where they stopped.
TEST(MarkerSlotRing, ClosesOnlyWhenFullAndRefusesPushesUntilOpened) {
  Ring ring;
  std::vector<uint64_t> filled;  // slot index of each push, in order
  const auto push = [&](bool& schedule) {
    return ring.push(schedule, [&](uint64_t index) { filled.push_back(index); });
  };
  bool schedule = false;
  EXPECT_FALSE(ring.closeIfFull(schedule));
  for (uint64_t i = 0; i < Ring::kCapacity; ++i) ASSERT_TRUE(push(schedule));
  EXPECT_FALSE(push(schedule));
  EXPECT_TRUE(ring.closeIfFull(schedule));
  EXPECT_FALSE(schedule);  // a consumer was scheduled by the first push
  for (uint64_t i = 0; i < Ring::kCapacity; ++i) EXPECT_EQ(ring.take(i), filled[i]);
  ring.release(Ring::kCapacity);
  EXPECT_FALSE(push(schedule));  // room, but closed
  ring.open();
  ASSERT_TRUE(push(schedule));
  EXPECT_EQ(filled.size(), Ring::kCapacity + 1);
  EXPECT_EQ(ring.take(Ring::kCapacity), filled.back());
  EXPECT_EQ(filled.back(), 0u);  // the ring's first slot again
  EXPECT_EQ(Ring::claimedIn(ring.state()), Ring::kCapacity + 1);
}

}  // namespace
