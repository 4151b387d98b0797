// A hash of short byte strings (keys of archives, property lists and field caches).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace platform {

/// A hash of short byte strings (dictionary keys, leaves), eight bytes a step: cheaper than the
/// standard library's for the few dozen bytes of an archive key, and spread well enough for the
/// power-of-two tables of the property-list writer, the keyed archiver and the storable
/// objects' field caches.
[[nodiscard]] inline size_t hashBytes(std::string_view bytes) {
  const char* p = bytes.data();
  const size_t n = bytes.size();
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, p + i, 8);
    h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  // The last 0 to 7 bytes as a little-endian word, read in two overlapping fixed-size loads rather
  // than through a copy of variable length (a call to memcpy for every key).
  const size_t rest = n - i;
  const char* q = p + i;
  uint64_t tail = 0;
  if (rest >= 4) {
    uint32_t low = 0;
    uint32_t high = 0;
    std::memcpy(&low, q, 4);
    std::memcpy(&high, q + rest - 4, 4);
    tail = low | (uint64_t{high} << (8 * (rest - 4)));
  } else if (rest >= 2) {
    uint16_t low = 0;
    uint16_t high = 0;
    std::memcpy(&low, q, 2);
    std::memcpy(&high, q + rest - 2, 2);
    tail = low | (uint64_t{high} << (8 * (rest - 2)));
  } else if (rest == 1) {
    tail = static_cast<unsigned char>(q[0]);
  }
  h = (h ^ tail) * 0x94D049BB133111EBull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

namespace detail {

// The first and the last `sizeof(Word)` bytes of a run of `n` (sizeof(Word) <= n <= 2 *
// sizeof(Word)), which together cover it: compared or copied with two loads each.
template <typename Word>
[[nodiscard]] inline bool sameEnds(const char* a, const char* b, size_t n) {
  Word a0 = 0, a1 = 0, b0 = 0, b1 = 0;
  std::memcpy(&a0, a, sizeof(Word));
  std::memcpy(&b0, b, sizeof(Word));
  std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

template <typename Word>
inline void copyEnds(char* to, const char* from, size_t n) {
  Word head = 0, tail = 0;
  std::memcpy(&head, from, sizeof(Word));
  std::memcpy(&tail, from + n - sizeof(Word), sizeof(Word));
  std::memcpy(to, &head, sizeof(Word));
  std::memcpy(to + n - sizeof(Word), &tail, sizeof(Word));
}

}  // namespace detail

/// Whether `n` bytes at `a` and `b` are equal: short runs (keys) compared in place, with fixed-size
/// loads that overlap, instead of through a call to memcmp.
[[nodiscard]] inline bool sameBytes(const char* a, const char* b, size_t n) {
  if (n > 64) return std::memcmp(a, b, n) == 0;
  if (n > 16) {
    uint64_t differ = 0;
    size_t i = 0;
    for (; i + 8 < n; i += 8) {
      uint64_t x = 0, y = 0;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      differ |= x ^ y;
    }
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return (differ | (x ^ y)) == 0;
  }
  if (n >= 8) return detail::sameEnds<uint64_t>(a, b, n);
  if (n >= 4) return detail::sameEnds<uint32_t>(a, b, n);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

/// Copies `n` bytes from `from` to `to` (not overlapping); short runs in place, as `sameBytes`
/// compares them.
inline void copyBytes(char* to, const char* from, size_t n) {
  if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n > 16) {
    // The first 16 bytes and the last 16 (overlapping): no call for the usual key's length.
    char head[16];
    char tail[16];
    std::memcpy(head, from, 16);
    std::memcpy(tail, from + n - 16, 16);
    std::memcpy(to, head, 16);
    std::memcpy(to + n - 16, tail, 16);
  } else if (n >= 8) {
    detail::copyEnds<uint64_t>(to, from, n);
  } else if (n >= 4) {
    detail::copyEnds<uint32_t>(to, from, n);
  } else {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

}  // namespace platform
