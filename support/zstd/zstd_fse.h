// FSE decoding tables of the sequences section (RFC 8878 sections 3.1.1.3.2.1 to 3.1.1.3.2.2 and
// 4.1.1): reading a table description, spreading it into a table, the predefined tables and the
// per-mode set-up. Huffman tables are in zstd_huffman.h; sequences are decoded in
// zstd_sequences.cpp.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace zstd {

/// One cell of a sequence decoding table. It merges the FSE state transition with the base value
/// and additional-bit count of the cell's code, so that decoding does one lookup per code.
struct zstdSequenceCell {
  std::uint16_t nextState;      // next-state base; the state bits read are added to it
  std::uint8_t additionalBits;  // additional bits of the decoded code
  std::uint8_t stateBits;       // state bits to read for the transition
  std::uint32_t baseValue;      // base value of the decoded code
};

// A table is an array of cells whose element 0 is the header: a 32-bit word decoding does not use,
// then the table log (in the `baseValue` slot). The 2^tableLog cells follow from element 1.
constexpr unsigned kLiteralLengthMaxLog = 9;
constexpr unsigned kOffsetMaxLog = 8;
constexpr unsigned kMatchLengthMaxLog = 9;
constexpr unsigned kLiteralLengthMaxSymbol = 35;
constexpr unsigned kOffsetMaxSymbol = 31;
constexpr unsigned kMatchLengthMaxSymbol = 52;
constexpr std::size_t kLiteralLengthTableCells = 1 + (1u << kLiteralLengthMaxLog);
constexpr std::size_t kOffsetTableCells = 1 + (1u << kOffsetMaxLog);
constexpr std::size_t kMatchLengthTableCells = 1 + (1u << kMatchLengthMaxLog);

inline std::uint32_t zstdTableLog(const zstdSequenceCell* table) { return table[0].baseValue; }

/// Code tables (RFC 8878 section 3.1.1.3.2.1.1). Offset code c has base 2^c - 3 for c >= 2 and c
/// additional bits, which folds the RFC's "offset value - 3" into the table; codes 0 and 1 (repeat
/// offsets) have bases 0 and 1.
extern const std::uint32_t kLiteralLengthBase[kLiteralLengthMaxSymbol + 1];
extern const std::uint8_t kLiteralLengthBits[kLiteralLengthMaxSymbol + 1];
extern const std::uint32_t kMatchLengthBase[kMatchLengthMaxSymbol + 1];
extern const std::uint8_t kMatchLengthBits[kMatchLengthMaxSymbol + 1];
extern const std::uint32_t kOffsetBase[kOffsetMaxSymbol + 1];
extern const std::uint8_t kOffsetBits[kOffsetMaxSymbol + 1];

/// The predefined tables (RFC 8878 section 3.1.1.3.2.2), built at compile time from the default
/// distributions by the same spreading as zstdSpreadFseTable; tests compare them with RFC 8878
/// appendix A.
extern const std::array<zstdSequenceCell, 1 + 64> kPredefinedLiteralLengthTable;
extern const std::array<zstdSequenceCell, 1 + 32> kPredefinedOffsetTable;
extern const std::array<zstdSequenceCell, 1 + 64> kPredefinedMatchLengthTable;

/// Internal failure of the entropy layer; callers turn it into zstdErrorCorruption.
constexpr std::size_t kEntropyFailure = ~std::size_t{0};

/// Reads an FSE table description. `maxSymbol` is the largest symbol allowed on entry and the last
/// symbol read on return. Returns the bytes used (a partly used byte counts) or kEntropyFailure.
[[nodiscard]] std::size_t zstdReadNormalizedCounts(std::int16_t* counts, unsigned* maxSymbol,
                                                   unsigned* tableLog, const void* input,
                                                   std::size_t size);

/// Spreads a normalized distribution over the 2^tableLog states of an FSE table (RFC 8878 section
/// 4.1.1) and calls `emit(state, symbol, nextStateBase, stateBits)` for each state in order.
/// Symbols of probability -1 take one state each from the top down; the others are placed in
/// symbol order at positions stepping by (size/2 + size/8 + 3) mod size, skipping the top states.
/// Then each state in order takes its symbol's running counter c (starting at the probability):
/// state bits = tableLog - floor(log2 c), next-state base = (c << stateBits) - size. Symbols up to
/// 255, logs up to 9: sequence tables and the Huffman weight tables alike. Usable at compile time.
template <class Emit>
constexpr void zstdSpreadFseStates(const std::int16_t* counts, unsigned maxSymbol, unsigned tableLog,
                                   Emit&& emit) {
  const std::uint32_t size = 1u << tableLog;
  std::uint8_t symbols[512] = {};
  std::uint16_t next[256] = {};
  std::uint32_t high = size - 1;
  for (unsigned s = 0; s <= maxSymbol; ++s) {
    if (counts[s] == -1) {
      symbols[high--] = static_cast<std::uint8_t>(s);
      next[s] = 1;
    } else {
      next[s] = static_cast<std::uint16_t>(counts[s]);
    }
  }
  const std::uint32_t step = (size >> 1) + (size >> 3) + 3;
  const std::uint32_t mask = size - 1;
  std::uint32_t position = 0;
  for (unsigned s = 0; s <= maxSymbol; ++s) {
    for (int i = 0; i < counts[s]; ++i) {
      symbols[position] = static_cast<std::uint8_t>(s);
      do {
        position = (position + step) & mask;
      } while (position > high);
    }
  }
  for (std::uint32_t u = 0; u < size; ++u) {
    const std::uint8_t s = symbols[u];
    const std::uint32_t c = next[s]++;
    const unsigned stateBits = tableLog + 1 - static_cast<unsigned>(std::bit_width(c | 1u));
    emit(u, s, static_cast<std::uint16_t>((c << stateBits) - size), stateBits);
  }
}

/// Builds a sequence table of 2^tableLog cells (plus header) from normalized counts.
void zstdSpreadFseTable(zstdSequenceCell* table, const std::int16_t* counts, unsigned maxSymbol,
                        const std::uint32_t* baseValues, const std::uint8_t* extraBits,
                        unsigned tableLog);

/// Sets up one sequence table from its 2-bit mode (0 predefined, 1 RLE, 2 FSE-compressed, 3
/// repeat). `table` is the context's own table, `active` the pointer decoding will use. Returns the
/// input bytes used or kEntropyFailure.
[[nodiscard]] std::size_t zstdSetUpSequenceTable(
    zstdSequenceCell* table, const zstdSequenceCell** active, unsigned mode, unsigned maxSymbol,
    unsigned maxLog, const void* input, std::size_t size, const std::uint32_t* baseValues,
    const std::uint8_t* extraBits, const zstdSequenceCell* predefinedTable,
    bool previousTablesValid);

}  // namespace zstd
