// The backward bit reader shared by all FSE and Huffman decoding (RFC 8878 section 4.1), and the
// little-endian load helpers of the decoder.
//
// Bit layout: a bitstream is written forward and read backward. Its last byte holds an end marker,
// the highest set bit, above which the bits are padding; reading starts just below the marker and
// moves towards the first byte. The reader keeps a 64-bit container loaded from the 8 bytes ending
// at `ptr` (little-endian), and `bitsConsumed` counts the bits taken from the top of the container.
// A stream is completely consumed when `ptr` is at the stream start and exactly 64 bits are used.
// Reads past the end of the data (a corrupt stream) shift in zeros and push `bitsConsumed` above
// 64; shifts are masked so that this stays defined, and the completion check then fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zstd {

// Decoding loops keep readers in locals; forcing these inline keeps the readers' addresses from
// escaping, so output stores are known not to alias them.
#define ZSTD_BIT_INLINE inline __attribute__((always_inline))

// Hot entry points (sequence and Huffman decoding) are compiled twice, plain and for CPUs with
// BMI2 (shifts by a register without flag updates, which the bit reader does all the time); the
// dynamic loader picks one once. Their helpers are forced inline so that they are cloned too.
// Not under ThreadSanitizer: the loader runs the choosing function before the sanitizer's runtime
// is up, and the instrumented function crashes there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define ZSTD_DISPATCH __attribute__((target_clones("bmi2", "default")))
#else
#define ZSTD_DISPATCH
#endif

inline std::uint16_t zstdRead16(const void* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;  // little-endian machines only
}
inline std::uint32_t zstdRead24(const void* p) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return b[0] | (b[1] << 8) | (static_cast<std::uint32_t>(b[2]) << 16);
}
inline std::uint32_t zstdRead32(const void* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t zstdRead64(const void* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

/// floor(log2(v)) for v > 0.
inline unsigned zstdHighBit(std::uint32_t v) {
  return 31u - static_cast<unsigned>(__builtin_clz(v));
}

enum class BitReload { unfinished, endOfBuffer, completed, overflow };

struct zstdBitReader {
  std::uint64_t container = 0;
  unsigned bitsConsumed = 0;
  const std::uint8_t* ptr = nullptr;
  const std::uint8_t* start = nullptr;
  const std::uint8_t* limitPtr = nullptr;  // start + 8: reloads from here on need no checks
};

/// Initialises `reader` over `size` bytes. Returns false for an empty stream or a last byte of 0
/// (no end marker). Streams shorter than 8 bytes are loaded byte by byte.
[[nodiscard]] inline bool zstdBitReaderInit(zstdBitReader* reader, const void* src,
                                            std::size_t size) {
  if (size < 1) return false;
  const auto* s = static_cast<const std::uint8_t*>(src);
  reader->start = s;
  reader->limitPtr = s + 8;
  const std::uint8_t last = s[size - 1];
  if (last == 0) return false;
  if (size >= 8) {
    reader->ptr = s + size - 8;
    reader->container = zstdRead64(reader->ptr);
    reader->bitsConsumed = 8 - zstdHighBit(last);
  } else {
    reader->ptr = s;
    std::uint64_t c = 0;
    for (std::size_t i = 0; i < size; ++i) c |= static_cast<std::uint64_t>(s[i]) << (8 * i);
    reader->container = c;
    reader->bitsConsumed = 8 - zstdHighBit(last) + static_cast<unsigned>(8 - size) * 8;
  }
  return true;
}

/// The next `n` bits (0..57) without consuming them.
ZSTD_BIT_INLINE std::uint64_t zstdBitStreamLook(const zstdBitReader* r, unsigned n) {
  return ((r->container << (r->bitsConsumed & 63)) >> 1) >> ((63 - n) & 63);
}
/// The next `n` bits, n >= 1.
ZSTD_BIT_INLINE std::uint64_t zstdBitStreamLookFast(const zstdBitReader* r, unsigned n) {
  return (r->container << (r->bitsConsumed & 63)) >> ((64 - n) & 63);
}
ZSTD_BIT_INLINE void zstdBitStreamSkip(zstdBitReader* r, unsigned n) { r->bitsConsumed += n; }

/// Reads `n` bits (0..57).
ZSTD_BIT_INLINE std::uint64_t zstdBitStreamReadBits(zstdBitReader* r, unsigned n) {
  const std::uint64_t v = zstdBitStreamLook(r, n);
  r->bitsConsumed += n;
  return v;
}
/// Reads `n` bits, n >= 1.
ZSTD_BIT_INLINE std::uint64_t zstdBitStreamReadBitsFast(zstdBitReader* r, unsigned n) {
  const std::uint64_t v = zstdBitStreamLookFast(r, n);
  r->bitsConsumed += n;
  return v;
}

/// Refills the container by whole bytes, never reading before the stream start.
ZSTD_BIT_INLINE BitReload zstdBitStreamReload(zstdBitReader* r) {
  if (r->bitsConsumed > 64) return BitReload::overflow;
  if (r->ptr >= r->limitPtr) {
    r->ptr -= r->bitsConsumed >> 3;
    r->bitsConsumed &= 7;
    r->container = zstdRead64(r->ptr);
    return BitReload::unfinished;
  }
  if (r->ptr == r->start)
    return r->bitsConsumed < 64 ? BitReload::endOfBuffer : BitReload::completed;
  unsigned bytes = r->bitsConsumed >> 3;
  BitReload result = BitReload::unfinished;
  if (r->ptr - bytes < r->start) {
    bytes = static_cast<unsigned>(r->ptr - r->start);
    result = BitReload::endOfBuffer;
  }
  r->ptr -= bytes;
  r->bitsConsumed -= bytes * 8;
  r->container = zstdRead64(r->ptr);
  return result;
}

/// Reload for hot loops where the caller has proved that `ptr` stays at least 8 bytes past
/// `start` after moving back by the consumed bytes.
ZSTD_BIT_INLINE void zstdBitStreamReloadFast(zstdBitReader* r) {
  r->ptr -= r->bitsConsumed >> 3;
  r->bitsConsumed &= 7;
  r->container = zstdRead64(r->ptr);
}

ZSTD_BIT_INLINE bool zstdBitStreamFinished(const zstdBitReader* r) {
  return r->ptr == r->start && r->bitsConsumed == 64;
}

}  // namespace zstd
