// Big-endian fields of the formats this layer reads itself (PNG chunk headers, ICC profile
// headers) and little-endian ones (EXIF blocks of Intel order, BMP headers), internal to
// platform/images.
#pragma once

#include <cstdint>

namespace platform {

/// The 32-bit big-endian number at `bytes`.
inline uint32_t bigEndian32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

/// The 16-bit little-endian number at `bytes`.
inline uint16_t littleEndian16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[1] << 8 | bytes[0]); }

/// The 32-bit little-endian number at `bytes`.
inline uint32_t littleEndian32(const uint8_t* bytes) {
  return uint32_t{bytes[3]} << 24 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[1]} << 8 | bytes[0];
}

/// Writes `value` as a 32-bit big-endian number at `bytes`.
inline void putBigEndian32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

}  // namespace platform
