// Frames and blocks (RFC 8878 section 3.1.1).
//
// Frame:      magic 0xFD2FB528 (LE) | frame header (2-14 bytes) | blocks | [checksum, 4 bytes]
// Skippable:  magic 0x184D2A5? (LE) | frame size (LE32) | that many bytes, never decoded
//
// Frame header, after the magic:
//   byte 0  frame header descriptor: bits 7-6 content-size flag, bit 5 single segment,
//           bit 4 unused (ignored), bit 3 reserved (must be 0), bit 2 checksum flag,
//           bits 1-0 dictionary-id flag
//   [1]     window descriptor, absent with single segment: exponent = (byte >> 3) + 10 (at most
//           31), window = 2^exponent + (2^exponent / 8) * (byte & 7)
//   0/1/2/4 dictionary id (LE), by the dictionary-id flag
//   0/1/2/4/8 content size (LE): flag 0 = 1 byte with single segment, else absent; flag 1 = 2
//           bytes + 256; flag 2 = 4 bytes; flag 3 = 8 bytes. With single segment the window is the
//           content size.
//
// Block header, 3 bytes LE: bit 0 last block, bits 1-2 type (0 raw, 1 RLE, 2 compressed,
// 3 reserved), bits 3-23 block size (RLE: regenerated size; its body is 1 byte).
// Checksum: low 32 bits of XXH64 (seed 0) of the decoded content, LE.
#include "support/zstd/zstd_frame.h"

#include <cstring>

#include "support/zstd/zstd_bitstream.h"
#include "support/zstd/zstd_block.h"
#include "support/zstd/zstd_errors.h"

