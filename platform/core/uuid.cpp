// Version 4 UUIDs from the kernel's random source.
#include "platform/core/uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>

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

// Small draws (UUIDs, seeds, name suffixes: a dozen at start-up) come from a per-thread block of
// kernel bytes fetched in one call, each byte handed out once. A forked child starts with its
// parent's block: it is dropped in the child (the fork handler runs on the forking thread, the
// child's only one), so the two processes never hand out the same bytes.
constexpr size_t kBlockBytes = 256;
constexpr size_t kLargestBufferedDraw = 32;
struct Block {
  uint8_t bytes[kBlockBytes];
  size_t used = kBlockBytes;  // all used: fetch before the next draw
};
thread_local Block tBlock;

void dropBlockInChild() { tBlock.used = kBlockBytes; }

}  // namespace

void fillRandomBytes(void* out, size_t count) {
  auto* bytes = static_cast<uint8_t*>(out);
  if (count > kLargestBufferedDraw) return fillFromKernel(bytes, count);
  static std::once_flag forkHandler;
  std::call_once(forkHandler, [] { (void)pthread_atfork(nullptr, nullptr, dropBlockInChild); });
  Block& block = tBlock;
  if (kBlockBytes - block.used < count) {
    fillFromKernel(block.bytes, kBlockBytes);
    block.used = 0;
  }
  std::memcpy(bytes, block.bytes + block.used, count);
  // Handed out bytes do not stay behind in the block.
  std::memset(block.bytes + block.used, 0, count);
  block.used += count;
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
