// Checksums over bytes, from zlib (the only code that includes it).
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

/// The CRC-32 of zlib (polynomial 0xEDB88320, reflected), starting from 0, over `bytes`.
[[nodiscard]] uint32_t crc32(std::string_view bytes);

}  // namespace platform
