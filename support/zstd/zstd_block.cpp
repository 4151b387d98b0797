// One compressed block (RFC 8878 section 3.1.1.3): literals section, sequences section header,
// table set-up and the choice of sequence decoder. The literals are in zstd_literals.cpp and the
// sequences are executed in zstd_sequences.cpp.
//
// Sequences section header:
//   byte 0 < 128:        that many sequences (1 byte)
//   byte 0 == 255:       LE16(bytes 1-2) + 0x7F00 sequences (3 bytes)
//   otherwise:           ((byte 0 - 128) << 8) + byte 1 sequences (2 bytes)
//   then, when there are sequences, the symbol compression modes byte:
//     bits 7-6 literal lengths, 5-4 offsets, 3-2 match lengths (0 predefined, 1 RLE,
//     2 FSE-compressed, 3 repeat), bits 1-0 reserved (must be 0)
//   followed by the table descriptions in that order and then the sequences bitstream.
#include "support/zstd/zstd_block.h"

#include <cstdint>

#include "support/zstd/zstd_context.h"
#include "support/zstd/zstd_errors.h"
#include "support/zstd/zstd_fse.h"
#include "support/zstd/zstd_sequences.h"

namespace zstd {
namespace {

constexpr std::size_t kLongSpan = std::size_t{1} << 24;               // 16 MiB
constexpr std::uintptr_t kAddressTopGuard = std::uintptr_t{1} << 20;  // 1 MiB

// True when enough offsets are long (more than 22 additional bits) that prefetching pays off:
// at least 7 of 256 cells, scaled from the table's size.
bool manyLongOffsets(const zstdSequenceCell* offsetTable) {
  const std::uint32_t log = zstdTableLog(offsetTable);
  const std::uint32_t cells = 1u << log;
  std::uint32_t longCount = 0;
  for (std::uint32_t i = 0; i < cells; ++i) longCount += offsetTable[1 + i].additionalBits > 22;
  const std::uint32_t scaled = log <= 8 ? longCount << (8 - log) : longCount >> (log - 8);
  return scaled >= 7;
}

}  // namespace

std::size_t zstdDecodeCompressedBlock(zstdDecompressionContext* ctx, std::uint8_t* destination,
                                      std::size_t capacity, const std::uint8_t* input,
                                      std::size_t size, bool streaming) {
  const std::size_t blockMax = ctx->frame.blockSizeMax;
  if (size > blockMax) return zstdErrorResult(zstdErrorInputSizeWrong);

  const std::size_t literalBytes =
      zstdDecodeLiteralsSection(ctx, input, size, destination, capacity, streaming);
  if (zstdIsErrorCode(literalBytes)) return literalBytes;
  const std::uint8_t* ip = input + literalBytes;
  const std::uint8_t* const iend = input + size;

  if (ip >= iend) return zstdErrorResult(zstdErrorInputSizeWrong);  // no sequences header
  std::size_t count = *ip++;
  if (count >= 128) {
    if (count == 255) {
      if (iend - ip < 2) return zstdErrorResult(zstdErrorInputSizeWrong);
      count = (ip[0] | (ip[1] << 8)) + 0x7F00;
      ip += 2;
    } else {
      if (iend - ip < 1) return zstdErrorResult(zstdErrorInputSizeWrong);
      count = ((count - 128) << 8) + *ip++;
    }
  }
  if (count == 0) {
    if (ip != iend) return zstdErrorResult(zstdErrorCorruption);  // nothing may follow
  } else {
    if (ip >= iend) return zstdErrorResult(zstdErrorInputSizeWrong);  // no modes byte
    const unsigned modes = *ip++;
    if ((modes & 3) != 0) return zstdErrorResult(zstdErrorCorruption);
    std::size_t used = zstdSetUpSequenceTable(
        ctx->literalLengthTable, &ctx->activeLiteralLengthTable, modes >> 6,
        kLiteralLengthMaxSymbol, kLiteralLengthMaxLog, ip, static_cast<std::size_t>(iend - ip),
        kLiteralLengthBase, kLiteralLengthBits, kPredefinedLiteralLengthTable.data(),
        ctx->sequenceTableValid != 0);
    if (used == kEntropyFailure) return zstdErrorResult(zstdErrorCorruption);
    ip += used;
    used = zstdSetUpSequenceTable(ctx->offsetTable, &ctx->activeOffsetTable, (modes >> 4) & 3,
                                  kOffsetMaxSymbol, kOffsetMaxLog, ip,
                                  static_cast<std::size_t>(iend - ip), kOffsetBase, kOffsetBits,
                                  kPredefinedOffsetTable.data(), ctx->sequenceTableValid != 0);
    if (used == kEntropyFailure) return zstdErrorResult(zstdErrorCorruption);
    ip += used;
    used = zstdSetUpSequenceTable(ctx->matchLengthTable, &ctx->activeMatchLengthTable,
                                  (modes >> 2) & 3, kMatchLengthMaxSymbol, kMatchLengthMaxLog, ip,
                                  static_cast<std::size_t>(iend - ip), kMatchLengthBase,
                                  kMatchLengthBits, kPredefinedMatchLengthTable.data(),
                                  ctx->sequenceTableValid != 0);
    if (used == kEntropyFailure) return zstdErrorResult(zstdErrorCorruption);
    ip += used;

    if (destination == nullptr || capacity == 0) return zstdErrorResult(zstdErrorOutputTooSmall);
    // Pointer sums near the top of the address space could wrap.
    if (reinterpret_cast<std::uintptr_t>(destination) > ~std::uintptr_t{0} - kAddressTopGuard) {
      return zstdErrorResult(zstdErrorOutputTooSmall);
    }
  }
  const std::size_t sequenceBytes = static_cast<std::size_t>(iend - ip);

  // The decoder choice affects speed only, never output.
  if (count > 8) {
    const std::size_t reach = capacity < blockMax ? capacity : blockMax;
    const std::size_t span =
        static_cast<std::size_t>(destination - ctx->prefixStart) + ctx->previousSegmentSize + reach;
    if (span > kLongSpan && manyLongOffsets(ctx->activeOffsetTable)) {
      return zstdDecodeSequencesPrefetch(ctx, destination, capacity, ip, sequenceBytes, count);
    }
  }
  if (ctx->literalLocation == kLiteralsSplit) {
    return zstdDecodeSequencesSplitLiterals(ctx, destination, capacity, ip, sequenceBytes, count);
  }
  return zstdDecodeSequencesRegular(ctx, destination, capacity, ip, sequenceBytes, count);
}

}  // namespace zstd
