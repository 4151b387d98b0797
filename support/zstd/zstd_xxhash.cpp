// XXH64 exactly as published (constants, 32-byte stripes of four lanes, length folded in at the
// end, 8/4/1-byte tail rounds and the final avalanche). Input is read little-endian.
#include "support/zstd/zstd_xxhash.h"

#include <cstring>

namespace zstd {
namespace {

// Hashes a byte stream given in pieces of arbitrary size, with four lanes, a byte count and a
// partial stripe as state. zstdXXH64Reset must come first, since it derives the lanes from the
// seed; zstdXXH64Update then folds full stripes into the lanes and carries the remainder over to
// the next call, so how the input is split does not change the digest. xxh64Digest combines lanes,
// count and leftover bytes in local variables.
constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t kPrime5 = 0x27D4EB2F165667C5ULL;

// r must lie between 1 and 63: r = 0 would shift a 64-bit value right by 64, which is undefined.
inline std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline std::uint64_t read64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // the build targets little-endian machines only
}

inline std::uint32_t read32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline std::uint64_t round(std::uint64_t acc, std::uint64_t input) {
  acc += input * kPrime2;
  acc = rotl(acc, 31);
  return acc * kPrime1;
}

inline std::uint64_t mergeRound(std::uint64_t acc, std::uint64_t value) {
  acc ^= round(0, value);
  return acc * kPrime1 + kPrime4;
}

inline void consumeStripe(std::uint64_t* acc, const std::uint8_t* p) {
  acc[0] = round(acc[0], read64(p));
  acc[1] = round(acc[1], read64(p + 8));
  acc[2] = round(acc[2], read64(p + 16));
  acc[3] = round(acc[3], read64(p + 24));
}

}  // namespace

void zstdXXH64Reset(zstdXXH64State* state, std::uint64_t seed) {
  *state = zstdXXH64State{};
  state->accumulators[0] = seed + kPrime1 + kPrime2;
  state->accumulators[1] = seed + kPrime2;
  state->accumulators[2] = seed;
  state->accumulators[3] = seed - kPrime1;
}

void zstdXXH64Update(zstdXXH64State* state, const void* bytes, std::size_t length) {
  if (bytes == nullptr) return;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  const std::uint8_t* const end = p + length;
  state->totalLength += length;

  // stripeFill stays below 32 between calls. With 20 bytes buffered, 50 new ones make 70: 12
  // complete the stripe, 32 go through the loop below and 6 are buffered again.
  if (state->stripeFill + length < 32) {  // not enough for a stripe: only buffer
    std::memcpy(state->stripe + state->stripeFill, p, length);
    state->stripeFill += static_cast<std::uint32_t>(length);
    return;
  }
  if (state->stripeFill != 0) {  // complete the buffered stripe first
    const std::size_t take = 32 - state->stripeFill;
    std::memcpy(state->stripe + state->stripeFill, p, take);
    consumeStripe(state->accumulators, state->stripe);
    p += take;
    state->stripeFill = 0;
  }
  if (end - p >= 32) {
    std::uint64_t acc[4] = {state->accumulators[0], state->accumulators[1], state->accumulators[2],
                            state->accumulators[3]};
    // At least 32 bytes remain here, so limit lies inside the input and the last pass cannot read
    // past end.
    const std::uint8_t* const limit = end - 32;
    do {
      consumeStripe(acc, p);
      p += 32;
    } while (p <= limit);
    // The loop worked on a copy, so its lanes must be stored back before the next update or
    // digest.
    std::memcpy(state->accumulators, acc, sizeof acc);
  }
  if (p < end) {
    std::memcpy(state->stripe, p, static_cast<std::size_t>(end - p));
    state->stripeFill = static_cast<std::uint32_t>(end - p);
  }
}

std::uint64_t xxh64Digest(const zstdXXH64State* state) {
  const std::uint64_t* acc = state->accumulators;
  std::uint64_t h;
  // From 32 bytes on, at least one stripe has been folded in. Below that the lanes still hold
  // their reset values, which is why lane 2 yields the seed.
  if (state->totalLength >= 32) {
    h = rotl(acc[0], 1) + rotl(acc[1], 7) + rotl(acc[2], 12) + rotl(acc[3], 18);
    h = mergeRound(h, acc[0]);
    h = mergeRound(h, acc[1]);
    h = mergeRound(h, acc[2]);
    h = mergeRound(h, acc[3]);
  } else {
    h = acc[2] /* the seed */ + kPrime5;
  }
  h += state->totalLength;

  // At most 31 bytes are left; 31 take three 8-byte rounds, one 4-byte round and three single-byte
  // rounds.
  const std::uint8_t* p = state->stripe;
  const std::uint8_t* const end = p + state->stripeFill;
  while (end - p >= 8) {
    h ^= round(0, read64(p));
    h = rotl(h, 27) * kPrime1 + kPrime4;
    p += 8;
  }
  if (end - p >= 4) {
    h ^= static_cast<std::uint64_t>(read32(p)) * kPrime1;
    h = rotl(h, 23) * kPrime2 + kPrime3;
    p += 4;
  }
  while (p < end) {
    h ^= (*p) * kPrime5;
    h = rotl(h, 11) * kPrime1;
    ++p;
  }
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

std::uint64_t zstdXXH64(const void* bytes, std::size_t length, std::uint64_t seed) {
  zstdXXH64State state;
  zstdXXH64Reset(&state, seed);
  zstdXXH64Update(&state, bytes, length);
  return xxh64Digest(&state);
}

}  // namespace zstd
