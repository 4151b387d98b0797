// The decompression context: one block holding the stream state (zstd_stream.cpp), the frame state
// (zstd_frame.cpp), the literal state (zstd_literals.cpp), the entropy tables (zstd_fse.cpp,
// zstd_huffman.cpp) and the repeat offsets and checksum (zstd_sequences.cpp). Internal to the
// decoder; tests include it for white-box checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/zstd/zstd_fse.h"
#include "support/zstd/zstd_huffman.h"
#include "support/zstd/zstd_stream.h"
#include "support/zstd/zstd_xxhash.h"

namespace zstd {

constexpr std::size_t kBlockSizeMax = 131072;               // largest block content, 128 KiB
constexpr std::uint64_t kWindowSizeMax = (1ull << 27) + 1;  // largest window a context accepts
constexpr std::size_t kWindowSizeMin = 1024;                // smaller windows are raised to this
constexpr std::size_t kFrameHeaderSizeMax = 18;
constexpr std::size_t kFrameHeaderSizeMin = 6;
constexpr std::size_t kBlockHeaderSize = 3;
constexpr std::size_t kCopySlack = 32;  // wide copies may run this far past an end
constexpr std::size_t kLiteralSideBufferSize = 65536;
constexpr std::uint32_t kFrameMagic = 0xFD2FB528u;
constexpr std::uint32_t kSkippableMagic = 0x184D2A50u;  // low 4 bits free: 0x184D2A50..5F
constexpr std::uint32_t kSkippableMagicMask = 0xFFFFFFF0u;
constexpr std::uint64_t kContentSizeUnknown = ~std::uint64_t{0};

/// Frame header record (zstdParseFrameHeader).
struct zstdFrameInfo {
  std::uint64_t contentSize = 0;  // kContentSizeUnknown when not declared; skippable: frame size
  std::uint64_t windowSize = 0;
  std::uint32_t blockSizeMax = 0;  // min(windowSize, 128 KiB)
  std::uint32_t frameType = 0;     // 0 Zstandard frame, 1 skippable frame
  std::uint32_t headerSize = 0;
  std::uint32_t dictionaryId = 0;  // skippable: magic - 0x184D2A50
  std::uint32_t checksumFlag = 0;
  std::uint32_t reserved[2] = {0, 0};
};

/// Frame decoding stages (the frame header is parsed by the stream layer, so a frame enters at 2 or
/// 7).
enum zstdFrameStage : std::uint32_t {
  kStageFrameDone = 0,      // frame finished; next step would start a new frame
  kStageBlockHeader = 2,    // stepSize 3
  kStageBlockBody = 3,      // body of a block that is not the last
  kStageLastBlockBody = 4,  // body of the last block
  kStageChecksum = 5,       // stepSize 4
  kStageSkippable = 7,      // skippable frame content, stepSize = its size
};

/// Stream stages (zstd_stream.cpp).
enum class zstdStreamStage : std::uint32_t {
  idle = 0,
  readingHeader = 1,
  decoding = 2,
  staging = 3,
  flushing = 4,
};

/// Where the literals of the current block lie.
enum zstdLiteralLocation : std::uint32_t {
  kLiteralsSideOrInput = 0,    // the context's side buffer, or in place in the input
  kLiteralsInDestination = 1,  // behind everything the block can write (one-pass decoding only)
  kLiteralsSplit = 2,          // first part at the end of the output area, rest in the side buffer
};

enum zstdBlockType : std::uint32_t {
  kBlockRaw = 0,
  kBlockRle = 1,
  kBlockCompressed = 2,
  kBlockReserved = 3
};

struct zstdDecompressionContext {
  zstdAllocator allocator;

  // ---- stream layer (zstd_stream.cpp)
  zstdStreamStage streamStage = zstdStreamStage::idle;
  std::uint8_t* buffer = nullptr;  // staging part followed by the window buffer, one allocation
  std::size_t stagingSize = 0;
  std::size_t stagingFill = 0;
  std::size_t windowBufferSize = 0;
  std::size_t flushStart = 0;
  std::size_t flushEnd = 0;
  std::uint8_t headerBuffer[kFrameHeaderSizeMax] = {};
  std::size_t headerBytes = 0;
  std::uint32_t byteWithheld = 0;
  std::int32_t stallCount = 0;
  std::size_t oversizedCount = 0;
  std::uint64_t maxWindowSize = kWindowSizeMax;

  // ---- frame layer (zstd_frame.cpp)
  zstdFrameInfo frame;
  std::size_t stepSize = 0;
  zstdFrameStage stage = kStageFrameDone;
  std::uint32_t blockType = kBlockReserved;  // current block's type; 3 = none yet
  std::uint32_t rleSize = 0;
  std::uint64_t decodedSize = 0;
  std::uint32_t verifyChecksum = 0;
  zstdXXH64State checksum;
  std::uint32_t literalTableValid = 0;   // a Huffman table usable by treeless literals exists
  std::uint32_t sequenceTableValid = 0;  // sequence tables usable by the repeat mode exist
  std::uint32_t dictionaryId = 0;        // always 0: no dictionary can be attached
  std::uint32_t frameMode = 1;

  // Output history: the current segment [prefixStart, output cursor) and the previous segment,
  // which ends at segmentEnd and holds previousSegmentSize bytes. Offsets reach into the previous
  // segment as if it lay right before prefixStart (the "virtual start" is prefixStart -
  // previousSegmentSize).
  std::uint8_t* previousOutputEnd = nullptr;
  std::uint8_t* prefixStart = nullptr;
  const std::uint8_t* segmentEnd = nullptr;
  std::size_t previousSegmentSize = 0;

  // ---- literals of the current block (zstd_literals.cpp)
  const std::uint8_t* literals = nullptr;  // next literal to copy
  std::size_t literalCount = 0;
  std::uint8_t* literalBuffer = nullptr;  // start of the placed buffer
  const std::uint8_t* literalBufferEnd = nullptr;
  zstdLiteralLocation literalLocation = kLiteralsSideOrInput;
  // Left uninitialised on purpose (a context is created per file): every byte is written before it
  // is read, like the tables below, which are only read once built in the current frame.
  alignas(16) std::uint8_t literalSideBuffer[kLiteralSideBufferSize + kCopySlack];

  // ---- entropy tables (zstd_fse.cpp, zstd_huffman.cpp)
  zstdSequenceCell literalLengthTable[kLiteralLengthTableCells];
  zstdSequenceCell offsetTable[kOffsetTableCells];
  zstdSequenceCell matchLengthTable[kMatchLengthTableCells];
  const zstdSequenceCell* activeLiteralLengthTable = nullptr;
  const zstdSequenceCell* activeOffsetTable = nullptr;
  const zstdSequenceCell* activeMatchLengthTable = nullptr;
  zstdHuffmanTable huffmanTable;
  const zstdHuffmanTable* activeHuffmanTable = nullptr;

  // ---- sequences (zstd_sequences.cpp)
  std::uint32_t repeatOffsets[3] = {1, 4, 8};
};

/// Routes an allocation through the context's allocator record (malloc when it is all null).
void* zstdCustomAllocate(const zstdAllocator& allocator, std::size_t size);
/// Routes a release through the allocator record; ignores null.
void zstdCustomFree(const zstdAllocator& allocator, void* block);

}  // namespace zstd
