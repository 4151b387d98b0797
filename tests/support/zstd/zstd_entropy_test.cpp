// Entropy layer: the predefined sequence tables against RFC 8878 appendix A, FSE table
// descriptions and the table set-up modes, Huffman tree descriptions, Huffman streams and the
// decoder choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/zstd/zstd_fse.h"
#include "support/zstd/zstd_huffman.h"
#include "support/zstd/zstd_test_support.h"

namespace zstd::testing {
namespace {

// Checks the entropy stage from fixed tables up to whole Huffman streams. The inputs are made by
// hand: expected table rows, FSE descriptions written by describe, a tiny stored Huffman tree, and
// bit streams built with BackwardBitWriter. The tests pass them to the decoder's table builders
// and stream decoders and compare the bytes consumed or produced, the resulting cells and the
// failure codes. The stream test builds a single-symbol and a double-symbol table from the same
// tree first, then expects both to yield the same literals. The tests share constants only, so
// they can run in any order.
struct AppendixRow {
  std::uint8_t symbol;
  std::uint8_t bits;
  std::uint16_t base;
};

// RFC 8878 appendix A: state -> (symbol, number of bits, base).
constexpr AppendixRow kLiteralLengthAppendix[64] = {
    {0, 4, 0},   {0, 4, 16},  {1, 5, 32},  {3, 5, 0},   {4, 5, 0},   {6, 5, 0},   {7, 5, 0},
    {9, 5, 0},   {10, 5, 0},  {12, 5, 0},  {14, 6, 0},  {16, 5, 0},  {18, 5, 0},  {19, 5, 0},
    {21, 5, 0},  {22, 5, 0},  {24, 5, 0},  {25, 5, 32}, {26, 5, 0},  {27, 6, 0},  {29, 6, 0},
    {31, 6, 0},  {0, 4, 32},  {1, 4, 0},   {2, 5, 0},   {4, 5, 32},  {5, 5, 0},   {7, 5, 32},
    {8, 5, 0},   {10, 5, 32}, {11, 5, 0},  {13, 6, 0},  {16, 5, 32}, {17, 5, 0},  {19, 5, 32},
    {20, 5, 0},  {22, 5, 32}, {23, 5, 0},  {25, 4, 0},  {25, 4, 16}, {26, 5, 32}, {28, 6, 0},
    {30, 6, 0},  {0, 4, 48},  {1, 4, 16},  {2, 5, 32},  {3, 5, 32},  {5, 5, 32},  {6, 5, 32},
    {8, 5, 32},  {9, 5, 32},  {11, 5, 32}, {12, 5, 32}, {15, 6, 0},  {17, 5, 32}, {18, 5, 32},
    {20, 5, 32}, {21, 5, 32}, {23, 5, 32}, {24, 5, 32}, {35, 6, 0},  {34, 6, 0},  {33, 6, 0},
    {32, 6, 0}};
// 32 rows, because the table log is 5. The rows of one symbol split the whole state range between
// them: code 7 sits in states 6 and 15 with 4 bits each, reaching next states 0 to 15 from base 0
// and 16 to 31 from base 16.
constexpr AppendixRow kOffsetAppendix[32] = {
    {0, 5, 0},  {6, 4, 0},  {9, 5, 0},  {15, 5, 0}, {21, 5, 0}, {3, 5, 0},  {7, 4, 0},  {12, 5, 0},
    {18, 5, 0}, {23, 5, 0}, {5, 5, 0},  {8, 4, 0},  {14, 5, 0}, {20, 5, 0}, {2, 5, 0},  {7, 4, 16},
    {11, 5, 0}, {17, 5, 0}, {22, 5, 0}, {4, 5, 0},  {8, 4, 16}, {13, 5, 0}, {19, 5, 0}, {1, 5, 0},
    {6, 4, 16}, {10, 5, 0}, {16, 5, 0}, {28, 5, 0}, {27, 5, 0}, {26, 5, 0}, {25, 5, 0}, {24, 5, 0}};
// The same split over 64 states: code 2 has bases 32, 0 and 16 with 5, 4 and 4 bits, so it reaches
// 32 + 16 + 16 = 64 next states without a gap.
constexpr AppendixRow kMatchLengthAppendix[64] = {
    {0, 6, 0},  {1, 4, 0},  {2, 5, 32}, {3, 5, 0},  {5, 5, 0},  {6, 5, 0},  {8, 5, 0},  {10, 6, 0},
    {13, 6, 0}, {16, 6, 0}, {19, 6, 0}, {22, 6, 0}, {25, 6, 0}, {28, 6, 0}, {31, 6, 0}, {33, 6, 0},
    {35, 6, 0}, {37, 6, 0}, {39, 6, 0}, {41, 6, 0}, {43, 6, 0}, {45, 6, 0}, {1, 4, 16}, {2, 4, 0},
    {3, 5, 32}, {4, 5, 0},  {6, 5, 32}, {7, 5, 0},  {9, 6, 0},  {12, 6, 0}, {15, 6, 0}, {18, 6, 0},
    {21, 6, 0}, {24, 6, 0}, {27, 6, 0}, {30, 6, 0}, {32, 6, 0}, {34, 6, 0}, {36, 6, 0}, {38, 6, 0},
    {40, 6, 0}, {42, 6, 0}, {44, 6, 0}, {1, 4, 32}, {1, 4, 48}, {2, 4, 16}, {4, 5, 32}, {5, 5, 32},
    {7, 5, 32}, {8, 5, 32}, {11, 6, 0}, {14, 6, 0}, {17, 6, 0}, {20, 6, 0}, {23, 6, 0}, {26, 6, 0},
    {29, 6, 0}, {52, 6, 0}, {51, 6, 0}, {50, 6, 0}, {49, 6, 0}, {48, 6, 0}, {47, 6, 0}, {46, 6, 0}};

// The appendix names a symbol, but a cell stores that symbol's base value and extra bits, so the
// row's symbol is looked up in base and bits before comparing. N comes from the array, so rows
// must hold 1 << log entries if all states are to be checked.
template <std::size_t N>
void expectAppendix(const zstdSequenceCell* table, unsigned log, const AppendixRow (&rows)[N],
                    const std::uint32_t* base, const std::uint8_t* bits, const char* name) {
  // Checked first, because with another log the rows would not line up with the states. A failed
  // assertion leaves only this helper; the caller goes on with its next table.
  ASSERT_EQ(zstdTableLog(table), log) << name;
  for (std::size_t state = 0; state < N; ++state) {
    // Cell 0 is not a state, so state 0 of the appendix is found at index 1.
    const zstdSequenceCell& cell = table[1 + state];
    const AppendixRow& row = rows[state];
    EXPECT_EQ(cell.stateBits, row.bits) << name << " state " << state;
    EXPECT_EQ(cell.nextState, row.base) << name << " state " << state;
    EXPECT_EQ(cell.baseValue, base[row.symbol]) << name << " state " << state;
    EXPECT_EQ(cell.additionalBits, bits[row.symbol]) << name << " state " << state;
  }
}

TEST(ZstdEntropy, PredefinedTablesEqualRfcAppendixA) {
  // Logs 6, 5 and 6 mean 64, 32 and 64 states, equal to the row counts of the three arrays.
  expectAppendix(kPredefinedLiteralLengthTable.data(), 6, kLiteralLengthAppendix,
                 kLiteralLengthBase, kLiteralLengthBits, "literal lengths");
  expectAppendix(kPredefinedOffsetTable.data(), 5, kOffsetAppendix, kOffsetBase, kOffsetBits,
                 "offsets");
  expectAppendix(kPredefinedMatchLengthTable.data(), 6, kMatchLengthAppendix, kMatchLengthBase,
                 kMatchLengthBits, "match lengths");
}

// FSE table description writer (the inverse of RFC 8878 section 4.1.1), for building inputs.
Bytes describe(const std::vector<std::int16_t>& counts, unsigned tableLog) {
  // Bits are gathered lowest first and packed in the same order at the end. For counts {256, 256}
  // at log 9 the fields are 4 in 4 bits, 257 in 9 bits and 511 in 9 bits: 22 bits, so 3 bytes.
  std::vector<bool> bits;
  const auto put = [&](std::uint32_t value, int n) {
    for (int i = 0; i < n; ++i) bits.push_back(((value >> i) & 1) != 0);
  };
  put(tableLog - 5, 4);
  // The probability still to be assigned, plus one. The magnitudes of counts must add up to 1 <<
  // tableLog; remaining then ends at 1, the loop stops, and trailing zero counts are not written.
  int remaining = (1 << tableLog) + 1;
  int threshold = 1 << tableLog;
  int nbBits = static_cast<int>(tableLog) + 1;
  std::size_t symbol = 0;
  bool previousZero = false;
  while (symbol < counts.size() && remaining > 1) {
    if (previousZero) {
      // The first zero of a run was already written as an ordinary count; only the zeros after it
      // go into repeat flags. For the run of 39 zeros, start is 2 and symbol stops at 40, leaving
      // 38: one group of 24, four flags of 3 and a final 2.
      std::size_t start = symbol;
      while (symbol < counts.size() && counts[symbol] == 0) ++symbol;
      // Sixteen set bits are eight flags of 3, hence 24 zeros at once.
      while (symbol >= start + 24) {
        start += 24;
        put(0xFFFF, 16);
      }
      while (symbol >= start + 3) {
        start += 3;
        put(3, 2);
      }
      // A flag below 3 ends the run and is needed even when it is 0; without it the reader would
      // take the first bits of the next count for a flag.
      put(static_cast<std::uint32_t>(symbol - start), 2);
    }
    int count = counts[symbol++];
    // The number of values that can be written one bit shorter. With remaining at 257 and
    // threshold at 256 it is 511 - 257 = 254: values below 254 take 8 bits, the others 9.
    const int max = (2 * threshold - 1) - remaining;
    // A count of -1 (less than one) still uses up one slot. The stored value is the count plus
    // one, so -1 becomes 0 and a zero probability becomes 1, which is what previousZero tests for.
    remaining -= count < 0 ? -count : count;
    ++count;
    // Raising large values by max keeps their low bits at or above max, which tells the reader
    // that one more bit belongs to the value: 257 becomes 511, whose low 8 bits are 255 and so not
    // below 254.
    if (count >= threshold) count += max;
    put(static_cast<std::uint32_t>(count), nbBits - (count < max ? 1 : 0));
    previousZero = count == 1;
    // Fields narrow as the slots run out: once 256 of 512 are assigned, remaining is 257,
    // threshold falls to 256 and nbBits to 9.
    while (remaining < threshold) {
      --nbBits;
      threshold >>= 1;
    }
  }
  Bytes out((bits.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) out[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  return out;
}

TEST(ZstdEntropy, TableDescriptionsReadBack) {
  // 16 + 16 uses up the 32 slots of log 5, so entries 41 to 52 stay out of the description.
  std::vector<std::int16_t> longZeroRun(53, 0);
  longZeroRun[0] = 16;
  longZeroRun[40] = 16;  // 39 zero probabilities: repeat flags of 24 and of 3
  const struct {
    const char* name;
    std::vector<std::int16_t> counts;
    unsigned log;
  } kCases[] = {
      {"default literal lengths",
       {4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1,  1,  2,  2,
        2, 2, 2, 2, 2, 2, 2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1},
       6},
      {"long zero run", longZeroRun, 5},
      {"less-than-one probabilities", {-1, -1, 62}, 6},
      {"two symbols at log 9", {256, 256}, 9},
  };
  for (const auto& c : kCases) {
    const Bytes description = describe(c.counts, c.log);
    std::int16_t counts[53];
    // Goes in as the highest symbol that counts has room for and comes back as the last symbol
    // described, so it is set again for each case.
    unsigned maxSymbol = 52;
    unsigned log = 0;
    ASSERT_EQ(
        zstdReadNormalizedCounts(counts, &maxSymbol, &log, description.data(), description.size()),
        description.size())
        << c.name;
    EXPECT_EQ(log, c.log) << c.name;
    // The last symbol expected back is the last one with a nonzero probability: 40 for the long
    // zero run, although its vector has 53 entries.
    std::size_t last = c.counts.size() - 1;
    while (c.counts[last] == 0) --last;
    ASSERT_EQ(maxSymbol, last) << c.name;
    for (std::size_t s = 0; s <= last; ++s) EXPECT_EQ(counts[s], c.counts[s]) << c.name << " " << s;
  }
}

TEST(ZstdEntropy, SequenceTableModesAndLimits) {
  // The calls below share table and active: RLE mode fills table and points active at it, while
  // predefined mode points active at the constant table.
  zstdSequenceCell table[kLiteralLengthTableCells];
  const zstdSequenceCell* active = nullptr;
  const auto setUp = [&](unsigned mode, unsigned maxSymbol, unsigned maxLog, const Bytes& input,
                         bool previousValid = false) {
    // Returns the number of input bytes read, or kEntropyFailure: 0 for predefined and repeat, 1
    // for RLE, the whole description for FSE.
    return zstdSetUpSequenceTable(table, &active, mode, maxSymbol, maxLog, input.data(),
                                  input.size(), kLiteralLengthBase, kLiteralLengthBits,
                                  kPredefinedLiteralLengthTable.data(), previousValid);
  };
  // Predefined: no input, the constant table.
  EXPECT_EQ(setUp(0, 35, 9, {}), 0u);
  // Comparing addresses shows that the constant table is used in place and not copied into table.
  EXPECT_EQ(active, kPredefinedLiteralLengthTable.data());
  // RLE: the symbol must be a valid code.
  EXPECT_EQ(setUp(1, 35, 9, {35}), 1u);
  EXPECT_EQ(active, table);
  // Code 35 has base 65,536 and 16 extra bits. The single state of an RLE table is at index 1,
  // behind cell 0.
  EXPECT_EQ(table[1].baseValue, 65536u);
  EXPECT_EQ(table[1].additionalBits, 16);
  EXPECT_EQ(setUp(1, 35, 9, {36}), kEntropyFailure);
  // FSE-compressed: accuracy nibble 4 (log 9) suits literal lengths but not offsets (log 8).
  const Bytes log9 = describe({256, 256}, 9);
  EXPECT_EQ(setUp(2, 35, 9, log9), log9.size());
  EXPECT_EQ(zstdTableLog(table), 9u);
  EXPECT_EQ(setUp(2, 31, 8, log9), kEntropyFailure);
  // Accuracy nibble 11 means log 16: never valid.
  EXPECT_EQ(setUp(2, 35, 9, Bytes{0x0B, 0, 0, 0, 0, 0, 0, 0}), kEntropyFailure);
  // Repeat: only after a block of this frame had sequences; keeps the active table.
  active = kPredefinedLiteralLengthTable.data();
  // The two calls differ in previousValid alone, so that flag decides between failure and reuse.
  EXPECT_EQ(setUp(3, 35, 9, {}, false), kEntropyFailure);
  EXPECT_EQ(setUp(3, 35, 9, {}, true), 0u);
  EXPECT_EQ(active, kPredefinedLiteralLengthTable.data());
}

// A small Huffman code from directly stored weights {1, 1} (+ implied 2): symbols 0 and 1 take
// 2 bits ("00", "01"), symbol 2 takes 1 bit ("1").
const Bytes kSmallTree{129, 0x11};

TEST(ZstdEntropy, HuffmanTreeDescriptions) {
  std::uint8_t weights[257];
  // One entry for each weight from 0 to 12, the highest one allowed.
  std::uint32_t ranks[13];
  std::uint32_t symbols = 0;
  std::uint32_t log = 0;
  const auto read = [&](const Bytes& d) {
    return zstdReadHuffmanWeights(weights, ranks, &symbols, &log, d.data(), d.size());
  };
  // 129 - 127 = 2 weights follow, two to a byte, so 2 bytes are read. A weight w counts as 2^(w -
  // 1): 1 + 1 = 2, the next power of two is 4, and the missing 2 gives a third symbol of weight 2.
  // The total of 4 makes the log 2.
  EXPECT_EQ(read(kSmallTree), 2u);
  EXPECT_EQ(symbols, 3u);
  EXPECT_EQ(log, 2u);
  EXPECT_EQ(weights[2], 2);
  EXPECT_EQ(read({}), kHuffmanFailure);
  EXPECT_EQ(read({129}), kHuffmanFailure);        // weights missing
  EXPECT_EQ(read({129, 0x31}), kHuffmanFailure);  // 4 + 1: remainder 3 is not a power of two
  EXPECT_EQ(read({128, 0x20}), kHuffmanFailure);  // {2} + implied 2: no weight-1 symbols
  EXPECT_EQ(read({129, 0xD1}), kHuffmanFailure);  // weight 13 is above 12
  EXPECT_EQ(read({5, 1, 2}), kHuffmanFailure);    // FSE form longer than the input
}

TEST(ZstdEntropy, HuffmanStreamsMustBeConsumedExactly) {
  zstdHuffmanTable single;
  zstdHuffmanTable pairs;
  // Both tables come from the same 2 bytes, and the result is the size of that tree description.
  ASSERT_EQ(zstdBuildHuffmanSingleTable(&single, kSmallTree.data(), kSmallTree.size()), 2u);
  ASSERT_EQ(zstdBuildHuffmanDoubleTable(&pairs, kSmallTree.data(), kSmallTree.size()), 2u);
  EXPECT_EQ(single.tableLog, 11);  // raised so the fast four-stream loop applies
  BackwardBitWriter w;
  // Symbols are added in the order in which they are decoded. The codes take 1 + 2 + 2 + 1 + 1 = 7
  // bits, so asking for only four symbols leaves the last one-bit code unread.
  for (const unsigned symbol : {2u, 0u, 1u, 2u, 2u}) {
    if (symbol == 2) {
      w.add(1, 1);
    } else {
      // The 2-bit codes of symbols 0 and 1 equal the symbol numbers, so the symbol serves as its
      // own code.
      w.add(symbol, 2);
    }
  }
  const Bytes stream = w.finish();
  const Bytes expected{2, 0, 1, 2, 2};
  Bytes out(5);
  EXPECT_EQ(zstdDecodeHuffmanStreamSingle(out.data(), 5, stream.data(), stream.size(), &single),
            5u);
  EXPECT_EQ(out, expected);
  // Cleared so that literals left by the single-symbol decoder cannot pass for the result of this
  // one.
  out.assign(5, 0);
  EXPECT_EQ(zstdDecodeHuffmanStreamDouble(out.data(), 5, stream.data(), stream.size(), &pairs), 5u);
  EXPECT_EQ(out, expected);
  // Four symbols leave a bit unread.
  EXPECT_EQ(zstdDecodeHuffmanStreamSingle(out.data(), 4, stream.data(), stream.size(), &single),
            kHuffmanFailure);

  // Four streams of 2, 2, 2 and 0 symbols ("22", "01", "12", nothing).
  const auto streamOf = [](std::initializer_list<unsigned> symbols) {
    BackwardBitWriter s;
    for (const unsigned symbol : symbols) {
      if (symbol == 2) {
        s.add(1, 1);
      } else {
        s.add(symbol, 2);
      }
    }
    return s.finish();
  };
  // Six literals make segments of (6 + 3) / 4 = 2, so three streams use them up. The fourth
  // decodes to nothing but is still written.
  const Bytes parts[4] = {streamOf({2, 2}), streamOf({0, 1}), streamOf({1, 2}), streamOf({})};
  // The jump table holds the sizes of the first three streams as 16-bit little-endian numbers. The
  // fourth size is not stored; it is whatever remains of the input.
  Bytes four{static_cast<std::uint8_t>(parts[0].size()), 0,
             static_cast<std::uint8_t>(parts[1].size()), 0,
             static_cast<std::uint8_t>(parts[2].size()), 0};
  for (const Bytes& p : parts) four.insert(four.end(), p.begin(), p.end());
  out.assign(6, 0);
  EXPECT_EQ(zstdDecodeHuffmanFourStreamsSingle(out.data(), 6, four.data(), four.size(), &single),
            6u);
  EXPECT_EQ(out, (Bytes{2, 2, 0, 1, 1, 2}));
  out.assign(6, 0);
  EXPECT_EQ(zstdDecodeHuffmanFourStreamsDouble(out.data(), 6, four.data(), four.size(), &pairs),
            6u);
  EXPECT_EQ(out, (Bytes{2, 2, 0, 1, 1, 2}));
  Bytes tooLong = four;
  tooLong[0] = 200;  // jump table sizes beyond the compressed size minus 6
  EXPECT_EQ(
      zstdDecodeHuffmanFourStreamsSingle(out.data(), 6, tooLong.data(), tooLong.size(), &single),
      kHuffmanFailure);
  EXPECT_EQ(zstdDecodeHuffmanFourStreamsSingle(out.data(), 5, four.data(), four.size(), &single),
            kHuffmanFailure);  // fewer than 6 literals

  // The same six literals where one stream carries a bit that no symbol reads: every size agrees,
  // so only the check that each stream ends exactly can catch it. Short streams take the careful
  // loop; streams of 8 bytes or more take the fast interleaved one first.
  // Output i is symbol i % 3; the segments are ceil(n / 4) bytes, the last one the rest.
  const auto fourStreams = [&](std::size_t n, std::size_t unfinished) {
    // 6 literals give segments of 2, and 320 give 80. With 6, the fourth stream's range starts and
    // ends at 6 and is empty.
    const std::size_t segment = (n + 3) / 4;
    Bytes streams[4];
    for (std::size_t i = 0; i < 4; ++i) {
      BackwardBitWriter s;
      for (std::size_t k = i * segment; k < std::min(n, (i + 1) * segment); ++k) {
        if (k % 3 == 2) {
          s.add(1, 1);
        } else {
          s.add(k % 3, 2);
        }
      }
      // Added last, this bit comes after all the symbols in reading order, so the literals still
      // decode and only the end position is off.
      if (i == unfinished) s.add(0, 1);
      streams[i] = s.finish();
    }
    Bytes all;
    for (std::size_t i = 0; i < 3; ++i) {
      all.push_back(static_cast<std::uint8_t>(streams[i].size()));
      all.push_back(static_cast<std::uint8_t>(streams[i].size() >> 8));
    }
    for (const Bytes& p : streams) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // With 320 literals the first stream holds 80 symbols, 54 of 2 bits and 26 of 1 bit: 134 bits,
  // well past the 8 bytes that the fast loop needs.
  for (const std::size_t n : {std::size_t{6}, std::size_t{320}}) {
    Bytes expectedOut;
    for (std::size_t i = 0; i < n; ++i) expectedOut.push_back(static_cast<std::uint8_t>(i % 3));
    // Each stream takes its turn, so an end check missing for just one of them would show up.
    for (std::size_t unfinished = 0; unfinished <= 4; ++unfinished) {  // 4: none
      const Bytes streams = fourStreams(n, unfinished);
      const std::size_t want = unfinished == 4 ? n : kHuffmanFailure;
      Bytes got(n);
      EXPECT_EQ(zstdDecodeHuffmanFourStreamsSingle(got.data(), n, streams.data(), streams.size(),
                                                   &single),
                want)
          << n << " literals, stream " << unfinished << " unfinished";
      // A failed decode is judged by its result alone, not by what it left in the buffer.
      if (unfinished == 4) {
        EXPECT_EQ(got, expectedOut);
      }
      got.assign(n, 0);
      EXPECT_EQ(
          zstdDecodeHuffmanFourStreamsDouble(got.data(), n, streams.data(), streams.size(), &pairs),
          want)
          << n << " literals, stream " << unfinished << " unfinished (pairs)";
      if (unfinished == 4) {
        EXPECT_EQ(got, expectedOut);
      }
    }
  }
}

TEST(ZstdEntropy, DecoderChoiceWeighsTableBuildingAgainstDecoding) {
  // 4,096 bytes from 2,048 (Q = 8, D = 16): time0 = 3,367, time1 = 2,911 + 90 = 3,001: double.
  EXPECT_EQ(zstdSelectHuffmanDecoder(4096, 2048), 1u);
  EXPECT_EQ(zstdSelectHuffmanDecoder(100, 60), 0u);  // small: building the larger table costs more
  // No decoder is chosen when either size is zero.
  EXPECT_EQ(zstdSelectHuffmanDecoder(0, 10), kHuffmanFailure);
  EXPECT_EQ(zstdSelectHuffmanDecoder(10, 0), kHuffmanFailure);
}

}  // namespace
}  // namespace zstd::testing
