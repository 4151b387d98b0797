// Futex-style waiting on a 32-bit atomic word, emulated with a parking table of 256 buckets.
//
// A waiter sleeps only while the word still holds the value it expects; the check and the
// enqueue happen under the bucket's lock, so a wake that follows a change of the word is never
// missed. Wait and wake masks select which sleepers a wake reaches (a wake reaches a waiter when
// the masks share a bit). The read-write mutex (shared_mutex.h) sleeps here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace brindle {

enum class FutexResult {
  kValueChanged,  // the word no longer held the expected value; nothing slept
  kAwoken,        // a wake reached this waiter
  kTimedOut,      // the deadline passed first
};

// Sleeps until woken through `word` or until a deadline passes (no deadline: no time limit).
// Returns at once with kValueChanged when `*word != expected`.
FutexResult emulatedFutexWait(
    const std::atomic<std::uint32_t>* word, std::uint32_t expected,
    std::optional<std::chrono::system_clock::time_point> systemDeadline,
    std::optional<std::chrono::steady_clock::time_point> steadyDeadline, std::uint32_t waitMask);

namespace detail {
// Wakes up to `count` waiters on `word` whose wait mask shares a bit with `wakeMask`; returns the
// number woken.
int futexWakeEmulated(const std::atomic<std::uint32_t>* word, int count, std::uint32_t wakeMask);
}  // namespace detail

}  // namespace brindle
