// The literals section of a compressed block (RFC 8878 section 3.1.1.3.1) and the placement of the
// literal buffer. Huffman tables and streams are decoded in zstd_huffman.cpp.
//
// Section header, first byte bits 0-1 = type, bits 2-3 = size format:
//   Raw (0) / RLE (1):
//     format 0 or 2: 1-byte header, size = byte >> 3 (5 bits)
//     format 1:      2-byte header, size = 12 bits from bit 4
//     format 3:      3-byte header, size = 20 bits from bit 4
//   Compressed (2) / Treeless (3), little-endian header, sizes from bit 4:
//     format 0: 3 bytes, one stream,   regenerated 10 bits, compressed 10 bits
//     format 1: 3 bytes, four streams, regenerated 10 bits, compressed 10 bits
//     format 2: 4 bytes, four streams, regenerated 14 bits, compressed 14 bits
//     format 3: 5 bytes, four streams, regenerated 18 bits, compressed 18 bits
//   A compressed section starts with a Huffman tree description; a treeless one reuses the table of
//   an earlier block of the same frame.
//
// Literal buffer placement for n literals (the destination is the block's output start, the write
// limit W = min(block maximum, capacity)):
//   1. one-pass decoding with room to spare: at destination + block maximum + 32, behind anything
//      the block can write;
//   2. n <= 64 KiB: the context's side buffer;
//   3. otherwise split: the first n - 64 KiB literals end 32 bytes before destination + W, the last
//      64 KiB go to the side buffer. The block's output never reaches literals still unread because
//      the output of a valid block stays at least 64 KiB - 32 behind them.
// Every placement keeps 32 readable bytes after the literals for wide copies.
#include <cstring>

#include "support/zstd/zstd_bitstream.h"
#include "support/zstd/zstd_block.h"
#include "support/zstd/zstd_context.h"
#include "support/zstd/zstd_errors.h"
#include "support/zstd/zstd_huffman.h"

