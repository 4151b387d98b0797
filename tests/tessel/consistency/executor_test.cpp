// The serial executor: dropped empty tasks, the priority table, serial order across posters and
// the target-queue form.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/dispatch/sync.h"
#include "tessel/consistency/executor.h"

namespace tessel {
namespace {

using platform::dispatch::QoS;

// Waits until every task posted to `executor` so far has run.
void drain(SerialAsyncExecutor& executor) {
  // The executor runs tasks one at a time in posting order, so once this last task signals, every
  // earlier one has finished.
  platform::dispatch::Semaphore done(0);
  executor.post([&done] { done.signal(); }, "drain");
  // A failed ASSERT returns only from this helper, and the calling test carries on.
  ASSERT_TRUE(done.wait());
}

// Only 0 and 2 leave the default class; values outside the table, such as 7 and -1, fall back to
// Default just as 1 does.
TEST(SerialAsyncExecutor, PriorityMapsToQoSClass) {
  const std::pair<int32_t, QoS> table[] = {
      {0, QoS::Utility}, {1, QoS::Default}, {2, QoS::UserInitiated}, {7, QoS::Default}, {-1, QoS::Default}};
  for (const auto& [priority, qos] : table) EXPECT_EQ(qos, SerialAsyncExecutor::qosForPriority(priority)) << priority;
}

TEST(SerialAsyncExecutor, EmptyTasksAreDroppedAndOthersRunOnceInOrder) {
  SerialAsyncExecutor executor("tessel.test");
  executor.post(AsyncExecutor::Task(), "empty");
  executor.post(AsyncExecutor::Task(), "empty", 2);
  std::vector<int> order;
  // Priorities cycle through 0, 1 and 2, so the order check also shows that a higher priority does
  // not overtake earlier tasks.
  for (int i = 0; i < 20; ++i) executor.post([&order, i] { order.push_back(i); }, "task", i % 3);
  drain(executor);
  ASSERT_EQ(20u, order.size());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(i, order[i]);
}

TEST(SerialAsyncExecutor, ConcurrentPostersNeverOverlap) {
  auto executor = std::make_shared<SerialAsyncExecutor>("tessel.consistency");
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  int count = 0;  // written only by tasks: serial execution makes this safe
  auto task = [&] {
    // fetch_add returns the count before the addition, so anything but 0 means another task was
    // inside at the same moment.
    if (running.fetch_add(1) != 0) overlapped = true;
    ++count;
    running.fetch_sub(1);
  };
  std::thread a([&] { for (int i = 0; i < 200; ++i) executor->post(task, "a"); });
  std::thread b([&] { for (int i = 0; i < 200; ++i) executor->post(task, "b", 2); });
  a.join();
  b.join();
  // Joining the posters only proves that all 400 posts were made; the drain waits for the tasks,
  // after which count can be read here.
  drain(*executor);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(400, count);
}

TEST(SerialAsyncExecutor, TargetFormRunsOnTheTargetsChain) {
  auto target = platform::dispatch::Queue::createSerial("caller");
  SerialAsyncExecutor executor("tessel.callbackQueue", target);
  EXPECT_EQ(target, executor.queue()->target());
  std::atomic<int> ran{0};
  executor.post([&ran] { ++ran; }, "x");
  drain(executor);
  EXPECT_EQ(1, ran);
}

}  // namespace
}  // namespace tessel
