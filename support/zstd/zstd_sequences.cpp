// Sequence decoding and execution; repeat offsets carry across the blocks of a frame.
//
// Sequences bitstream (RFC 8878 section 3.1.1.3.2.1): a backward bitstream (zstd_bitstream.h).
// It opens with the initial states (literal length, offset, match length; table-log bits each).
// Per sequence: offset additional bits, match-length bits, literal-length bits; then, unless it is
// the last sequence, the state updates (literal length, match length, offset). The stream must be
// consumed exactly by the last sequence.
//
// Offsets (section 3.1.1.5): an offset code c >= 2 gives a new offset (the table folds in the
// RFC's "- 3"); codes 0 and 1 pick a repeat offset, shifted by one when the literal length is 0.
//
// Execution: literals are copied from the literal buffer, then the match from the output history,
// which is the current output segment plus (after a window-buffer wrap) the previous one.
#include "support/zstd/zstd_sequences.h"

#include <cstring>

#include "support/zstd/zstd_bitstream.h"
#include "support/zstd/zstd_context.h"
#include "support/zstd/zstd_errors.h"

namespace zstd {
namespace {

// The decoding loop keeps its state in locals; every helper it calls on the hot path is forced
// inline so that the compiler can see that output stores never alias that state.
#define ZSTD_HOT inline __attribute__((always_inline))

struct Sequence {
  std::size_t litLength;
  std::size_t matchLength;
  std::size_t offset;
};

struct SequenceState {
  zstdBitReader reader;
  const zstdSequenceCell* ll;  // cells (table + 1)
  const zstdSequenceCell* of;
  const zstdSequenceCell* ml;
  std::uint32_t llState, ofState, mlState;
  std::size_t repeat[3];
};

ZSTD_HOT void updateState(std::uint32_t* state, const zstdSequenceCell* cells, zstdBitReader* r) {
  const zstdSequenceCell cell = cells[*state];
  *state = cell.nextState + static_cast<std::uint32_t>(zstdBitStreamReadBits(r, cell.stateBits));
}

ZSTD_HOT Sequence decodeSequence(SequenceState* s, bool last) {
  const zstdSequenceCell llCell = s->ll[s->llState];
  const zstdSequenceCell mlCell = s->ml[s->mlState];
  const zstdSequenceCell ofCell = s->of[s->ofState];
  Sequence seq;
  seq.litLength = llCell.baseValue;
  seq.matchLength = mlCell.baseValue;
  const unsigned llBits = llCell.additionalBits;
  const unsigned mlBits = mlCell.additionalBits;
  const unsigned ofBits = ofCell.additionalBits;
  const unsigned totalBits = llBits + mlBits + ofBits;

  std::size_t offset;
  if (ofBits > 1) {
    offset = ofCell.baseValue + zstdBitStreamReadBitsFast(&s->reader, ofBits);
    s->repeat[2] = s->repeat[1];
    s->repeat[1] = s->repeat[0];
    s->repeat[0] = offset;
  } else {
    const unsigned ll0 = llCell.baseValue == 0;
    if (ofBits == 0) {
      offset = s->repeat[ll0];
      s->repeat[1] = s->repeat[!ll0];
      s->repeat[0] = offset;
    } else {
      const std::size_t index = ofCell.baseValue + ll0 + zstdBitStreamReadBitsFast(&s->reader, 1);
      std::size_t value = index == 3 ? s->repeat[0] - 1 : s->repeat[index];
      value -= !value;  // 0 is no offset: make it the largest value, which fails at execution
      if (index != 1) s->repeat[2] = s->repeat[1];
      s->repeat[1] = s->repeat[0];
      s->repeat[0] = offset = value;
    }
  }
  seq.offset = offset;
  if (mlBits > 0) seq.matchLength += zstdBitStreamReadBitsFast(&s->reader, mlBits);
  // Up to 31 + 16 bits may be read before this point and 16 + 26 after it; a reload in between
  // keeps every read within the 57 bits a reload guarantees.
  if (totalBits > 30) zstdBitStreamReload(&s->reader);
  if (llBits > 0) seq.litLength += zstdBitStreamReadBitsFast(&s->reader, llBits);
  if (!last) {
    updateState(&s->llState, s->ll, &s->reader);
    updateState(&s->mlState, s->ml, &s->reader);
    updateState(&s->ofState, s->of, &s->reader);
    zstdBitStreamReload(&s->reader);
  }
  return seq;
}

// ---- copies -------------------------------------------------------------------------------------

ZSTD_HOT void copy8(std::uint8_t* d, const std::uint8_t* s) {
  std::uint64_t v;
  std::memcpy(&v, s, 8);
  std::memcpy(d, &v, 8);
}
ZSTD_HOT void copy16(std::uint8_t* d, const std::uint8_t* s) {
  std::uint8_t v[16];
  std::memcpy(v, s, 16);
  std::memcpy(d, v, 16);
}

// Copies at least `length` bytes in 16-byte steps (32 beyond the first 16); may run up to 31 bytes
// past both ends. Source and destination must be 16 or more bytes apart (or source ahead).
ZSTD_HOT void wildCopy16(std::uint8_t* d, const std::uint8_t* s, std::size_t length) {
  copy16(d, s);
  if (length <= 16) return;
  std::uint8_t* const end = d + length;
  d += 16;
  s += 16;
  do {
    copy16(d, s);
    copy16(d + 16, s + 16);
    d += 32;
    s += 32;
  } while (d < end);
}

// 8-byte steps for a source 8 to 15 bytes behind the destination.
ZSTD_HOT void wildCopy8(std::uint8_t* d, const std::uint8_t* s, std::size_t length) {
  std::uint8_t* const end = d + length;
  do {
    copy8(d, s);
    d += 8;
    s += 8;
  } while (d < end);
}

// Widens a match distance below 16 to at least 8 while producing its first 8 bytes exactly as a
// byte-by-byte copy would (distances below 8 repeat their pattern).
ZSTD_HOT void overlapCopy8(std::uint8_t** op, const std::uint8_t** ip, std::size_t offset) {
  static constexpr unsigned kForward[8] = {0, 1, 2, 1, 4, 4, 4, 4};
  static constexpr int kBack[8] = {8, 8, 8, 7, 8, 9, 10, 11};
  if (offset < 8) {
    const int back = kBack[offset];
    (*op)[0] = (*ip)[0];
    (*op)[1] = (*ip)[1];
    (*op)[2] = (*ip)[2];
    (*op)[3] = (*ip)[3];
    *ip += kForward[offset];
    std::uint32_t v;
    std::memcpy(&v, *ip, 4);
    std::memcpy(*op + 4, &v, 4);
    *ip -= back;
  } else {
    copy8(*op, *ip);
  }
  *ip += 8;
  *op += 8;
}

struct History {
  std::uint8_t* prefixStart;
  const std::uint8_t* segmentEnd;
  std::size_t previousSegmentSize;
};

// For a match starting `back` bytes before the current segment: copies the part that lies in the
// previous segment and leaves `op`, `match` and `length` at what is still to be copied from the
// current one (`length` 0 when the previous segment held it all). False when `back` reaches
// beyond all history.
ZSTD_HOT bool copyFromPreviousSegment(std::uint8_t*& op, const std::uint8_t*& match,
                                      std::size_t& length, std::size_t back, const History& h) {
  if (back > h.previousSegmentSize) return false;
  match = h.segmentEnd - back;
  if (back >= length) {
    std::memmove(op, match, length);
    length = 0;
    return true;
  }
  std::memmove(op, match, back);
  op += back;
  length -= back;
  match = h.prefixStart;
  return true;
}

// Careful execution near the output limit or the literal buffer end: every copy is exact.
__attribute__((noinline)) std::size_t zstdExecuteSequenceAtEnd(
    std::uint8_t* op, std::uint8_t* const limit, Sequence seq, const std::uint8_t** litPtr,
    const std::uint8_t* const litEnd, const History h) {
  const std::size_t total = seq.litLength + seq.matchLength;
  if (op > limit || total > static_cast<std::size_t>(limit - op)) {
    return zstdErrorResult(zstdErrorOutputTooSmall);
  }
  if (seq.litLength > static_cast<std::size_t>(litEnd - *litPtr)) {
    return zstdErrorResult(zstdErrorCorruption);  // more literals than are left
  }
  std::memmove(op, *litPtr, seq.litLength);  // may overlap when literals lie in the output area
  op += seq.litLength;
  *litPtr += seq.litLength;

  std::size_t length = seq.matchLength;
  const std::size_t current = static_cast<std::size_t>(op - h.prefixStart);
  const std::uint8_t* match;
  if (seq.offset > current) {
    if (!copyFromPreviousSegment(op, match, length, seq.offset - current, h)) {
      return zstdErrorResult(zstdErrorCorruption);
    }
    if (length == 0) return total;
  } else {
    match = op - seq.offset;
  }
  zstdOverlapSafeCopy(op, limit, match, length);
  return total;
}

// The careful path for split literals; the limit is where the sequence's unread literals begin.
// The careful path works on a copy of the literal cursor so that the caller's cursor never has
// its address taken.
ZSTD_HOT std::size_t executeAtEnd(std::uint8_t* op, std::uint8_t* const limit, Sequence seq,
                                  const std::uint8_t** litPtr, const std::uint8_t* litEnd,
                                  const History& h) {
  const std::uint8_t* cursor = *litPtr;
  const std::size_t written = zstdExecuteSequenceAtEnd(op, limit, seq, &cursor, litEnd, h);
  *litPtr = cursor;
  return written;
}

ZSTD_HOT std::size_t zstdExecuteSequenceAtEndSplit(std::uint8_t* op, Sequence seq,
                                                   const std::uint8_t** litPtr,
                                                   const std::uint8_t* litEnd, const History& h) {
  std::uint8_t* const limit = const_cast<std::uint8_t*>(*litPtr + seq.litLength);
  return executeAtEnd(op, limit, seq, litPtr, litEnd, h);
}

// Executes one sequence at `op`; `limit` is the output limit. Returns the bytes written or an
// error.
ZSTD_HOT std::size_t executeSequence(std::uint8_t* op, std::uint8_t* const limit, Sequence seq,
                                     const std::uint8_t** litPtr, const std::uint8_t* const litEnd,
                                     const History& h) {
  const std::size_t total = seq.litLength + seq.matchLength;
  // Fast path: the literals lie within the buffer and the whole sequence ends at least 32 bytes
  // before the limit, so wide copies may overshoot.
  if (seq.litLength > static_cast<std::size_t>(litEnd - *litPtr) || op > limit ||
      total + kCopySlack > static_cast<std::size_t>(limit - op)) {
    return executeAtEnd(op, limit, seq, litPtr, litEnd, h);
  }
  wildCopy16(op, *litPtr, seq.litLength);
  op += seq.litLength;
  *litPtr += seq.litLength;

  std::size_t length = seq.matchLength;
  const std::size_t current = static_cast<std::size_t>(op - h.prefixStart);
  const std::uint8_t* match;
  if (seq.offset > current) {
    if (!copyFromPreviousSegment(op, match, length, seq.offset - current, h)) {
      return zstdErrorResult(zstdErrorCorruption);
    }
    if (length == 0) return total;
  } else {
    match = op - seq.offset;
  }
  if (seq.offset >= 16) {
    wildCopy16(op, match, length);
    return total;
  }
  overlapCopy8(&op, &match, seq.offset);
  if (length > 8) wildCopy8(op, match, length - 8);
  return total;
}

// Execution state of one block.
struct Execution {
  std::uint8_t* op;
  std::uint8_t* limit;  // output limit (destination end, or literal buffer start)
  std::uint8_t* destinationEnd;
  const std::uint8_t* litPtr;
  const std::uint8_t* litEnd;
  bool splitPhase;  // literals still read from the first part of a split buffer
  const std::uint8_t* sideBuffer;
  History history;
};

template <bool Split>
ZSTD_HOT std::size_t execute(Execution* e, Sequence seq) {
  if constexpr (Split) {
    if (e->splitPhase) {
      if (seq.litLength <= static_cast<std::size_t>(e->litEnd - e->litPtr)) {
        // Output may not reach the literals still to be read.
        std::uint8_t* const limit = const_cast<std::uint8_t*>(e->litPtr + seq.litLength);
        const std::size_t total = seq.litLength + seq.matchLength;
        std::size_t written;
        if (e->op > limit || total + kCopySlack > static_cast<std::size_t>(limit - e->op)) {
          written = zstdExecuteSequenceAtEndSplit(e->op, seq, &e->litPtr, e->litEnd, e->history);
        } else {
          written = executeSequence(e->op, limit, seq, &e->litPtr, e->litEnd, e->history);
        }
        if (!zstdIsErrorCode(written)) e->op += written;
        return written;
      }
      // The literals run past the first part: flush its rest, continue from the side buffer.
      const std::size_t rest = static_cast<std::size_t>(e->litEnd - e->litPtr);
      if (e->op > e->destinationEnd || rest > static_cast<std::size_t>(e->destinationEnd - e->op)) {
        return zstdErrorResult(zstdErrorOutputTooSmall);
      }
      std::memmove(e->op, e->litPtr, rest);
      e->op += rest;
      seq.litLength -= rest;
      e->litPtr = e->sideBuffer;
      e->litEnd = e->sideBuffer + kLiteralSideBufferSize;
      e->splitPhase = false;
      e->limit = e->destinationEnd;
    }
  }
  const std::size_t written =
      executeSequence(e->op, e->limit, seq, &e->litPtr, e->litEnd, e->history);
  if (!zstdIsErrorCode(written)) e->op += written;
  return written;
}

ZSTD_HOT void prepareExecution(Execution* e, zstdDecompressionContext* ctx,
                               std::uint8_t* destination, std::size_t capacity) {
  e->op = destination;
  e->destinationEnd = destination + capacity;
  e->litPtr = ctx->literals;
  e->litEnd = ctx->literalBufferEnd;
  e->sideBuffer = ctx->literalSideBuffer;
  e->splitPhase = ctx->literalLocation == kLiteralsSplit;
  e->limit =
      ctx->literalLocation == kLiteralsInDestination ? ctx->literalBuffer : e->destinationEnd;
  if (e->limit > e->destinationEnd) e->limit = e->destinationEnd;
  e->history = History{ctx->prefixStart, ctx->segmentEnd, ctx->previousSegmentSize};
}

// Appends the literals left after the last sequence.
ZSTD_HOT std::size_t finishBlock(zstdDecompressionContext* ctx, Execution* e,
                                 std::uint8_t* destination) {
  if (e->splitPhase) {
    const std::size_t rest = static_cast<std::size_t>(e->litEnd - e->litPtr);
    if (e->op > e->destinationEnd || rest > static_cast<std::size_t>(e->destinationEnd - e->op)) {
      return zstdErrorResult(zstdErrorOutputTooSmall);
    }
    if (rest > 0) std::memmove(e->op, e->litPtr, rest);
    e->op += rest;
    e->litPtr = e->sideBuffer;
    e->litEnd = e->sideBuffer + kLiteralSideBufferSize;
    e->splitPhase = false;
    e->limit = e->destinationEnd;
  }
  const std::size_t rest = static_cast<std::size_t>(e->litEnd - e->litPtr);
  if (e->op > e->limit || rest > static_cast<std::size_t>(e->limit - e->op)) {
    return zstdErrorResult(zstdErrorOutputTooSmall);
  }
  if (rest > 0) std::memmove(e->op, e->litPtr, rest);
  e->op += rest;
  ctx->literals = e->litPtr + rest;
  return static_cast<std::size_t>(e->op - destination);
}

ZSTD_HOT bool openSequences(SequenceState* s, zstdDecompressionContext* ctx,
                            const std::uint8_t* input, std::size_t size) {
  if (!zstdBitReaderInit(&s->reader, input, size)) return false;
  s->ll = ctx->activeLiteralLengthTable + 1;
  s->of = ctx->activeOffsetTable + 1;
  s->ml = ctx->activeMatchLengthTable + 1;
  s->llState = static_cast<std::uint32_t>(
      zstdBitStreamReadBits(&s->reader, zstdTableLog(ctx->activeLiteralLengthTable)));
  zstdBitStreamReload(&s->reader);
  s->ofState = static_cast<std::uint32_t>(
      zstdBitStreamReadBits(&s->reader, zstdTableLog(ctx->activeOffsetTable)));
  zstdBitStreamReload(&s->reader);
  s->mlState = static_cast<std::uint32_t>(
      zstdBitStreamReadBits(&s->reader, zstdTableLog(ctx->activeMatchLengthTable)));
  zstdBitStreamReload(&s->reader);
  for (int i = 0; i < 3; ++i) s->repeat[i] = ctx->repeatOffsets[i];
  return true;
}

ZSTD_HOT void storeRepeatOffsets(zstdDecompressionContext* ctx, const SequenceState& s) {
  for (int i = 0; i < 3; ++i) ctx->repeatOffsets[i] = static_cast<std::uint32_t>(s.repeat[i]);
}

template <bool Split>
ZSTD_HOT std::size_t decodeSequences(zstdDecompressionContext* ctx, std::uint8_t* destination,
                                     std::size_t capacity, const std::uint8_t* input,
                                     std::size_t size, std::size_t count) {
  Execution e;
  prepareExecution(&e, ctx, destination, capacity);
  if (count > 0) {
    ctx->sequenceTableValid = 1;
    SequenceState s;
    if (!openSequences(&s, ctx, input, size)) return zstdErrorResult(zstdErrorCorruption);
    for (std::size_t i = 0; i < count; ++i) {
      const Sequence seq = decodeSequence(&s, i + 1 == count);
      const std::size_t written = execute<Split>(&e, seq);
      if (zstdIsErrorCode(written)) return written;
    }
    if (!zstdBitStreamFinished(&s.reader)) return zstdErrorResult(zstdErrorCorruption);
    storeRepeatOffsets(ctx, s);
  }
  return finishBlock(ctx, &e, destination);
}

}  // namespace

void zstdOverlapSafeCopy(std::uint8_t* destination, std::uint8_t* limit, const std::uint8_t* source,
                         std::size_t length) {
  // Callers check the length against the limit and report zstdErrorOutputTooSmall; the cut here
  // only keeps a faulty caller inside the writable area.
  if (destination >= limit) return;
  if (length > static_cast<std::size_t>(limit - destination)) {
    length = static_cast<std::size_t>(limit - destination);
  }
  if (length == 0) return;
  const std::size_t distance = static_cast<std::size_t>(destination - source);
  if (distance >= length) {
    std::memcpy(destination, source, length);
    return;
  }
  // The bytes [source, destination) repeat with period `distance`; copy whole periods from the
  // start of the pattern, doubling the available run each time, so no copy overlaps itself.
  std::size_t available = distance;
  while (length > 0) {
    const std::size_t chunk = length < available ? length : available;
    std::memcpy(destination, source, chunk);
    destination += chunk;
    length -= chunk;
    available += chunk;
  }
}

ZSTD_DISPATCH std::size_t zstdDecodeSequencesRegular(zstdDecompressionContext* context,
                                                     std::uint8_t* destination,
                                                     std::size_t capacity,
                                                     const std::uint8_t* input, std::size_t size,
                                                     std::size_t count) {
  return decodeSequences<false>(context, destination, capacity, input, size, count);
}

ZSTD_DISPATCH std::size_t zstdDecodeSequencesSplitLiterals(zstdDecompressionContext* context,
                                                           std::uint8_t* destination,
                                                           std::size_t capacity,
                                                           const std::uint8_t* input,
                                                           std::size_t size, std::size_t count) {
  return decodeSequences<true>(context, destination, capacity, input, size, count);
}

ZSTD_DISPATCH std::size_t zstdDecodeSequencesPrefetch(zstdDecompressionContext* context,
                                                      std::uint8_t* destination,
                                                      std::size_t capacity,
                                                      const std::uint8_t* input, std::size_t size,
                                                      std::size_t count) {
  constexpr std::size_t kAhead = 8;
  Execution e;
  prepareExecution(&e, context, destination, capacity);
  if (count > 0) {
    context->sequenceTableValid = 1;
    SequenceState s;
    if (!openSequences(&s, context, input, size)) return zstdErrorResult(zstdErrorCorruption);
    Sequence ring[kAhead];
    // Position (relative to the prefix start) that the next decoded sequence will start at.
    std::size_t position = static_cast<std::size_t>(destination - context->prefixStart);
    const auto prefetch = [&](const Sequence& seq) {
      position += seq.litLength;
      // Integer arithmetic: the address may lie outside any object for a corrupt sequence, and a
      // prefetch never faults.
      std::uintptr_t address;
      if (seq.offset <= position) {
        address = reinterpret_cast<std::uintptr_t>(context->prefixStart) + position - seq.offset;
      } else {
        address = reinterpret_cast<std::uintptr_t>(context->segmentEnd) - (seq.offset - position);
      }
      __builtin_prefetch(reinterpret_cast<const void*>(address));
      __builtin_prefetch(reinterpret_cast<const void*>(address + 64));
      position += seq.matchLength;
    };
    const std::size_t lead = count < kAhead ? count : kAhead;
    for (std::size_t i = 0; i < lead; ++i) {
      ring[i] = decodeSequence(&s, i + 1 == count);
      prefetch(ring[i]);
    }
    const bool split = context->literalLocation == kLiteralsSplit;
    for (std::size_t i = 0; i < count; ++i) {
      const Sequence seq = ring[i % kAhead];
      if (i + kAhead < count) {
        ring[i % kAhead] = decodeSequence(&s, i + kAhead + 1 == count);
        prefetch(ring[i % kAhead]);
      }
      const std::size_t written = split ? execute<true>(&e, seq) : execute<false>(&e, seq);
      if (zstdIsErrorCode(written)) return written;
    }
    if (!zstdBitStreamFinished(&s.reader)) return zstdErrorResult(zstdErrorCorruption);
    storeRepeatOffsets(context, s);
  }
  return finishBlock(context, &e, destination);
}

}  // namespace zstd
