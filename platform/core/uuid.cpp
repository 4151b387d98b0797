// Version 4 UUIDs from the kernel's random source.
#include "platform/core/uuid.h"

#include <sys/random.h>

#include <cctype>
#include <cstdint>
#include <random>

namespace platform {

void fillRandomBytes(void* out, size_t count) {
  auto* bytes = static_cast<uint8_t*>(out);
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
