// Sequence decoding and execution (RFC 8878 sections 3.1.1.3.2 and 3.1.1.4): the last stage of a
// compressed block. The block's literals section is decoded first (zstd_literals.cpp) and the
// three tables are set up by zstd_block.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zstd {

struct zstdDecompressionContext;

/// Decode and execute `count` sequences from `size` bytes of sequences bitstream, then append the
/// last literals. Return the bytes written to `destination` or an error. The three variants produce
/// identical output and errors: the split variant handles literals split between the end of the
/// output area and the side buffer, the prefetching one requests distant match positions early.
[[nodiscard]] std::size_t zstdDecodeSequencesRegular(zstdDecompressionContext* context,
                                                     std::uint8_t* destination,
                                                     std::size_t capacity,
                                                     const std::uint8_t* input, std::size_t size,
                                                     std::size_t count);
[[nodiscard]] std::size_t zstdDecodeSequencesSplitLiterals(zstdDecompressionContext* context,
                                                           std::uint8_t* destination,
                                                           std::size_t capacity,
                                                           const std::uint8_t* input,
                                                           std::size_t size, std::size_t count);
[[nodiscard]] std::size_t zstdDecodeSequencesPrefetch(zstdDecompressionContext* context,
                                                      std::uint8_t* destination,
                                                      std::size_t capacity,
                                                      const std::uint8_t* input, std::size_t size,
                                                      std::size_t count);

/// Copies `length` bytes from `source` to `destination` where the source may lie behind the
/// destination and overlap it (the RFC's byte-by-byte match copy). `limit` is the end of the
/// writable area: nothing at or past it is written, so a `length` that reaches beyond it is cut
/// there (callers check the length first; the cut is a safety net).
void zstdOverlapSafeCopy(std::uint8_t* destination, std::uint8_t* limit, const std::uint8_t* source,
                         std::size_t length);

}  // namespace zstd
