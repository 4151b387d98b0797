// Version 4 UUIDs from the kernel's random source.
#include "platform/objects/uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>

#include "platform/base/mutex.h"

namespace platform {

namespace {

// `count` bytes straight from the kernel.
void fillFromKernel(uint8_t* bytes, size_t count) {
  size_t got = 0;
  while (got < count) {
    ssize_t n = getrandom(bytes + got, count - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < count) {
    // getrandom cannot fail on a supported kernel once seeded; keep a fallback anyway.
    std::random_device rd;
    for (size_t i = got; i < count; ++i) bytes[i] = static_cast<uint8_t>(rd());
  }
}

// Small draws (UUIDs, seeds, name suffixes: a dozen at start-up) come from one process-wide block
// of kernel bytes fetched in one call, each byte handed out once, under a lock (a draw is a copy of
// a few bytes, so threads hardly ever wait on it). A forked child starts with its parent's block:
// it is dropped in the child, so the two processes never hand out the same bytes. The lock is held
// across fork() (taken by the prepare handler, released in both processes), so the child's copy
// of it is never held by a thread that does not exist there.
constexpr size_t kBlockBytes = 256;
constexpr size_t kLargestBufferedDraw = 32;
// Made before the program runs and never destroyed (its mutex and bytes need no destructor), so
// that no thread can be inside its set-up when another forks: a child would wait forever on a
// set-up that no thread of its own runs.
struct Block {
  platform::Mutex mutex;
  uint8_t bytes[kBlockBytes] = {};
  size_t used = kBlockBytes;  // all used: fetch before the next draw
};
constinit Block gBlock;

void lockBlockForFork() KV_ACQUIRE(gBlock.mutex) { gBlock.mutex.lock(); }
void unlockBlockInParent() KV_RELEASE(gBlock.mutex) { gBlock.mutex.unlock(); }
void dropBlockInChild() KV_RELEASE(gBlock.mutex) {
  gBlock.used = kBlockBytes;
  gBlock.mutex.unlock();
}
// The fork handlers, registered while the program starts, before any thread can draw.
[[maybe_unused]] const bool gForkHandlersRegistered =
    pthread_atfork(lockBlockForFork, unlockBlockInParent, dropBlockInChild) == 0;

}  // namespace

void fillRandomBytes(void* out, size_t count) {
  auto* bytes = static_cast<uint8_t*>(out);
  if (count > kLargestBufferedDraw) return fillFromKernel(bytes, count);
  Block& b = gBlock;
  platform::MutexLock lock(b.mutex);
  if (kBlockBytes - b.used < count) {
    fillFromKernel(b.bytes, kBlockBytes);
    b.used = 0;
  }
  std::memcpy(bytes, b.bytes + b.used, count);
  // Handed out bytes do not stay behind in the block.
  std::memset(b.bytes + b.used, 0, count);
  b.used += count;
}

uint64_t randomSeed() {
  uint64_t seed = 0;
  fillRandomBytes(&seed, sizeof seed);
  return seed;
}

std::string newUUIDString() {
  uint8_t b[16];
  fillRandomBytes(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

bool isUUIDString(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace platform
