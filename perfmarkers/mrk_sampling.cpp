// The marker CRC-32 functions (over the platform's zlib CRC-32) and the default metadata masks.
#include "perfmarkers/mrk_sampling.h"

#include <string_view>

#include "platform/formats/checksum.h"

namespace halvern::perflogger {

// Gives the names of the sampling methods, CRC-32 values over bytes and integers, and a default
// metadata mask for each marker id. The two direct checksum functions meet in `mrkCrc32`, which
// hands the bytes to the platform. A method code outside 0 to 9, negative ones included, has no
// name and gives null.
const char* mrkSamplingMethodName(int32_t method) {
  static const char* const kNames[] = {"missing_config", "always_on", "random_sampling", "per_session",
                                       "per_user",       "block_listed", "unset",         "block_listeners",
                                       "outside_sampling", "client_fallback"};
  return method >= 0 && method <= 9 ? kNames[method] : nullptr;
}

uint32_t mrkCrc32(const void* bytes, size_t length) {
  // An empty input returns before `bytes` is used, so the pointer may then be null.
  if (length == 0) return 0;
  return platform::crc32(std::string_view(static_cast<const char*>(bytes), length));
}

uint32_t mrkCrc32OfInt32(int32_t value) {
  // Shifting an unsigned copy fixes the byte order whatever the host's: 0x01020304 is hashed as 04
  // 03 02 01.
  const auto u = static_cast<uint32_t>(value);
  const char bytes[4] = {static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16),
                         static_cast<char>(u >> 24)};
  return mrkCrc32(bytes, sizeof bytes);
}

uint32_t mrkCrc32ExtendZeros(uint32_t crc, uint32_t xorValue, uint64_t length) {
  return platform::crc32Combine(crc, xorValue, length);
}

uint64_t DefaultMetadataProviderConfiguration::metadataMask(int32_t markerId) const {
  switch (markerId) {
    case 0xA00C7: case 0xA00F2: case 0xA00F3: case 0x800015: case 0x800016: case 0xB30005: case 0xB30006:
    case 0x1D0021: case 0x20001E: case 0x350012: case 0x78001B: case 0x780024: case 0x80001B: case 0x800443:
    case 0x8006D1: case 0x802FE5: case 0x80339E: case 0x940001: case 0xCA0015: case 0xCA0019: case 0xCA001B:
    case 0xCA0030: case 0xEA000B: case 0x13E0002: case 0x1A20001: case 0x18D0001:
      return 0x80160C008FULL;
    // 0x4A has bits 1, 3 and 6 set, so it asks for the providers with bit numbers 2, 4 and 7.
    case 0x3D000C: return 0x4A;
    case 0x18B0002: return 0x40;
    case 0x1A00001: case 0x1A00002: return 0x8;
    case 0xFC0001: return 0x42;
    case 0x11B0001: case 0x11B0003: return 0x6;
    case 0x2840001: return 0x40009;
    default: return 0;
  }
}

}  // namespace halvern::perflogger
