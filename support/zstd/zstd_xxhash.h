// XXH64, the published 64-bit xxHash, used as the Zstandard content checksum (the frame stores the
// low 32 bits of the digest of the decoded content, seed 0). Streaming form: reset, any number of
// updates, digest (which does not disturb the state).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zstd {

struct zstdXXH64State {
  std::uint64_t totalLength = 0;
  std::uint64_t accumulators[4] = {0, 0, 0, 0};
  std::uint8_t stripe[32] = {};  // bytes not yet folded into the accumulators
  std::uint32_t stripeFill = 0;
  std::uint32_t reserved[3] = {0, 0, 0};
};

void zstdXXH64Reset(zstdXXH64State* state, std::uint64_t seed);

/// Adds `length` bytes. A null `bytes` makes the update do nothing.
void zstdXXH64Update(zstdXXH64State* state, const void* bytes, std::size_t length);

[[nodiscard]] std::uint64_t xxh64Digest(const zstdXXH64State* state);

/// One-shot helper for tests and tools.
[[nodiscard]] std::uint64_t zstdXXH64(const void* bytes, std::size_t length, std::uint64_t seed);

}  // namespace zstd
