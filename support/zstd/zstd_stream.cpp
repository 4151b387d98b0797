// The streaming step: gathers the frame header, takes the single-pass shortcut when a whole frame
// and its output fit, otherwise feeds the frame walker (zstd_frame.cpp) step by step through the
// staging buffer and decodes into the context's window buffer, from which output is flushed.
//
// Stream stages (a context decodes any number of concatenated frames, skippable ones included):
//
//   stage          | does                                        | goes to
//   idle           | starts a frame                              | readingHeader
//   readingHeader  | gathers the header, sizes the buffers       | decoding (idle after the
//                  |                                             | single-pass shortcut)
//   decoding       | runs steps directly on the caller's input   | staging, flushing, idle at end
//   staging        | collects one step's input when it is split  | flushing or decoding
//   flushing       | copies decoded bytes to the caller's output | decoding
//
// Buffers: one allocation holds the staging buffer (one block of input) followed by the window
// buffer (window + two blocks + 64 bytes, or the content size when smaller). Blocks are decoded at
// `flushStart`; when the next block might not fit before the end, decoding wraps to the start and
// the output before the wrap becomes the previous history segment.
#include "support/zstd/zstd_stream.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "support/zstd/zstd_bitstream.h"
#include "support/zstd/zstd_context.h"
#include "support/zstd/zstd_frame.h"

