// The frame layer: frame and block headers (RFC 8878 section 3.1.1), the incremental frame walker
// driven by the stream layer (zstd_stream.cpp), and the one-pass frame decoder with its frame-size
// measurement used by the stream layer's single-pass shortcut. Compressed blocks are in
// zstd_block.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/zstd/zstd_context.h"

namespace zstd {

struct zstdBlockProperties {
  std::uint32_t lastBlock = 0;
  std::uint32_t blockType = kBlockReserved;
  std::uint32_t originalSize = 0;  // raw 21-bit size field (regenerated size of an RLE block)
};

/// Parses a frame header from the first `count` bytes. Returns 0 when `record` is filled, a number
/// greater than `count` when that many bytes are needed, or an error.
[[nodiscard]] std::size_t zstdParseFrameHeader(zstdFrameInfo* record, const std::uint8_t* bytes,
                                               std::size_t count);

/// Size of a frame header from its first 5 bytes (zstdErrorInputSizeWrong with fewer).
[[nodiscard]] std::size_t zstdMeasureFrameHeader(const std::uint8_t* bytes, std::size_t count);

/// Resets the frame state for a new frame.
void zstdDecompressBegin(zstdDecompressionContext* context);

/// Applies a complete frame header: record, dictionary check, checksum set-up. 0 or an error.
[[nodiscard]] std::size_t zstdApplyFrameHeader(zstdDecompressionContext* context,
                                               const std::uint8_t* header, std::size_t size);

/// Input bytes the next incremental step consumes: inside a raw block body any amount from 1 byte
/// to the rest of the block, otherwise exactly the step size (0 once the frame has ended).
[[nodiscard]] std::size_t zstdStepInputSize(const zstdDecompressionContext* context,
                                            std::size_t available);

/// One incremental step on exactly zstdStepInputSize(size) bytes. Returns the bytes written to
/// `destination` or an error.
[[nodiscard]] std::size_t zstdFrameStep(zstdDecompressionContext* context,
                                        std::uint8_t* destination, std::size_t capacity,
                                        const std::uint8_t* input, std::size_t size);

/// Reads a 3-byte block header. Returns the block's input size (1 for RLE) or an error.
[[nodiscard]] std::size_t zstdParseBlockHeader(const std::uint8_t* bytes, std::size_t count,
                                               zstdBlockProperties* properties);

/// Starts a new output segment when output continues somewhere else than where it stopped.
void zstdTrackOutputSegment(zstdDecompressionContext* context, std::uint8_t* destination,
                            std::size_t capacity);

/// Decodes exactly one complete, measured frame of `size` bytes into `destination`. Returns the
/// decoded size or an error.
[[nodiscard]] std::size_t zstdDecodeWholeFrame(zstdDecompressionContext* context,
                                               std::uint8_t* destination, std::size_t capacity,
                                               const std::uint8_t* input, std::size_t size);

/// Size of the first whole frame (or skippable frame) in `size` bytes, or an error.
[[nodiscard]] std::size_t zstdMeasureFrame(const std::uint8_t* input, std::size_t size);

}  // namespace zstd
