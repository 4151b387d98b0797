// FSE table descriptions and sequence tables. The description format (RFC 8878 section 4.1.1) is a
// little-endian bitstream read forward:
//   bits 0-3   accuracy log - 5 (at most 10, so logs 5..15; callers limit it further)
//   then, per symbol in order, a probability written with a variable width: with `remaining` points
//   still to give out and `threshold` the smallest power of two above it, the value takes
//   log2(threshold) - 1 bits when small enough, else log2(threshold) bits; the value minus 1 is the
//   probability, -1 meaning "less than 1" (the symbol gets one cell at the top of the table).
//   After a probability of 0, 2-bit repeat flags follow: each gives 0-3 more zero probabilities and
//   a flag of 3 is followed by another flag.
// Reading stops once the probabilities sum to 2^accuracyLog.
#include "support/zstd/zstd_fse.h"

#include <array>
#include <cstring>

#include "support/zstd/zstd_bitstream.h"

namespace zstd {

const std::uint32_t kLiteralLengthBase[kLiteralLengthMaxSymbol + 1] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,   9,   10,  11,   12,   13,   14,   15,    16,    18,
    20, 22, 24, 28, 32, 40, 48, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
const std::uint8_t kLiteralLengthBits[kLiteralLengthMaxSymbol + 1] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  1,  1,
    1, 1, 2, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::uint32_t kMatchLengthBase[kMatchLengthMaxSymbol + 1] = {
    3,  4,  5,  6,  7,  8,  9,  10,  11,  12,  13,   14,   15,   16,   17,    18,    19,   20,
    21, 22, 23, 24, 25, 26, 27, 28,  29,  30,  31,   32,   33,   34,   35,    37,    39,   41,
    43, 47, 51, 59, 67, 83, 99, 131, 259, 515, 1027, 2051, 4099, 8195, 16387, 32771, 65539};
const std::uint8_t kMatchLengthBits[kMatchLengthMaxSymbol + 1] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0, 0,
    0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::uint32_t kOffsetBase[kOffsetMaxSymbol + 1] = {
    0,        1,         1,         5,         0xD,       0x1D,       0x3D,       0x7D,
    0xFD,     0x1FD,     0x3FD,     0x7FD,     0xFFD,     0x1FFD,     0x3FFD,     0x7FFD,
    0xFFFD,   0x1FFFD,   0x3FFFD,   0x7FFFD,   0xFFFFD,   0x1FFFFD,   0x3FFFFD,   0x7FFFFD,
    0xFFFFFD, 0x1FFFFFD, 0x3FFFFFD, 0x7FFFFFD, 0xFFFFFFD, 0x1FFFFFFD, 0x3FFFFFFD, 0x7FFFFFFD};
const std::uint8_t kOffsetBits[kOffsetMaxSymbol + 1] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                        11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                                        22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

namespace {

// Shared by the run-time builder and the compile-time predefined tables.
constexpr void spread(zstdSequenceCell* table, const std::int16_t* counts, unsigned maxSymbol,
                      const std::uint32_t* baseValues, const std::uint8_t* extraBits,
                      unsigned tableLog) {
  table[0] = zstdSequenceCell{0, 0, 0, tableLog};
  zstdSpreadFseStates(counts, maxSymbol, tableLog,
                      [&](std::uint32_t state, std::uint8_t s, std::uint16_t nextState, unsigned stateBits) {
                        table[1 + state] = zstdSequenceCell{nextState, extraBits[s],
                                                            static_cast<std::uint8_t>(stateBits), baseValues[s]};
                      });
}

// Compile-time copies of the code tables (the extern arrays above are not constant expressions).
constexpr std::uint32_t kLLBase[] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,   9,   10,  11,   12,   13,   14,   15,    16,    18,
    20, 22, 24, 28, 32, 40, 48, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
constexpr std::uint8_t kLLBits[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  1,  1,
                                    1, 1, 2, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::uint32_t kMLBase[] = {
    3,  4,  5,  6,  7,  8,  9,  10,  11,  12,  13,   14,   15,   16,   17,    18,    19,   20,
    21, 22, 23, 24, 25, 26, 27, 28,  29,  30,  31,   32,   33,   34,   35,    37,    39,   41,
    43, 47, 51, 59, 67, 83, 99, 131, 259, 515, 1027, 2051, 4099, 8195, 16387, 32771, 65539};
constexpr std::uint8_t kMLBits[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0, 0,
                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  1,  1,  1, 1,
                                    2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::uint32_t kOFBase[] = {
    0,        1,         1,         5,         0xD,       0x1D,       0x3D,       0x7D,
    0xFD,     0x1FD,     0x3FD,     0x7FD,     0xFFD,     0x1FFD,     0x3FFD,     0x7FFD,
    0xFFFD,   0x1FFFD,   0x3FFFD,   0x7FFFD,   0xFFFFD,   0x1FFFFD,   0x3FFFFD,   0x7FFFFD,
    0xFFFFFD, 0x1FFFFFD, 0x3FFFFFD, 0x7FFFFFD, 0xFFFFFFD, 0x1FFFFFFD, 0x3FFFFFFD, 0x7FFFFFFD};
constexpr std::uint8_t kOFBits[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// Default distributions, RFC 8878 section 3.1.1.3.2.2.
constexpr std::int16_t kDefaultLiteralLengths[36] = {4, 3, 2, 2, 2, 2, 2, 2, 2,  2,  2,  2,
                                                     2, 1, 1, 1, 2, 2, 2, 2, 2,  2,  2,  2,
                                                     2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
constexpr std::int16_t kDefaultMatchLengths[53] = {
    1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  1,  1,  1,  1,  1,  1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};
constexpr std::int16_t kDefaultOffsets[29] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1,  1,  1,  1,  1, 1,
                                              1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};

template <std::size_t Cells>
constexpr std::array<zstdSequenceCell, Cells> buildPredefined(const std::int16_t* counts,
                                                              unsigned maxSymbol,
                                                              const std::uint32_t* base,
                                                              const std::uint8_t* bits,
                                                              unsigned tableLog) {
  std::array<zstdSequenceCell, Cells> table{};
  spread(table.data(), counts, maxSymbol, base, bits, tableLog);
  return table;
}

}  // namespace

// Constant-initialised: built by the compiler, no start-up work.
constinit const std::array<zstdSequenceCell, 65> kPredefinedLiteralLengthTable =
    buildPredefined<65>(kDefaultLiteralLengths, 35, kLLBase, kLLBits, 6);
constinit const std::array<zstdSequenceCell, 33> kPredefinedOffsetTable =
    buildPredefined<33>(kDefaultOffsets, 28, kOFBase, kOFBits, 5);
constinit const std::array<zstdSequenceCell, 65> kPredefinedMatchLengthTable =
    buildPredefined<65>(kDefaultMatchLengths, 52, kMLBase, kMLBits, 6);

void zstdSpreadFseTable(zstdSequenceCell* table, const std::int16_t* counts, unsigned maxSymbol,
                        const std::uint32_t* baseValues, const std::uint8_t* extraBits,
                        unsigned tableLog) {
  spread(table, counts, maxSymbol, baseValues, extraBits, tableLog);
}

std::size_t zstdReadNormalizedCounts(std::int16_t* counts, unsigned* maxSymbol, unsigned* tableLog,
                                     const void* input, std::size_t size) {
  if (size < 8) {
    // Read a short description from a zero-padded copy so that 32-bit loads stay in bounds; the
    // padding must not be needed.
    std::uint8_t padded[8] = {};
    if (size > 0) std::memcpy(padded, input, size);
    const std::size_t used = zstdReadNormalizedCounts(counts, maxSymbol, tableLog, padded, 8);
    if (used == kEntropyFailure || used > size) return kEntropyFailure;
    return used;
  }
  const auto* const istart = static_cast<const std::uint8_t*>(input);
  const std::uint8_t* const iend = istart + size;
  const std::uint8_t* ip = istart;
  const unsigned maxSV = *maxSymbol;
  std::memset(counts, 0, (maxSV + 1) * sizeof(std::int16_t));

  std::uint32_t bitStream = zstdRead32(ip);
  int nbBits = static_cast<int>(bitStream & 0xF) + 5;
  if (nbBits > 15) return kEntropyFailure;  // accuracy nibble above 10
  *tableLog = static_cast<unsigned>(nbBits);
  bitStream >>= 4;
  int bitCount = 4;
  int remaining = (1 << nbBits) + 1;
  int threshold = 1 << nbBits;
  ++nbBits;
  unsigned symbol = 0;
  bool previousZero = false;

  while (remaining > 1 && symbol <= maxSV) {
    if (previousZero) {
      // Repeat flags: 0xFFFF is eight flags of 3, i.e. 24 zero probabilities.
      unsigned n0 = symbol;
      while ((bitStream & 0xFFFF) == 0xFFFF) {
        n0 += 24;
        if (ip < iend - 5) {
          ip += 2;
          bitStream = zstdRead32(ip) >> bitCount;
        } else {
          bitStream >>= 16;
          bitCount += 16;
        }
      }
      while ((bitStream & 3) == 3) {
        n0 += 3;
        bitStream >>= 2;
        bitCount += 2;
      }
      n0 += bitStream & 3;
      bitCount += 2;
      if (n0 > maxSV) return kEntropyFailure;
      while (symbol < n0) counts[symbol++] = 0;
      if (ip <= iend - 7 || ip + (bitCount >> 3) <= iend - 4) {
        ip += bitCount >> 3;
        bitCount &= 7;
        bitStream = zstdRead32(ip) >> bitCount;
      } else {
        bitStream >>= 2;
      }
    }
    {
      const int max = (2 * threshold - 1) - remaining;
      int count;
      if (static_cast<int>(bitStream & static_cast<std::uint32_t>(threshold - 1)) < max) {
        count = static_cast<int>(bitStream & static_cast<std::uint32_t>(threshold - 1));
        bitCount += nbBits - 1;
      } else {
        count = static_cast<int>(bitStream & static_cast<std::uint32_t>(2 * threshold - 1));
        if (count >= threshold) count -= max;
        bitCount += nbBits;
      }
      --count;  // value - 1: -1 means "less than 1"
      remaining -= count < 0 ? -count : count;
      counts[symbol++] = static_cast<std::int16_t>(count);
      previousZero = count == 0;
      while (remaining < threshold) {
        --nbBits;
        threshold >>= 1;
      }
      if (ip <= iend - 7 || ip + (bitCount >> 3) <= iend - 4) {
        ip += bitCount >> 3;
        bitCount &= 7;
      } else {
        bitCount -= static_cast<int>(8 * (iend - 4 - ip));
        ip = iend - 4;
      }
      bitStream = zstdRead32(ip) >> (bitCount & 31);
    }
  }
  if (remaining != 1) return kEntropyFailure;  // probabilities must sum to exactly 2^log
  if (symbol > maxSV + 1) return kEntropyFailure;
  if (bitCount > 32) return kEntropyFailure;  // read past the last 32-bit word
  *maxSymbol = symbol - 1;
  ip += (bitCount + 7) >> 3;
  return static_cast<std::size_t>(ip - istart);
}

std::size_t zstdSetUpSequenceTable(zstdSequenceCell* table, const zstdSequenceCell** active,
                                   unsigned mode, unsigned maxSymbol, unsigned maxLog,
                                   const void* input, std::size_t size,
                                   const std::uint32_t* baseValues, const std::uint8_t* extraBits,
                                   const zstdSequenceCell* predefinedTable,
                                   bool previousTablesValid) {
  switch (mode) {
    case 0:  // predefined
      *active = predefinedTable;
      return 0;
    case 1: {  // RLE: one symbol, a table of log 0 with one cell
      if (size < 1) return kEntropyFailure;
      const unsigned symbol = *static_cast<const std::uint8_t*>(input);
      if (symbol > maxSymbol) return kEntropyFailure;
      table[0] = zstdSequenceCell{0, 0, 0, 0};
      table[1] = zstdSequenceCell{0, extraBits[symbol], 0, baseValues[symbol]};
      *active = table;
      return 1;
    }
    case 2: {  // FSE-compressed description
      std::int16_t counts[kMatchLengthMaxSymbol + 1];
      unsigned last = maxSymbol;
      unsigned log = 0;
      const std::size_t used = zstdReadNormalizedCounts(counts, &last, &log, input, size);
      if (used == kEntropyFailure) return kEntropyFailure;
      if (log > maxLog) return kEntropyFailure;
      zstdSpreadFseTable(table, counts, last, baseValues, extraBits, log);
      *active = table;
      return used;
    }
    default:  // repeat: keep the previous block's table, which must exist in this frame
      if (!previousTablesValid) return kEntropyFailure;
      return 0;
  }
}

}  // namespace zstd
