// Compressed blocks: the literals section (zstd_literals.cpp) followed by the sequences section
// (zstd_block.cpp sets up its tables; zstd_sequences.cpp decodes and executes it). Raw and RLE
// blocks and the frame around them are in zstd_frame.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zstd {

struct zstdDecompressionContext;

/// Decodes the literals section at the start of a compressed block of `size` bytes and places the
/// literals (side buffer, in place in the input, or in the free tail of the destination). Returns
/// the input bytes the section occupies or an error. `streaming` is true when decoding into the
/// window buffer step by step, false in the one-pass decoder.
[[nodiscard]] std::size_t zstdDecodeLiteralsSection(zstdDecompressionContext* context,
                                                    const std::uint8_t* input, std::size_t size,
                                                    std::uint8_t* destination, std::size_t capacity,
                                                    bool streaming);

/// Decodes one compressed block. Returns the regenerated size or an error.
[[nodiscard]] std::size_t zstdDecodeCompressedBlock(zstdDecompressionContext* context,
                                                    std::uint8_t* destination, std::size_t capacity,
                                                    const std::uint8_t* input, std::size_t size,
                                                    bool streaming);

}  // namespace zstd
