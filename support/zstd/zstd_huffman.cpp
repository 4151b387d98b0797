// Huffman tree descriptions, decoding tables and stream decoders (RFC 8878 section 4.2).
//
// Tree description (section 4.2.1): header byte h.
//   h >= 128: h - 127 weights follow as 4-bit values, two per byte, high nibble first.
//   h <  128: the next h bytes are an FSE-compressed weight stream (accuracy log at most 6) decoded
//             with two interleaved states.
// Weights are 0..12; the weight of the last symbol is implied: it makes sum(2^(w-1)) a power of
// two. A symbol of weight w has a code of tableLog + 1 - w bits. Codes are canonical: cells are
// assigned in increasing weight order, symbols of equal weight in symbol order, from cell 0.
//
// Huffman streams are backward bitstreams (zstd_bitstream.h). Four-stream literals (section
// 3.1.1.3.1.6) start with a jump table of three 16-bit little-endian stream sizes; stream 4 takes
// the rest; streams 1-3 regenerate (n + 3) / 4 literals each and stream 4 the remainder.
#include "support/zstd/zstd_huffman.h"

#include <algorithm>
#include <cstring>

#include "support/zstd/zstd_bitstream.h"
#include "support/zstd/zstd_fse.h"

namespace zstd {
namespace {

constexpr unsigned kMaxWeight = 12;
constexpr unsigned kWeightMaxLog = 6;

struct WeightCell {
  std::uint16_t nextState;
  std::uint8_t symbol;
  std::uint8_t bits;
};

// Spreads a weight-stream FSE table (symbols up to 255, log up to 6).
void spreadWeightTable(WeightCell* table, const std::int16_t* counts, unsigned maxSymbol,
                       unsigned tableLog) {
  zstdSpreadFseStates(counts, maxSymbol, tableLog,
                      [&](std::uint32_t state, std::uint8_t symbol, std::uint16_t nextState, unsigned bits) {
                        table[state] = WeightCell{nextState, symbol, static_cast<std::uint8_t>(bits)};
                      });
}

inline std::uint8_t weightSymbol(std::uint32_t* state, const WeightCell* table, zstdBitReader* r) {
  const WeightCell cell = table[*state];
  *state = cell.nextState + static_cast<std::uint32_t>(zstdBitStreamReadBits(r, cell.bits));
  return cell.symbol;
}

// Cell tables of the double-symbol builder: the single-symbol lookup at the code's own log.
struct CodeCell {
  std::uint8_t symbol;
  std::uint8_t length;
};

}  // namespace

std::size_t zstdDecodeWeightStream(std::uint8_t* weights, std::size_t capacity, const void* input,
                                   std::size_t size) {
  std::int16_t counts[256];
  unsigned maxSymbol = 255;
  unsigned tableLog = 0;
  const std::size_t used = zstdReadNormalizedCounts(counts, &maxSymbol, &tableLog, input, size);
  if (used == kEntropyFailure) return kHuffmanFailure;
  if (tableLog > kWeightMaxLog) return kHuffmanFailure;
  WeightCell table[1u << kWeightMaxLog];
  spreadWeightTable(table, counts, maxSymbol, tableLog);

  zstdBitReader reader;
  if (!zstdBitReaderInit(&reader, static_cast<const std::uint8_t*>(input) + used, size - used)) {
    return kHuffmanFailure;
  }
  std::uint32_t state1 = static_cast<std::uint32_t>(zstdBitStreamReadBits(&reader, tableLog));
  std::uint32_t state2 = static_cast<std::uint32_t>(zstdBitStreamReadBits(&reader, tableLog));
  std::uint8_t* op = weights;
  std::uint8_t* const omax = weights + capacity;
  // Four symbols per reload while well inside the stream (4 x 6 bits fit any reload).
  while (zstdBitStreamReload(&reader) == BitReload::unfinished && op + 3 < omax - 1) {
    op[0] = weightSymbol(&state1, table, &reader);
    op[1] = weightSymbol(&state2, table, &reader);
    op[2] = weightSymbol(&state1, table, &reader);
    op[3] = weightSymbol(&state2, table, &reader);
    op += 4;
  }
  // Tail: alternate the states; the stream ends when a reload overflows, after which the other
  // state yields its final symbol.
  for (;;) {
    if (op > omax - 2) return kHuffmanFailure;
    *op++ = weightSymbol(&state1, table, &reader);
    if (zstdBitStreamReload(&reader) == BitReload::overflow) {
      *op++ = weightSymbol(&state2, table, &reader);
      break;
    }
    if (op > omax - 2) return kHuffmanFailure;
    *op++ = weightSymbol(&state2, table, &reader);
    if (zstdBitStreamReload(&reader) == BitReload::overflow) {
      *op++ = weightSymbol(&state1, table, &reader);
      break;
    }
  }
  return static_cast<std::size_t>(op - weights);
}

std::size_t zstdReadHuffmanWeights(std::uint8_t* weights, std::uint32_t* rankCounts,
                                   std::uint32_t* symbolCount, std::uint32_t* tableLog,
                                   const void* input, std::size_t size) {
  if (size == 0) return kHuffmanFailure;
  const auto* ip = static_cast<const std::uint8_t*>(input);
  std::size_t header = ip[0];
  std::size_t stored;
  if (header >= 128) {
    stored = header - 127;
    header = (stored + 1) / 2;
    if (header + 1 > size) return kHuffmanFailure;
    for (std::size_t n = 0; n < stored; n += 2) {
      weights[n] = ip[n / 2 + 1] >> 4;
      weights[n + 1] = ip[n / 2 + 1] & 15;  // may write one past `stored`; the buffer has 256
    }
  } else {
    if (header + 1 > size) return kHuffmanFailure;
    stored = zstdDecodeWeightStream(weights, 255, ip + 1, header);
    if (stored == kHuffmanFailure) return kHuffmanFailure;
  }

  std::memset(rankCounts, 0, (kMaxWeight + 1) * sizeof(std::uint32_t));
  std::uint32_t total = 0;
  for (std::size_t n = 0; n < stored; ++n) {
    if (weights[n] > kMaxWeight) return kHuffmanFailure;
    ++rankCounts[weights[n]];
    total += (1u << weights[n]) >> 1;
  }
  if (total == 0) return kHuffmanFailure;
  const std::uint32_t log = zstdHighBit(total) + 1;
  if (log > kHuffmanMaxTableLog) return kHuffmanFailure;
  const std::uint32_t rest = (1u << log) - total;
  const std::uint32_t restLog = zstdHighBit(rest);
  if ((1u << restLog) != rest) return kHuffmanFailure;  // the implied weight must close the tree
  const std::uint32_t lastWeight = restLog + 1;
  weights[stored] = static_cast<std::uint8_t>(lastWeight);
  ++rankCounts[lastWeight];
  // A complete prefix code has an even number (>= 2) of longest codes.
  if (rankCounts[1] < 2 || (rankCounts[1] & 1) != 0) return kHuffmanFailure;
  *symbolCount = static_cast<std::uint32_t>(stored + 1);
  *tableLog = log;
  return header + 1;
}

std::size_t zstdBuildHuffmanSingleTable(zstdHuffmanTable* table, const void* input,
                                        std::size_t size) {
  std::uint8_t weights[256 + 1];
  std::uint32_t ranks[kMaxWeight + 1];
  std::uint32_t symbols = 0;
  std::uint32_t log = 0;
  const std::size_t used = zstdReadHuffmanWeights(weights, ranks, &symbols, &log, input, size);
  if (used == kHuffmanFailure) return kHuffmanFailure;
  // Grow small tables to log 11 (code lengths unchanged) so the fast four-stream loop applies.
  if (log < 11) {
    const std::uint32_t shift = 11 - log;
    for (std::uint32_t n = 0; n < symbols; ++n) {
      if (weights[n] != 0) weights[n] = static_cast<std::uint8_t>(weights[n] + shift);
    }
    for (int w = kMaxWeight; w >= 0; --w) {
      ranks[w] = w >= static_cast<int>(shift) + 1 ? ranks[w - shift] : 0;
    }
    log = 11;
  }
  if (log > table->maxTableLog + 1u) return kHuffmanFailure;

  std::uint32_t next[kMaxWeight + 2];
  std::uint32_t position = 0;
  for (std::uint32_t w = 1; w <= kMaxWeight; ++w) {
    next[w] = position;
    position += ranks[w] << (w - 1);
  }
  for (std::uint32_t n = 0; n < symbols; ++n) {
    const std::uint32_t w = weights[n];
    if (w == 0) continue;
    const std::uint32_t length = 1u << (w - 1);
    const zstdHuffmanSingleCell cell{static_cast<std::uint8_t>(log + 1 - w),
                                     static_cast<std::uint8_t>(n)};
    zstdHuffmanSingleCell* out = table->single + next[w];
    for (std::uint32_t i = 0; i < length; ++i) out[i] = cell;
    next[w] += length;
  }
  table->kind = 0;
  table->tableLog = static_cast<std::uint8_t>(log);
  return used;
}

std::size_t zstdBuildHuffmanDoubleTable(zstdHuffmanTable* table, const void* input,
                                        std::size_t size) {
  if (table->maxTableLog > kHuffmanMaxTableLog) return kHuffmanFailure;
  std::uint8_t weights[256 + 1];
  std::uint32_t ranks[kMaxWeight + 1];
  std::uint32_t symbols = 0;
  std::uint32_t codeLog = 0;
  const std::size_t used = zstdReadHuffmanWeights(weights, ranks, &symbols, &codeLog, input, size);
  if (used == kHuffmanFailure) return kHuffmanFailure;
  if (codeLog > table->maxTableLog) return kHuffmanFailure;

  // Canonical single-symbol lookup at the code's own log.
  CodeCell codes[1u << kHuffmanMaxTableLog];
  std::uint32_t next[kMaxWeight + 2];
  std::uint32_t position = 0;
  unsigned maxWeight = 0;
  for (std::uint32_t w = 1; w <= kMaxWeight; ++w) {
    next[w] = position;
    position += ranks[w] << (w - 1);
    if (ranks[w] != 0) maxWeight = w;
  }
  for (std::uint32_t n = 0; n < symbols; ++n) {
    const std::uint32_t w = weights[n];
    if (w == 0) continue;
    const std::uint32_t length = 1u << (w - 1);
    const CodeCell cell{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(codeLog + 1 - w)};
    for (std::uint32_t i = 0; i < length; ++i) codes[next[w] + i] = cell;
    next[w] += length;
  }

  const unsigned log = codeLog <= 11 ? 11 : 12;
  const unsigned shift = log - codeLog;
  const unsigned minLength = codeLog + 1 - maxWeight;
  const std::uint32_t mask = (1u << log) - 1;
  for (std::uint32_t v = 0; v <= mask; ++v) {
    const CodeCell first = codes[v >> shift];
    const unsigned rest = log - first.length;
    zstdHuffmanDoubleCell cell{first.symbol, first.length, 1};
    if (rest >= minLength) {
      const CodeCell second = codes[((v << first.length) & mask) >> shift];
      if (second.length <= rest) {
        cell.symbols = static_cast<std::uint16_t>(first.symbol | (second.symbol << 8));
        cell.bits = static_cast<std::uint8_t>(first.length + second.length);
        cell.count = 2;
      }
    }
    table->pairs[v] = cell;
  }
  table->kind = 1;
  table->tableLog = static_cast<std::uint8_t>(log);
  return used;
}

namespace {

// ---- single-symbol stream decoding ------------------------------------------------------------

ZSTD_BIT_INLINE std::uint8_t decodeSingle(zstdBitReader* r, const zstdHuffmanSingleCell* cells,
                                          unsigned log) {
  const zstdHuffmanSingleCell cell = cells[zstdBitStreamLookFast(r, log)];
  zstdBitStreamSkip(r, cell.bits);
  return cell.symbol;
}

// Decodes [op, oend) from one stream; the caller checks completion.
ZSTD_BIT_INLINE void decodeStreamSingle(std::uint8_t* op, std::uint8_t* const oend,
                                        zstdBitReader* r, const zstdHuffmanSingleCell* cells,
                                        unsigned log) {
  if (oend - op > 3) {
    // Four symbols (at most 48 bits) per reload while the reader is 8+ bytes from the start.
    while (zstdBitStreamReload(r) == BitReload::unfinished && op < oend - 3) {
      op[0] = decodeSingle(r, cells, log);
      op[1] = decodeSingle(r, cells, log);
      op[2] = decodeSingle(r, cells, log);
      op[3] = decodeSingle(r, cells, log);
      op += 4;
    }
  } else {
    zstdBitStreamReload(r);
  }
  // Either 0-3 symbols remain with a full container, or the container holds all that is left.
  while (op < oend) *op++ = decodeSingle(r, cells, log);
}

// ---- double-symbol stream decoding ------------------------------------------------------------

ZSTD_BIT_INLINE void decodePair(std::uint8_t*& op, zstdBitReader* r,
                                const zstdHuffmanDoubleCell* cells, unsigned log) {
  const zstdHuffmanDoubleCell cell = cells[zstdBitStreamLookFast(r, log)];
  std::memcpy(op, &cell.symbols, 2);
  zstdBitStreamSkip(r, cell.bits);
  op += cell.count;
}

// The final output byte takes only the first symbol of its cell. When the cell holds two, all of
// its bits are consumed but never more than the container holds.
ZSTD_BIT_INLINE void decodeLastPair(std::uint8_t* op, zstdBitReader* r,
                                    const zstdHuffmanDoubleCell* cells, unsigned log) {
  const zstdHuffmanDoubleCell cell = cells[zstdBitStreamLookFast(r, log)];
  *op = static_cast<std::uint8_t>(cell.symbols & 0xFF);
  if (cell.count == 1) {
    zstdBitStreamSkip(r, cell.bits);
  } else if (r->bitsConsumed < 64) {
    zstdBitStreamSkip(r, cell.bits);
    if (r->bitsConsumed > 64) r->bitsConsumed = 64;
  }
}

ZSTD_BIT_INLINE void decodeStreamDouble(std::uint8_t* op, std::uint8_t* const oend,
                                        zstdBitReader* r, const zstdHuffmanDoubleCell* cells,
                                        unsigned log) {
  if (oend - op >= 8) {
    if (log <= 11) {  // five cells of at most 11 bits per reload
      while (zstdBitStreamReload(r) == BitReload::unfinished && op < oend - 9) {
        decodePair(op, r, cells, log);
        decodePair(op, r, cells, log);
        decodePair(op, r, cells, log);
        decodePair(op, r, cells, log);
        decodePair(op, r, cells, log);
      }
    } else {  // four cells of at most 12 bits per reload
      while (zstdBitStreamReload(r) == BitReload::unfinished && op < oend - 7) {
        decodePair(op, r, cells, log);
        decodePair(op, r, cells, log);
        decodePair(op, r, cells, log);
        decodePair(op, r, cells, log);
      }
    }
  } else {
    zstdBitStreamReload(r);
  }
  if (oend - op >= 2) {
    while (zstdBitStreamReload(r) == BitReload::unfinished && op <= oend - 2) {
      decodePair(op, r, cells, log);
    }
    while (op <= oend - 2) decodePair(op, r, cells, log);
  }
  if (op < oend) decodeLastPair(op, r, cells, log);
}

// ---- four streams -----------------------------------------------------------------------------

struct FourStreams {
  zstdBitReader readers[4];
  std::uint8_t* op[4];
  std::uint8_t* oend[4];
};

// Splits the jump table and initialises the four readers; false on any inconsistency.
ZSTD_BIT_INLINE bool openFourStreams(FourStreams* s, std::uint8_t* destination, std::size_t n,
                                     const void* input, std::size_t size) {
  if (size < 10) return false;  // jump table plus one byte per stream
  if (n < 6) return false;
  const auto* ip = static_cast<const std::uint8_t*>(input);
  const std::size_t size1 = zstdRead16(ip);
  const std::size_t size2 = zstdRead16(ip + 2);
  const std::size_t size3 = zstdRead16(ip + 4);
  if (size1 + size2 + size3 + 6 > size) return false;
  const std::size_t size4 = size - 6 - size1 - size2 - size3;
  const std::size_t segment = (n + 3) / 4;
  if (3 * segment > n) return false;  // the fourth segment would start past the end
  const std::uint8_t* start = ip + 6;
  const std::size_t sizes[4] = {size1, size2, size3, size4};
  for (int i = 0; i < 4; ++i) {
    if (!zstdBitReaderInit(&s->readers[i], start, sizes[i])) return false;
    start += sizes[i];
    s->op[i] = destination + i * segment;
    s->oend[i] = i == 3 ? destination + n : destination + (i + 1) * segment;
  }
  return true;
}

ZSTD_BIT_INLINE bool allFinished(const FourStreams* s) {
  for (int i = 0; i < 4; ++i) {
    if (!zstdBitStreamFinished(&s->readers[i])) return false;
  }
  return true;
}

// Passes of the interleaved loop that are safe: each pass moves a reader back at most 7 bytes and
// writes at most `outPerPass` bytes per segment.
ZSTD_BIT_INLINE std::size_t safePasses(const FourStreams* s, std::size_t outPerPass) {
  std::size_t passes = ~std::size_t{0};
  for (int i = 0; i < 4; ++i) {
    passes =
        std::min(passes, static_cast<std::size_t>(s->readers[i].ptr - s->readers[i].start) / 7);
    passes = std::min(passes, static_cast<std::size_t>(s->oend[i] - s->op[i]) / outPerPass);
  }
  return passes;
}

ZSTD_BIT_INLINE bool fastLoopApplies(const FourStreams* s, unsigned log) {
  if (log != 11) return false;
  for (int i = 0; i < 4; ++i) {
    if (s->readers[i].ptr < s->readers[i].limitPtr) return false;  // stream shorter than 8 bytes
  }
  return s->op[3] < s->oend[3];
}

}  // namespace

ZSTD_DISPATCH std::size_t zstdDecodeHuffmanStreamSingle(std::uint8_t* destination, std::size_t n,
                                                        const void* input, std::size_t size,
                                                        const zstdHuffmanTable* table) {
  zstdBitReader reader;
  if (!zstdBitReaderInit(&reader, input, size)) return kHuffmanFailure;
  decodeStreamSingle(destination, destination + n, &reader, table->single, table->tableLog);
  if (!zstdBitStreamFinished(&reader)) return kHuffmanFailure;
  return n;
}

ZSTD_DISPATCH std::size_t zstdDecodeHuffmanStreamDouble(std::uint8_t* destination, std::size_t n,
                                                        const void* input, std::size_t size,
                                                        const zstdHuffmanTable* table) {
  zstdBitReader reader;
  if (!zstdBitReaderInit(&reader, input, size)) return kHuffmanFailure;
  decodeStreamDouble(destination, destination + n, &reader, table->pairs, table->tableLog);
  if (!zstdBitStreamFinished(&reader)) return kHuffmanFailure;
  return n;
}

ZSTD_DISPATCH std::size_t zstdDecodeHuffmanFourStreamsSingle(std::uint8_t* destination,
                                                             std::size_t n, const void* input,
                                                             std::size_t size,
                                                             const zstdHuffmanTable* table) {
  FourStreams s;
  if (!openFourStreams(&s, destination, n, input, size)) return kHuffmanFailure;
  const unsigned log = table->tableLog;
  const zstdHuffmanSingleCell* cells = table->single;
  if (fastLoopApplies(&s, log)) {
    // Interleaved passes: reload each reader, then five symbols (55 bits) from each stream.
    for (std::size_t passes; (passes = safePasses(&s, 5)) != 0;) {
      zstdBitReader r0 = s.readers[0], r1 = s.readers[1], r2 = s.readers[2], r3 = s.readers[3];
      std::uint8_t *o0 = s.op[0], *o1 = s.op[1], *o2 = s.op[2], *o3 = s.op[3];
      for (std::size_t k = 0; k < passes; ++k) {
        zstdBitStreamReloadFast(&r0);
        zstdBitStreamReloadFast(&r1);
        zstdBitStreamReloadFast(&r2);
        zstdBitStreamReloadFast(&r3);
        for (int j = 0; j < 5; ++j) {
          o0[j] = decodeSingle(&r0, cells, 11);
          o1[j] = decodeSingle(&r1, cells, 11);
          o2[j] = decodeSingle(&r2, cells, 11);
          o3[j] = decodeSingle(&r3, cells, 11);
        }
        o0 += 5;
        o1 += 5;
        o2 += 5;
        o3 += 5;
      }
      s.readers[0] = r0, s.readers[1] = r1, s.readers[2] = r2, s.readers[3] = r3;
      s.op[0] = o0, s.op[1] = o1, s.op[2] = o2, s.op[3] = o3;
    }
  }
  for (int i = 0; i < 4; ++i) decodeStreamSingle(s.op[i], s.oend[i], &s.readers[i], cells, log);
  if (!allFinished(&s)) return kHuffmanFailure;
  return n;
}

ZSTD_DISPATCH std::size_t zstdDecodeHuffmanFourStreamsDouble(std::uint8_t* destination,
                                                             std::size_t n, const void* input,
                                                             std::size_t size,
                                                             const zstdHuffmanTable* table) {
  FourStreams s;
  if (!openFourStreams(&s, destination, n, input, size)) return kHuffmanFailure;
  const unsigned log = table->tableLog;
  const zstdHuffmanDoubleCell* cells = table->pairs;
  if (fastLoopApplies(&s, log)) {
    for (std::size_t passes; (passes = safePasses(&s, 10)) != 0;) {
      for (std::size_t k = 0; k < passes; ++k) {
        for (int i = 0; i < 4; ++i) zstdBitStreamReloadFast(&s.readers[i]);
        for (int j = 0; j < 5; ++j) {
          decodePair(s.op[0], &s.readers[0], cells, 11);
          decodePair(s.op[1], &s.readers[1], cells, 11);
          decodePair(s.op[2], &s.readers[2], cells, 11);
          decodePair(s.op[3], &s.readers[3], cells, 11);
        }
      }
    }
  }
  for (int i = 0; i < 4; ++i) decodeStreamDouble(s.op[i], s.oend[i], &s.readers[i], cells, log);
  if (!allFinished(&s)) return kHuffmanFailure;
  return n;
}

std::size_t zstdSelectHuffmanDecoder(std::size_t regenerated, std::size_t compressed) {
  struct Timing {
    std::uint32_t singleBase, singlePer256, doubleBase, doublePer256;
  };
  // Measured decoding cost by compression ratio bucket Q: fixed part (table building) and cost per
  // 256 regenerated bytes, for single- and double-symbol tables.
  static constexpr Timing kTimings[16] = {
      {0, 0, 1, 1},          {0, 0, 1, 1},           {150, 216, 381, 119},   {170, 205, 514, 112},
      {177, 199, 539, 110},  {197, 194, 644, 107},   {221, 192, 735, 107},   {256, 189, 881, 106},
      {359, 188, 1167, 109}, {582, 187, 1570, 114},  {688, 187, 1712, 122},  {825, 186, 1965, 136},
      {976, 185, 2131, 150}, {1180, 186, 2070, 175}, {1377, 185, 1731, 202}, {1412, 185, 1695, 202},
  };
  if (regenerated == 0 || compressed == 0) return kHuffmanFailure;
  const std::size_t q = compressed >= regenerated ? 15 : compressed * 16 / regenerated;
  const std::size_t d = regenerated >> 8;
  const std::size_t time0 = kTimings[q].singleBase + kTimings[q].singlePer256 * d;
  std::size_t time1 = kTimings[q].doubleBase + kTimings[q].doublePer256 * d;
  time1 += time1 >> 5;  // handicap for the larger double-symbol table
  return time1 < time0 ? 1 : 0;
}

}  // namespace zstd
