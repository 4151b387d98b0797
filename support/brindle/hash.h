// Non-cryptographic hashes of brindle: SpookyHash V2 (128- and 64-bit), Thomas Wang's integer
// mixes and a 128-to-64-bit combiner. All are pure functions, safe from any thread. The values are
// stable across runs and builds: node-key identifiers and stored data derive from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brindle::hash {

// SpookyHash V2 of `length` bytes. *hash1 and *hash2 carry the two seed words in and the two
// hash words out. Inputs below 192 bytes take the short path.
void spookyHashV2Hash128(const void* data, std::size_t length, uint64_t* hash1, uint64_t* hash2);

// The first hash word of spookyHashV2Hash128 with both seed words set to `seed`.
inline uint64_t spookyHashV2Hash64(const void* data, std::size_t length, uint64_t seed) {
  uint64_t hash1 = seed;
  uint64_t hash2 = seed;
  spookyHashV2Hash128(data, length, &hash1, &hash2);
  return hash1;
}

// spookyHashV2Hash64 of the bytes of `text` with seed 0.
inline uint64_t hashStringSpooky64(std::string_view text) {
  return spookyHashV2Hash64(text.data(), text.size(), 0);
}

// Thomas Wang's 64-bit to 64-bit integer mix.
constexpr uint64_t wangMix64(uint64_t k) {
  k = ~k + (k << 21);
  k ^= k >> 24;
  k = k * 265;
  k ^= k >> 14;
  k = k * 21;
  k ^= k >> 28;
  k = k + (k << 31);
  return k;
}

// The steps of Thomas Wang's 64-bit to 32-bit hash, keeping all 64 bits; callers that want the
// 32-bit hash take the low half.
constexpr uint64_t mix64(uint64_t k) {
  k = ~k + (k << 18);
  k ^= k >> 31;
  k = k * 21;
  k ^= k >> 11;
  k = k * 65;
  k ^= k >> 22;
  return k;
}

// Combines two 64-bit hashes into one (order matters).
constexpr uint64_t mix128to64(uint64_t upper, uint64_t lower) {
  constexpr uint64_t kMul = 0x9DDFEA08EB382D69ULL;
  uint64_t a = (lower ^ upper) * kMul;
  a ^= (a >> 47);
  uint64_t b = (upper ^ a) * kMul;
  b ^= (b >> 47);
  b *= kMul;
  return b;
}

}  // namespace brindle::hash
