// The emulated futex (futex.h): a parking table of 256 buckets keyed by the word's address.
//
// Each bucket holds a mutex, an intrusive doubly linked list of waiters and an atomic count of
// them (so a wake with no sleepers costs no lock). A waiter record lives on the waiting thread's
// stack and sleeps on its own condition variable; a waker unlinks it under the bucket lock and
// sets its woken flag under the waiter's mutex, notifying while still holding that mutex because
// the record may vanish as soon as the mutex is released.
#include "support/brindle/futex.h"

#include <new>

#include "platform/base/mutex.h"
#include "support/brindle/hash.h"

namespace brindle {
namespace {

struct Waiter {
  std::uint64_t key = 0;
  const void* table = nullptr;
  std::uint32_t mask = 0;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  platform::Mutex mutex;
  platform::CondVar cond;
  bool woken KV_GUARDED_BY(mutex) = false;
};

struct Bucket {
  platform::Mutex mutex;
  Waiter* head KV_GUARDED_BY(mutex) = nullptr;
  Waiter* tail KV_GUARDED_BY(mutex) = nullptr;
  std::atomic<std::uint32_t> waiters{0};

  // The caller has already counted `w` in `waiters`.
  void append(Waiter* w) KV_REQUIRES(mutex) {
    w->prev = tail;
    w->next = nullptr;
    (tail != nullptr ? tail->next : head) = w;
    tail = w;
  }
  void unlink(Waiter* w) {
    (w->prev != nullptr ? w->prev->next : head) = w->next;
    (w->next != nullptr ? w->next->prev : tail) = w->prev;
    w->prev = w->next = nullptr;
    waiters.fetch_sub(1, std::memory_order_seq_cst);
  }
};

constexpr std::size_t kBucketCount = 256;

// Built once, never destroyed: threads may still wait or wake while static objects die.
Bucket* bucketTable() {
  alignas(Bucket) static unsigned char storage[sizeof(Bucket) * kBucketCount];
  static Bucket* const table = [] {
    auto* t = reinterpret_cast<Bucket*>(storage);
    for (std::size_t i = 0; i < kBucketCount; ++i) {
      ::new (&t[i]) Bucket();
    }
    return t;
  }();
  return table;
}

std::uint64_t keyOf(const void* word) {
  return hash::wangMix64(reinterpret_cast<std::uintptr_t>(word));
}

}  // namespace

FutexResult emulatedFutexWait(
    const std::atomic<std::uint32_t>* word, std::uint32_t expected,
    std::optional<std::chrono::system_clock::time_point> systemDeadline,
    std::optional<std::chrono::steady_clock::time_point> steadyDeadline,
    std::uint32_t waitMask) {
  Bucket* table = bucketTable();
  const std::uint64_t key = keyOf(word);
  Bucket& bucket = table[key & (kBucketCount - 1)];

  Waiter waiter;
  waiter.key = key;
  waiter.table = table;
  waiter.mask = waitMask;
  {
    platform::MutexLock bucketLock(bucket.mutex);
    // Count the waiter before looking at the word. A waker changes the word and then reads the
    // count without the lock; counting after the check would let a wake that falls between the
    // two see no waiter while this thread goes to sleep on the old value.
    bucket.waiters.fetch_add(1, std::memory_order_seq_cst);
    if (word->load(std::memory_order_seq_cst) != expected) {
      bucket.waiters.fetch_sub(1, std::memory_order_seq_cst);
      return FutexResult::kValueChanged;
    }
    bucket.append(&waiter);
  }

  bool woken;
  {
    platform::UniqueLock lock(waiter.mutex);
    auto isWoken = [&]() KV_REQUIRES(waiter.mutex) { return waiter.woken; };
    if (steadyDeadline) {
      woken = waiter.cond.wait_until(lock, *steadyDeadline, isWoken);
    } else if (systemDeadline) {
      woken = waiter.cond.wait_until(lock, *systemDeadline, isWoken);
    } else {
      waiter.cond.wait(lock, isWoken);
      woken = true;
    }
  }
  if (woken) {
    return FutexResult::kAwoken;
  }
  // Timed out: a waker may have taken the record off the list in the meantime.
  platform::MutexLock bucketLock(bucket.mutex);
  {
    platform::MutexLock lock(waiter.mutex);
    if (waiter.woken) {
      return FutexResult::kAwoken;
    }
  }
  bucket.unlink(&waiter);
  return FutexResult::kTimedOut;
}

namespace detail {

int futexWakeEmulated(const std::atomic<std::uint32_t>* word, int count, std::uint32_t wakeMask) {
  Bucket* table = bucketTable();
  const std::uint64_t key = keyOf(word);
  Bucket& bucket = table[key & (kBucketCount - 1)];
  if (bucket.waiters.load(std::memory_order_seq_cst) == 0) {
    return 0;
  }
  int woken = 0;
  platform::MutexLock bucketLock(bucket.mutex);
  for (Waiter* w = bucket.head; w != nullptr && woken < count;) {
    Waiter* next = w->next;
    if (w->key == key && w->table == table && (w->mask & wakeMask) != 0) {
      bucket.unlink(w);
      platform::MutexLock lock(w->mutex);
      w->woken = true;
      w->cond.notify_one();
      ++woken;
    }
    w = next;
  }
  return woken;
}

}  // namespace detail
}  // namespace brindle
