#include "platform/base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(Mutex, AssumeHeldPassesForTheHolderHoweverItTookTheMutex) {
  platform::Mutex mutex;
  {
    platform::MutexLock lock(mutex);
    mutex.assumeHeld();
  }
  ASSERT_TRUE(mutex.try_lock());
  mutex.assumeHeld();
  mutex.unlock();

  // A wait lets the mutex go; another thread takes and lets go of it meanwhile, and the waiter
  // holds it again when the wait returns, with or without a condition.
  platform::CondVar changed;
  bool ready = false;
  platform::UniqueLock lock(mutex);
  std::thread other([&] {
    platform::MutexLock otherLock(mutex);
    ready = true;
    changed.notify_all();
  });
  changed.wait(lock, [&]() KV_REQUIRES(mutex) {
    mutex.assumeHeld();
    return ready;
  });
  mutex.assumeHeld();
  lock.unlock();
  other.join();
  lock.lock();
  EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(1), [] { return false; }));
  mutex.assumeHeld();
}

#ifndef NDEBUG
TEST(MutexDeathTest, AssumeHeldStopsADebugBuildWhenTheCallerDoesNotHoldIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform::Mutex mutex;
  EXPECT_DEATH(mutex.assumeHeld(), "assumed held by a thread that does not hold it");
  {
    platform::MutexLock lock(mutex);
  }
  EXPECT_DEATH(mutex.assumeHeld(), "assumed held");

  // Held, but by another thread.
  platform::Mutex taken;
  platform::CondVar changed;
  platform::Mutex state;
  bool holding = false;
  bool release = false;
  std::thread holder([&] {
    platform::MutexLock hold(taken);
    platform::UniqueLock lock(state);
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&]() KV_REQUIRES(state) { return release; });
  });
  {
    platform::UniqueLock lock(state);
    changed.wait(lock, [&]() KV_REQUIRES(state) { return holding; });
  }
  EXPECT_DEATH(taken.assumeHeld(), "assumed held");
  {
    platform::MutexLock lock(state);
    release = true;
    changed.notify_all();
  }
  holder.join();
}
#endif

}  // namespace
