// Random bytes and the per-thread generator (random.h).
#include "support/brindle/random.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include "support/brindle/at_fork.h"
#include "support/brindle/check.h"
#include "support/brindle/thread_local.h"

namespace brindle {
namespace {

// Starts at 0 while a device's epoch_ starts at -1, so the first get() on a device finds a
// mismatch and treats its uninitialized buffer as empty.
std::atomic<std::int64_t> forkEpoch{0};
std::once_flag epochHandlerRegistered;

int randomDevice() {
  // Opened once per process and shared by its threads. A failed open is remembered too, so later
  // calls also return the negative value.
  static const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  return fd;
}

struct SeededGenerator {
  std::mt19937* operator()() const {
    constexpr std::size_t kWords = std::mt19937::state_size;  // 624
    std::uint32_t words[kWords];
    // 624 words are 2496 bytes, well over kBufferSize, so this read goes straight to the device
    // and leaves the thread's buffered bytes unused.
    BufferedRandomDevice::forThisThread().get(words, sizeof(words));
    std::seed_seq seq(std::begin(words), std::end(words));
    return new std::mt19937(seq);
  }
};

}  // namespace

void readSecureRandomBytes(void* buffer, std::size_t size) {
  const int randomFd = randomDevice();
  BRINDLE_PCHECK(randomFd >= 0);
  auto* out = static_cast<unsigned char*>(buffer);
  // Signed so that -1 can mark a failed read. End of file instead leaves a short count, which the
  // equality check below catches.
  ssize_t bytesRead = 0;
  while (static_cast<std::size_t>(bytesRead) < size) {
    ssize_t n = ::read(randomFd, out + bytesRead, size - static_cast<std::size_t>(bytesRead));
    if (n == -1) {
      if (errno == EINTR) {
        continue;
      }
      bytesRead = -1;
      break;
    }
    if (n == 0) {
      break;
    }
    bytesRead += n;
  }
  BRINDLE_PCHECK(bytesRead >= 0);
  BRINDLE_CHECK_EQ(size_t(bytesRead), size);
}

BufferedRandomDevice::BufferedRandomDevice() {
  // Each thread builds its own device, but the counter is process-wide and needs just one handler.
  std::call_once(epochHandlerRegistered, [] {
    detail::ForkHandlerList::append(&forkEpoch, nullptr, nullptr, [] { forkEpoch.fetch_add(1); });
  });
}

BufferedRandomDevice& BufferedRandomDevice::forThisThread() {
  return SingletonThreadLocal<BufferedRandomDevice, RandomTag>::get();
}

void BufferedRandomDevice::get(void* data, std::size_t size) {
  const std::int64_t epoch = forkEpoch.load(std::memory_order_relaxed);
  if (epoch != epoch_) {
    // Filled before a fork (or never): these bytes may also be the parent's.
    epoch_ = epoch;
    position_ = kBufferSize;
  }
  if (size <= kBufferSize - position_) {
    std::memcpy(data, buffer_ + position_, size);
    position_ += size;
    return;
  }
  getSlow(static_cast<unsigned char*>(data), size);
}

void BufferedRandomDevice::getSlow(unsigned char* data, std::size_t size) {
  if (size >= kBufferSize) {
    readSecureRandomBytes(data, size);
    return;
  }
  // The caller guarantees size > head, and size < kBufferSize means one refill is enough. With
  // position_ 100 and size 50, head is 28; after the refill the remaining 22 bytes come from the
  // buffer's start and position_ becomes 22.
  const std::size_t head = kBufferSize - position_;
  std::memcpy(data, buffer_ + position_, head);
  readSecureRandomBytes(buffer_, kBufferSize);
  position_ = size - head;
  std::memcpy(data + head, buffer_, position_);
}

ThreadLocalPRNG::result_type ThreadLocalPRNG::operator()() {
  return SingletonThreadLocal<std::mt19937, RandomTag, SeededGenerator>::get()();
}

}  // namespace brindle
