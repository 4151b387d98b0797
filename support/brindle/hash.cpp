// SpookyHash V2 (hash.h), as its author published it: inputs of 192 bytes or more run through a
// 12-word state in 96-byte blocks, the last partial block zero-padded with its length in its final
// byte; shorter inputs take the 4-word short path in 32-byte steps. Words are read little-endian
// with memcpy, so any alignment is fine.
#include "support/brindle/hash.h"

#include <cstring>

namespace brindle::hash {
namespace {

constexpr std::size_t kNumVars = 12;
constexpr std::size_t kBlockSize = kNumVars * 8;  // 96
constexpr std::size_t kBufSize = 2 * kBlockSize;  // 192: below this, the short path
// Fills the state words that the caller's two seeds don't reach. Changing it changes every hash,
// and stored data derives from them.
constexpr uint64_t kConst = 0xDEADBEEFDEADBEEFULL;

// `k` must be 1 to 63: with 0 the right shift would be by 64, which is undefined. The callers here
// pass constants within that range.
inline uint64_t rot64(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

inline uint64_t read64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint32_t read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Row i adds data word i to s[i], then stirs s[i+2], s[i+11] and s[i], with indices taken modulo
// 12. Each row uses what the row before it left, so rows can't be reordered. It reads a full 96
// bytes from `data`.
inline void mix(const uint8_t* data, uint64_t* s) {
  uint64_t d[kNumVars];
  std::memcpy(d, data, sizeof d);
  s[0] += d[0];   s[2] ^= s[10];  s[11] ^= s[0];  s[0] = rot64(s[0], 11);   s[11] += s[1];
  s[1] += d[1];   s[3] ^= s[11];  s[0] ^= s[1];   s[1] = rot64(s[1], 32);   s[0] += s[2];
  s[2] += d[2];   s[4] ^= s[0];   s[1] ^= s[2];   s[2] = rot64(s[2], 43);   s[1] += s[3];
  s[3] += d[3];   s[5] ^= s[1];   s[2] ^= s[3];   s[3] = rot64(s[3], 31);   s[2] += s[4];
  s[4] += d[4];   s[6] ^= s[2];   s[3] ^= s[4];   s[4] = rot64(s[4], 17);   s[3] += s[5];
  s[5] += d[5];   s[7] ^= s[3];   s[4] ^= s[5];   s[5] = rot64(s[5], 28);   s[4] += s[6];
  s[6] += d[6];   s[8] ^= s[4];   s[5] ^= s[6];   s[6] = rot64(s[6], 39);   s[5] += s[7];
  s[7] += d[7];   s[9] ^= s[5];   s[6] ^= s[7];   s[7] = rot64(s[7], 57);   s[6] += s[8];
  s[8] += d[8];   s[10] ^= s[6];  s[7] ^= s[8];   s[8] = rot64(s[8], 55);   s[7] += s[9];
  s[9] += d[9];   s[11] ^= s[7];  s[8] ^= s[9];   s[9] = rot64(s[9], 54);   s[8] += s[10];
  s[10] += d[10]; s[0] ^= s[8];   s[9] ^= s[10];  s[10] = rot64(s[10], 22); s[9] += s[11];
  s[11] += d[11]; s[1] ^= s[9];   s[10] ^= s[11]; s[11] = rot64(s[11], 46); s[10] += s[0];
}

// The same wrap-around pattern as mix() but with no input: row i changes h[i+11], h[i+2] and
// h[i+1], modulo 12.
inline void endPartial(uint64_t* h) {
  h[11] += h[1];  h[2] ^= h[11];  h[1] = rot64(h[1], 44);
  h[0] += h[2];   h[3] ^= h[0];   h[2] = rot64(h[2], 15);
  h[1] += h[3];   h[4] ^= h[1];   h[3] = rot64(h[3], 34);
  h[2] += h[4];   h[5] ^= h[2];   h[4] = rot64(h[4], 21);
  h[3] += h[5];   h[6] ^= h[3];   h[5] = rot64(h[5], 38);
  h[4] += h[6];   h[7] ^= h[4];   h[6] = rot64(h[6], 33);
  h[5] += h[7];   h[8] ^= h[5];   h[7] = rot64(h[7], 10);
  h[6] += h[8];   h[9] ^= h[6];   h[8] = rot64(h[8], 13);
  h[7] += h[9];   h[10] ^= h[7];  h[9] = rot64(h[9], 38);
  h[8] += h[10];  h[11] ^= h[8];  h[10] = rot64(h[10], 53);
  h[9] += h[11];  h[0] ^= h[9];   h[11] = rot64(h[11], 42);
  h[10] += h[0];  h[1] ^= h[10];  h[0] = rot64(h[0], 54);
}

// Adds the last block straight into the state, without mix(); the three endPartial() passes do the
// spreading. All 96 bytes are read, so the caller must pad.
inline void end(const uint8_t* data, uint64_t* h) {
  for (std::size_t i = 0; i < kNumVars; ++i) h[i] += read64(data + 8 * i);
  endPartial(h);
  endPartial(h);
  endPartial(h);
}

// Twelve dependent steps, going three times round the four words. Swapping two steps or changing a
// rotation gives different hashes.
inline void shortMix(uint64_t& h0, uint64_t& h1, uint64_t& h2, uint64_t& h3) {
  h2 = rot64(h2, 50);  h2 += h3;  h0 ^= h2;
  h3 = rot64(h3, 52);  h3 += h0;  h1 ^= h3;
  h0 = rot64(h0, 30);  h0 += h1;  h2 ^= h0;
  h1 = rot64(h1, 41);  h1 += h2;  h3 ^= h1;
  h2 = rot64(h2, 54);  h2 += h3;  h0 ^= h2;
  h3 = rot64(h3, 48);  h3 += h0;  h1 ^= h3;
  h0 = rot64(h0, 38);  h0 += h1;  h2 ^= h0;
  h1 = rot64(h1, 37);  h1 += h2;  h3 ^= h1;
  h2 = rot64(h2, 62);  h2 += h3;  h0 ^= h2;
  h3 = rot64(h3, 34);  h3 += h0;  h1 ^= h3;
  h0 = rot64(h0, 5);   h0 += h1;  h2 ^= h0;
  h1 = rot64(h1, 36);  h1 += h2;  h3 ^= h1;
}

// The last step writes h0 and h1, the two words that shortHash() returns.
inline void shortEnd(uint64_t& h0, uint64_t& h1, uint64_t& h2, uint64_t& h3) {
  h3 ^= h2;  h2 = rot64(h2, 15);  h3 += h2;
  h0 ^= h3;  h3 = rot64(h3, 52);  h0 += h3;
  h1 ^= h0;  h0 = rot64(h0, 26);  h1 += h0;
  h2 ^= h1;  h1 = rot64(h1, 51);  h2 += h1;
  h3 ^= h2;  h2 = rot64(h2, 28);  h3 += h2;
  h0 ^= h3;  h3 = rot64(h3, 9);   h0 += h3;
  h1 ^= h0;  h0 = rot64(h0, 47);  h1 += h0;
  h2 ^= h1;  h1 = rot64(h1, 54);  h2 += h1;
  h3 ^= h2;  h2 = rot64(h2, 32);  h3 += h2;
  h0 ^= h3;  h3 = rot64(h3, 25);  h0 += h3;
  h1 ^= h0;  h0 = rot64(h0, 63);  h1 += h0;
}

// 60 bytes, for example, take one 32-byte step, one 16-byte step and a 12-byte tail. With length 0
// nothing is read through `p`.
void shortHash(const uint8_t* p, std::size_t length, uint64_t* hash1, uint64_t* hash2) {
  std::size_t remainder = length % 32;
  uint64_t a = *hash1;
  uint64_t b = *hash2;
  uint64_t c = kConst;
  uint64_t d = kConst;
  if (length > 15) {
    const uint8_t* end = p + (length / 32) * 32;
    for (; p < end; p += 32) {
      c += read64(p);
      d += read64(p + 8);
      shortMix(a, b, c, d);
      // These two words go in after the mix; the next shortMix() or the closing shortEnd() stirs
      // them.
      a += read64(p + 16);
      b += read64(p + 24);
    }
    // Leaves `remainder` at 0 to 15, which the switch below covers in full, and `p` at the first
    // tail byte.
    if (remainder >= 16) {
      c += read64(p);
      d += read64(p + 8);
      shortMix(a, b, c, d);
      p += 16;
      remainder -= 16;
    }
  }
  // Only the low 8 bits of the length survive the shift, enough for lengths below 192. Tail bytes
  // 8 to 14 are shifted by at most 48, so they leave this top byte free.
  d += static_cast<uint64_t>(length) << 56;
  // Bytes 0 to 7 of the tail go into `c`, the rest into `d`. A tail of 13 adds p[12] shifted by
  // 32, falls through to read p[8] to p[11] as one word, then p[0] to p[7], and stops.
  switch (remainder) {
    case 15:
      d += static_cast<uint64_t>(p[14]) << 48;
      [[fallthrough]];
    case 14:
      d += static_cast<uint64_t>(p[13]) << 40;
      [[fallthrough]];
    case 13:
      d += static_cast<uint64_t>(p[12]) << 32;
      [[fallthrough]];
    case 12:
      d += read32(p + 8);
      c += read64(p);
      break;
    case 11:
      d += static_cast<uint64_t>(p[10]) << 16;
      [[fallthrough]];
    case 10:
      d += static_cast<uint64_t>(p[9]) << 8;
      [[fallthrough]];
    case 9:
      d += static_cast<uint64_t>(p[8]);
      [[fallthrough]];
    case 8:
      c += read64(p);
      break;
    case 7:
      c += static_cast<uint64_t>(p[6]) << 48;
      [[fallthrough]];
    case 6:
      c += static_cast<uint64_t>(p[5]) << 40;
      [[fallthrough]];
    case 5:
      c += static_cast<uint64_t>(p[4]) << 32;
      [[fallthrough]];
    case 4:
      c += read32(p);
      break;
    case 3:
      c += static_cast<uint64_t>(p[2]) << 16;
      [[fallthrough]];
    case 2:
      c += static_cast<uint64_t>(p[1]) << 8;
      [[fallthrough]];
    case 1:
      c += static_cast<uint64_t>(p[0]);
      break;
    // Reached when the length is a multiple of 16, zero included.
    case 0:
      c += kConst;
      d += kConst;
      break;
  }
  shortEnd(a, b, c, d);
  *hash1 = a;
  *hash2 = b;
}

}  // namespace

void spookyHashV2Hash128(const void* data, std::size_t length, uint64_t* hash1, uint64_t* hash2) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (length < kBufSize) {
    shortHash(p, length, hash1, hash2);
    return;
  }
  uint64_t h[kNumVars];
  // Seed one, seed two and the constant repeat four times across the 12 words.
  h[0] = h[3] = h[6] = h[9] = *hash1;
  h[1] = h[4] = h[7] = h[10] = *hash2;
  h[2] = h[5] = h[8] = h[11] = kConst;

  // For 200 bytes this is 192 bytes in: two blocks are mixed and 8 bytes remain.
  const uint8_t* blocksEnd = p + (length / kBlockSize) * kBlockSize;
  for (; p < blocksEnd; p += kBlockSize) mix(p, h);

  // Counted from `data` because the loop has moved `p`. It is 0 to 95, so the block's last byte is
  // never input and can hold the count.
  const std::size_t remainder = length - static_cast<std::size_t>(blocksEnd - static_cast<const uint8_t*>(data));
  uint8_t last[kBlockSize];
  std::memcpy(last, blocksEnd, remainder);
  std::memset(last + remainder, 0, kBlockSize - remainder);
  // Tells real trailing zeros from padding. When the length is a multiple of 96 the block is all
  // zeros, and end() still runs on it.
  last[kBlockSize - 1] = static_cast<uint8_t>(remainder);
  end(last, h);
  *hash1 = h[0];
  *hash2 = h[1];
}

}  // namespace brindle::hash