namespace zstd {
namespace {

constexpr std::int32_t kStallLimit = 16;
constexpr std::size_t kOversizedFrameLimit = 128;

void zstdResetDecompressionContext(zstdDecompressionContext* ctx) {
  ctx->streamStage = zstdStreamStage::idle;
  ctx->stallCount = 0;
  ctx->oversizedCount = 0;
  ctx->maxWindowSize = kWindowSizeMax;
  ctx->stagingSize = 0;
  ctx->windowBufferSize = 0;
  ctx->buffer = nullptr;
  zstdDecompressBegin(ctx);
}

// Allocates (or keeps) the staging/window block for the frame whose header was just applied.
std::size_t sizeBuffers(zstdDecompressionContext* ctx) {
  const std::uint64_t window = ctx->frame.windowSize;
  const std::size_t blockMax = ctx->frame.blockSizeMax;
  const std::size_t stagingNeeded = blockMax > 4 ? blockMax : 4;  // 4: the checksum
  std::size_t reach = window < blockMax ? static_cast<std::size_t>(window) : blockMax;
  if (reach > kBlockSizeMax) reach = kBlockSizeMax;
  const std::uint64_t ring = window + 2 * reach + 2 * kCopySlack;
  const std::size_t windowNeeded =
      static_cast<std::size_t>(ctx->frame.contentSize < ring ? ctx->frame.contentSize : ring);

  const std::size_t held = ctx->stagingSize + ctx->windowBufferSize;
  if (held >= 3 * (stagingNeeded + windowNeeded)) {
    ++ctx->oversizedCount;
  } else {
    ctx->oversizedCount = 0;
  }
  if (ctx->stagingSize < stagingNeeded || ctx->windowBufferSize < windowNeeded ||
      ctx->oversizedCount >= kOversizedFrameLimit) {
    zstdCustomFree(ctx->allocator, ctx->buffer);
    ctx->buffer = nullptr;
    ctx->stagingSize = 0;
    ctx->windowBufferSize = 0;
    auto* block = static_cast<std::uint8_t*>(
        zstdCustomAllocate(ctx->allocator, stagingNeeded + windowNeeded));
    if (block == nullptr) return zstdErrorResult(zstdErrorAllocation);
    ctx->buffer = block;
    ctx->stagingSize = stagingNeeded;
    ctx->windowBufferSize = windowNeeded;
  }
  return 0;
}

std::uint8_t* windowBuffer(zstdDecompressionContext* ctx) { return ctx->buffer + ctx->stagingSize; }

// One frame step on `size` bytes; its output lands in the window buffer at flushStart.
std::size_t decodingStep(zstdDecompressionContext* ctx, const std::uint8_t* input,
                         std::size_t size) {
  const bool skipping = ctx->stage == kStageSkippable;
  std::uint8_t* destination = windowBuffer(ctx) + ctx->flushStart;
  const std::size_t capacity = skipping ? 0 : ctx->windowBufferSize - ctx->flushStart;
  const std::size_t produced = zstdFrameStep(ctx, destination, capacity, input, size);
  if (zstdIsErrorCode(produced)) return produced;
  if (produced == 0 && !skipping) {
    ctx->streamStage = zstdStreamStage::decoding;
  } else {
    ctx->flushEnd = ctx->flushStart + produced;
    ctx->streamStage = zstdStreamStage::flushing;
  }
  return 0;
}

}  // namespace

void* zstdCustomAllocate(const zstdAllocator& allocator, std::size_t size) {
  if (allocator.allocate != nullptr) return allocator.allocate(allocator.userData, size);
  return std::malloc(size);
}

void zstdCustomFree(const zstdAllocator& allocator, void* block) {
  if (block == nullptr) return;
  if (allocator.release != nullptr) {
    allocator.release(allocator.userData, block);
    return;
  }
  std::free(block);
}

zstdDecompressionContext* zstdCreateDecompressionContext(zstdAllocator allocator) {
  if ((allocator.allocate == nullptr) != (allocator.release == nullptr)) return nullptr;
  void* memory = zstdCustomAllocate(allocator, sizeof(zstdDecompressionContext));
  if (memory == nullptr) return nullptr;
  auto* ctx = new (memory) zstdDecompressionContext;
  ctx->allocator = allocator;
  zstdResetDecompressionContext(ctx);
  return ctx;
}

zstdDecompressionContext* zstdCreateDecompressionStream() {
  return zstdCreateDecompressionContext(zstdAllocator{});
}

std::size_t zstdFreeDecompressionContext(zstdDecompressionContext* ctx) {
  if (ctx == nullptr) return 0;
  const zstdAllocator allocator = ctx->allocator;
  zstdCustomFree(allocator, ctx->buffer);
  ctx->~zstdDecompressionContext();
  zstdCustomFree(allocator, ctx);
  return 0;
}

std::size_t zstdStreamOutputBufferSize() { return kBlockSizeMax; }

std::size_t zstdDecompressStream(zstdDecompressionContext* ctx, zstdOutputDescriptor* output,
                                 zstdInputDescriptor* input) {
  if (input->position > input->size) return zstdErrorResult(zstdErrorInputSizeWrong);
  if (output->position > output->size) return zstdErrorResult(zstdErrorOutputTooSmall);
  const auto* const src = static_cast<const std::uint8_t*>(input->pointer);
  const std::uint8_t* const istart = src + input->position;
  const std::uint8_t* const iend = src + input->size;
  const std::uint8_t* ip = istart;
  auto* const dst = static_cast<std::uint8_t*>(output->pointer);
  std::uint8_t* const ostart = dst + output->position;
  std::uint8_t* const oend = dst + output->size;
  std::uint8_t* op = ostart;

  bool more = true;
  while (more) {
    switch (ctx->streamStage) {
      case zstdStreamStage::idle:
        ctx->streamStage = zstdStreamStage::readingHeader;
        ctx->headerBytes = 0;
        ctx->stagingFill = 0;
        ctx->flushStart = 0;
        ctx->flushEnd = 0;
        ctx->byteWithheld = 0;
        [[fallthrough]];

      case zstdStreamStage::readingHeader: {
        std::size_t needed = zstdParseFrameHeader(&ctx->frame, ctx->headerBuffer, ctx->headerBytes);
        if (zstdIsErrorCode(needed)) return needed;
        while (needed != 0) {
          const std::size_t missing = needed - ctx->headerBytes;
          const std::size_t left = static_cast<std::size_t>(iend - ip);
          if (missing > left) {
            // Keep what there is; a wrong magic is reported as soon as its bytes arrive. These
            // calls never count as stalls.
            if (left > 0) std::memcpy(ctx->headerBuffer + ctx->headerBytes, ip, left);
            ctx->headerBytes += left;
            input->position = input->size;
            const std::size_t again =
                zstdParseFrameHeader(&ctx->frame, ctx->headerBuffer, ctx->headerBytes);
            if (zstdIsErrorCode(again)) return again;
            const std::size_t wanted = needed > kFrameHeaderSizeMin ? needed : kFrameHeaderSizeMin;
            return wanted - ctx->headerBytes + kBlockHeaderSize;
          }
          std::memcpy(ctx->headerBuffer + ctx->headerBytes, ip, missing);
          ctx->headerBytes = needed;
          ip += missing;
          needed = zstdParseFrameHeader(&ctx->frame, ctx->headerBuffer, ctx->headerBytes);
          if (zstdIsErrorCode(needed)) return needed;
        }

        // Single-pass shortcut: a whole frame in this call's input whose content fits the output
        // is decoded straight into it. Only when the frame begins at this call's first input byte
        // (its header was not gathered over earlier calls), or the measurement would start
        // mid-frame.
        const bool frameStartsHere = static_cast<std::size_t>(ip - istart) == ctx->headerBytes;
        if (frameStartsHere && ctx->frame.frameType == 0 &&
            ctx->frame.contentSize != kContentSizeUnknown &&
            static_cast<std::uint64_t>(oend - op) >= ctx->frame.contentSize) {
          const std::size_t available = static_cast<std::size_t>(iend - istart);
          const std::size_t frameSize = zstdMeasureFrame(istart, available);
          if (!zstdIsErrorCode(frameSize) && frameSize <= available) {
            zstdDecompressBegin(ctx);
            const std::size_t decoded = zstdDecodeWholeFrame(
                ctx, op, static_cast<std::size_t>(oend - op), istart, frameSize);
            if (zstdIsErrorCode(decoded)) return decoded;
            ip = istart + frameSize;
            op += decoded;
            ctx->stepSize = 0;
            ctx->streamStage = zstdStreamStage::idle;
            more = false;
            break;
          }
        }

        zstdDecompressBegin(ctx);
        if (ctx->frame.frameType == 1) {
          ctx->stepSize = zstdRead32(ctx->headerBuffer + 4);
          ctx->stage = kStageSkippable;
        } else {
          const std::size_t applied =
              zstdApplyFrameHeader(ctx, ctx->headerBuffer, ctx->headerBytes);
          if (zstdIsErrorCode(applied)) return applied;
          ctx->stepSize = kBlockHeaderSize;
          ctx->stage = kStageBlockHeader;
        }
        if (ctx->frame.windowSize < kWindowSizeMin) ctx->frame.windowSize = kWindowSizeMin;
        if (ctx->frame.windowSize > ctx->maxWindowSize) {
          return zstdErrorResult(zstdErrorWindowTooLarge);
        }
        const std::size_t sized = sizeBuffers(ctx);
        if (zstdIsErrorCode(sized)) return sized;
        ctx->streamStage = zstdStreamStage::decoding;
        [[fallthrough]];
      }

      case zstdStreamStage::decoding: {
        const std::size_t left = static_cast<std::size_t>(iend - ip);
        const std::size_t needed = zstdStepInputSize(ctx, left);
        if (needed == 0) {  // frame finished
          ctx->streamStage = zstdStreamStage::idle;
          more = false;
          break;
        }
        if (left >= needed) {
          const std::size_t result = decodingStep(ctx, ip, needed);
          if (zstdIsErrorCode(result)) return result;
          ip += needed;
          break;  // next stage
        }
        if (left == 0) {
          more = false;
          break;
        }
        ctx->streamStage = zstdStreamStage::staging;
        [[fallthrough]];
      }

      case zstdStreamStage::staging: {
        const std::size_t wanted = ctx->stepSize - ctx->stagingFill;
        const std::size_t left = static_cast<std::size_t>(iend - ip);
        const std::size_t taken = wanted < left ? wanted : left;
        if (ctx->stage != kStageSkippable) {  // skippable content is counted, never stored
          if (wanted > ctx->stagingSize - ctx->stagingFill) {
            return zstdErrorResult(zstdErrorCorruption);
          }
          if (taken > 0) std::memcpy(ctx->buffer + ctx->stagingFill, ip, taken);
        }
        ip += taken;
        ctx->stagingFill += taken;
        if (taken < wanted) {
          more = false;
          break;
        }
        ctx->stagingFill = 0;
        const std::size_t result = decodingStep(ctx, ctx->buffer, ctx->stepSize);
        if (zstdIsErrorCode(result)) return result;
        break;
      }

      case zstdStreamStage::flushing: {
        const std::size_t pending = ctx->flushEnd - ctx->flushStart;
        const std::size_t room = static_cast<std::size_t>(oend - op);
        const std::size_t n = pending < room ? pending : room;
        if (n > 0) std::memcpy(op, windowBuffer(ctx) + ctx->flushStart, n);
        op += n;
        ctx->flushStart += n;
        if (n < pending) {
          more = false;
          break;
        }
        ctx->streamStage = zstdStreamStage::decoding;
        if (ctx->windowBufferSize < ctx->frame.contentSize &&
            ctx->flushStart + ctx->frame.blockSizeMax > ctx->windowBufferSize) {
          ctx->flushStart = 0;  // wrap: the next block might not fit before the end
          ctx->flushEnd = 0;
        }
        break;
      }
    }
  }

  input->position = static_cast<std::size_t>(ip - src);
  output->position = static_cast<std::size_t>(op - dst);

  if (ip == istart && op == ostart) {
    if (++ctx->stallCount >= kStallLimit) {
      if (op == oend) return zstdErrorResult(zstdErrorStalledOutputFull);
      if (ip == iend) return zstdErrorResult(zstdErrorStalledInputEmpty);
    }
  } else {
    ctx->stallCount = 0;
  }

  const std::size_t next = ctx->stepSize;
  if (next == 0) {  // frame finished
    if (ctx->flushEnd == ctx->flushStart) {
      if (ctx->byteWithheld) {
        if (input->position >= input->size) {  // the withheld byte is not in this input
          ctx->streamStage = zstdStreamStage::decoding;
          return 1;
        }
        ++input->position;  // give the withheld byte back
      }
      return 0;
    }
    // Output still pending: withhold the last input byte so a caller looping while input remains
    // calls again until everything is flushed.
    if (!ctx->byteWithheld && input->position > 0) {
      --input->position;
      ctx->byteWithheld = 1;
    }
    return 1;
  }
  std::size_t hint = next;
  if (ctx->stage == kStageBlockBody) hint += kBlockHeaderSize;  // the next block's header too
  return hint - ctx->stagingFill;
}

zstdStreamDecoder::zstdStreamDecoder()
    : context_(zstdCreateDecompressionStream()), chunk_(zstdStreamOutputBufferSize()) {
  if (context_ == nullptr) last_ = zstdErrorResult(zstdErrorAllocation);
}

zstdStreamDecoder::~zstdStreamDecoder() { zstdFreeDecompressionContext(context_); }

std::size_t zstdStreamDecoder::decode(const void* input, std::size_t size,
                                      const zstdOutputSink& sink) {
  if (zstdIsErrorCode(last_)) return last_;
  zstdInputDescriptor in{input, size, 0};
  // A result of 1 can mean that output is still pending behind a withheld byte, so keep calling
  // until a call neither produces output nor finds input left.
  while (in.position < in.size || last_ == 1) {
    zstdOutputDescriptor out{chunk_.data(), chunk_.size(), 0};
    last_ = zstdDecompressStream(context_, &out, &in);
    if (zstdIsErrorCode(last_)) return last_;
    if (out.position > 0 && !sink.write(sink.userData, chunk_.data(), out.position)) {
      last_ = zstdErrorResult(zstdErrorOutputTooSmall);
      return last_;
    }
    if (out.position == 0 && in.position == in.size) break;
  }
  return 0;
}

std::size_t zstdStreamDecoder::finish() const {
  if (zstdIsErrorCode(last_)) return last_;
  return last_ == 0 ? 0 : zstdErrorResult(zstdErrorInputSizeWrong);
}

std::size_t zstdDecompressAll(const void* input, std::size_t size, const zstdOutputSink& sink) {
  zstdStreamDecoder decoder;
  const std::size_t result = decoder.decode(input, size, sink);
  return zstdIsErrorCode(result) ? result : decoder.finish();
}

std::size_t zstdDecompressAll(const void* input, std::size_t size,
                              std::vector<std::uint8_t>* output) {
  output->clear();
  const zstdOutputSink sink{[](void* userData, const void* bytes, std::size_t n) {
                              auto* out = static_cast<std::vector<std::uint8_t>*>(userData);
                              const auto* first = static_cast<const std::uint8_t*>(bytes);
                              out->insert(out->end(), first, first + n);
                              return true;
                            },
                            output};
  const std::size_t result = zstdDecompressAll(input, size, sink);
  if (zstdIsErrorCode(result)) output->clear();
  return result;
}

}  // namespace zstd