namespace zstd {
namespace {

// The four magic bytes in file order, so a prefix shorter than a full 32-bit word can be compared
// byte by byte as it arrives.
constexpr std::uint8_t kMagicBytes[4] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr std::uint8_t kSkippableBytes[4] = {0x50, 0x2A, 0x4D, 0x18};
// The free low nibble of the skippable magic sits in the first byte in little-endian order, so
// that byte alone is masked: 0x5C & 0xF0 gives 0x50 and matches, while the other three must match
// exactly.
constexpr std::uint8_t kSkippableByteMask[4] = {0xF0, 0xFF, 0xFF, 0xFF};

bool isSkippableMagic(std::uint32_t magic) {
  return (magic & kSkippableMagicMask) == kSkippableMagic;
}

// Checks that `count` (< 4) leading bytes can still begin a frame or a skippable frame.
bool plausibleMagicPrefix(const std::uint8_t* bytes, std::size_t count) {
  // With count 0 the compare succeeds, so an empty prefix counts as plausible.
  if (std::memcmp(bytes, kMagicBytes, count) == 0) return true;
  for (std::size_t i = 0; i < count; ++i) {
    if ((bytes[i] & kSkippableByteMask[i]) != kSkippableBytes[i]) return false;
  }
  return true;
}

// Finalises the running hash and keeps its low 32 bits. `stored` must have 4 readable bytes; both
// callers make sure of that first.
bool checksumMatches(const zstdDecompressionContext* ctx, const std::uint8_t* stored) {
  const std::uint32_t computed = static_cast<std::uint32_t>(xxh64Digest(&ctx->checksum));
  return zstdRead32(stored) == computed;
}

// After the last block: the checksum when the frame carries one, else the frame is done.
// Ends the frame's blocks. A declared content size must equal what the blocks produced, however
// the last block ends (with a body or empty), or the frame is corrupt.
std::size_t finishBlocks(zstdDecompressionContext* ctx) {
  // decodedSize is summed by zstdFrameStep, so this check serves stepwise decoding;
  // zstdDecodeWholeFrame makes the same comparison from its output pointer.
  if (ctx->frame.contentSize != kContentSizeUnknown && ctx->decodedSize != ctx->frame.contentSize) {
    return zstdErrorResult(zstdErrorCorruption);
  }
  if (ctx->frame.checksumFlag) {
    ctx->stage = kStageChecksum;
    ctx->stepSize = 4;
  } else {
    // stepSize 0 together with the done stage tells the caller that this frame needs no more
    // input.
    ctx->stage = kStageFrameDone;
    ctx->stepSize = 0;
  }
  return 0;
}

}  // namespace

// Adds up the optional fields announced by the descriptor, the magic included, without checking
// the magic. Descriptor 0x00 gives 5 + 1 window byte = 6, the minimum; 0xA4 (single segment,
// 4-byte content size, checksum) gives 5 + 4 = 9; 0xC3 gives 5 + 1 + 4 + 8 = 18, the maximum.
std::size_t zstdMeasureFrameHeader(const std::uint8_t* bytes, std::size_t count) {
  if (count < 5) return zstdErrorResult(zstdErrorInputSizeWrong);
  static constexpr std::size_t kDictionaryIdSize[4] = {0, 1, 2, 4};
  static constexpr std::size_t kContentSizeSize[4] = {0, 2, 4, 8};
  const std::uint8_t descriptor = bytes[4];
  const std::uint32_t dictionaryFlag = descriptor & 3;
  const std::uint32_t singleSegment = (descriptor >> 5) & 1;
  const std::uint32_t contentSizeFlag = descriptor >> 6;
  return 5 + !singleSegment + kDictionaryIdSize[dictionaryFlag] +
         kContentSizeSize[contentSizeFlag] + (singleSegment && contentSizeFlag == 0);
}

// Returns one of three things: 0 when the header is complete and the record filled, an error code,
// or the total number of leading bytes needed before trying again. That count is a total, not the
// shortfall. The record is written only on the paths that return 0, so a caller must not read it
// after another result.
std::size_t zstdParseFrameHeader(zstdFrameInfo* record, const std::uint8_t* bytes,
                                 std::size_t count) {
  if (count < 5) {
    // A wrong magic is reported as soon as its first byte arrives.
    if (count > 0 && !plausibleMagicPrefix(bytes, count < 4 ? count : 4)) {
      return zstdErrorResult(zstdErrorUnknownMagic);
    }
    // Five bytes cover the magic and the descriptor, the least from which the full header length
    // can be worked out.
    return 5;
  }
  const std::uint32_t magic = zstdRead32(bytes);
  if (magic != kFrameMagic) {
    if (!isSkippableMagic(magic)) return zstdErrorResult(zstdErrorUnknownMagic);
    if (count < 8) return 8;
    *record = zstdFrameInfo{};
    // For a skippable frame this is the length of the content alone; the 8 bytes of magic and size
    // field are not included.
    record->contentSize = zstdRead32(bytes + 4);
    record->frameType = 1;
    record->headerSize = 8;
    // Keeps the free low nibble, a value from 0 to 15.
    record->dictionaryId = magic - kSkippableMagic;
    return 0;
  }
  const std::size_t headerSize = zstdMeasureFrameHeader(bytes, count);
  // From here on the whole header is present, so the field reads below need no bounds checks of
  // their own. They must consume fields exactly as zstdMeasureFrameHeader counted them.
  if (count < headerSize) return headerSize;

  const std::uint8_t descriptor = bytes[4];
  const std::uint32_t dictionaryFlag = descriptor & 3;
  const std::uint32_t checksumFlag = (descriptor >> 2) & 1;
  const std::uint32_t singleSegment = (descriptor >> 5) & 1;
  const std::uint32_t contentSizeFlag = descriptor >> 6;
  if (descriptor & 0x08) return zstdErrorResult(zstdErrorFrameParameterUnsupported);

  std::size_t pos = 5;
  std::uint64_t windowSize = 0;
  if (!singleSegment) {
    const std::uint8_t windowByte = bytes[pos++];
    // Example: byte 0x5A has exponent (0x5A >> 3) + 10 = 21 and low bits 2, so the window is 2 MiB
    // + 2 * 256 KiB = 2,621,440 bytes.
    const unsigned exponent = (windowByte >> 3) + 10;
    if (exponent > 31) return zstdErrorResult(zstdErrorWindowTooLarge);
    windowSize = std::uint64_t{1} << exponent;
    windowSize += (windowSize >> 3) * (windowByte & 7);
  }
  std::uint32_t dictionaryId = 0;
  switch (dictionaryFlag) {
    case 1:
      dictionaryId = bytes[pos];
      pos += 1;
      break;
    case 2:
      dictionaryId = zstdRead16(bytes + pos);
      pos += 2;
      break;
    case 3:
      dictionaryId = zstdRead32(bytes + pos);
      pos += 4;
      break;
    default:
      break;
  }
  std::uint64_t contentSize = kContentSizeUnknown;
  switch (contentSizeFlag) {
    case 0:
      // Without single segment and with flag 0 no size field exists, and contentSize stays
      // unknown, which later switches off the comparison with the decoded size.
      if (singleSegment) contentSize = bytes[pos];
      break;
    case 1:
      // The bias makes the 2-byte field cover 256 to 65791, since smaller sizes fit the 1-byte
      // form.
      contentSize = zstdRead16(bytes + pos) + 256u;
      break;
    case 2:
      contentSize = zstdRead32(bytes + pos);
      break;
    default:
      contentSize = zstdRead64(bytes + pos);
      break;
  }
  // Single segment headers have no window byte. contentSize is known here in this case, because
  // flag 0 then reads one byte.
  if (singleSegment) windowSize = contentSize;

  *record = zstdFrameInfo{};
  record->contentSize = contentSize;
  record->windowSize = windowSize;
  // Small windows lower the block limit too: a single-segment frame of 500 bytes allows blocks of
  // at most 500 bytes, and an empty one gives a limit of 0.
  record->blockSizeMax =
      static_cast<std::uint32_t>(windowSize < kBlockSizeMax ? windowSize : kBlockSizeMax);
  record->frameType = 0;
  record->headerSize = static_cast<std::uint32_t>(headerSize);
  record->dictionaryId = dictionaryId;
  record->checksumFlag = checksumFlag;
  return 0;
}

// Clears what one frame could leak into the next: history pointers, table validity and repeat
// offsets. The frame record and checksum state are left alone, as zstdApplyFrameHeader sets them.
// The stage stays at kStageFrameDone, which zstdFrameStep rejects, so stage and stepSize must be
// set for the first block header or skippable content before stepping.
void zstdDecompressBegin(zstdDecompressionContext* ctx) {
  ctx->stepSize = 5;
  ctx->stage = kStageFrameDone;
  ctx->decodedSize = 0;
  ctx->previousOutputEnd = nullptr;
  ctx->prefixStart = nullptr;
  ctx->segmentEnd = nullptr;
  ctx->previousSegmentSize = 0;
  ctx->huffmanTable.maxTableLog = kHuffmanMaxTableLog;
  ctx->huffmanTable.kind = 0;
  ctx->huffmanTable.tableLog = 0;
  // Clearing both flags marks the previous frame's tables as unusable by treeless literals and
  // repeat mode. The table contents themselves are not wiped.
  ctx->literalTableValid = 0;
  ctx->sequenceTableValid = 0;
  ctx->dictionaryId = 0;
  ctx->blockType = kBlockReserved;
  ctx->frameMode = 1;
  // Starting values for the repeat offsets in each frame; a compressed block may refer to them
  // before it has coded any offset itself.
  ctx->repeatOffsets[0] = 1;
  ctx->repeatOffsets[1] = 4;
  ctx->repeatOffsets[2] = 8;
  ctx->activeLiteralLengthTable = ctx->literalLengthTable;
  ctx->activeOffsetTable = ctx->offsetTable;
  ctx->activeMatchLengthTable = ctx->matchLengthTable;
  ctx->activeHuffmanTable = &ctx->huffmanTable;
}

// Needs the complete header. A positive result from the parser, meaning more bytes are wanted,
// becomes an error here instead of a request. Run zstdDecompressBegin first, because the
// dictionary comparison uses the id it resets.
std::size_t zstdApplyFrameHeader(zstdDecompressionContext* ctx, const std::uint8_t* header,
                                 std::size_t size) {
  const std::size_t result = zstdParseFrameHeader(&ctx->frame, header, size);
  if (zstdIsErrorCode(result)) return result;
  if (result > 0) return zstdErrorResult(zstdErrorInputSizeWrong);
  // The context id is 0, so a frame that names a nonzero id is refused, while an id field holding
  // 0 passes.
  if (ctx->frame.dictionaryId != ctx->dictionaryId) {
    return zstdErrorResult(zstdErrorDictionaryMismatch);
  }
  ctx->verifyChecksum = ctx->frame.checksumFlag;
  // The hash must restart for each frame that carries a checksum, otherwise the content of an
  // earlier frame would be mixed in.
  if (ctx->verifyChecksum) zstdXXH64Reset(&ctx->checksum, 0);
  return 0;
}

// Returns the number of body bytes that follow in the input, which for RLE differs from the
// regenerated size in originalSize. Bytes 4D 01 00 read as 333: last block, type 2, size 41. Bytes
// 22 03 00 read as 802: not last, RLE, originalSize 100, return value 1.
std::size_t zstdParseBlockHeader(const std::uint8_t* bytes, std::size_t count,
                                 zstdBlockProperties* properties) {
  if (count < kBlockHeaderSize) return zstdErrorResult(zstdErrorInputSizeWrong);
  const std::uint32_t header = zstdRead24(bytes);
  properties->lastBlock = header & 1;
  properties->blockType = (header >> 1) & 3;
  properties->originalSize = header >> 3;
  if (properties->blockType == kBlockRle) return 1;
  if (properties->blockType == kBlockReserved) return zstdErrorResult(zstdErrorCorruption);
  return properties->originalSize;
}

// Detects output that does not continue where the last output ended and turns the old run into the
// previous segment. With prefixStart at 1000, previousOutputEnd at 1600 and a new destination of
// 5000, the previous segment becomes 600 bytes ending at 1600 and the prefix starts at 5000. Only
// one previous segment is kept, so anything older drops out of reach.
void zstdTrackOutputSegment(zstdDecompressionContext* ctx, std::uint8_t* destination,
                            std::size_t capacity) {
  // Steps without output room, such as a header step given no destination, must not disturb the
  // history.
  if (destination == ctx->previousOutputEnd || capacity == 0) return;
  ctx->segmentEnd = ctx->previousOutputEnd;
  ctx->previousSegmentSize = static_cast<std::size_t>(ctx->previousOutputEnd - ctx->prefixStart);
  ctx->prefixStart = destination;
  ctx->previousOutputEnd = destination;
}

// Input size the next step must be given. Only raw bodies can be split, as their bytes are copied
// straight through; the other steps need their input whole. With 1000 raw bytes left, 400
// available gives 400 and 5000 available gives 1000.
std::size_t zstdStepInputSize(const zstdDecompressionContext* ctx, std::size_t available) {
  const bool inBody = ctx->stage == kStageBlockBody || ctx->stage == kStageLastBlockBody;
  if (inBody && ctx->blockType == kBlockRaw) {
    const std::size_t n = ctx->stepSize < available ? ctx->stepSize : available;
    // Never asks for 0 bytes, so a raw step called with empty input fails the size check in
    // zstdFrameStep.
    return n > 0 ? n : 1;
  }
  return ctx->stepSize;
}

// Runs one stage on exactly the input that stage expects and returns the bytes produced, 0 for
// headers, checksums and skippable content. It leaves the next stage and its input size in the
// context.
std::size_t zstdFrameStep(zstdDecompressionContext* ctx, std::uint8_t* destination,
                          std::size_t capacity, const std::uint8_t* input, std::size_t size) {
  if (size != zstdStepInputSize(ctx, size)) return zstdErrorResult(zstdErrorInputSizeWrong);
  // Must precede decoding, since compressed blocks resolve their match offsets through prefixStart
  // and the previous segment.
  zstdTrackOutputSegment(ctx, destination, capacity);

  switch (ctx->stage) {
    case kStageBlockHeader: {
      zstdBlockProperties block;
      const std::size_t blockSize = zstdParseBlockHeader(input, kBlockHeaderSize, &block);
      if (zstdIsErrorCode(blockSize)) return blockSize;
      // Covers the input size only. An RLE body counts as 1 here, so its regenerated size is held
      // to the limit after decoding.
      if (blockSize > ctx->frame.blockSizeMax) return zstdErrorResult(zstdErrorCorruption);
      ctx->stepSize = blockSize;
      ctx->blockType = block.blockType;
      // Saved because the body arrives in a later step, when the header bytes are gone.
      ctx->rleSize = block.originalSize;
      if (blockSize > 0) {
        ctx->stage = block.lastBlock ? kStageLastBlockBody : kStageBlockBody;
      } else if (block.lastBlock) {  // empty last block
        if (const std::size_t end = finishBlocks(ctx); zstdIsErrorCode(end)) return end;
      } else {  // empty block: straight to the next header
        ctx->stage = kStageBlockHeader;
        ctx->stepSize = kBlockHeaderSize;
      }
      return 0;
    }
    case kStageBlockBody:
    case kStageLastBlockBody: {
      std::size_t produced;
      switch (ctx->blockType) {
        case kBlockCompressed:
          produced = zstdDecodeCompressedBlock(ctx, destination, capacity, input, size, true);
          ctx->stepSize = 0;
          break;
        case kBlockRaw:
          if (size > capacity) return zstdErrorResult(zstdErrorOutputTooSmall);
          std::memcpy(destination, input, size);
          produced = size;
          // Of 1000 bytes, a first step with 400 leaves 600. The stage then stays in the body
          // until the count reaches 0.
          ctx->stepSize -= size;  // a raw block may arrive in several steps
          break;
        case kBlockRle:
          if (ctx->rleSize > capacity) return zstdErrorResult(zstdErrorOutputTooSmall);
          if (ctx->rleSize > 0) std::memset(destination, input[0], ctx->rleSize);
          produced = ctx->rleSize;
          ctx->stepSize = 0;
          break;
        default:
          return zstdErrorResult(zstdErrorCorruption);
      }
      // Must come before produced is used as a length: an error code is a huge size_t that would
      // wreck the total, the hash range and the output pointer.
      if (zstdIsErrorCode(produced)) return produced;
      if (produced > ctx->frame.blockSizeMax) return zstdErrorResult(zstdErrorCorruption);
      ctx->decodedSize += produced;
      if (ctx->verifyChecksum) zstdXXH64Update(&ctx->checksum, destination, produced);
      // Lets the next step recognise a destination that continues this output, so the current
      // segment keeps growing.
      ctx->previousOutputEnd = destination + produced;
      if (ctx->stepSize > 0) return produced;  // rest of a raw block still to come
      if (ctx->stage == kStageLastBlockBody) {
        if (const std::size_t end = finishBlocks(ctx); zstdIsErrorCode(end)) return end;
      } else {
        ctx->stage = kStageBlockHeader;
        ctx->stepSize = kBlockHeaderSize;
      }
      return produced;
    }
    case kStageChecksum:
      if (ctx->verifyChecksum && !checksumMatches(ctx, input)) {
        return zstdErrorResult(zstdErrorChecksumMismatch);
      }
      ctx->stage = kStageFrameDone;
      ctx->stepSize = 0;
      return 0;
    case kStageSkippable:
      // The content was consumed in this one step and leaves no output.
      ctx->stage = kStageFrameDone;
      ctx->stepSize = 0;
      return 0;
    default:
      return zstdErrorResult(zstdErrorCorruption);  // no step expected in this stage
  }
}

// Decodes a frame in one pass, without the stage machine. It does not reset the context, so
// zstdDecompressBegin has to run before each frame or tables and repeat offsets carry over. Input
// must hold exactly one frame, and the return value is the decoded size.
std::size_t zstdDecodeWholeFrame(zstdDecompressionContext* ctx, std::uint8_t* destination,
                                 std::size_t capacity, const std::uint8_t* input,
                                 std::size_t size) {
  // The smallest header plus one block header is 9 bytes; this also guarantees that the magic and
  // descriptor are readable.
  if (size < kFrameHeaderSizeMin + kBlockHeaderSize)
    return zstdErrorResult(zstdErrorInputSizeWrong);
  const std::size_t headerSize = zstdMeasureFrameHeader(input, size);
  if (zstdIsErrorCode(headerSize)) return headerSize;
  if (size < headerSize + kBlockHeaderSize) return zstdErrorResult(zstdErrorInputSizeWrong);
  const std::size_t applied = zstdApplyFrameHeader(ctx, input, headerSize);
  if (zstdIsErrorCode(applied)) return applied;

  const std::uint8_t* ip = input + headerSize;
  std::size_t remaining = size - headerSize;
  std::uint8_t* op = destination;
  std::uint8_t* const oend = destination + capacity;
  // In-place decoding (input inside the output area): compressed and RLE output may only run up to
  // the input still to be read.
  const bool inPlace = capacity > 0 && ip >= destination && ip < oend;
  zstdTrackOutputSegment(ctx, destination, capacity);

  for (;;) {
    zstdBlockProperties block;
    const std::size_t blockSize = zstdParseBlockHeader(ip, remaining, &block);
    if (zstdIsErrorCode(blockSize)) return blockSize;
    ip += kBlockHeaderSize;
    remaining -= kBlockHeaderSize;
    if (blockSize > remaining) return zstdErrorResult(zstdErrorInputSizeWrong);
    const std::size_t room = static_cast<std::size_t>(oend - op);
    // When decoding in place, with ip 500 bytes ahead of op, an RLE or compressed block may write
    // at most 500 bytes; more would overwrite input not yet read.
    const std::size_t limitedRoom = inPlace && ip >= op ? static_cast<std::size_t>(ip - op) : room;
    std::size_t produced;
    switch (block.blockType) {
      case kBlockCompressed:
        produced = zstdDecodeCompressedBlock(ctx, op, limitedRoom, ip, blockSize, false);
        break;
      case kBlockRaw:
        if (blockSize > room) return zstdErrorResult(zstdErrorOutputTooSmall);
        // The ranges may overlap in place, which memcpy does not allow. Raw output advances op and
        // ip by the same amount after the header, so it cannot overtake unread input and may use
        // the full room.
        if (blockSize > 0) std::memmove(op, ip, blockSize);
        produced = blockSize;
        break;
      case kBlockRle:
        if (block.originalSize > limitedRoom) return zstdErrorResult(zstdErrorOutputTooSmall);
        if (block.originalSize > 0) std::memset(op, ip[0], block.originalSize);
        produced = block.originalSize;
        break;
      default:
        return zstdErrorResult(zstdErrorCorruption);
    }
    if (zstdIsErrorCode(produced)) return produced;
    if (ctx->verifyChecksum) zstdXXH64Update(&ctx->checksum, op, produced);
    op += produced;
    ctx->previousOutputEnd = op;
    ip += blockSize;
    remaining -= blockSize;
    if (block.lastBlock) break;
  }

  const std::size_t decoded = static_cast<std::size_t>(op - destination);
  if (ctx->frame.contentSize != kContentSizeUnknown && decoded != ctx->frame.contentSize) {
    return zstdErrorResult(zstdErrorCorruption);
  }
  if (ctx->frame.checksumFlag) {
    // A cut-off checksum is reported here as a mismatch, whereas zstdMeasureFrame reports the same
    // truncation as a wrong input size.
    if (remaining < 4) return zstdErrorResult(zstdErrorChecksumMismatch);
    if (ctx->verifyChecksum && !checksumMatches(ctx, ip)) {
      return zstdErrorResult(zstdErrorChecksumMismatch);
    }
    ip += 4;
    remaining -= 4;
  }
  if (remaining != 0) return zstdErrorResult(zstdErrorInputSizeWrong);  // one frame exactly
  return decoded;
}

// Finds the compressed length of the first frame by hopping from block header to block header,
// without decoding or verifying content. Bytes after the frame are allowed, so it can split
// concatenated frames.
std::size_t zstdMeasureFrame(const std::uint8_t* input, std::size_t size) {
  if (size >= 8 && isSkippableMagic(zstdRead32(input))) {
    const std::size_t frameSize = zstdRead32(input + 4);
    // Keeps 8 + frameSize within 32 bits, so the sum cannot wrap where size_t is that narrow: the
    // largest accepted value, 0xFFFFFFF7, gives 0xFFFFFFFF.
    if (frameSize > 0xFFFFFFFFu - 8) return zstdErrorResult(zstdErrorFrameParameterUnsupported);
    if (8 + frameSize > size) return zstdErrorResult(zstdErrorInputSizeWrong);
    return 8 + frameSize;
  }
  zstdFrameInfo info;
  const std::size_t parsed = zstdParseFrameHeader(&info, input, size);
  if (zstdIsErrorCode(parsed)) return parsed;
  // A positive result means the header itself is incomplete; info is unset then and must not be
  // used.
  if (parsed > 0) return zstdErrorResult(zstdErrorInputSizeWrong);
  const std::uint8_t* ip = input + info.headerSize;
  std::size_t remaining = size - info.headerSize;
  for (;;) {
    zstdBlockProperties block;
    const std::size_t blockSize = zstdParseBlockHeader(ip, remaining, &block);
    if (zstdIsErrorCode(blockSize)) return blockSize;
    // Checked before ip moves, so it stays within the input. blockSize has at most 21 bits, so the
    // sum cannot overflow. An RLE block that regenerates 100 bytes advances by only 3 + 1 = 4.
    if (kBlockHeaderSize + blockSize > remaining) return zstdErrorResult(zstdErrorInputSizeWrong);
    ip += kBlockHeaderSize + blockSize;
    remaining -= kBlockHeaderSize + blockSize;
    if (block.lastBlock) break;
  }
  if (info.checksumFlag) {
    if (remaining < 4) return zstdErrorResult(zstdErrorInputSizeWrong);
    ip += 4;
  }
  return static_cast<std::size_t>(ip - input);
}

}  // namespace zstd
