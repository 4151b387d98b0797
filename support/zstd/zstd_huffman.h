// Huffman decoding of literals (RFC 8878 section 4.2): tree descriptions, the two table kinds and
// the one- and four-stream decoders. FSE sequence tables are in zstd_fse.h; the literals section
// that calls this is in zstd_literals.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zstd {

constexpr unsigned kHuffmanMaxTableLog = 12;

/// Single-symbol cell: the next tableLog bits of the stream index it.
struct zstdHuffmanSingleCell {
  std::uint8_t bits;  // bits to consume
  std::uint8_t symbol;
};

/// Double-symbol cell: one or two whole codes that the next tableLog bits begin with.
struct zstdHuffmanDoubleCell {
  std::uint16_t symbols;  // first symbol in the low byte
  std::uint8_t bits;      // bits consumed by the symbols held
  std::uint8_t count;     // 1 or 2
};

struct zstdHuffmanTable {
  std::uint8_t maxTableLog = kHuffmanMaxTableLog;
  std::uint8_t kind = 0;  // 0 single-symbol, 1 double-symbol
  std::uint8_t tableLog = 0;
  std::uint8_t spare = 0;
  union {
    std::uint32_t raw[1u << kHuffmanMaxTableLog];
    zstdHuffmanSingleCell single[1u << kHuffmanMaxTableLog];
    zstdHuffmanDoubleCell pairs[1u << kHuffmanMaxTableLog];
  };
};

/// Internal failure of the entropy layer; callers turn it into zstdErrorCorruption.
constexpr std::size_t kHuffmanFailure = ~std::size_t{0};

/// Reads a tree description into `weights` (256 entries, the implied last weight included) and
/// `rankCounts` (13 entries). Returns the bytes used or kHuffmanFailure.
[[nodiscard]] std::size_t zstdReadHuffmanWeights(std::uint8_t* weights, std::uint32_t* rankCounts,
                                                 std::uint32_t* symbolCount,
                                                 std::uint32_t* tableLog, const void* input,
                                                 std::size_t size);

/// Decodes the FSE-compressed form of the weights. Returns the number of weights or
/// kHuffmanFailure.
[[nodiscard]] std::size_t zstdDecodeWeightStream(std::uint8_t* weights, std::size_t capacity,
                                                 const void* input, std::size_t size);

/// Read a description and build a table of kind 0 (single) or 1 (double). Return bytes used or
/// kHuffmanFailure.
[[nodiscard]] std::size_t zstdBuildHuffmanSingleTable(zstdHuffmanTable* table, const void* input,
                                                      std::size_t size);
[[nodiscard]] std::size_t zstdBuildHuffmanDoubleTable(zstdHuffmanTable* table, const void* input,
                                                      std::size_t size);

/// Decode `n` literals into `destination` from one stream or four streams (6-byte jump table
/// first). Return `n` or kHuffmanFailure; every stream must be consumed exactly.
[[nodiscard]] std::size_t zstdDecodeHuffmanStreamSingle(std::uint8_t* destination, std::size_t n,
                                                        const void* input, std::size_t size,
                                                        const zstdHuffmanTable* table);
[[nodiscard]] std::size_t zstdDecodeHuffmanStreamDouble(std::uint8_t* destination, std::size_t n,
                                                        const void* input, std::size_t size,
                                                        const zstdHuffmanTable* table);
[[nodiscard]] std::size_t zstdDecodeHuffmanFourStreamsSingle(std::uint8_t* destination,
                                                             std::size_t n, const void* input,
                                                             std::size_t size,
                                                             const zstdHuffmanTable* table);
[[nodiscard]] std::size_t zstdDecodeHuffmanFourStreamsDouble(std::uint8_t* destination,
                                                             std::size_t n, const void* input,
                                                             std::size_t size,
                                                             const zstdHuffmanTable* table);

/// Table kind for four-stream literals with a new table: 1 (double) when it is expected to decode
/// faster, 0 otherwise; kHuffmanFailure for a zero size.
[[nodiscard]] std::size_t zstdSelectHuffmanDecoder(std::size_t regenerated, std::size_t compressed);

}  // namespace zstd
