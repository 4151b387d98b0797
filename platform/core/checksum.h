// Checksums over bytes, from zlib (the only code that includes it).
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

/// The CRC-32 of zlib (polynomial 0xEDB88320, reflected), starting from 0, over `bytes`.
[[nodiscard]] uint32_t crc32(std::string_view bytes);

/// zlib's crc32_combine: the CRC-32 of A followed by B from crc(A), crc(B) and B's length. With
/// `crcB` 0 it is `crcA` run on over `lengthB` zero bytes without the final and initial inversion.
[[nodiscard]] uint32_t crc32Combine(uint32_t crcA, uint32_t crcB, uint64_t lengthB);

}  // namespace platform
