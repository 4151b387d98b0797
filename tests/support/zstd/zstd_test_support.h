// Helpers shared by the decoder tests: a streaming decode loop, a backward-bitstream writer and a
// frame builder for hand-made frames, and deterministic sample data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/zstd/zstd_stream.h"

namespace zstd::testing {

using Bytes = std::vector<std::uint8_t>;

struct Decoded {
  std::size_t result = 0;  // last result: an error, 0 when complete, else the decoder's hint
  Bytes output;
  bool complete() const { return result == 0; }
  std::size_t error() const { return zstdErrorNumber(result); }
};

/// Decodes `input` through zstdDecompressStream the way a caller with fixed output chunks does,
/// offering at most `inputStep` new bytes per call. Stops at the first error, or once all input is
/// consumed and the decoder returns 0, or when the decoder stalls.
Decoded streamDecode(const Bytes& input, std::size_t outputChunk = 131072,
                     std::size_t inputStep = ~std::size_t{0});

/// Writes a backward bitstream: values are given in the order the decoder reads them.
class BackwardBitWriter {
 public:
  void add(std::uint64_t value, unsigned bits);
  /// The stream bytes, end marker included.
  Bytes finish() const;

 private:
  std::vector<bool> bits_;  // in reading order
};

/// Frame header with the single-segment flag and a 1..8-byte content size, or a windowed header.
Bytes frameHeader(std::uint64_t contentSize, bool checksum = false);
Bytes windowedFrameHeader(std::uint8_t windowDescriptor, bool checksum = false,
                          bool declareContentSize = false, std::uint64_t contentSize = 0);
/// Appends a block header (type 0 raw, 1 RLE, 2 compressed).
void appendBlockHeader(Bytes* frame, bool last, unsigned type, std::size_t size);
void appendLE32(Bytes* out, std::uint32_t value);

/// Sections of hand-made compressed blocks.
Bytes rawLiterals(const Bytes& literals);
Bytes rleLiterals(std::uint8_t value, std::size_t count);
/// Sequences section with RLE tables (one code each for literal length, offset and match length),
/// so the bitstream holds only additional bits; `modes` overrides the modes byte when non-zero.
Bytes rleSequences(std::size_t count, unsigned llCode, unsigned ofCode, unsigned mlCode,
                   const Bytes& bitstream, unsigned modes = 0);
void appendCompressedBlock(Bytes* frame, bool last, const Bytes& literals, const Bytes& sequences);

/// Deterministic sample data.
Bytes textData(std::size_t size, std::uint32_t seed = 1);
Bytes randomData(std::size_t size, std::uint32_t seed = 1);

/// Compresses with libzstd (the test oracle) with the given parameters.
struct OracleParameters {
  int level = 3;
  bool checksum = true;
  bool contentSize = true;
  int windowLog = 0;  // 0: the level's default
  int targetBlockSize = 0;
};
Bytes oracleCompress(const Bytes& input, const OracleParameters& parameters);

std::string hex(const Bytes& bytes);

}  // namespace zstd::testing
