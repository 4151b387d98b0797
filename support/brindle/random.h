// Secure random bytes from "/dev/urandom", buffered per thread, and a per-thread Mersenne
// Twister seeded from them.
//
// All random state is per thread (SingletonThreadLocal with tag RandomTag); after a fork the
// child never hands out bytes its parent also holds: a child fork handler advances a
// process-wide epoch and a device filled in an older epoch throws its buffer away. An unreadable
// random device is a fatal check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace brindle {

// Fills `buffer` with `length` bytes read straight from the random device.
void readSecureRandomBytes(void* buffer, std::size_t length);

struct RandomTag {};

// One thread's buffer of device bytes.
class BufferedRandomDevice {
 public:
  static constexpr std::size_t kBufferSize = 128;

  BufferedRandomDevice();
  // Fills `data` with `size` bytes: from the buffer while it lasts; requests of at least the
  // buffer size go straight to the device.
  void get(void* data, std::size_t size);

  // The calling thread's device.
  static BufferedRandomDevice& forThisThread();

  std::size_t bytesLeftForTesting() const { return kBufferSize - position_; }

 private:
  void getSlow(unsigned char* data, std::size_t size);

  std::int64_t epoch_ = -1;
  unsigned char buffer_[kBufferSize];
  std::size_t position_ = kBufferSize;  // at the end when empty
};

// The next 32-bit output of the calling thread's mt19937, which is seeded on the thread's first
// use with 624 words from the thread's buffered device.
class ThreadLocalPRNG {
 public:
  using result_type = std::uint32_t;
  static constexpr result_type min() { return std::numeric_limits<result_type>::min(); }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()();
};

}  // namespace brindle
