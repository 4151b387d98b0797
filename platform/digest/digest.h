// Message digests of byte strings (`CC_MD5`, `CC_SHA256`): MD5 and SHA-256 over OpenSSL's EVP
// interface. The digest algorithms are fetched once per process; every call is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::digest {

using MD5Digest = std::array<uint8_t, 16>;
using SHA256Digest = std::array<uint8_t, 32>;

[[nodiscard]] MD5Digest md5(std::string_view bytes);
[[nodiscard]] SHA256Digest sha256(std::string_view bytes);

/// Lower-case hex, two characters per byte ("%02x").
[[nodiscard]] std::string hexString(const uint8_t* bytes, size_t count);
template <size_t N>
[[nodiscard]] std::string hexString(const std::array<uint8_t, N>& digest) {
  return hexString(digest.data(), N);
}

}  // namespace platform::digest
