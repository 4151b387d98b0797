// Checksums and gzip over bytes, from zlib (the only code that includes it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// The CRC-32 of zlib (polynomial 0xEDB88320, reflected), starting from 0, over `bytes`.
[[nodiscard]] uint32_t crc32(std::string_view bytes);

/// zlib's crc32_combine: the CRC-32 of A followed by B from crc(A), crc(B) and B's length. With
/// `crcB` 0 it is `crcA` run on over `lengthB` zero bytes without the final and initial inversion.
[[nodiscard]] uint32_t crc32Combine(uint32_t crcA, uint32_t crcB, uint64_t lengthB);

/// `bytes` as one gzip member: deflate at the default level, method deflated, window bits 31
/// (the gzip wrapper), memory level 9, default strategy, output sized by the deflate bound and
/// written in one finishing call. Nothing on any failure.
[[nodiscard]] std::optional<std::string> gzipCompress(std::string_view bytes);

/// `bytes` as one deflate stream in the zlib wrapper (window bits 15, memory level 8, default
/// strategy) at `level` (0 to 9, or -1 for zlib's default). Nothing on any failure.
[[nodiscard]] std::optional<std::string> zlibCompress(std::string_view bytes, int level);

/// Inflates one complete stream: `windowBits` 15 reads the zlib wrapper, 31 the gzip wrapper.
/// The output buffer starts at twice the input's length and doubles while inflation stops with
/// it full, but never grows past `maxOutputBytes`: a stream that would inflate beyond that, a
/// stream that ends early (truncated input) and corrupt data all give nothing.
[[nodiscard]] std::optional<std::string> inflateStream(std::string_view bytes, int windowBits, size_t maxOutputBytes);

}  // namespace platform