namespace zstd {
namespace {

constexpr std::size_t kSplitShift = kLiteralSideBufferSize - kCopySlack;  // 65,504

// Chooses where `n` literals go. For a split with `deferred` set, `*target` receives where all n
// literals are first written (to be split by finishSplit); otherwise it is where the first part
// goes.
std::uint8_t* placeLiterals(zstdDecompressionContext* ctx, std::uint8_t* destination,
                            std::size_t capacity, std::size_t n, bool streaming, bool deferred) {
  const std::size_t blockMax = ctx->frame.blockSizeMax;
  const std::size_t writeLimit = blockMax < capacity ? blockMax : capacity;
  if (!streaming && capacity > blockMax + kCopySlack + n + kCopySlack) {
    ctx->literalBuffer = destination + blockMax + kCopySlack;
    ctx->literalBufferEnd = ctx->literalBuffer + n;
    ctx->literalLocation = kLiteralsInDestination;
    return ctx->literalBuffer;
  }
  if (n <= kLiteralSideBufferSize) {
    ctx->literalBuffer = ctx->literalSideBuffer;
    ctx->literalBufferEnd = ctx->literalSideBuffer + n;
    ctx->literalLocation = kLiteralsSideOrInput;
    return ctx->literalBuffer;
  }
  ctx->literalLocation = kLiteralsSplit;
  ctx->literalBuffer = destination + writeLimit - n + kSplitShift;
  ctx->literalBufferEnd = destination + writeLimit - kCopySlack;
  return deferred ? destination + writeLimit - n : ctx->literalBuffer;
}

// After Huffman-decoding all n literals to `target` (= destination + W - n): the last 64 KiB go to
// the side buffer and the first part moves up by 65,504 bytes, giving the split layout.
void finishSplit(zstdDecompressionContext* ctx, std::uint8_t* target, std::size_t n) {
  std::memcpy(ctx->literalSideBuffer, target + n - kLiteralSideBufferSize, kLiteralSideBufferSize);
  std::memmove(target + kSplitShift, target, n - kLiteralSideBufferSize);
}

std::size_t decodeHuffmanLiterals(zstdDecompressionContext* ctx, unsigned type, bool singleStream,
                                  std::uint8_t* out, std::size_t n, const std::uint8_t* input,
                                  std::size_t compressed) {
  zstdHuffmanTable* own = &ctx->huffmanTable;
  if (type == 3) {  // treeless: the active table and its kind
    const zstdHuffmanTable* table = ctx->activeHuffmanTable;
    if (table->kind == 0) {
      return singleStream ? zstdDecodeHuffmanStreamSingle(out, n, input, compressed, table)
                          : zstdDecodeHuffmanFourStreamsSingle(out, n, input, compressed, table);
    }
    return singleStream ? zstdDecodeHuffmanStreamDouble(out, n, input, compressed, table)
                        : zstdDecodeHuffmanFourStreamsDouble(out, n, input, compressed, table);
  }
  if (singleStream) {
    const std::size_t used = zstdBuildHuffmanSingleTable(own, input, compressed);
    if (used == kHuffmanFailure) return kHuffmanFailure;
    return zstdDecodeHuffmanStreamSingle(out, n, input + used, compressed - used, own);
  }
  const std::size_t kind = zstdSelectHuffmanDecoder(n, compressed);
  if (kind == kHuffmanFailure) return kHuffmanFailure;
  if (kind == 1) {
    const std::size_t used = zstdBuildHuffmanDoubleTable(own, input, compressed);
    if (used == kHuffmanFailure) return kHuffmanFailure;
    return zstdDecodeHuffmanFourStreamsDouble(out, n, input + used, compressed - used, own);
  }
  const std::size_t used = zstdBuildHuffmanSingleTable(own, input, compressed);
  if (used == kHuffmanFailure) return kHuffmanFailure;
  return zstdDecodeHuffmanFourStreamsSingle(out, n, input + used, compressed - used, own);
}

}  // namespace

std::size_t zstdDecodeLiteralsSection(zstdDecompressionContext* ctx, const std::uint8_t* input,
                                      std::size_t size, std::uint8_t* destination,
                                      std::size_t capacity, bool streaming) {
  if (size < 2) return zstdErrorResult(zstdErrorCorruption);  // smallest block: header + 1 byte
  const unsigned type = input[0] & 3;
  const unsigned format = (input[0] >> 2) & 3;
  const std::size_t blockMax = ctx->frame.blockSizeMax;
  const std::size_t writeLimit = blockMax < capacity ? blockMax : capacity;

  if (type >= 2) {
    if (type == 3 && !ctx->literalTableValid) return zstdErrorResult(zstdErrorMissingHuffmanTable);
    if (size < 5) return zstdErrorResult(zstdErrorCorruption);  // longest header plus 2 bytes
    const std::uint32_t header = zstdRead32(input);
    std::size_t headerSize;
    std::size_t regenerated;
    std::size_t compressed;
    bool singleStream = false;
    switch (format) {
      case 0:
      case 1:
        singleStream = format == 0;
        headerSize = 3;
        regenerated = (header >> 4) & 0x3FF;
        compressed = (header >> 14) & 0x3FF;
        break;
      case 2:
        headerSize = 4;
        regenerated = (header >> 4) & 0x3FFF;
        compressed = header >> 18;
        break;
      default:
        headerSize = 5;
        regenerated = (header >> 4) & 0x3FFFF;
        compressed = (header >> 22) + (static_cast<std::size_t>(input[4]) << 10);
        break;
    }
    if (regenerated > blockMax) return zstdErrorResult(zstdErrorCorruption);
    if (!singleStream && regenerated < 6) return zstdErrorResult(zstdErrorLiteralsHeader);
    if (headerSize + compressed > size) return zstdErrorResult(zstdErrorCorruption);
    if (regenerated > writeLimit) return zstdErrorResult(zstdErrorOutputTooSmall);

    std::uint8_t* out = placeLiterals(ctx, destination, capacity, regenerated, streaming, true);
    const std::size_t decoded = decodeHuffmanLiterals(ctx, type, singleStream, out, regenerated,
                                                      input + headerSize, compressed);
    if (decoded == kHuffmanFailure) return zstdErrorResult(zstdErrorCorruption);
    if (ctx->literalLocation == kLiteralsSplit) finishSplit(ctx, out, regenerated);
    ctx->literals = ctx->literalBuffer;
    ctx->literalCount = regenerated;
    ctx->literalTableValid = 1;
    if (type == 2) ctx->activeHuffmanTable = &ctx->huffmanTable;
    return headerSize + compressed;
  }

  std::size_t headerSize;
  std::size_t regenerated;
  switch (format) {
    case 1:
      headerSize = 2;
      regenerated = zstdRead16(input) >> 4;
      break;
    case 3:
      if (size < 3) return zstdErrorResult(zstdErrorCorruption);
      headerSize = 3;
      regenerated = zstdRead24(input) >> 4;
      break;
    default:
      headerSize = 1;
      regenerated = input[0] >> 3;
      break;
  }
  if (type == 1 && size < headerSize + 1) return zstdErrorResult(zstdErrorCorruption);
  if (regenerated > blockMax) return zstdErrorResult(zstdErrorCorruption);
  if (regenerated > writeLimit) return zstdErrorResult(zstdErrorOutputTooSmall);

  if (type == 0) {
    if (headerSize + regenerated + kCopySlack <= size) {
      // In place: at least 32 bytes of the block follow the literals.
      ctx->literalBuffer = const_cast<std::uint8_t*>(input + headerSize);
      ctx->literalBufferEnd = ctx->literalBuffer + regenerated;
      ctx->literalLocation = kLiteralsSideOrInput;
    } else {
      if (headerSize + regenerated > size) return zstdErrorResult(zstdErrorCorruption);
      std::uint8_t* out = placeLiterals(ctx, destination, capacity, regenerated, streaming, false);
      if (ctx->literalLocation == kLiteralsSplit) {
        const std::size_t first = regenerated - kLiteralSideBufferSize;
        std::memcpy(out, input + headerSize, first);
        std::memcpy(ctx->literalSideBuffer, input + headerSize + first, kLiteralSideBufferSize);
      } else {
        std::memcpy(out, input + headerSize, regenerated);
      }
    }
    ctx->literals = ctx->literalBuffer;
    ctx->literalCount = regenerated;
    return headerSize + regenerated;
  }

  const std::uint8_t value = input[headerSize];
  std::uint8_t* out = placeLiterals(ctx, destination, capacity, regenerated, streaming, false);
  if (ctx->literalLocation == kLiteralsSplit) {
    const std::size_t first = regenerated - kLiteralSideBufferSize;
    std::memset(out, value, first);
    std::memset(ctx->literalSideBuffer, value, kLiteralSideBufferSize);
  } else {
    std::memset(out, value, regenerated);
  }
  ctx->literals = ctx->literalBuffer;
  ctx->literalCount = regenerated;
  return headerSize + 1;
}

}  // namespace zstd
