// CRC-32 tables and the default metadata masks.
#include "perfmarkers/mrk_sampling.h"

#include <array>

namespace halvern::perflogger {

namespace {

// Builds the byte table of a reflected CRC of width 32 for `polynomial` (given unreflected).
constexpr std::array<uint32_t, 256> reflectedTable(uint32_t polynomial) {
  uint32_t reflected = 0;
  for (int bit = 0; bit < 32; ++bit) {
    if (polynomial & (1u << bit)) reflected |= 1u << (31 - bit);
  }
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ reflected : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr uint32_t kPolynomial = 0x04C11DB7;
constexpr uint32_t kReflected = 0xEDB88320;

const std::array<uint32_t, 256>& byteTable() {
  static const std::array<uint32_t, 256> table = reflectedTable(kPolynomial);
  return table;
}

// a * b modulo the polynomial, both reflected (bit 31 is x^0).
uint32_t multiplyModP(uint32_t a, uint32_t b) {
  uint32_t m = 1u << 31;
  uint32_t p = 0;
  for (;;) {
    if (a & m) {
      p ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = (b & 1) ? (b >> 1) ^ kReflected : b >> 1;
  }
  return p;
}

// powers[k] = x^(32 * 2^k) modulo the polynomial: one 4-byte word shifted 2^k times.
const std::array<uint32_t, 64>& wordPowers() {
  static const std::array<uint32_t, 64> powers = [] {
    std::array<uint32_t, 64> out{};
    // x^1 is 1 << 30; square it up to x^32, then keep squaring.
    uint32_t p = 1u << 30;
    for (int i = 0; i < 5; ++i) p = multiplyModP(p, p);
    for (auto& power : out) {
      power = p;
      p = multiplyModP(p, p);
    }
    return out;
  }();
  return powers;
}

}  // namespace

const char* mrkSamplingMethodName(int32_t method) {
  static const char* const kNames[] = {"missing_config", "always_on", "random_sampling", "per_session",
                                       "per_user",       "block_listed", "unset",         "block_listeners",
                                       "outside_sampling", "client_fallback"};
  return method >= 0 && method <= 9 ? kNames[method] : nullptr;
}

uint32_t mrkCrc32(const void* bytes, size_t length) {
  const auto& table = byteTable();
  const auto* p = static_cast<const unsigned char*>(bytes);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

uint32_t mrkCrc32OfInt32(int32_t value) {
  const auto u = static_cast<uint32_t>(value);
  const unsigned char bytes[4] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                                  static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
  return mrkCrc32(bytes, sizeof bytes);
}

uint32_t mrkCrc32ExtendZeros(uint32_t crc, uint32_t xorValue, uint64_t length) {
  const auto& table = byteTable();
  for (uint64_t i = 0; i < length % 4; ++i) crc = table[crc & 0xFF] ^ (crc >> 8);
  const auto& powers = wordPowers();
  uint64_t words = length / 4;
  for (int k = 0; words != 0; ++k, words >>= 1) {
    if (words & 1) crc = multiplyModP(powers[static_cast<size_t>(k)], crc);
  }
  return crc ^ xorValue;
}

uint64_t DefaultMetadataProviderConfiguration::metadataMask(int32_t markerId) const {
  switch (markerId) {
    case 0xA00C7: case 0xA00F2: case 0xA00F3: case 0x800015: case 0x800016: case 0xB30005: case 0xB30006:
    case 0x1D0021: case 0x20001E: case 0x350012: case 0x78001B: case 0x780024: case 0x80001B: case 0x800443:
    case 0x8006D1: case 0x802FE5: case 0x80339E: case 0x940001: case 0xCA0015: case 0xCA0019: case 0xCA001B:
    case 0xCA0030: case 0xEA000B: case 0x13E0002: case 0x1A20001: case 0x18D0001:
      return 0x80160C008FULL;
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
