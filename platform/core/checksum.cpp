#include "platform/core/checksum.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace platform {

uint32_t crc32(std::string_view bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt: feed the bytes in pieces that fit.
  while (!bytes.empty()) {
    const auto piece = static_cast<uInt>(std::min<size_t>(bytes.size(), 1u << 30));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), piece);
    bytes.remove_prefix(piece);
  }
  return static_cast<uint32_t>(crc);
}

uint32_t crc32Combine(uint32_t crcA, uint32_t crcB, uint64_t lengthB) {
  // zlib takes the length as a signed 64-bit offset: a longer run is shifted over in steps
  // (combining with 0 only shifts).
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<z_off64_t>::max());
  uLong crc = crcA;
  while (lengthB > kMax) {
    crc = crc32_combine64(crc, 0, static_cast<z_off64_t>(kMax));
    lengthB -= kMax;
  }
  return static_cast<uint32_t>(crc32_combine64(crc, crcB, static_cast<z_off64_t>(lengthB)));
}

}  // namespace platform
